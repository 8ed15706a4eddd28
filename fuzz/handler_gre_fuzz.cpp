// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the GRE receive path (and the sender's state it shares) over an
// in-memory datagram socket: any bytes, lengths and flags, reordering, time,
// errors the network reports.
//
// Input: byte 0 flags (bit 0 debug logging on, bit 1 the packets carry an
// IPv4 header length nibble as sent, bit 2 the own Call ID is 00 00, else
// 12 34); then records, each a control byte, a 2-byte big-endian length and
// that many bytes (cut at the input's end).  Control byte: bits 0-3 advance
// the clock by that many 40 ms steps before the packet; bit 4 the delivery
// function fails; bit 5 a data packet of the record's bytes is sent first;
// bit 6 a lone acknowledgement is sent after; bit 7 the loop's queue timer
// runs (gre_release_queue) before the read.  Byte 0 bits 3-4 give how many
// records' datagrams wait on the socket together (1 to 4) before one
// decaps_gre call takes them as one batch; with bit 5 the deliveries are
// gathered and flushed at the end of the call, as the handler's loop does.
// Byte 0 bits 6-7 N: every Nth record (0 never) an error the network
// reports (as after an ICMP message) fails the next call on the socket; a
// read it failed is made again.
//
// Beyond memory safety it checks the window rule: once the count has
// started, one record moves it forward by at most GRE_SEQ_WINDOW + 1 and
// never back, unless the peer's numbering was followed (stats.resyncs).
#include "log.h"
#include "memio.h"
#include "hdlc.h"
#include "pptpgre.h"
#include "pqueue.h"
#include "ratelimit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The harness is not the code under test: no coverage feedback from it.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

namespace {

int debug_flag = 0;
constexpr int gre_fd = 3;
mem_dgram net;
bool ready = false;
timeval now{};
bool fail_delivery = false;
size_t largest_packet = 0;

int fake_clock(timeval *tv)
{
    *tv = now;
    return 0;
}

// The rate limiter keeps the same time, and its sites start afresh with
// every input: an input takes the same path whenever it runs.
int64_t fake_clock_ms() { return int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000; }

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

int deliver(int fd, const void *data, unsigned len)
{
    check(fd == 99, "delivery descriptor");
    // A payload never exceeds what a packet can hold after its headers.
    check(len + 12 <= largest_packet && len <= unsigned(HDLC_MAX_FRAME), "payload length");
    const auto *p = static_cast<const uint8_t *>(data);
    unsigned sum = 0;
    for (unsigned i = 0; i < len; ++i) // touches every byte for the sanitizers
        sum += p[i];
    return fail_delivery ? -1 : int(sum & 1);
}

// The gathering form: the same checks, held until the flush.
int held = 0;
int deliver_gathered(int fd, const void *data, unsigned len)
{
    const int status = deliver(fd, data, len);
    if (status < 0)
        return status;
    ++held;
    return 1;
}
int flush_held(int fd)
{
    check(fd == 99, "flush descriptor");
    check(held <= GRE_QUEUE_MAX_PACKETS + GRE_RECV_BATCH * GRE_RECV_ROUNDS * (GRE_QUEUE_MAX_PACKETS + 1),
          "deliveries of one call");
    const int n = held;
    held = 0;
    return n;
}

void setup()
{
    log_set_sink(log_sink_discard);
    log_set_debug_flag(&debug_flag);
    memio_bind_dgram(gre_fd, &net);
    pptp_gre_set_io_for_test(&memio_calls);
    pqueue_set_clock_for_test(fake_clock);
    ratelimit_set_clock_for_test(fake_clock_ms);
    ready = true;
}

// Errors a connected raw socket reports after ICMP messages.
constexpr int reported_errors[] = {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EMSGSIZE};

// One decaps_gre call in the form the input chose.
int read_packets(bool gathered)
{
    const int status = gathered ? decaps_gre(gre_fd, deliver_gathered, 99, flush_held)
                                : decaps_gre(gre_fd, deliver, 99);
    // A failed delivery ends the call; otherwise nothing is left held.
    check(status < 0 || held == 0, "everything gathered is flushed");
    held = 0;
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ready)
        setup();
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    debug_flag = flags & 1;
    uint16_t own = 0;
    if (!(flags & 4))
        std::memcpy(&own, "\x12\x34", 2);
    pptp_gre_reset_for_test(own | uint32_t(0xABCD) << 16);
    now = {1000, 0};
    ratelimit_reset_for_test();
    largest_packet = 0;
    mem_dgram_reset(net);
    const unsigned error_every = flags >> 6;
    unsigned records = 0;

    const int batch = 1 + ((flags >> 3) & 3);
    const bool gathered = flags & 0x20;
    held = 0;
    int waiting = 0; // datagrams sent and not yet read
    bool started = false;
    uint32_t count_before = 0, resyncs_before = 0;

    size_t pos = 1;
    while (pos + 3 <= size) {
        const uint8_t ctl = data[pos];
        size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos)
            len = size - pos;
        const uint8_t *bytes = data + pos;
        pos += len;

        now.tv_usec += long(ctl & 0x0F) * 40000;
        now.tv_sec += now.tv_usec / 1000000;
        now.tv_usec %= 1000000;
        fail_delivery = ctl & 0x10;
        if (error_every && ++records % error_every == 0)
            net.pending_error = reported_errors[records / error_every % 4];
        if (ctl & 0x20)
            encaps_gre(gre_fd, bytes, unsigned(len));

        if (waiting == 0) {
            started = stats.delivered || stats.too_large_in;
            count_before = pptp_gre_state_for_test().last_seq;
            resyncs_before = stats.resyncs;
        }
        if (ctl & 0x80)
            gre_release_queue(deliver, 99);

        static uint8_t packet[9000];
        size_t plen = len < sizeof packet ? len : sizeof packet;
        std::memcpy(packet, bytes, plen);
        if ((flags & 2) && plen > 0)
            packet[0] = uint8_t(0x40 | (packet[0] & 0x0F));
        if (!mem_dgram_feed(net, packet, plen))
            std::abort();
        if (plen > largest_packet)
            largest_packet = plen;
        if (++waiting < batch && pos + 3 <= size)
            continue;
        read_packets(gathered);
        if (net.in.count)
            read_packets(gathered); // a reported error took the first read
        check(net.in.count == 0, "every waiting packet was read");
        if (started && stats.resyncs == resyncs_before)
            check(pptp_gre_state_for_test().last_seq - count_before <=
                      uint32_t(waiting) * (GRE_SEQ_WINDOW + 1),
                  "the count moves at most a window forward per packet");
        waiting = 0;
        const int32_t wait = gre_queue_wait_us();
        check(wait >= -1 && wait <= packet_timeout_usecs, "queue timer");

        if (ctl & 0x40)
            gre_send_ack_only(gre_fd);
        net.out.count = 0; // the peer takes what was sent
        check(pqueue_count() <= GRE_QUEUE_MAX_PACKETS, "queue length bound");
        check(pqueue_bytes() <= GRE_QUEUE_MAX_BYTES, "queue bytes bound");
    }
    return 0;
}

#pragma clang attribute pop
