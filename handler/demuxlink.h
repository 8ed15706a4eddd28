// SPDX-License-Identifier: GPL-2.0-or-later
// The call's GRE path through vantidemux: one registration on its socket,
// then the call's packets come in on that connection and go out on the
// shared send socket it passed.  Without a demultiplexer (none listening, a
// refusal, no reply in time) the call opens a raw GRE socket of its own, as
// a lone handler does.
#pragma once

#include <cstdint>
#include <netinet/in.h>

// Registers the call (call_id_pair as kept; ctrl_fd the client's control
// connection) on the socket at path: the connection's descriptor, with the
// shared send socket in *send_fd; -1 when there is no registration.
int demux_register(const char *path, uint32_t call_id_pair, int ctrl_fd, int *send_fd);

// pptp_gre_open's own: the call through the demultiplexer when it takes it,
// else the call's own socket (pptp_gre_socket).  The descriptor packets come
// in on, or -1.
int gre_open_call_path(uint32_t call_id_pair, const in_addr *addrs);
