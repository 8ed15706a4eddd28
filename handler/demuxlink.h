// SPDX-License-Identifier: GPL-2.0-or-later
// The call's GRE path through vantidemux: one registration on its socket,
// then the call's packets come in on that connection and go out on the
// shared send socket it passed.  Without a demultiplexer (none listening, a
// refusal, no reply in time) the call opens a raw GRE socket of its own, as
// a lone handler does.
#pragma once

#include "pptpgre.h"

#include <cstdint>
#include <netinet/in.h>

// The call's GRE path between addrs[0] (local) and addrs[1] (the client),
// opened through pptp_gre_open, and its tunnel begun (gre_tunnel_begin):
// the descriptor its packets are read from, or -1.  call_id_pair: own Call
// ID in bits 0-15, the peer's in bits 16-31, each in wire form.
int pptp_gre_init(uint32_t call_id_pair, int pty_fd, const in_addr *addrs);
// The seam through which pptp_gre_init opens the path (gre_open_call_path:
// through the demultiplexer, else the call's own socket; an in-memory
// harness puts its own there).
extern int (*pptp_gre_open)(uint32_t call_id_pair, const in_addr *addrs);

// Registers the call (call_id_pair as kept; ctrl_fd the client's control
// connection) on the socket at path: the connection's descriptor, with the
// shared send socket in *send_fd; -1 when there is no registration.
int demux_register(const char *path, uint32_t call_id_pair, int ctrl_fd, int *send_fd);

// pptp_gre_open's own: the call through the demultiplexer when it takes it,
// else the call's own socket (pptp_gre_socket).  The descriptor packets come
// in on, or -1.
int gre_open_call_path(uint32_t call_id_pair, const in_addr *addrs);

// A busy call receives on a raw GRE socket of its own, the rest through the
// demultiplexer.  A registered call that took in at least GRE_OWN_RATE
// frames a second over a window of GRE_RATE_WINDOW_MS opens its own socket
// and asks for a place; refused, it asks again after GRE_OWN_RETRY_MS.  On
// its own socket, below GRE_BACK_RATE frames a second for GRE_BACK_QUIET_MS,
// it gives the place back (waiting at most GRE_BACK_WAIT_MS for the answer,
// else it stays on its own socket and lets the registration go), reads what
// its own socket still holds and closes it.  Only
// frames the GRE rules handed on count.
constexpr int64_t GRE_RATE_WINDOW_MS = 1000;
constexpr uint32_t GRE_OWN_RATE = 50;
constexpr uint32_t GRE_BACK_RATE = 10;
constexpr int64_t GRE_BACK_QUIET_MS = 5000;
constexpr int64_t GRE_OWN_RETRY_MS = 10000;
constexpr int GRE_BACK_WAIT_MS = 200;

// decaps_gre's test of a message on the demultiplexer's connection: true
// when it is a marker (taken here), false for a packet.
bool gre_path_marker(const void *msg, unsigned len);
// The loop's turn, while it may take GRE packets: the descriptor the call's
// packets come in on from now (fd, the one read so far, or the other path).
// After a give-back it is the call's own socket until that socket, which
// takes in nothing more by then, has been read empty.
int gre_path_pass(int fd, int64_t now_ms);
// Milliseconds until the next pass is due (a call on its own socket looks
// at its rate once a window, however idle), or -1.
int64_t gre_path_wait_ms(int64_t now_ms);
bool gre_path_on_own_socket();
// Closes what the path holds besides the descriptor the loop reads (which
// the loop closes) and forgets the path.
void gre_path_release();
