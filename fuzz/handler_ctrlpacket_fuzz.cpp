// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the control message reader, the first code a remote peer reaches,
// over an in-memory connection that behaves as a non-blocking socket.
//
// Input: byte 0 holds flags (bit 0 debug logging on, bit 1 the peer closes at
// the end, bits 2-4 N: every Nth carried-over block cannot be allocated, 0
// never, bits 5-7 M: every read returns at most M bytes, 0 no limit); bytes
// 1-2 the Call ID base; then chunks, each a length byte and that many bytes.
// Every chunk is sent on the connection, the reader is called until it is
// drained, then once more on the empty connection.
#include "ctrlpacket.h"
#include "log.h"
#include "memio.h"
#include "netbytes.h"
#include "ratelimit.h"
#include "ctrlmsg.h"

#include <cstdlib>
#include <cstring>

// The harness is not the code under test: no coverage feedback from it.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

namespace {

constexpr int buf_size = PPTP_MAX_CTRL_PCKT_SIZE;
constexpr uint8_t msg_poison = 0xA5;
constexpr uint8_t reply_poison = 0x5A;
constexpr int untouched_size = -7;

int debug_flag = 0;
int alloc_every = 0;
int alloc_count = 0;

void *fallible_alloc(size_t size)
{
    if (alloc_every && ++alloc_count % alloc_every == 0)
        return nullptr;
    return std::malloc(size);
}

constexpr int conn_fd = 3;
mem_stream conn;

int pending() { return int(mem_stream_pending(conn)); }

int reply_size_for(int type)
{
    switch (type) {
    case START_CTRL_CONN_RQST: return start_ctrl_conn_rply::size;
    case STOP_CTRL_CONN_RQST: return stop_ctrl_conn_rply::size;
    case ECHO_RQST: return echo_rply::size;
    case OUT_CALL_RQST: return out_call_rply::size;
    case CALL_CLR_RQST: return call_disconnect_rply::size;
    default: return -1;
    }
}

// Eight bytes a step, in a plain loop: a library algorithm would be
// instrumented where it is defined, and byte steps cost more than the reader.
bool all_bytes(const uint8_t *p, int n, uint8_t value)
{
    const uint64_t pattern = 0x0101010101010101ull * value;
    uint64_t diff = 0;
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, p + k, 8);
        diff |= w ^ pattern;
    }
    for (; k < n; ++k)
        diff |= uint8_t(p[k] ^ value);
    return diff == 0;
}

struct session {
    int fd;
    uint8_t *msg;    // exactly 220 bytes on the heap, so any overrun is caught
    uint8_t *reply;
    bool ended;
};

// One call of the reader, with its promises checked.
void call_reader(session &s)
{
    std::memset(s.msg, msg_poison, buf_size);
    std::memset(s.reply, reply_poison, buf_size);
    int reply_size = untouched_size;
    const int pending_before = pending();
    const int kept_before = ctrlpacket_buffered_for_test();

    const int r = read_pptp_packet(s.fd, s.msg, s.reply, &reply_size);

    const int kept = ctrlpacket_buffered_for_test();
    if (kept < 0 || kept >= buf_size)
        std::abort();
    if (pending_before > 0 && pending() >= pending_before)
        std::abort();  // found bytes but consumed none: the caller would spin
    const int want_reply = r > 0 ? reply_size_for(r) : -1;
    if (want_reply < 0 &&
        (reply_size != untouched_size || !all_bytes(s.reply, buf_size, reply_poison)))
        std::abort();
    if (r == 0) {
        if (kept)
            std::abort();
        s.ended = true;
        return;
    }
    if (r == -1) {
        if (pending_before == 0 && kept != kept_before)
            std::abort();  // nothing to read must keep the part as it was
        if (kept && kept < kept_before)
            std::abort();
        return;
    }
    // A complete message, from offset 0; nothing beyond its Length survives.
    const int length = get16(s.msg + ctrl_packet_header::length);
    if (kept || length < PPTP_MIN_CTRL_PCKT_SIZE || length > buf_size)
        std::abort();
    if (!all_bytes(s.msg + length, buf_size - length, 0))
        std::abort();
    if (get16(s.msg + ctrl_packet_header::ctrl_type) != r ||
        get32(s.msg + ctrl_packet_header::magic) != PPTP_MAGIC)
        std::abort();
    if (want_reply >= 0 &&
        (reply_size != want_reply || get16(s.reply + ctrl_packet_header::length) != want_reply ||
         get32(s.reply + ctrl_packet_header::magic) != PPTP_MAGIC))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    static uint8_t *const msg = new uint8_t[buf_size];
    static uint8_t *const reply = new uint8_t[buf_size];
    static const bool setup = [] {
        log_set_sink(log_sink_discard);
        log_set_debug_flag(&debug_flag);
        // The rate limiter's clock stands still and its sites start afresh
        // with every input, so that an input takes the same path whenever
        // it runs.
        ratelimit_set_clock_for_test([]() -> int64_t { return 0; });
        // And the time of day that picks the first Call ID when none is set.
        ctrlpacket_time_of_day = [](timeval *tv) {
            *tv = {1000, 0};
            return 0;
        };
        ctrlpacket_alloc = fallible_alloc;
        memio_bind_stream(conn_fd, &conn);
        ctrlpacket_set_io_for_test(&memio_calls);
        return true;
    }();
    (void)setup;

    ctrlpacket_reset_for_test();
    ratelimit_reset_for_test();
    debug_flag = data[0] & 1;
    const bool close_at_end = data[0] & 2;
    alloc_every = (data[0] >> 2) & 7;
    alloc_count = 0;
    unique_call_id = uint16_t(data[1] << 8 | data[2]);

    mem_stream_reset(conn);
    conn.max_read = data[0] >> 5;
    session s{conn_fd, msg, reply, false};

    size_t pos = 3;
    while (pos < size && !s.ended) {
        const size_t asked = data[pos++];
        const size_t n = asked < size - pos ? asked : size - pos;
        if (mem_stream_feed(conn, data + pos, n) != n)
            std::abort();
        pos += n;
        // Each call consumes at least one byte, so 256 calls drain a chunk.
        for (int calls = 0; !s.ended && pending() > 0; ++calls) {
            if (calls > 256)
                std::abort();
            call_reader(s);
        }
        if (!s.ended)
            call_reader(s);
    }
    if (close_at_end && !s.ended) {
        conn.peer_closed = true;
        call_reader(s);
        if (!s.ended)
            std::abort();  // end of file must end the connection
    }

    ctrlpacket_reset_for_test();
    return 0;
}

#pragma clang attribute pop
