// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the whole handler: vantilink's loop and every module it drives, in
// memory, by a script of what the client, the network, pppd, the clock and
// the operator do.  After every event the harness checks that no frame
// reaches pppd twice, out of order or from another call or Call ID; that
// frames from pppd leave in order with consecutive numbers; that the reorder
// queue stays within its bounds; that at most one pppd is alive; that every
// message written to the client is whole and in step; that an idle
// connection keeps its keep-alive; and that the process ends only for a cause
// of its own (the client, SIGTERM, pppd, the keep-alive) and never for a GRE
// packet or an ICMP-reported error.
//
// Input: two bytes of options, then events.
//   byte 0: bit 0 debug logging; bit 1 datagrams without the IPv4 header;
//           bits 2-3 pppd goes 10 ms, 300 ms, 3 s after a hang-up, or never;
//           bits 4-7 n: the client socket reads at most 3n bytes (0: any)
//   byte 1: bits 0-3 n: the pseudo-terminal reads at most 2^(n-1) bytes
//           (0: any); bits 4-5 the client's first GRE number 0, 1,
//           0x7FFFFFF0, 0xFFFFFFF0; bits 6-7 the Call ID base: none,
//           0x0000, 0x0100, 0xFF80
// Each event is an op byte, kind in bits 0-3 and an argument a in bits 4-7,
// and what the kind reads after it:
//   0 client bytes: a length byte and the bytes
//   1 client message: kind a (see client_message), its fields
//   2 client closes (a odd: resets)
//   3 client reads everything (a = 0) or takes 12(a-1) more bytes and stops
//   4 GRE data packet: a the payload size class, a mode byte (see
//     gre_packet) and its fields
//   5 raw GRE datagram: a length byte and the bytes
//   6 ICMP-reported error on the GRE socket: errno by a
//   7 the next 1, 2, 5 or 20 GRE sends fail: errno by a
//   8 pppd writes a frame: size class a
//   9 pppd writes raw bytes: a length byte and the bytes
//  10 nothing happens for a while (idle time by a)
//  11 time passes before the next event (by a); a wait it outlasts times out
//  12 SIGTERM (a odd: while the handler waits in select)
//  13 pppd ends (a = 0), reads all it is sent (a = 1), or takes
//     PPPD_ROOM[a] more bytes and stops reading
//  14 the next GRE socket cannot be opened
//  15 the next event happens 2 to 130 times (by a)
#include "whole/whole.h"

#include "ctrlmsg.h"
#include "netbytes.h"
#include "pptpgre.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

