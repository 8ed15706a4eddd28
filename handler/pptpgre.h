// SPDX-License-Identifier: GPL-2.0-or-later
// The network side of the call's data path: the Enhanced GRE tunnel (RFC
// 2637 section 4.1).  The pseudo-terminal side is in hdlc.h.
#pragma once

#include "delivery.h"
#include "tunnelstats.h"
#include "sysio.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

// GRE packets taken from the socket with one system call.  Each has a
// receive buffer of its own, so this bounds the memory a burst touches.
constexpr int GRE_RECV_BATCH = 8;
// Batches one decaps_gre call takes while they come back full.
constexpr int GRE_RECV_ROUNDS = 8;
// The GRE socket's receive buffer, in bytes as asked of SO_RCVBUF.
constexpr int GRE_SOCKET_RCVBUF = 1 << 20;


// Numbers from last_seq + 2 up to last_seq + GRE_SEQ_WINDOW (serial, modulo
// 2^32) count as ahead and are queued.  Numbers the count has already
// taken (from the first of its numbering up to last_seq) are old: repeats
// and late packets, dropped, never followed.  The rest is far off and
// dropped too, unless the count has stood still (nothing delivered) for
// GRE_RESYNC_QUIET_US and GRE_RESYNC_RUN packets far off arrive in a row,
// each at most GRE_RESYNC_STEP past the one before, with no in-sequence
// delivery between them: the peer's numbering has moved (a long outage),
// and the count follows it.  A live peer's count never stands still that
// long, so neither late packets nor forged ones far off move it.  The
// numbering left behind is remembered: a packet that goes on from it takes
// the count back at once (the run was forged while the peer was quiet).
// Back on the call's own numbering, the numberings followed since are
// forgotten; back on one entered by following a run far off, the numbering
// left is remembered in its place (either may be the peer's).
// So does a packet of a long gap just skipped, while nothing has followed
// the packet skipped to.  A queued packet whose time runs out while the
// count is still moving in sequence (a packet arrived in sequence within
// the last 0.3 s) is dropped rather than skipped to: the live peer has not
// lost the numbers before it.  A call's first data packet is delivered at
// once, whatever its number, and the count starts from it.
constexpr uint32_t GRE_SEQ_WINDOW = 4096;
constexpr unsigned GRE_RESYNC_RUN = 4;
constexpr uint32_t GRE_RESYNC_STEP = 8;
constexpr int64_t GRE_RESYNC_QUIET_US = 1000000;
// Numberings left behind that the count remembers; when all are in use,
// the one followed for the shortest time makes room.
constexpr int GRE_LEFT_COUNTS = 4;
// What the reorder queue may hold at once; beyond it packets are dropped
// and counted in queue_overflow.
constexpr int32_t GRE_QUEUE_MAX_PACKETS = 128;
constexpr int32_t GRE_QUEUE_MAX_BYTES = 256 * 1024;
// Largest PPP frame carried, and the receive buffer: a GRE packet with its
// IP header.
constexpr unsigned GRE_MAX_PAYLOAD = 8196;
constexpr int GRE_RECV_BUFFER = 8260;

// A new call's tunnel (call_id_pair: own Call ID in bits 0-15, the peer's
// in bits 16-31, each in wire form): its numbering, acknowledgements and
// timing start afresh and nothing held for an earlier call is kept.
// pptp_gre_init (demuxlink.h) does it once the call's path is open.
void gre_tunnel_begin(uint32_t call_id_pair);
// The call's own raw IPv4 socket for protocol 47, bound to addrs[0] and
// connected to addrs[1], with its messages.
int pptp_gre_socket(uint32_t call_id_pair, const in_addr *addrs);

// While the call goes through the demultiplexer its packets are sent on the
// shared send socket send_fd, each addressed to peer from local, whatever
// descriptor the caller names: the one it reads is its connection to the
// demultiplexer, whose end decaps_gre reports as GRE_RX_CLOSED (the call
// then opens a path anew through pptp_gre_open).  take_marker is given
// each message on that connection before it is taken as a packet, and
// returns true for one of the demultiplexer's markers (taken there).
// gre_route_release goes back to sending on the descriptor named and closes
// the send socket's copy; pptp_gre_init does it before it opens.
using marker_fn = bool (*)(const void *msg, unsigned len);
void gre_route_shared(int send_fd, in_addr local, in_addr peer, marker_fn take_marker);
void gre_route_release();
bool gre_route_is_shared();
constexpr int GRE_RX_CLOSED = -2;

// Sends one data packet: numbered, and carrying the acknowledgement when
// one is pending.  The bytes sent, 0 when the payload is too large (longer
// than GRE_MAX_PAYLOAD, counted in too_large_out), or -1.
int encaps_gre(int fd, const void *pack, unsigned len);
// An acknowledgement is owed: a data packet was taken since the last one
// sent.
bool gre_ack_pending();
// Sends the acknowledgement alone, without a number, when one is owed: the
// bytes sent, 0 when none is owed, or -1.
int gre_send_ack_only(int fd);
// The gathering form of a data packet: numbered and acknowledged as
// encaps_gre would at this point, held for gre_flush (pack must stay valid
// until then).  gre_flush sends the held packets with one sendmmsg; numbers
// of packets given back unsent are taken back.
int encaps_gre_gather(int fd, const void *pack, unsigned len);
int gre_flush(int fd);
// The data packets encaps_gre_gather holds for gre_flush: the gatherer's
// side of the lockstep with decaps_hdlc (delivery.h).
int gre_gathered();

// Releases what the reorder queue may give up, reads one packet and delivers
// its payload in sequence through cb(cb_arg, ...).  A read failure that an
// ICMP message reported (or an interrupted or resource-starved read) is
// counted and returns 0: only other read failures return -1.  The packets
// waiting on the socket are taken together (GRE_RECV_BATCH a system call,
// up to GRE_RECV_ROUNDS calls), each through the same rules in turn; with
// flush, cb gathers and flush(cb_arg) ends the call.  No further batch is
// taken once the pty's output is congested: the packets wait in the
// socket's buffer until pppd has read.
int decaps_gre(int fd, delivery_fn cb, int cb_arg, flush_fn flush = nullptr);

// The reorder queue's timer: microseconds until the packet that comes next
// from the queue may be given up waiting for (0 when it may be now), or -1
// when nothing is queued.  gre_release_queue delivers what may be released,
// as decaps_gre does before its read.
int32_t gre_queue_wait_us();
void gre_release_queue(delivery_fn cb, int cb_arg);

// Tunnel state of the call, numbers in host order; call_id_pair as given.
struct gre_state_t {
    uint32_t last_ack_out;
    uint32_t last_ack_in;
    uint32_t next_seq;
    uint32_t last_seq;
    uint32_t call_id_pair;
};

// Test support: the tunnel state, a reset of it (as pptp_gre_init does, and
// stats, the timing and the reorder queue too; its clock is the queue's),
// and the system calls made on the tunnel socket (nullptr restores the C
// library's; the reset leaves them as they are).
gre_state_t &pptp_gre_state_for_test();
void pptp_gre_reset_for_test(uint32_t call_id_pair);
void pptp_gre_set_io_for_test(const sys_io *io);
