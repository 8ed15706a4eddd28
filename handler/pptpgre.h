// The call's data path: the Enhanced GRE tunnel (RFC 2637 section 4.1) and the
// asynchronous HDLC-like framing of the pseudo-terminal side (RFC 1662).
#pragma once

#include <cstdint>
#include <netinet/in.h>

// Hands a packet or frame on: (descriptor, bytes, length) -> negative on failure.
using delivery_fn = int (*)(int fd, const void *data, unsigned len);

// Tunnel counters; start at zero, never reset.
struct gre_stats_t {
    uint32_t delivered;
    uint32_t lost_packets;
    uint32_t queued;
    uint32_t read_errors;
    uint32_t short_packets;
    uint32_t header_rejects;
    uint32_t too_large_out;
    uint32_t timed_seq;
    uint32_t timed_send_us;
    uint32_t round_trip_us;
};
extern gre_stats_t stats;

// Raw IPv4 socket for protocol 47, bound to addrs[0] and connected to
// addrs[1]; the descriptor or -1.  call_id_pair: own Call ID in bits 0-15,
// the peer's in bits 16-31, each in wire form.
int pptp_gre_init(uint32_t call_id_pair, int pty_fd, const in_addr *addrs);

// fd -1: query, -1 when an acknowledgement is pending else 0.
// pack null: lone acknowledgement if one is pending.  Otherwise one data packet.
int encaps_gre(int fd, const void *pack, unsigned len);

// Releases what the reorder queue may give up, reads one packet and delivers
// its payload in sequence through cb(cb_arg, ...).
int decaps_gre(int fd, delivery_fn cb, int cb_arg);

// Frames one payload and writes it to the pseudo-terminal.
int encaps_hdlc(int fd, const void *pack, unsigned len);

// fd -1 and no cb: query, -1 when a frame is held else 0.  fd -1 with cb:
// re-send the held frame.  Otherwise read once from fd and decode.
int decaps_hdlc(int fd, delivery_fn cb, int cb_arg);
