// SPDX-License-Identifier: GPL-2.0-or-later
// What must hold whatever the network, the client and pppd do, checked on
// what the handler hands to the world: the control stream it writes, the GRE
// packets it sends, the frames it gives pppd.
#include "whole.h"

#include "ctrlmsg.h"
#include "netbytes.h"
#include "hdlc.h"
#include "pptpgre.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

namespace whole {
namespace {

constexpr uint8_t TAG_MAGIC[8] = {0xC3, 0x5A, 0x96, 0x4F, 0xE1, 0x2B, 0x77, 0x08};
constexpr int MAX_DECODERS = 4;
// The checks whose fix has not landed yet, off unless WHOLE_FUZZ_PENDING
// says otherwise: none.
constexpr const char *WHOLE_PENDING_DEFAULT = "";

bool pending_off[CHECK_COUNT];
const char *const check_names[CHECK_COUNT] = {"ends", "pppd", "ctrl", "keepalive"};

// RFC 1662 appendix C.2: a table of our own from the generator bit by bit,
// independent of the handler's.
// Four tables, to take four bytes a step: t[k][b] is the FCS, from 0, of
// byte b followed by k zero bytes.
struct fcs_table {
    uint16_t t[4][256];
    constexpr fcs_table() : t{}
    {
        for (unsigned b = 0; b < 256; ++b) {
            unsigned v = b;
            for (int i = 0; i < 8; ++i)
                v = v & 1 ? (v >> 1) ^ 0x8408 : v >> 1;
            t[0][b] = uint16_t(v);
        }
        for (int k = 1; k < 4; ++k)
            for (unsigned b = 0; b < 256; ++b)
                t[k][b] = uint16_t((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
    }
};
constexpr fcs_table FCS;

uint16_t fcs16(uint16_t fcs, const uint8_t *p, size_t n)
{
    for (; n >= 4; n -= 4, p += 4) {
        const unsigned x = fcs ^ (p[0] | unsigned(p[1]) << 8);
        fcs = uint16_t(FCS.t[3][x & 0xFF] ^ FCS.t[2][x >> 8] ^ FCS.t[1][p[2]] ^ FCS.t[0][p[3]]);
    }
    while (n--)
        fcs = uint16_t((fcs >> 8) ^ FCS.t[0][(fcs ^ *p++) & 0xFF]);
    return fcs;
}

// What follows a tag: the same bytes in every frame, none of them one that
// HDLC escapes (the tag tells the frames apart).
struct filler_bytes {
    uint8_t b[HDLC_MAX_FRAME + 64];
    constexpr filler_bytes() : b{}
    {
        for (size_t i = 0; i < sizeof b; ++i)
            b[i] = uint8_t(0x20 + i * 7 % 0x5D);
    }
};
constexpr filler_bytes FILLER;

bool must_escape(uint8_t c) { return c < 0x20 || c == 0x7D || c == 0x7E; }

// Frames sent towards the handler over GRE, by tag number.
struct inbound_frame {
    uint32_t seq;
    int generation;
    bool right_call; // carried the handler's own Call ID
    int64_t arrival; // the count of datagrams read when it was read, -1 not yet
    // The handler's count of resynchronisations (it followed the peer's
    // numbering elsewhere) when it read the frame's datagram.
    uint32_t resyncs_at_read;
    bool delivered;
    size_t len;
};
inbound_frame inbound[MAX_TAGS];
int inbound_count = 0;
int64_t datagrams_read = 0;
int frames_to_pppd = 0, frames_to_client = 0;


// Frames pppd wrote, by tag number.
struct outbound_frame {
    int generation;
    bool sent;
    size_t len;
};
outbound_frame outbound[MAX_TAGS];
int outbound_count = 0;

// Per call: the decoder of what the handler writes to pppd, and the order of
// what it delivered and sent.
struct call_track {
    int generation = 0;
    // The HDLC decoder.
    uint8_t frame[HDLC_MAX_FRAME + 16];
    size_t len = 0;
    bool escape = false;
    bool too_long = false;
    // Delivered towards pppd.
    bool delivered_any = false;
    uint32_t last_seq = 0;
    int64_t last_arrival = 0;
    uint32_t last_resyncs_at_read = 0; // of the last frame delivered
    // Sent towards the client.
    bool sent_any = false;
    uint32_t last_out_seq = 0;
    int last_out_tag = -1;
};
call_track calls[MAX_DECODERS];
uint32_t last_out_seq = 0;

// The control stream as the client receives it.
uint8_t ctrl_msg[PPTP_MAX_CTRL_PCKT_SIZE];
size_t ctrl_have = 0;
bool ctrl_lost = false; // out of step while that check is off: no more checking
int64_t echo_at = -1;
uint32_t echo_id = 0; // of the last Echo-Request the client received
bool echo_received = false;
uint32_t echo_attempt_id = 0; // of the last one seen going out
bool echo_answered = false;
// The client's stream as the handler reads it.
uint8_t in_msg[PPTP_MAX_CTRL_PCKT_SIZE];
size_t in_have = 0;
bool in_lost = false;

call_track &track(int generation)
{
    call_track &t = calls[generation % MAX_DECODERS];
    if (t.generation != generation)
        violation("writes for call %d after call %d has started", generation, t.generation);
    return t;
}

int layout_size(uint16_t type)
{
    switch (type) {
    case START_CTRL_CONN_RPLY: return start_ctrl_conn_rply::size;
    case STOP_CTRL_CONN_RQST: return stop_ctrl_conn_req::size;
    case STOP_CTRL_CONN_RPLY: return stop_ctrl_conn_rply::size;
    case ECHO_RQST: return echo_req::size;
    case ECHO_RPLY: return echo_rply::size;
    case OUT_CALL_RPLY: return out_call_rply::size;
    case CALL_DISCONN_NTFY: return call_disconnect_rply::size;
    default: return -1; // nothing else is ever sent to a client
    }
}

void ctrl_out_of_step(const char *what, int value)
{
    if (check_on(CHECK_CTRL))
        violation("control stream out of step: %s (%d) at a message boundary", what, value);
    ctrl_lost = true;
}

void whole_message()
{
    const int len = get16(ctrl_msg);
    const uint16_t type = get16(ctrl_msg + ctrl_packet_header::ctrl_type);
    if (get16(ctrl_msg + ctrl_packet_header::pptp_type) != PPTP_CTRL_MESSAGE)
        return ctrl_out_of_step("PPTP Message Type", get16(ctrl_msg + 2));
    if (get32(ctrl_msg + ctrl_packet_header::magic) != PPTP_MAGIC)
        return ctrl_out_of_step("Magic Cookie", int(get32(ctrl_msg + 4)));
    if (get16(ctrl_msg + ctrl_packet_header::reserved0) != 0)
        return ctrl_out_of_step("Reserved0", get16(ctrl_msg + 10));
    if (layout_size(type) != len)
        return ctrl_out_of_step("Length for its type", len);
    if (type == ECHO_RQST) {
        std::memcpy(&echo_id, ctrl_msg + echo_req::identifier, 4);
        if (echo_id != echo_attempt_id)
            echo_answered = false;
        echo_attempt_id = echo_id; // the latest one out, seen or not when it was sent
        echo_received = true;
    }
}

void deliver_to_pppd(call_track &t, const uint8_t *p, size_t n)
{
    bool damaged = false;
    const int tag = read_tag(p, n, &damaged);
    if (damaged)
        violation("a frame reaches pppd altered");
    if (tag < 0)
        return; // bytes of the input's own making
    if (tag >= inbound_count)
        violation("frame #%d reaches pppd but was never sent", tag);
    inbound_frame &f = inbound[tag];
    if (f.arrival < 0)
        violation("frame #%d reaches pppd before the handler read it", tag);
    if (f.delivered)
        violation("frame #%d (number %u) delivered to pppd twice", tag, f.seq);
    if (f.generation != t.generation)
        violation("frame #%d of call %d reaches the pppd of call %d", tag, f.generation,
                  t.generation);
    if (!f.right_call)
        violation("frame #%d, sent with another Call ID, reaches pppd", tag);
    if (f.len != n)
        violation("frame #%d reaches pppd with %zu bytes of %zu", tag, n, f.len);
    if (t.delivered_any) {
        const int32_t d = int32_t(f.seq - t.last_seq);
        // Level with or behind the last one delivered: only a packet that
        // arrived after it, once the handler has followed the peer's
        // numbering back (a resync since it read the last one), may take the
        // count back; the number it lands on may be the last one delivered.
        // The handler takes datagrams in the order they arrive, in batches,
        // and writes its frames to pppd in batches too: arrival order is the
        // order it decided in.
        const bool followed_back =
            stats.resyncs != t.last_resyncs_at_read && f.arrival > t.last_arrival;
        if (d <= 0 && !followed_back)
            violation("frame #%d (number %u) delivered after number %u", tag, f.seq,
                      t.last_seq);
    }
    trace("pppd of call %d gets frame #%d (number %u)", t.generation, tag, f.seq);
    ++frames_to_pppd;
    t.delivered_any = true;
    t.last_seq = f.seq;
    t.last_arrival = f.arrival;
    t.last_resyncs_at_read = f.resyncs_at_read;
    f.delivered = true;
}

void decode_byte(call_track &t, uint8_t c)
{
    if (c == 0x7E) {
        if (t.escape)
            violation("a frame to pppd ends in an escape");
        if (t.len >= 2) {
            if (fcs16(0xFFFF, t.frame, t.len) != 0xF0B8)
                violation("a frame to pppd with a bad FCS (%zu bytes)", t.len);
            deliver_to_pppd(t, t.frame, t.len - 2);
        } else if (t.len == 1) {
            violation("a one-byte frame to pppd");
        }
        t.len = 0;
        t.too_long = false;
        return;
    }
    if (c == 0x7D) {
        if (t.escape)
            violation("a doubled escape in a frame to pppd");
        t.escape = true;
        return;
    }
    if (t.len >= sizeof t.frame)
        violation("a frame to pppd longer than %zu bytes", sizeof t.frame);
    t.frame[t.len++] = t.escape ? uint8_t(c ^ 0x20) : c;
    t.escape = false;
}

} // namespace

bool check_on(check_id id) { return !pending_off[id]; }

void violation(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("whole-handler invariant broken: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

bool tracing = false;

void trace(const char *fmt, ...)
{
    if (!tracing)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "[%lld.%06lld] ", (long long)(world_now() / 1000000),
                 (long long)(world_now() % 1000000));
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

void read_pending_checks()
{
    tracing = std::getenv("WHOLE_FUZZ_TRACE") != nullptr;
    const char *list = std::getenv("WHOLE_FUZZ_PENDING");
    if (!list)
        list = WHOLE_PENDING_DEFAULT;
    for (int i = 0; i < CHECK_COUNT; ++i)
        pending_off[i] = std::strstr(list, check_names[i]) != nullptr;
}

void make_tagged(uint8_t *p, size_t len, uint32_t id)
{
    std::memcpy(p, TAG_MAGIC, 8);
    put32(p + 8, id);
    put32(p + 12, ~id);
    if (len > sizeof FILLER.b)
        std::abort();
    std::memcpy(p + TAG_SIZE, FILLER.b + TAG_SIZE, len - TAG_SIZE);
}

int read_tag(const uint8_t *p, size_t len, bool *damaged)
{
    *damaged = false;
    if (len < TAG_SIZE || std::memcmp(p, TAG_MAGIC, 8) != 0)
        return -1;
    const uint32_t id = get32(p + 8);
    if (get32(p + 12) != ~id || id >= MAX_TAGS) {
        *damaged = true;
        return -1;
    }
    if (len > sizeof FILLER.b ||
        std::memcmp(p + TAG_SIZE, FILLER.b + TAG_SIZE, len - TAG_SIZE) != 0) {
        *damaged = true;
        return -1;
    }
    return int(id);
}

void untag(uint8_t *p, size_t len)
{
    for (size_t i = 0; i + 4 <= len; ++i)
        if (std::memcmp(p + i, TAG_MAGIC, 4) == 0)
            p[i] ^= 0xFF;
}

size_t hdlc_frame(const uint8_t *payload, size_t len, uint8_t *out)
{
    size_t n = 0;
    auto put = [&](uint8_t c) {
        if (must_escape(c)) {
            out[n++] = 0x7D;
            out[n++] = uint8_t(c ^ 0x20);
        } else {
            out[n++] = c;
        }
    };
    out[n++] = 0x7E;
    for (size_t i = 0; i < len;) {
        size_t run = i;
        while (run < len && !must_escape(payload[run]))
            ++run;
        std::memcpy(out + n, payload + i, run - i);
        n += run - i;
        if (run < len)
            put(payload[run++]);
        i = run;
    }
    const uint16_t fcs = uint16_t(~fcs16(0xFFFF, payload, len));
    put(uint8_t(fcs));
    put(uint8_t(fcs >> 8));
    out[n++] = 0x7E;
    return n;
}

void checks_reset()
{
    inbound_count = outbound_count = 0;
    datagrams_read = 0;
    frames_to_pppd = frames_to_client = 0;
    for (call_track &t : calls)
        t.generation = 0;
    last_out_seq = 0;
    ctrl_have = 0;
    ctrl_lost = false;
    echo_at = -1;
    echo_id = 0;
    echo_received = false;
    echo_attempt_id = 0;
    echo_answered = false;
    in_have = 0;
    in_lost = false;
}

int new_tag(bool right_call, uint32_t seq, int generation, size_t len)
{
    if (inbound_count == MAX_TAGS)
        return -1;
    inbound[inbound_count] = {seq, generation, right_call, -1, 0, false, len};
    return inbound_count++;
}

int new_pppd_tag(int generation, size_t len)
{
    if (outbound_count == MAX_TAGS)
        return -1;
    outbound[outbound_count] = {generation, false, len};
    return outbound_count++;
}

void on_call_start(int generation)
{
    call_track &t = calls[generation % MAX_DECODERS];
    t.generation = generation;
    t.len = 0;
    t.escape = t.too_long = false;
    t.delivered_any = t.sent_any = false;
    t.last_out_tag = -1;
}

void on_ctrl_accepted(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n && !ctrl_lost; ++i) {
        ctrl_msg[ctrl_have++] = p[i];
        if (ctrl_have == 2) {
            const int len = get16(ctrl_msg);
            if (len < PPTP_HEADER_SIZE || len > PPTP_MAX_CTRL_PCKT_SIZE)
                ctrl_out_of_step("Length", len);
        } else if (ctrl_have >= PPTP_HEADER_SIZE && ctrl_have == get16(ctrl_msg)) {
            whole_message();
            ctrl_have = 0;
        }
    }
}

void on_ctrl_attempt(const uint8_t *p, size_t n)
{
    // A whole Echo-Request at the start of a send: the handler waits for its answer.
    if (n >= size_t(echo_req::size) && get16(p) == echo_req::size &&
        get32(p + ctrl_packet_header::magic) == PPTP_MAGIC &&
        get16(p + ctrl_packet_header::ctrl_type) == ECHO_RQST) {
        if (echo_at < 0)
            echo_at = world_now();
        uint32_t id;
        std::memcpy(&id, p + echo_req::identifier, 4);
        if (id != echo_attempt_id)
            echo_answered = false;
        echo_attempt_id = id;
        trace("handler sends an Echo-Request (awaited since %lld)", (long long)(echo_at / 1000000));
        on_echo_attempt();
    }
}

void on_ctrl_read(const uint8_t *p, size_t n)
{
    // The client's stream framed by Length, as the reader frames it; a
    // Length it refuses ends the connection, and the framing with it.
    for (size_t i = 0; i < n && !in_lost; ++i) {
        in_msg[in_have++] = p[i];
        if (in_have < 2)
            continue;
        const int len = get16(in_msg);
        if (len < PPTP_MIN_CTRL_PCKT_SIZE || len > PPTP_MAX_CTRL_PCKT_SIZE) {
            in_lost = true;
        } else if (in_have == size_t(len)) {
            in_have = 0;
            uint32_t id = 0;
            if (len >= echo_rply::identifier + 4)
                std::memcpy(&id, in_msg + echo_rply::identifier, 4);
            // An answer to the Echo-Request awaited, not to an earlier one.
            if (get16(in_msg + ctrl_packet_header::ctrl_type) == ECHO_RPLY &&
                get32(in_msg + ctrl_packet_header::magic) == PPTP_MAGIC && echo_received &&
                !echo_answered && id == echo_attempt_id) {
                echo_answered = true; // a second answer to it is no answer to a later one
                echo_at = -1;
                on_echo_answered();
            }
        }
    }
}
int tagged_frames_to_pppd() { return frames_to_pppd; }
int tagged_frames_to_client() { return frames_to_client; }
int64_t echo_sent_at() { return echo_at; }
uint32_t last_echo_id() { return echo_id; }
uint32_t last_out_seq_seen() { return last_out_seq; }

void on_gre_read(int tag)
{
    ++datagrams_read;
    if (tag >= 0 && tag < inbound_count) {
        inbound[tag].arrival = datagrams_read;
        inbound[tag].resyncs_at_read = stats.resyncs;
    }
}

void on_pty_out(int generation, const uint8_t *p, size_t n)
{
    call_track &t = track(generation);
    for (size_t i = 0; i < n; ++i)
        decode_byte(t, p[i]);
}

void on_gre_out(int generation, uint16_t peer_call_id, const uint8_t *p, size_t n)
{
    call_track &t = track(generation);
    if (n < 12)
        violation("a GRE packet of %zu bytes sent", n);
    const bool has_seq = p[0] & 0x10;
    const bool has_ack = p[1] & 0x80;
    if ((p[0] & ~0x10) != 0x20 || (p[1] & 0x7F) != 1 || get16(p + 2) != 0x880B)
        violation("a GRE packet sent with header %02x %02x %04x", p[0], p[1], get16(p + 2));
    uint16_t call_id;
    std::memcpy(&call_id, p + 6, 2);
    if (call_id != peer_call_id)
        violation("a GRE packet of call %d sent with Call ID %04x, not the client's %04x",
                  generation, call_id, peer_call_id);
    const size_t header = 8 + (has_seq ? 4 : 0) + (has_ack ? 4 : 0);
    if (n < header || get16(p + 4) != n - header)
        violation("a GRE packet of %zu bytes sent with Payload Length %u", n, get16(p + 4));
    if (!has_seq) {
        if (n != header)
            violation("an acknowledgement sent with a payload");
        return;
    }
    // A send that failed took its number with it: numbers only rise.
    const uint32_t seq = get32(p + 8);
    if (t.sent_any && int32_t(seq - t.last_out_seq) <= 0)
        violation("GRE data number %u sent after %u", seq, t.last_out_seq);
    t.sent_any = true;
    t.last_out_seq = last_out_seq = seq;

    bool damaged = false;
    const int tag = read_tag(p + header, n - header, &damaged);
    if (damaged)
        violation("a frame from pppd sent altered");
    if (tag < 0)
        return;
    if (tag >= outbound_count || outbound[tag].generation != generation)
        violation("frame #%d from pppd sent in call %d", tag, generation);
    if (outbound[tag].sent || tag <= t.last_out_tag)
        violation("frame #%d from pppd sent twice or out of order (after #%d)", tag,
                  t.last_out_tag);
    if (outbound[tag].len != n - header)
        violation("frame #%d from pppd sent with %zu bytes of %zu", tag, n - header,
                  outbound[tag].len);
    trace("client gets frame #%d from pppd as number %u", tag, seq);
    ++frames_to_client;
    outbound[tag].sent = true;
    t.last_out_tag = tag;
}

} // namespace whole

#ifdef __clang__
#pragma clang attribute pop
#endif