namespace {

using namespace whole;

struct script {
    const uint8_t *data = nullptr;
    size_t size = 0, pos = 0;
    bool more() const { return pos < size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t u16()
    {
        const uint16_t hi = byte();
        return uint16_t(hi << 8 | byte());
    }
    uint32_t u32()
    {
        const uint32_t hi = u16();
        return hi << 16 | u16();
    }
    // Up to n bytes of the input, in place.
    const uint8_t *take(size_t &n)
    {
        n = std::min(n, size - pos);
        const uint8_t *p = data + pos;
        pos += n;
        return p;
    }
};

script in;
int repeats = 0;
size_t repeat_at = 0;
uint32_t peer_seq = 0, peer_seq_start = 0;
int peer_seq_generation = 0;
uint32_t last_sent_seq = 0;
uint16_t last_ocrq_call_id = 0;
uint8_t deferred[PPTP_MAX_CTRL_PCKT_SIZE];
size_t deferred_len = 0;

// Payload sizes: mostly what PPP carries, and the edges of a frame and of
// the receive buffer.
constexpr size_t SIZES[16] = {16,  20,  24,   32,   48,   64,   100,  200,
                              500, 1000, 1400, 1500, 8196, 8197, 8228, 8240};
constexpr int64_t MS = 1000;
constexpr int64_t IDLE[16] = {10 * MS,    50 * MS,    100 * MS,   300 * MS,
                              1000 * MS,  2000 * MS,  5000 * MS,  10000 * MS,
                              30000 * MS, 59000 * MS, 61000 * MS, 120000 * MS,
                              125000 * MS, 180000 * MS, 300000 * MS, 600000 * MS};
constexpr int64_t JUMP[16] = {1 * MS,     10 * MS,    49 * MS,    51 * MS,
                              100 * MS,   299 * MS,   301 * MS,   1000 * MS,
                              2000 * MS,  5000 * MS,  30000 * MS, 59000 * MS,
                              60000 * MS, 61000 * MS, 62000 * MS, 120000 * MS};
// What Linux reports on a connected raw socket for each ICMP error it takes
// (destination unreachable and its codes, time exceeded, parameter problem).
constexpr int ICMP_ERRORS[16] = {ECONNREFUSED, EHOSTUNREACH, EMSGSIZE,    ENOPROTOOPT,
                                 EPROTO,       ENETUNREACH,  EHOSTDOWN,   ENONET,
                                 EOPNOTSUPP,   ECONNREFUSED, EHOSTUNREACH, EMSGSIZE,
                                 ENOPROTOOPT,  EPROTO,       ENETUNREACH, EHOSTUNREACH};
constexpr int SEND_ERRORS[4] = {ENOBUFS, EPERM, ENETUNREACH, EMSGSIZE};
constexpr int SEND_FAILURES[4] = {1, 2, 5, 20};
// Enough for a flood: the reorder queue's bounds are 128 packets and 256 KB.
// What pppd reads of the pty before it stops: from nothing to more than the
// handler's output buffer holds.
constexpr int64_t PPPD_ROOM[16] = {0,    -1,   0,    1,     7,     100,   1000,  1500,
                                   4000, 8000, 12000, 16000, 24000, 32000, 40000, 100000};
constexpr int REPEATS[16] = {2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 20, 24, 32, 48, 64, 130};

// A control message of the given type and Length, header filled.
size_t message(uint8_t *m, uint16_t type, int length)
{
    std::memset(m, 0, size_t(length));
    put16(m + ctrl_packet_header::length, uint16_t(length));
    put16(m + ctrl_packet_header::pptp_type, PPTP_CTRL_MESSAGE);
    put32(m + ctrl_packet_header::magic, PPTP_MAGIC);
    put16(m + ctrl_packet_header::ctrl_type, type);
    return size_t(length);
}

// Builds client message kind k into m; its length.
size_t build_client_message(int k, uint8_t *m)
{
    switch (k) {
    case 0: {
        const size_t n = message(m, START_CTRL_CONN_RQST, start_ctrl_conn_req::size);
        put16(m + 12, PPTP_VERSION);
        put32(m + 16, 1); // framing: asynchronous
        put16(m + 24, 1); // one channel
        return n;
    }
    case 1:
    case 13: {
        const size_t n = message(m, OUT_CALL_RQST, out_call_req::size);
        if (k == 1)
            last_ocrq_call_id = in.u16();
        put16(m + out_call_req::call_id, last_ocrq_call_id);
        put16(m + out_call_req::call_sernum, in.u16());
        put32(m + out_call_req::min_bps, 300);
        put32(m + out_call_req::max_bps, 100000000);
        put32(m + out_call_req::bearer_type, 3);
        put32(m + out_call_req::framing_type, 3);
        put16(m + out_call_req::recv_window, in.byte());
        return n;
    }
    case 2: {
        const size_t n = message(m, ECHO_RQST, echo_req::size);
        put32(m + echo_req::identifier, in.u32());
        return n;
    }
    case 3:
    case 4: {
        const size_t n = message(m, ECHO_RPLY, echo_rply::size);
        uint32_t id = last_echo_id();
        if (k == 4)
            id = in.u32();
        std::memcpy(m + echo_rply::identifier, &id, 4);
        m[echo_rply::result_code] = 1;
        return n;
    }
    case 5: {
        const size_t n = message(m, CALL_CLR_RQST, 16);
        put16(m + 12, last_ocrq_call_id);
        return n;
    }
    case 6: {
        const size_t n = message(m, STOP_CTRL_CONN_RQST, stop_ctrl_conn_req::size);
        m[stop_ctrl_conn_req::reason] = 1;
        return n;
    }
    case 7: return message(m, STOP_CTRL_CONN_RPLY, stop_ctrl_conn_rply::size);
    case 8: {
        const size_t n = message(m, SET_LINK_INFO, 24);
        const uint32_t accm = in.byte() & 1 ? in.u32() : 0xFFFFFFFF;
        put32(m + set_link_info::send_accm, accm);
        put32(m + set_link_info::recv_accm, accm);
        return n;
    }
    case 9: {
        const size_t n = message(m, CALL_DISCONN_NTFY, call_disconnect_rply::size);
        put16(m + 12, last_ocrq_call_id);
        return n;
    }
    case 10: return message(m, in.byte(), 16);
    case 11: {
        const size_t n = message(m, ECHO_RQST, echo_req::size);
        put32(m + ctrl_packet_header::magic, in.u32());
        return n;
    }
    case 12: {
        const size_t n = message(m, ECHO_RQST, echo_req::size);
        put16(m, in.byte());
        return n;
    }
    case 14: return message(m, 9, PPTP_MAX_CTRL_PCKT_SIZE); // Incoming-Call-Request
    default: return 0;
    }
}

void client_message(int k)
{
    uint8_t m[PPTP_MAX_CTRL_PCKT_SIZE];
    if (k == 15) {
        // Split in two: the rest arrives with the next event.
        const size_t n = build_client_message(in.byte() % 15, m);
        const size_t cut = n ? in.byte() % n : 0;
        client_sends(m, cut);
        std::memcpy(deferred, m + cut, n - cut);
        deferred_len = n - cut;
        return;
    }
    client_sends(m, build_client_message(k, m));
}

// The client's GRE packet.  Mode byte: bits 0-2 its number (0 the next,
// 1 the last one again, 2 next + int8, 3 next + int16, 4 any 32 bits from
// which the client's count goes on, 5 next + 40000, 6 skips one, 7 one
// behind by uint8), bit 3 it carries an
// acknowledgement (the handler's last number + int8), bits 4-5 its Call ID
// (own, own, the client's, any 16 bits), bits 6-7 0 data, 1 an
// acknowledgement alone, 2 a Payload Length longer than the payload by
// uint8, 3 any flags byte.
void gre_packet(int size_class)
{
    const call_facts call = current_call();
    if (call.generation != peer_seq_generation) {
        peer_seq_generation = call.generation;
        peer_seq = peer_seq_start;
    }
    const uint8_t mode = in.byte();
    const uint32_t count_before = peer_seq;
    uint32_t seq = peer_seq;
    switch (mode & 7) {
    case 0: ++peer_seq; break;
    case 1: seq = last_sent_seq; break;
    case 2: seq = peer_seq + uint32_t(int8_t(in.byte())); break;
    case 3: seq = peer_seq + uint32_t(int16_t(in.u16())); break;
    case 4: seq = in.u32(); peer_seq = seq + 1; break;
    case 5: seq = peer_seq + 40000; break;
    case 6: seq = peer_seq + 1; peer_seq += 2; break;
    case 7: seq = peer_seq - 1 - in.byte(); break;
    }
    const bool ack = mode & 8;
    const uint32_t ack_value = ack ? call.last_out_seq + uint32_t(int8_t(in.byte())) : 0;
    uint16_t call_id = call.own_call_id;
    if ((mode >> 4 & 3) == 2)
        call_id = call.peer_call_id;
    else if ((mode >> 4 & 3) == 3) {
        const uint8_t wire[2] = {in.byte(), in.byte()};
        std::memcpy(&call_id, wire, 2);
    }
    const int shape = mode >> 6;
    const bool data = shape != 1;
    const uint8_t flags = shape == 3 ? in.byte() : uint8_t(0x20 | (data ? 0x10 : 0));

    static uint8_t p[16 + 8300];
    const size_t payload = data ? SIZES[size_class] : 0;
    size_t n = 0;
    p[n++] = flags;
    p[n++] = uint8_t((ack ? 0x80 : 0) | 1);
    put16(p + n, 0x880B);
    n += 2;
    put16(p + n, uint16_t(payload + (shape == 2 ? in.byte() : 0)));
    n += 2;
    std::memcpy(p + n, &call_id, 2);
    n += 2;
    if (flags & 0x10) {
        put32(p + n, seq);
        n += 4;
    }
    if (ack) {
        put32(p + n, ack_value);
        n += 4;
    }
    int tag = -1;
    if (payload) {
        tag = shape == 0 ? new_tag(call_id == call.own_call_id, seq, call.generation, payload) : -1;
        if (tag >= 0)
            make_tagged(p + n, payload, uint32_t(tag));
        else
            std::memset(p + n, 0x11, payload);
        n += payload;
    }
    if (flags & 0x10)
        last_sent_seq = seq;
    else
        peer_seq = count_before; // a packet without a number leaves the count
    gre_arrives(p, n, tag);
}

void pppd_frame(int size_class)
{
    static uint8_t payload[8300];
    static uint8_t frame[2 * 8300 + 8];
    const size_t len = SIZES[size_class];
    const int tag = new_pppd_tag(current_call().generation, len);
    if (tag < 0)
        return;
    make_tagged(payload, len, uint32_t(tag));
    pppd_sends_frame(frame, hdlc_frame(payload, len, frame));
}

void raw_bytes(void (*deliver)(const uint8_t *, size_t))
{
    static uint8_t copy[256];
    size_t n = in.byte();
    const uint8_t *p = in.take(n);
    std::memcpy(copy, p, n);
    untag(copy, n);
    deliver(copy, n);
}

void one_event(uint8_t op)
{
    const int a = op >> 4;
    static const char *const kinds[16] = {
        "client bytes", "client message", "client closes", "client reads", "GRE data",
        "GRE raw", "ICMP error", "GRE sends fail", "pppd frame", "pppd bytes", "idle",
        "clock jump", "SIGTERM", "pppd ends or reads", "GRE open fails", "repeat"};
    trace("event: %s %d", kinds[op & 15], a);
    switch (op & 15) {
    case 0: raw_bytes(client_sends); break;
    case 1: client_message(a); break;
    case 2: client_closes(a & 1); break;
    case 3: client_reads(a == 0 ? -1 : 12 * (a - 1)); break;
    case 4: gre_packet(a); break;
    case 5: raw_bytes([](const uint8_t *p, size_t n) { gre_arrives(p, n, -1); }); break;
    case 6: gre_icmp_error(ICMP_ERRORS[a]); break;
    case 7: gre_send_failures(SEND_ERRORS[a & 3], SEND_FAILURES[a >> 2]); break;
    case 8: pppd_frame(a); break;
    case 9: raw_bytes(pppd_sends); break;
    case 10: time_idle(IDLE[a]); break;
    case 11: time_jump(JUMP[a]); break;
    case 12: sigterm(a & 1); break;
    case 13: a == 0 ? pppd_ends() : pppd_reads(PPPD_ROOM[a]); break;
    case 14: gre_open_fails(); break;
    case 15: break; // a repeat, taken in next_event
    }
}

// Applies the next event of the script; false once there is none.
bool next_event()
{
    if (deferred_len) {
        client_sends(deferred, deferred_len);
        deferred_len = 0;
    }
    if (repeats > 0) {
        --repeats;
        in.pos = repeat_at;
    } else if (!in.more()) {
        return false;
    }
    uint8_t op = in.byte();
    if ((op & 15) == 15) {
        if (!in.more())
            return false;
        repeats = REPEATS[op >> 4] - 1;
        repeat_at = in.pos;
        op = in.byte();
        if ((op & 15) == 15)
            repeats = 0; // no repeats of repeats
    }
    one_event(op);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool setup = [] {
        world_setup();
        read_pending_checks();
        return true;
    }();
    (void)setup;
    const uint8_t h0 = size > 0 ? data[0] : 0;
    const uint8_t h1 = size > 1 ? data[1] : 0;

    constexpr int64_t EXIT_AFTER[4] = {10 * MS, 300 * MS, 3000 * MS, -1};
    constexpr uint32_t SEQ_START[4] = {0, 1, 0x7FFFFFF0, 0xFFFFFFF0};
    constexpr uint16_t CALL_ID_BASE[4] = {0xFFFF, 0x0000, 0x0100, 0xFF80};
    options opt{};
    opt.gre_ip_header = !(h0 & 2);
    opt.pppd_exit_us = EXIT_AFTER[h0 >> 2 & 3];
    opt.client_read_cap = 3 * (h0 >> 4);
    opt.pty_read_cap = h1 & 15 ? 1 << ((h1 & 15) - 1) : 0;
    opt.call_id_base = CALL_ID_BASE[h1 >> 6];
    world_reset(opt);
    world_set_debug(h0 & 1);

    in = {data, size, std::min<size_t>(size, 2)};
    repeats = 0;
    peer_seq_start = SEQ_START[h1 >> 4 & 3];
    peer_seq = peer_seq_start;
    peer_seq_generation = 0;
    last_sent_seq = peer_seq_start - 1;
    last_ocrq_call_id = 0;
    deferred_len = 0;
    world_run(next_event);
    return 0;
}

#ifdef __clang__
#pragma clang attribute pop
#endif
