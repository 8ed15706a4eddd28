// SPDX-License-Identifier: GPL-2.0-or-later
// The GRE tunnel over a datagram socket pair (one datagram, one packet): the
// headers sent, the header test, the Call ID filter, acknowledgements, the
// length rule, in-sequence delivery with the reorder queue, and the raw
// socket set-up in a private network namespace.
#include "log.h"
#include "demuxlink.h"
#include "grepacket.h"
#include "logcapture.h"
#include "privatenet.h"
#include "netbytes.h"
#include "hdlc.h"
#include "pptpgre.h"
#include "pqueue.h"
#include "ratelimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Call IDs: own 12 34, peer AB CD on the wire.
constexpr uint16_t own_id = 0x1234;
constexpr uint16_t peer_id = 0xABCD;

// The pair as the GRE code keeps it, each half in wire order.
uint32_t pair_of(uint16_t own, uint16_t peer)
{
    return uint32_t(htons(own)) | uint32_t(htons(peer)) << 16;
}

timeval fake_now{};
int fake_clock(timeval *now)
{
    *now = fake_now;
    return 0;
}
// The rate limiter of log lines runs on the same test clock.
int64_t fake_ms() { return int64_t(fake_now.tv_sec) * 1000 + fake_now.tv_usec / 1000; }
void advance_us(long us)
{
    const long total = fake_now.tv_usec + us;
    fake_now.tv_sec += total / 1000000;
    fake_now.tv_usec = total % 1000000;
}

// What the delivery function was handed, and what it answers.
std::vector<bytes> delivered;
std::vector<int> delivery_results; // consumed front first; empty: 0
int capture(int fd, const void *data, unsigned len)
{
    EXPECT_EQ(fd, 77);
    const auto *p = static_cast<const uint8_t *>(data);
    delivered.emplace_back(p, p + len);
    if (delivery_results.empty())
        return 0;
    const int r = delivery_results.front();
    delivery_results.erase(delivery_results.begin());
    return r;
}

// The client's packets for this call.
gre_fields data(uint32_t seq, bytes payload = gre_fields{}.payload)
{
    return gre_data(own_id, seq, std::move(payload));
}
gre_fields ack_only(uint32_t ack) { return gre_ack_only(own_id, ack); }

// A GRE packet as a raw socket reads it: behind an IPv4 header of n bytes
// (version, IHL and protocol set, the rest zero).
bytes behind_ip_header(int n, const bytes &gre)
{
    bytes out(size_t(n), 0);
    out[0] = uint8_t(0x40 | n / 4);
    out[9] = IPPROTO_GRE;
    out.insert(out.end(), gre.begin(), gre.end());
    return out;
}

// The first n bytes of a packet.
bytes first_bytes(bytes b, size_t n)
{
    b.resize(n);
    return b;
}

class GreTest : public ::testing::Test {
protected:
    log_capture log; // every message of the test, none to syslog
    int local = -1;  // the handler's end
    int remote = -1; // the client's end
    int debug_on = 1;

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        local = sv[0];
        remote = sv[1];
        int size = 1 << 20;
        setsockopt(local, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(remote, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fake_now = {5000, 0};
        pqueue_set_clock_for_test(fake_clock);
        ratelimit_set_clock_for_test(fake_ms);
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        log_set_debug_flag(&debug_on);
        delivered.clear();
        delivery_results.clear();
    }
    void TearDown() override
    {
        log_set_debug_flag(nullptr);
        pqueue_set_clock_for_test(nullptr);
        ratelimit_set_clock_for_test(nullptr);
        pptp_gre_reset_for_test(0xFFFFFFFF);
        close(local);
        close(remote);
    }

    // The client sends p; the handler reads it once.
    int receive(const gre_fields &p) { return receive_raw(gre_packet(p)); }
    int receive_raw(const bytes &wire)
    {
        EXPECT_EQ(send(remote, wire.data(), wire.size(), 0), ssize_t(wire.size()));
        return decaps_gre(local, capture, 77);
    }

    // The next datagram the handler sent, or empty when there is none.
    bytes sent()
    {
        uint8_t buf[9000];
        const ssize_t n = recv(remote, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? bytes{} : bytes(buf, buf + n);
    }

    static gre_state_t &gre() { return pptp_gre_state_for_test(); }
};

bytes header_of(const bytes &datagram, size_t n) { return bytes(datagram.begin(), datagram.begin() + long(n)); }

TEST_F(GreTest, FirstDataPacketThenPiggybackedAcknowledgement)
{
    const bytes payload = {0xFF, 0x03, 0xC0, 0x21, 0x09};
    EXPECT_FALSE(gre_ack_pending());
    ASSERT_EQ(encaps_gre(local, payload.data(), 5), 12 + 5);
    bytes first = sent();
    EXPECT_EQ(header_of(first, 12), (bytes{0x30, 0x01, 0x88, 0x0B, 0x00, 0x05, 0xAB, 0xCD, 0, 0, 0, 0}));
    EXPECT_EQ(bytes(first.begin() + 12, first.end()), payload);

    ASSERT_EQ(receive(data(0)), 0);
    EXPECT_TRUE(gre_ack_pending());
    ASSERT_EQ(encaps_gre(local, payload.data(), 5), 16 + 5);
    EXPECT_EQ(header_of(sent(), 16),
              (bytes{0x30, 0x81, 0x88, 0x0B, 0x00, 0x05, 0xAB, 0xCD, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(gre_ack_pending());

    ASSERT_EQ(encaps_gre(local, payload.data(), 5), 12 + 5);
    EXPECT_EQ(header_of(sent(), 12), (bytes{0x30, 0x01, 0x88, 0x0B, 0x00, 0x05, 0xAB, 0xCD, 0, 0, 0, 2}));
    EXPECT_EQ(gre().next_seq, 3u);
}

TEST_F(GreTest, LoneAcknowledgementIsTwelveExactBytes)
{
    EXPECT_EQ(gre_send_ack_only(local), 0);
    EXPECT_TRUE(sent().empty());

    for (uint32_t seq = 0; seq <= 5; ++seq)
        ASSERT_EQ(receive(data(seq)), 0);
    EXPECT_TRUE(gre_ack_pending());
    ASSERT_EQ(gre_send_ack_only(local), 12);
    EXPECT_EQ(sent(), (bytes{0x20, 0x81, 0x88, 0x0B, 0x00, 0x00, 0xAB, 0xCD, 0x00, 0x00, 0x00, 0x05}));
    EXPECT_FALSE(gre_ack_pending());
    EXPECT_EQ(gre_send_ack_only(local), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(gre().next_seq, 0u); // a lone acknowledgement takes no number
}

TEST_F(GreTest, QueryFormSendsNothing)
{
    ASSERT_EQ(receive(data(0)), 0);
    EXPECT_TRUE(gre_ack_pending());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(gre().next_seq, 0u);
    EXPECT_EQ(gre().last_ack_out, 0xFFFFFFFFu);
}

TEST_F(GreTest, PayloadLengthLimit)
{
    log.clear();
    static uint8_t big[8197];
    EXPECT_EQ(encaps_gre(local, big, 8197), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "GRE: packet is too large 8197"));
    EXPECT_EQ(stats.too_large_out, 1u);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(gre().next_seq, 0u);

    EXPECT_EQ(encaps_gre(local, big, 8196), 12 + 8196);
    EXPECT_EQ(sent().size(), 12u + 8196u);
}

TEST_F(GreTest, FailedWriteStillUsesItsNumberAndAcknowledgement)
{
    ASSERT_EQ(receive(data(0)), 0);
    const int closed = dup(local);
    close(closed);
    const uint8_t b[2] = {1, 2};
    EXPECT_EQ(encaps_gre(closed, b, 2), -1);
    EXPECT_EQ(gre().next_seq, 1u);
    EXPECT_EQ(gre().last_ack_out, 0u);
    EXPECT_EQ(encaps_gre(local, b, 2), 12 + 2);
    EXPECT_EQ(header_of(sent(), 12), (bytes{0x30, 0x01, 0x88, 0x0B, 0, 2, 0xAB, 0xCD, 0, 0, 0, 1}));
}

TEST_F(GreTest, HeaderTestRejectsEveryBadField)
{
    struct row {
        const char *what;
        uint8_t flags, version;
        uint16_t protocol;
    } const rows[] = {
        {"C set", 0xB0, 0x01, 0x880B},
        {"R set", 0x70, 0x01, 0x880B},
        {"K clear", 0x10, 0x01, 0x880B},
        {"s set", 0x38, 0x01, 0x880B},
        {"recursion 1", 0x31, 0x01, 0x880B},
        {"recursion 7", 0x37, 0x01, 0x880B},
        {"version 0", 0x30, 0x00, 0x880B},
        {"version 2", 0x30, 0x02, 0x880B},
        {"flag 0x08 of byte 1", 0x30, 0x09, 0x880B},
        {"flag 0x40 of byte 1", 0x30, 0x41, 0x880B},
        {"flags 0x78 with A", 0x30, 0xF9, 0x880B},
        {"protocol IPv4", 0x30, 0x01, 0x0800},
        {"protocol swapped", 0x30, 0x01, 0x0B88},
    };
    uint32_t rejects = 0;
    for (const row &r : rows) {
        log.clear();
        advance_us(1000000); // each row in a rate-limit window of its own
        gre_fields p = data(0);
        p.flags = r.flags;
        p.version = r.version;
        p.protocol = r.protocol;
        EXPECT_EQ(receive(p), 0) << r.what;
        EXPECT_TRUE(log.contains(LOG_ERR, "GRE: Discarding packet by header check")) << r.what;
        EXPECT_EQ(stats.header_rejects, ++rejects) << r.what;
    }
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(gre().last_seq, 0xFFFFFFFFu);
    EXPECT_EQ(gre().last_ack_in, 0xFFFFFFFFu);
}

TEST_F(GreTest, PacketsTooShortForTheirHeader)
{
    // Fewer bytes than the base header (or than the IP header) fail the
    // header test; numbers announced but missing make a short packet.
    const bytes tiny = {0x30, 0x01, 0x88, 0x0B, 0x00};
    {
        log.clear();
        EXPECT_EQ(receive_raw(tiny), 0);
        EXPECT_TRUE(log.contains(LOG_ERR, "GRE: Discarding packet by header check"));
    }
    EXPECT_EQ(receive_raw(first_bytes(behind_ip_header(60, {}), 40)), 0); // its IP header cut
    EXPECT_EQ(stats.header_rejects, 2u);

    const bytes no_seq = first_bytes(gre_packet(data(0)), 10);
    const bytes no_ack = first_bytes(gre_packet(ack_only(0)), 9);
    log.clear();
    EXPECT_EQ(receive_raw(no_seq), 0);
    EXPECT_EQ(receive_raw(no_ack), 0);
    EXPECT_EQ(stats.short_packets, 2u);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(gre().last_ack_in, 0xFFFFFFFFu);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(GreTest, IpHeaderIsSkippedByItsLength)
{
    for (int ip : {20, 24, 60}) {
        const gre_fields p = data(uint32_t(delivered.size()), {uint8_t(ip), 2, 3});
        EXPECT_EQ(receive_raw(behind_ip_header(ip, gre_packet(p))), 0) << ip;
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered.back(), (bytes{uint8_t(ip), 2, 3}));
    }
    EXPECT_EQ(stats.delivered, 3u);
}

TEST_F(GreTest, OtherCallIdIsIgnoredSilently)
{
    log.clear();
    gre_fields p = data(0);
    p.call_id = 0x3412; // own bytes swapped
    EXPECT_EQ(receive(p), 0);
    gre_fields a = ack_only(7);
    a.call_id = peer_id;
    EXPECT_EQ(receive(a), 0);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(delivered.empty());
    const gre_stats_t zero{};
    EXPECT_EQ(std::memcmp(&stats, &zero, sizeof zero), 0);
    EXPECT_EQ(gre().last_ack_in, 0xFFFFFFFFu);
    EXPECT_EQ(gre().last_seq, 0xFFFFFFFFu);
}

TEST_F(GreTest, AcknowledgementOnlyDeliversNothing)
{
    gre().next_seq = 1; // one data packet sent
    EXPECT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(gre().last_ack_in, 0u);
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(gre_ack_pending());
    // K alone, neither number: nothing at all.
    const gre_fields bare{.flags = 0x20, .call_id = own_id};
    EXPECT_EQ(receive(bare), 0);
    EXPECT_EQ(gre().last_ack_in, 0u);
    EXPECT_TRUE(delivered.empty());
}

// Serial order, modulo 2^32: an acknowledgement moves last_ack_in forward
// onto a number sent, never back, never past what was sent.
TEST_F(GreTest, AcknowledgementsInSerialOrder)
{
    struct {
        uint32_t before, last_sent, ack, after;
    } const rows[] = {
        {0xFFFFFFFF, 0, 0, 0},                 // the call's first
        {0xFFFFFFFF, 1000, 256, 256},          // a first one of 256 or more
        {0xFFFFFFFF, 1000, 1000, 1000},
        {0xFFFFFFFF, 1000, 1001, 0xFFFFFFFF},  // never sent
        {0xFFFFFFF0, 3, 3, 3},                 // across the wrap
        {0xFFFFFE00, 0x20, 0x10, 0x10},        // across the wrap, from further back
        {3, 10, 0xFFFFFFF0, 3},                // late, from before the wrap
        {4, 10, 5, 5},
        {5, 10, 4, 5},
        {5, 10, 5, 5},
        {0x7FFFFFFF, 0x80000000, 0x80000000, 0x80000000},
        {10, 20, 10 + 0x80000000u, 10},         // half the number space away
        {10, 20, 0xFFFFFFFF, 10},               // the initial value again
        {0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, // half the space from the start
        {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE}, // all of it
    };
    for (const auto &r : rows) {
        gre().next_seq = r.last_sent + 1;
        // Alone (at offset 8) and riding on a data packet (at offset 12).
        gre().last_ack_in = r.before;
        EXPECT_EQ(receive(ack_only(r.ack)), 0);
        EXPECT_EQ(gre().last_ack_in, r.after) << std::hex << r.before << " " << r.ack;

        gre().last_ack_in = r.before;
        gre_fields p = data(gre().last_seq + 1);
        p.version = 0x81;
        p.ack = r.ack;
        EXPECT_EQ(receive(p), 0);
        EXPECT_EQ(gre().last_ack_in, r.after) << std::hex << r.before << " " << r.ack;
    }
    EXPECT_EQ(delivered.size(), std::size(rows));
}

// The first packet timed gives the call's estimate as it is, whatever its
// number: the numbering may start anywhere and cross 2^32.
TEST_F(GreTest, FirstRoundTripSampleWhateverTheNumber)
{
    const uint8_t b[1] = {0};
    for (uint32_t first : {0u, 255u, 256u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        gre().next_seq = first;
        ASSERT_EQ(encaps_gre(local, b, 1), 13);
        EXPECT_EQ(stats.timed_seq, first);
        advance_us(3000);
        ASSERT_EQ(receive(ack_only(first)), 0);
        EXPECT_EQ(stats.round_trip_us, 3000u) << first;
        ASSERT_EQ(encaps_gre(local, b, 1), 13); // the next one, across 2^32 for the last
        advance_us(5000);
        ASSERT_EQ(receive(ack_only(first + 1)), 0);
        EXPECT_EQ(stats.round_trip_us, 4000u) << first; // (5000 + 3000) / 2
    }
}

TEST_F(GreTest, LengthRule)
{
    gre().next_seq = 1; // one data packet sent
    log.clear();
    gre_fields longer = data(0, {1, 2, 3, 4});
    longer.payload_length = 5;
    EXPECT_EQ(receive(longer), 0);
    EXPECT_EQ(stats.short_packets, 1u);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(delivered.empty());

    gre_fields with_ack = data(0, {1, 2, 3, 4});
    with_ack.version = 0x81;
    with_ack.payload_length = 5; // 16-byte header counted
    EXPECT_EQ(receive(with_ack), 0);
    EXPECT_EQ(stats.short_packets, 2u);
    EXPECT_EQ(gre().last_ack_in, 0u); // the acknowledgement was still taken

    gre_fields shorter = data(0, {1, 2, 3, 4});
    shorter.payload_length = 2;
    EXPECT_EQ(receive(shorter), 0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], (bytes{1, 2}));

    gre_fields exact = data(1, {});
    EXPECT_EQ(receive(exact), 0);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_TRUE(delivered[1].empty());
}

TEST_F(GreTest, ReadFailures)
{
    {
        log.clear();
        EXPECT_EQ(receive_raw({}), -1);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].level, LOG_ERR);
        const std::string &text = log.messages()[0].text;
        unsigned long address = 0;
        int fd = -2, consumed = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "GRE: read(fd=%d,buffer=%lx%n", &fd, &address, &consumed), 2)
            << text;
        EXPECT_EQ(fd, local);
        EXPECT_NE(address, 0ul);
        EXPECT_EQ(text.substr(size_t(consumed)),
                  ",len=8260) from network failed: status = 0 error = No error");
    }
    const int closed = dup(local);
    close(closed);
    log.clear();
    EXPECT_EQ(decaps_gre(closed, capture, 77), -1);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_NE(log.messages()[0].text.find("status = -1 error = Bad file descriptor"), std::string::npos);
    EXPECT_EQ(stats.read_errors, 2u);
}

TEST_F(GreTest, SequencingOneThreeTwo)
{
    for (uint32_t seq : {0u, 1u, 3u, 2u})
        EXPECT_EQ(receive(data(seq, {uint8_t(seq)})), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {1}, {2}}));
    EXPECT_EQ(stats.queued, 1u);
    EXPECT_EQ(gre().last_seq, 2u);

    // The next arrival of any packet releases 3 first.
    EXPECT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {1}, {2}, {3}}));
    EXPECT_EQ(gre().last_seq, 3u);
    EXPECT_EQ(stats.delivered, 3u); // the release is not counted there
    EXPECT_EQ(stats.lost_packets, 0u);
    EXPECT_EQ(pqueue_head(), nullptr);
}

TEST_F(GreTest, GapIsGivenUpAfterItsTime)
{
    ASSERT_EQ(receive(data(0, {0})), 0);
    ASSERT_EQ(gre_send_ack_only(local), 12);
    log.clear();
    EXPECT_EQ(receive(data(4, {4})), 0);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(stats.queued, 1u);
    EXPECT_FALSE(gre_ack_pending()); // queued is not acknowledged
    EXPECT_EQ(gre_queue_wait_us(), 300000);

    advance_us(299999);
    EXPECT_EQ(gre_queue_wait_us(), 1);
    EXPECT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered.size(), 1u);

    advance_us(1);
    EXPECT_EQ(gre_queue_wait_us(), 0);
    EXPECT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered.back(), (bytes{4}));
    EXPECT_EQ(stats.lost_packets, 3u);
    EXPECT_EQ(gre().last_seq, 4u);
    EXPECT_EQ(gre_queue_wait_us(), -1);
    EXPECT_TRUE(gre_ack_pending());
    EXPECT_TRUE(log.contains(LOG_DEBUG, "GRE: timeout waiting for 3 packets"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "GRE: accepting #4 from queue"));

    // The count goes on from there.
    EXPECT_EQ(receive(data(5, {5})), 0);
    EXPECT_EQ(delivered.back(), (bytes{5}));
}

// The loop's timer: what has waited its time comes out without a read.
TEST_F(GreTest, QueueReleasedByItsTimerAlone)
{
    ASSERT_EQ(receive(data(0, {0})), 0);
    ASSERT_EQ(receive(data(2, {2})), 0);
    ASSERT_EQ(receive(data(3, {3})), 0);
    gre_release_queue(capture, 77);
    EXPECT_EQ(delivered.size(), 1u); // not yet
    advance_us(300000);
    gre_release_queue(capture, 77);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {2}, {3}}));
    EXPECT_EQ(stats.lost_packets, 1u);
    EXPECT_EQ(gre_queue_wait_us(), -1);
}

TEST_F(GreTest, DuplicatesAreDropped)
{
    log.clear();
    EXPECT_EQ(receive(data(0)), 0);
    ASSERT_EQ(gre_send_ack_only(local), 12);
    EXPECT_EQ(receive(data(0)), 0);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(gre_ack_pending());
    EXPECT_TRUE(log.contains(LOG_DEBUG, "GRE: discarding duplicate or old packet #0 (expecting #1)"));

    // A number already queued is dropped by the queue.
    EXPECT_EQ(receive(data(2, {2})), 0);
    EXPECT_EQ(receive(data(2, {9})), 0);
    EXPECT_TRUE(log.contains(LOG_WARNING, "discarding duplicate packet 2"));
    EXPECT_EQ(stats.queued, 2u);
    EXPECT_EQ(receive(data(1, {1})), 0);
    EXPECT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered.back(), (bytes{2}));
    EXPECT_EQ(stats.out_of_window, 0u);
}

TEST_F(GreTest, DebugMessagesNeedTheFlag)
{
    debug_on = 0;
    log.clear();
    EXPECT_EQ(receive(data(0)), 0);
    EXPECT_EQ(receive(data(0)), 0);
    EXPECT_EQ(receive(data(5)), 0);
    EXPECT_TRUE(log.messages().empty());
    debug_on = 1;
    EXPECT_EQ(receive(data(1)), 0);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "GRE: accepting packet #1"));
    EXPECT_EQ(receive(data(4)), 0);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "GRE: buffering packet #4 (expecting #2, lost or reordered)"));
}

TEST_F(GreTest, WindowDecidesAheadOrOld)
{
    for (uint32_t seq = 0; seq <= 10; ++seq)
        ASSERT_EQ(receive(data(seq)), 0);
    struct {
        uint32_t seq;
        bool queued;
    } const rows[] = {
        {5, false},                          // behind
        {10u - 0x10000u, false},             // far behind
        {12, true},                          // ahead by one gap
        {11 + GRE_SEQ_WINDOW - 1, true},     // the last number ahead
        {11 + GRE_SEQ_WINDOW, false},        // beyond the window
        {11 + 0x80000000u, false},           // half the number space away
    };
    uint32_t queued = 0, old = 0;
    for (const auto &r : rows) {
        EXPECT_EQ(receive(data(r.seq)), 0);
        r.queued ? ++queued : ++old;
        EXPECT_EQ(stats.queued, queued) << std::hex << r.seq;
        EXPECT_EQ(stats.out_of_window, old) << std::hex << r.seq;
    }
    EXPECT_EQ(gre().last_seq, 10u);
    EXPECT_EQ(delivered.size(), 11u);
}

TEST_F(GreTest, AnyFirstNumberIsDeliveredAtOnce)
{
    for (uint32_t first : {0u, 1u, 0x12345678u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        delivered.clear();
        EXPECT_EQ(receive(data(first, {7})), 0);
        EXPECT_EQ(delivered, (std::vector<bytes>{{7}})) << first;
        EXPECT_TRUE(gre_ack_pending()) << first; // acknowledged
        EXPECT_EQ(receive(data(first + 1, {8})), 0);
        EXPECT_EQ(delivered, (std::vector<bytes>{{7}, {8}})) << first;
        EXPECT_EQ(gre().last_seq, first + 1);
        EXPECT_EQ(stats.queued, 0u) << first;
        EXPECT_EQ(stats.lost_packets, 0u) << first;
    }
}

// A packet far outside the window (forged, or from an earlier life of the
// peer) neither moves the count nor stops the peer's own packets.
TEST_F(GreTest, OnePacketFarAheadOrBehindChangesNothing)
{
    for (uint32_t base : {100u, 0xFFFFFFF0u, 0x7FFFFFF0u}) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        delivered.clear();
        ASSERT_EQ(receive(data(base, {1})), 0);
        for (uint32_t forged : {base + 40000u, base + GRE_SEQ_WINDOW + 1, base - 40000u,
                                base + 0x80000000u}) {
            EXPECT_EQ(receive(data(forged, {0xEE})), 0);
            advance_us(400000);
        }
        for (uint8_t i = 1; i <= 5; ++i)
            EXPECT_EQ(receive(data(base + i, {uint8_t(1 + i)})), 0);
        EXPECT_EQ(delivered, (std::vector<bytes>{{1}, {2}, {3}, {4}, {5}, {6}})) << base;
        EXPECT_EQ(stats.out_of_window, 4u) << base;
        EXPECT_EQ(stats.resyncs, 0u) << base;
    }
}

// A forged packet inside the window, given up waiting for while the peer
// was quiet, takes the count ahead: the peer's next packet, which goes on
// from the count given up, takes it back at once.  Around 2^32 and 2^31
// the serial arithmetic must hold.
TEST_F(GreTest, PeerGoingOnFromASkippedGapTakesTheCountBack)
{
    struct row {
        const char *what;
        uint32_t live; // the peer's numbering
        uint32_t jump; // where the forged packet takes the count
    } const rows[] = {
        {"low numbers", 10, 10 + GRE_SEQ_WINDOW},
        {"across 2^32", 0xFFFFFFF0u, 0xFFFFFFF0u + GRE_SEQ_WINDOW},
        {"across 2^31", 0x7FFFFFF0u, 0x7FFFFFF0u + GRE_SEQ_WINDOW},
        {"count just below 2^32", 0xFFFFF000u, 0xFFFFFFFEu},
        {"the shortest gap that counts", 10, 11 + GRE_RESYNC_STEP},
    };
    for (const row &r : rows) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        delivered.clear();
        log.clear();
        ASSERT_EQ(receive(data(r.live, {0})), 0);
        ASSERT_EQ(receive(data(r.jump, {0xEE})), 0) << r.what; // inside the window: queued
        advance_us(300000);
        uint32_t n = r.live + 1;
        ASSERT_EQ(receive(data(n++, {1})), 0); // releases the forged one first
        EXPECT_EQ(gre().last_seq, r.live + 1) << r.what;
        EXPECT_EQ(stats.resyncs, 1u) << r.what;
        EXPECT_EQ(stats.lost_packets, 0u) << r.what;
        for (uint8_t i = 2; i <= 4; ++i)
            ASSERT_EQ(receive(data(n++, {i})), 0);
        EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {0xEE}, {1}, {2}, {3}, {4}})) << r.what;
        EXPECT_TRUE(log.contains(LOG_WARNING, "GRE: peer's numbering goes on from #" +
                                                  std::to_string(int32_t(r.live)) + ", back to it at #" +
                                                  std::to_string(int32_t(r.live + 1)) + " (expecting #" +
                                                  std::to_string(int32_t(r.jump + 1)) + ")"))
            << r.what;
    }
}

// After a long gap skipped and the count gone on in sequence, the gap was a
// real loss: its packets arriving late are old, however many.
TEST_F(GreTest, LatePacketsOfALongGapGoneOnFromAreOld)
{
    ASSERT_EQ(receive(data(10, {0})), 0);
    ASSERT_EQ(receive(data(40, {40})), 0);
    advance_us(300000);
    ASSERT_EQ(receive(data(41, {41})), 0); // releases 40 first, then goes on
    for (uint32_t late = 11; late < 15; ++late)
        ASSERT_EQ(receive(data(late, {0xEE})), 0);
    ASSERT_EQ(receive(data(42, {42})), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {40}, {41}, {42}}));
    EXPECT_EQ(stats.resyncs, 0u);
    EXPECT_EQ(stats.out_of_window, 4u);
    EXPECT_EQ(stats.lost_packets, 29u);
}

// A run far off is followed only once the count has stood still for
// GRE_RESYNC_QUIET_US: the peer's numbering has moved.  Should the peer
// then go on from where it was (the run was forged), the count goes back
// at once.
TEST_F(GreTest, RunFarOffIsFollowedOnlyOnceTheCountStandsStill)
{
    struct row {
        const char *what;
        uint32_t live;
        uint32_t elsewhere;
        long quiet_us;
        bool follows;
    } const rows[] = {
        {"ahead, quiet long enough", 10, 50000, GRE_RESYNC_QUIET_US, true},
        {"ahead, a microsecond short", 10, 50000, GRE_RESYNC_QUIET_US - 1, false},
        {"ahead, live", 10, 50000, 0, false},
        {"across 2^32", 0xFFFFFFF0u, 0xFFFFFFF0u + 50000, GRE_RESYNC_QUIET_US, true},
        {"across 2^31", 0x7FFFFFF0u, 0x7FFFFFF0u + 50000, 10 * GRE_RESYNC_QUIET_US, true},
        {"before the call's first number", 100000, 50000, GRE_RESYNC_QUIET_US, true},
        {"half the number space away", 10, 10 + 0x80000000u, GRE_RESYNC_QUIET_US, true},
    };
    for (const row &r : rows) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        delivered.clear();
        log.clear();
        ASSERT_EQ(receive(data(r.live, {0})), 0);
        advance_us(r.quiet_us);
        for (uint8_t i = 0; i < GRE_RESYNC_RUN; ++i)
            ASSERT_EQ(receive(data(r.elsewhere + i, {uint8_t(0x10 + i)})), 0);
        EXPECT_EQ(stats.resyncs, r.follows ? 1u : 0u) << r.what;
        EXPECT_EQ(gre().last_seq, r.follows ? r.elsewhere + GRE_RESYNC_RUN - 1 : r.live) << r.what;
        EXPECT_EQ(stats.out_of_window, r.follows ? GRE_RESYNC_RUN - 1 : GRE_RESYNC_RUN) << r.what;
        if (!r.follows) {
            ASSERT_EQ(receive(data(r.live + 1, {1})), 0);
            EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {1}})) << r.what;
            continue;
        }
        EXPECT_EQ(delivered.back(), (bytes{uint8_t(0x10 + GRE_RESYNC_RUN - 1)})) << r.what;
        EXPECT_TRUE(log.contains(LOG_WARNING,
                                 "GRE: peer's numbering is outside the window, following it from #" +
                                     std::to_string(int32_t(r.elsewhere + GRE_RESYNC_RUN - 1)) +
                                     " (expecting #" + std::to_string(int32_t(r.live + 1)) + ")"))
            << r.what;
        // The peer goes on from its own numbering, a few packets lost.
        ASSERT_EQ(receive(data(r.live + 3, {3})), 0);
        ASSERT_EQ(receive(data(r.live + 4, {4})), 0);
        EXPECT_EQ(stats.resyncs, 2u) << r.what;
        EXPECT_EQ(gre().last_seq, r.live + 4) << r.what;
        EXPECT_EQ(std::vector<bytes>(delivered.end() - 2, delivered.end()),
                  (std::vector<bytes>{{3}, {4}}))
            << r.what;
        EXPECT_EQ(stats.lost_packets, 2u) << r.what;
        // The numbering followed is not remembered in its place.
        ASSERT_EQ(receive(data(r.elsewhere + GRE_RESYNC_RUN, {0xEE})), 0);
        EXPECT_EQ(gre().last_seq, r.live + 4) << r.what;
    }
}

// Forged runs one after another while the peer is quiet, each fed for a
// while: the peer's numbering, followed longer than any of them, is kept,
// and its next packet takes the count back.
TEST_F(GreTest, PeersNumberingOutlastsForgedRuns)
{
    debug_on = 0;
    uint32_t n = 500;
    for (int i = 0; i < 60; ++i, advance_us(1000000))
        ASSERT_EQ(receive(data(n++, {1})), 0);
    for (uint32_t forger = 0; forger < 3 * uint32_t(GRE_LEFT_COUNTS); ++forger) {
        advance_us(GRE_RESYNC_QUIET_US);
        const uint32_t at = 0x40000000u + forger * 0x01000000u;
        for (uint32_t i = 0; i < 20; ++i, advance_us(100000))
            ASSERT_EQ(receive(data(at + i, {0xEE})), 0);
    }
    EXPECT_EQ(stats.resyncs, 3u * uint32_t(GRE_LEFT_COUNTS));
    ASSERT_EQ(receive(data(n + 7, {2})), 0);
    EXPECT_EQ(gre().last_seq, n + 7);
    EXPECT_EQ(delivered.back(), (bytes{2}));
    ASSERT_EQ(receive(data(n + 8, {3})), 0);
    EXPECT_EQ(delivered.back(), (bytes{3}));
}


// A forger that planted runs while the peer was quiet comes back after the
// peer did, going on from a run of its own, and then feeds it about once a
// second.  The peer's packets are all delivered all the same: whether the
// peer went on from its numbering (the forger's runs are then forgotten),
// or its numbering had moved too and the count followed the peer's own run
// far off (the forger's packets are then delivered too: nothing tells which
// of two numberings entered far off is the peer's).
TEST_F(GreTest, ForgerReturningToItsRunAfterThePeerNeverDeafensIt)
{
    struct row {
        const char *what;
        bool peer_moved; // the peer's numbering moved while it was quiet
        bool forged_delivered;
    } const rows[] = {
        {"peer goes on from its numbering", false, false},
        {"peer's own numbering moved", true, true},
    };
    for (const row &r : rows) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        delivered.clear();
        debug_on = 0;
        uint32_t peer = 500;
        for (int i = 0; i < 12; ++i, advance_us(100000))
            ASSERT_EQ(receive(data(peer++, {0xAA})), 0);
        const auto run = [&](uint32_t at, uint8_t b) {
            advance_us(GRE_RESYNC_QUIET_US);
            for (uint32_t i = 0; i < GRE_RESYNC_RUN; ++i, advance_us(1000))
                ASSERT_EQ(receive(data(at + i, {b})), 0);
        };
        const uint32_t x1 = 0x40000000u;
        run(x1, 0xEE);
        if (r.peer_moved) {
            peer = 0x60000000u;
            run(peer, 0xAA);
            peer += GRE_RESYNC_RUN;
        } else {
            run(0x50000000u, 0xEE);
            ASSERT_EQ(receive(data(peer++, {0xAA})), 0);
        }
        EXPECT_EQ(gre().last_seq, peer - 1) << r.what;
        const size_t before = delivered.size();
        uint32_t forged = x1 + GRE_RESYNC_RUN;
        ASSERT_EQ(receive(data(forged++, {0xEE})), 0);
        std::vector<bytes> peers;
        for (uint8_t i = 0; i < 100; ++i, advance_us(100000)) {
            if (i % 10 == 5) {
                ASSERT_EQ(receive(data(forged++, {0xEE})), 0);
            }
            ASSERT_EQ(receive(data(peer++, {i})), 0);
            peers.push_back({i});
        }
        std::vector<bytes> got;
        size_t forged_got = 0;
        for (size_t k = before; k < delivered.size(); ++k) {
            if (delivered[k] == bytes{0xEE})
                ++forged_got;
            else
                got.push_back(delivered[k]);
        }
        EXPECT_EQ(got, peers) << r.what;
        EXPECT_EQ(forged_got > 0, r.forged_delivered) << r.what;
        EXPECT_EQ(gre().last_seq, peer - 1) << r.what;
    }
}
// A live call never leaves its numbering for bursts far off, however many:
// none of their payloads is delivered and none of the call's is lost.
TEST_F(GreTest, BurstsFarOffNeverTakeALiveCall)
{
    debug_on = 0;
    uint32_t n = 1000;
    ASSERT_EQ(receive(data(n++, {0})), 0);
    std::vector<bytes> expected{{0}};
    const uint32_t offsets[] = {0x10000000u, 50000, 0x80000000u, 0xFFF00000u, GRE_SEQ_WINDOW + 1};
    for (int burst = 0; burst < 200; ++burst) {
        const uint32_t at = n + offsets[burst % 5] + uint32_t(burst) * 16;
        for (uint32_t i = 0; i < 2 * GRE_RESYNC_RUN; ++i)
            ASSERT_EQ(receive(data(at + i, {0xEE})), 0);
        advance_us(400000); // the call's own packets come sparsely
        const uint8_t b = uint8_t(burst);
        ASSERT_EQ(receive(data(n++, {b})), 0);
        expected.push_back({b});
    }
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(stats.resyncs, 0u);
    EXPECT_EQ(stats.lost_packets, 0u);
    EXPECT_EQ(stats.out_of_window, 200u * 2 * GRE_RESYNC_RUN);
}

// Packets behind the count (a late burst, a duplicating middlebox, or
// forged) are old wherever they fall among the numbers taken, in any
// number and after any quiet: nothing is delivered twice or out of order,
// and the next packet in sequence goes on at once.
TEST_F(GreTest, LateBurstBehindTheCountIsOld)
{
    struct row {
        const char *what;
        uint32_t behind; // the burst's first number, this far behind the next expected
        long quiet_us;
    } const rows[] = {
        {"just behind", 5, 0},
        {"just behind, after a quiet", 5, 10 * GRE_RESYNC_QUIET_US},
        {"a window back", GRE_SEQ_WINDOW, 0},
        {"from the first number, after a quiet", 5001, 2 * GRE_RESYNC_QUIET_US},
    };
    for (const row &r : rows) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        delivered.clear();
        debug_on = 0;
        const uint32_t first = 0xFFFFF000u; // the numbers taken cross 2^32
        for (uint32_t i = 0; i <= 5000; ++i)
            ASSERT_EQ(receive(data(first + i, {1})), 0);
        const uint32_t next = first + 5001;
        advance_us(r.quiet_us);
        for (int repeat = 0; repeat < 3; ++repeat)
            for (uint32_t i = 0; i < GRE_RESYNC_RUN; ++i)
                ASSERT_EQ(receive(data(next - r.behind + i, {0xEE})), 0);
        EXPECT_EQ(stats.resyncs, 0u) << r.what;
        EXPECT_EQ(stats.out_of_window, 3 * GRE_RESYNC_RUN) << r.what;
        EXPECT_EQ(pqueue_head(), nullptr) << r.what;
        ASSERT_EQ(receive(data(next, {2})), 0);
        EXPECT_EQ(delivered.size(), 5002u) << r.what;
        EXPECT_EQ(delivered.back(), (bytes{2})) << r.what;
        EXPECT_EQ(stats.lost_packets, 0u) << r.what;
    }
}

// A packet of a short gap given up arrives late: it is old, and neither it
// nor a repeat of what followed it reaches pppd; the next number goes on at once.
TEST_F(GreTest, LatePacketOfAShortGapIsOld)
{
    for (const uint32_t live : {10u, 0xFFFFFFF0u, 0x7FFFFFF0u}) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        delivered.clear();
        for (uint32_t gap = 1; gap < GRE_RESYNC_STEP; gap += 6) {
            delivered.clear();
            const uint32_t ahead = live + 1 + gap;
            ASSERT_EQ(receive(data(live, {0})), 0);
            ASSERT_EQ(receive(data(ahead, {2})), 0); // queued behind the gap
            advance_us(300000);
            ASSERT_EQ(receive(data(live + 1, {1})), 0); // releases, then comes late
            EXPECT_EQ(gre().last_seq, ahead) << live << " gap " << gap;
            ASSERT_EQ(receive(data(ahead, {2})), 0);     // the network's duplicate
            ASSERT_EQ(receive(data(ahead + 1, {3})), 0); // next in sequence
            EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {2}, {3}})) << live << " gap " << gap;
            EXPECT_EQ(stats.resyncs, 0u) << live << " gap " << gap;
            pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        }
    }
}

TEST_F(GreTest, RunRule)
{
    struct row {
        const char *what;
        std::vector<uint32_t> outside; // offsets from 50000, all outside the window of 10
        bool follows;
    } const rows[] = {
        {"four in a row", {0, 1, 2, 3}, true},
        {"steps up to the limit", {0, GRE_RESYNC_STEP, 2 * GRE_RESYNC_STEP, 3 * GRE_RESYNC_STEP}, true},
        {"a step too long", {0, 1, 2 + GRE_RESYNC_STEP, 3 + GRE_RESYNC_STEP}, false},
        {"three only", {0, 1, 2}, false},
        {"a repeat does not count", {0, 1, 1, 2}, false},
        {"backwards does not count", {3, 2, 1, 0}, false},
    };
    for (const row &r : rows) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        ASSERT_EQ(receive(data(10)), 0);
        advance_us(GRE_RESYNC_QUIET_US);
        for (uint32_t off : r.outside)
            ASSERT_EQ(receive(data(50000 + off)), 0);
        EXPECT_EQ(stats.resyncs, r.follows ? 1u : 0u) << r.what;
        EXPECT_EQ(gre().last_seq, r.follows ? 50000 + r.outside.back() : 10u) << r.what;
    }
    // An in-sequence delivery in between breaks the run, even when each
    // comes after a quiet.
    pptp_gre_reset_for_test(pair_of(own_id, peer_id));
    ASSERT_EQ(receive(data(10000)), 0);
    for (uint32_t i = 0; i < 4; ++i) {
        advance_us(GRE_RESYNC_QUIET_US);
        ASSERT_EQ(receive(data(1000 + i)), 0);
        ASSERT_EQ(receive(data(10001 + i)), 0);
    }
    EXPECT_EQ(stats.resyncs, 0u);
    EXPECT_EQ(gre().last_seq, 10004u);
}

// A packet queued far ahead of a peer that goes on sending in sequence
// (forged, or from a peer's distant future) is dropped when its time runs
// out: the count stays with the live numbering.  Once the peer has been
// quiet for a whole timeout, a gap is given up as before.
TEST_F(GreTest, QueuedAheadOfAMovingCountIsDroppedNotSkippedTo)
{
    ASSERT_EQ(receive(data(0, {0})), 0);
    ASSERT_EQ(receive(data(200, {0xEE})), 0);
    ASSERT_EQ(receive(data(300, {0xEE})), 0);
    uint8_t n = 1;
    for (int step = 0; step < 8; ++step) { // 8 x 50 ms: both wait their time
        advance_us(50000);
        ASSERT_EQ(receive(data(n, {n})), 0);
        ++n;
    }
    gre_release_queue(capture, 77);
    EXPECT_EQ(pqueue_head(), nullptr);
    EXPECT_EQ(stats.stale_queued, 2u);
    EXPECT_EQ(stats.lost_packets, 0u);
    EXPECT_EQ(gre().last_seq, 8u);
    EXPECT_EQ(delivered.size(), 9u);
    EXPECT_EQ(delivered.back(), (bytes{8}));

    // A real gap: after it nothing arrives in sequence.
    ASSERT_EQ(receive(data(10, {10})), 0);
    advance_us(299999);
    gre_release_queue(capture, 77);
    EXPECT_EQ(delivered.size(), 9u);
    advance_us(1);
    gre_release_queue(capture, 77);
    EXPECT_EQ(delivered.back(), (bytes{10}));
    EXPECT_EQ(stats.lost_packets, 1u);
    EXPECT_EQ(stats.stale_queued, 2u);
}

} // namespace

// The time of day as this process reads it: the test clock and a step.  The
// tunnel's timing runs on the reorder queue's clock (the test clock): a step
// here must change nothing it does.
int64_t time_of_day_step_us = 0;
extern "C" int gettimeofday(timeval *tv, void *)
{
    const int64_t us = int64_t(fake_now.tv_sec) * 1000000 + fake_now.tv_usec + time_of_day_step_us;
    tv->tv_sec = time_t(us / 1000000);
    tv->tv_usec = suseconds_t(us % 1000000);
    return 0;
}

namespace {

// Back an hour, a real gap is still given up after the packet timeout;
// forward an hour, a packet forged ahead of a peer that goes on sending is
// still dropped rather than skipped to; either way the round trip is the
// time the packet took.
TEST_F(GreTest, TimeOfDayStepChangesNoTiming)
{
    for (const int64_t step : {int64_t(-3600) * 1000000, int64_t(3600) * 1000000}) {
        pptp_gre_reset_for_test(pair_of(own_id, peer_id));
        delivered.clear();
        time_of_day_step_us = 0;
        ASSERT_EQ(receive(data(0, {0})), 0);
        ASSERT_EQ(receive(data(200, {0xEE})), 0); // ahead of the count
        advance_us(250000);
        ASSERT_EQ(receive(data(1, {1})), 0); // the peer goes on in sequence
        const uint8_t b[1] = {0};
        ASSERT_EQ(encaps_gre(local, b, 1), 17); // seq 0 timed
        time_of_day_step_us = step;
        advance_us(50000); // #200 has waited its time; the count moved 50 ms ago
        gre_release_queue(capture, 77);
        EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {1}})) << step;
        EXPECT_EQ(stats.stale_queued, 1u) << step;
        ASSERT_EQ(receive(ack_only(0)), 0);
        EXPECT_EQ(stats.round_trip_us, 50000u) << step; // the first sample

        ASSERT_EQ(receive(data(3, {3})), 0); // a real gap: #2 never comes
        advance_us(300000);
        gre_release_queue(capture, 77);
        EXPECT_EQ(delivered.back(), (bytes{3})) << step;
        EXPECT_EQ(stats.lost_packets, 1u) << step;
    }
    time_of_day_step_us = 0;
}

// What the queue held against the count left behind is thrown away.
TEST_F(GreTest, FollowingARunDropsTheQueue)
{
    ASSERT_EQ(receive(data(0, {0})), 0);
    advance_us(GRE_RESYNC_QUIET_US);
    ASSERT_EQ(receive(data(5, {5})), 0);
    ASSERT_EQ(receive(data(6, {6})), 0);
    for (uint32_t n = 90000; n < 90004; ++n)
        ASSERT_EQ(receive(data(n, {9})), 0);
    EXPECT_EQ(pqueue_head(), nullptr);
    advance_us(400000);
    ASSERT_EQ(receive(data(90004, {10})), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {9}, {10}}));
}

// Packets over the whole window right behind the next number (sent by one
// who sees the call's numbers): each time the queue is full its gap is
// given up, so they move the count through the whole window.  The peer's
// packets are behind it then, numbers already taken: dropped, never taken
// twice, until its numbering passes the count again.
TEST_F(GreTest, SprayOverTheWholeWindow)
{
    debug_on = 0;
    ASSERT_EQ(receive(data(0, {0})), 0);
    for (uint32_t n = 2; n <= GRE_SEQ_WINDOW; ++n)
        ASSERT_EQ(receive(data(n, {0xEE})), 0);
    EXPECT_EQ(pqueue_head(), nullptr);
    EXPECT_EQ(gre().last_seq, GRE_SEQ_WINDOW);
    EXPECT_EQ(stats.lost_packets, 1u);
    const size_t before = delivered.size();
    advance_us(2 * GRE_RESYNC_QUIET_US);
    for (uint32_t i = 1; i <= GRE_SEQ_WINDOW; ++i)
        ASSERT_EQ(receive(data(i, {1})), 0);
    EXPECT_EQ(delivered.size(), before);
    EXPECT_EQ(stats.resyncs, 0u);
    ASSERT_EQ(receive(data(GRE_SEQ_WINDOW + 1, {2})), 0);
    EXPECT_EQ(delivered.back(), (bytes{2}));
    EXPECT_EQ(delivered.size(), before + 1);
}

TEST_F(GreTest, PayloadTooLargeForTheEncoderIsDroppedAndItsNumberTaken)
{
    ASSERT_EQ(receive(data(0, {0})), 0);
    log.clear();
    for (int len : {HDLC_MAX_FRAME + 1, GRE_RECV_BUFFER - 20 - 12}) {
        EXPECT_EQ(receive(data(gre().last_seq + 1, bytes(size_t(len), 0x55))), 0) << len;
        EXPECT_TRUE(log.contains(LOG_ERR, "GRE: Asked to encapsulate too large packet (len = " +
                                              std::to_string(len) + ")"));
    }
    // Ahead of the count, one is not queued either.
    EXPECT_EQ(receive(data(gre().last_seq + 2, bytes(size_t(HDLC_MAX_FRAME) + 1, 0x55))), 0);
    EXPECT_EQ(pqueue_head(), nullptr);
    EXPECT_EQ(stats.too_large_in, 3u);
    EXPECT_EQ(gre().last_seq, 2u);
    EXPECT_EQ(receive(data(3, {3})), 0); // the call goes on
    EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {3}}));
    // The largest that fits is delivered.
    EXPECT_EQ(receive(data(4, bytes(size_t(HDLC_MAX_FRAME), 1))), 0);
    EXPECT_EQ(delivered.back().size(), size_t(HDLC_MAX_FRAME));
}

// A flood of one kind of message writes a few lines a second, then says
// how many it held back.
TEST_F(GreTest, PerPacketMessagesAreRateLimited)
{
    debug_on = 0;
    ASSERT_EQ(receive(data(0)), 0);
    ASSERT_EQ(receive(data(5)), 0);
    log.clear();
    for (int i = 0; i < 1000; ++i) {
        gre_fields bad = data(1);
        bad.flags = 0xB0;
        ASSERT_EQ(receive(bad), 0);
        ASSERT_EQ(receive(data(5)), 0); // a repeat of a queued number
    }
    EXPECT_EQ(stats.header_rejects, 1000u);
    EXPECT_EQ(log.messages().size(), 2 * RATELIMIT_BURST);
    advance_us(1000000);
    gre_fields bad = data(1);
    bad.flags = 0xB0;
    ASSERT_EQ(receive(bad), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "(995 similar lines suppressed: \"GRE: Discarding packet by "
                                      "header check\")"));
    EXPECT_EQ(log.messages().back().text, "GRE: Discarding packet by header check");
}

TEST_F(GreTest, SequenceWrapsThroughZero)
{
    gre().last_seq = 0xFFFFFFFD;
    ASSERT_EQ(receive(data(0xFFFFFFFE, {0xE})), 0); // starts the count
    ASSERT_EQ(receive(data(0, {0})), 0);           // ahead across the wrap
    ASSERT_EQ(receive(data(0xFFFFFFFF, {0xF})), 0);
    ASSERT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0xE}, {0xF}, {0}}));
    EXPECT_EQ(gre().last_seq, 0u);
    EXPECT_EQ(stats.lost_packets, 0u);
}

TEST_F(GreTest, QueueStraddlingTheSignedBoundaryReleasesInSequence)
{
    // Signed order puts 0x80000001 before 0x7FFFFFFF; sequence order must win.
    gre().last_seq = 0x7FFFFFFC;
    ASSERT_EQ(receive(data(0x7FFFFFFD, {0xD})), 0);
    ASSERT_EQ(receive(data(0x80000001, {0x1})), 0);
    ASSERT_EQ(receive(data(0x7FFFFFFF, {0xF})), 0);
    ASSERT_EQ(receive(data(0x7FFFFFFE, {0xE})), 0);
    ASSERT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0xD}, {0xE}, {0xF}}));
    EXPECT_EQ(gre().last_seq, 0x7FFFFFFFu);

    advance_us(300000);
    ASSERT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered.back(), (bytes{0x1}));
    EXPECT_EQ(stats.lost_packets, 1u);
}

TEST_F(GreTest, DeliveryFailures)
{
    // On arrival the failure is the result.
    delivery_results = {-1};
    EXPECT_EQ(receive(data(0)), -1);
    EXPECT_EQ(gre().last_seq, 0u);

    // From the queue, releasing stops, the packet is gone, the read goes on.
    ASSERT_EQ(receive(data(2, {2})), 0);
    ASSERT_EQ(receive(data(3, {3})), 0);
    ASSERT_EQ(receive(data(1, {1})), 0);
    delivery_results = {-5};
    EXPECT_EQ(receive(data(4, {4})), 0); // 2 fails; 4 is queued behind 3
    EXPECT_EQ(gre().last_seq, 2u);
    EXPECT_EQ(pqueue_count(), 2);
    EXPECT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0xFF, 0x03, 0xC0, 0x21}, {1}, {2}, {3}, {4}}));
    EXPECT_EQ(gre().last_seq, 4u);
}

TEST_F(GreTest, EntryOvertakenAfterAFailedReleaseIsNotDeliveredTwice)
{
    ASSERT_EQ(receive(data(0, {0})), 0);
    ASSERT_EQ(receive(data(2, {2})), 0);
    ASSERT_EQ(receive(data(3, {3})), 0);
    advance_us(300000);
    delivery_results = {-1};
    // 2 is given up on and fails; then a repeat of 3 arrives in sequence.
    EXPECT_EQ(receive(data(3, {3})), 0);
    EXPECT_EQ(gre().last_seq, 3u);
    EXPECT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0}, {2}, {3}}));
    EXPECT_EQ(stats.lost_packets, 1u);
    EXPECT_EQ(pqueue_head(), nullptr);
}

// A queue filled behind a gap gives the gap up at once: the packets behind
// it come out in order instead of being dropped until its time runs out.
TEST_F(GreTest, FullQueueGivesUpItsGap)
{
    ASSERT_EQ(receive(data(0)), 0);
    // Packets: numbers 2.. ahead of the missing 1.
    for (int i = 0; i < GRE_QUEUE_MAX_PACKETS; ++i)
        ASSERT_EQ(receive(data(uint32_t(2 + i), {uint8_t(i)})), 0);
    EXPECT_EQ(pqueue_count(), GRE_QUEUE_MAX_PACKETS);
    EXPECT_EQ(delivered.size(), 1u);
    const uint32_t next = uint32_t(2 + GRE_QUEUE_MAX_PACKETS);
    EXPECT_EQ(receive(data(next, {0xBB})), 0);
    EXPECT_EQ(stats.lost_packets, 1u);
    EXPECT_EQ(stats.queue_overflow, 0u);
    EXPECT_EQ(delivered.size(), size_t(1 + GRE_QUEUE_MAX_PACKETS));
    EXPECT_EQ(gre().last_seq, next - 1);
    // The one that made it full is next now: the loop's timer takes it.
    EXPECT_EQ(gre_queue_wait_us(), 0);
    gre_release_queue(capture, 77);
    EXPECT_EQ(delivered.back(), (bytes{0xBB}));
    EXPECT_EQ(pqueue_head(), nullptr);

    // Bytes: when giving up the gap frees too little, the packet is dropped.
    const uint32_t base = gre().last_seq + 2;
    ASSERT_EQ(receive(data(base, bytes(100, 1))), 0);
    int big = 0;
    while (pqueue_bytes() + 8000 <= GRE_QUEUE_MAX_BYTES)
        ASSERT_EQ(receive(data(base + 2 + 2 * uint32_t(big++), bytes(8000, 2))), 0);
    EXPECT_EQ(receive(data(base + 2 + 2 * uint32_t(big), bytes(8000, 2))), 0);
    EXPECT_EQ(stats.queue_overflow, 1u);
    EXPECT_EQ(gre().last_seq, base); // the gap before base was given up
    EXPECT_EQ(pqueue_count(), big);
    EXPECT_LE(pqueue_bytes(), GRE_QUEUE_MAX_BYTES);
}

TEST_F(GreTest, RoundTripTiming)
{
    const uint8_t b[1] = {0};
    fake_now = {10, 0};
    ASSERT_EQ(encaps_gre(local, b, 1), 13); // seq 0 timed
    EXPECT_EQ(stats.timed_seq, 0u);
    EXPECT_EQ(stats.timed_send_us, 10000000u);
    advance_us(1000);
    ASSERT_EQ(encaps_gre(local, b, 1), 13); // seq 1, not timed
    EXPECT_EQ(stats.timed_seq, 0u);
    advance_us(3000);
    ASSERT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(stats.round_trip_us, 4000u); // the first sample as it is

    ASSERT_EQ(encaps_gre(local, b, 1), 13); // seq 2 timed
    EXPECT_EQ(stats.timed_seq, 2u);
    ASSERT_EQ(encaps_gre(local, b, 1), 13); // seq 3
    advance_us(8000);
    ASSERT_EQ(receive(ack_only(3)), 0); // passes 2: no sample
    EXPECT_EQ(stats.round_trip_us, 4000u);
    ASSERT_EQ(encaps_gre(local, b, 1), 13); // seq 4 timed
    EXPECT_EQ(stats.timed_seq, 4u);
    advance_us(6000);
    ASSERT_EQ(receive(ack_only(4)), 0);
    EXPECT_EQ(stats.round_trip_us, 5000u); // (6000 + 4000) / 2
    ASSERT_EQ(receive(ack_only(4)), 0);  // a repeat gives no second sample
    EXPECT_EQ(stats.round_trip_us, 5000u);

    // A new call on the connection starts without an estimate.
    int (*const saved_open)(uint32_t, const in_addr *) = pptp_gre_open;
    pptp_gre_open = [](uint32_t, const in_addr *) { return 123; };
    EXPECT_EQ(pptp_gre_init(pair_of(own_id, peer_id), -1, nullptr), 123);
    pptp_gre_open = saved_open;
    EXPECT_EQ(stats.round_trip_us, 0u);
    // Its first sample is its estimate, nothing of the old call's.
    ASSERT_EQ(encaps_gre(local, b, 1), 13); // seq 0 again
    advance_us(7000);
    ASSERT_EQ(receive(ack_only(0)), 0);
    EXPECT_EQ(stats.round_trip_us, 7000u);
}

// pptp_gre_init needs a raw socket: root, in a network namespace of our own
// (only loopback up) so that nothing leaves this test.
class GreInitTest : public ::testing::Test {
protected:
    log_capture log; // every message of the test, none to syslog
    void SetUp() override
    {
        std::string why;
        if (!enter_raw_socket_net(why))
            GTEST_SKIP() << why;
        pptp_gre_reset_for_test(0xFFFFFFFF);
        delivered.clear();
        delivery_results.clear();
    }
    static in_addr ip(const char *text)
    {
        in_addr a{};
        inet_aton(text, &a);
        return a;
    }
    // The ends of a peer at FROM that sends to the call's end, 127.0.0.1.
    static raw_ends to_the_call_from(const char *from)
    {
        return {.bind_to = ipv4(from), .connect_to = ipv4("127.0.0.1")};
    }
};

TEST_F(GreInitTest, OpensBoundConnectedSocketAndResetsState)
{
    log.clear();
    pptp_gre_state_for_test() = {1, 2, 3, 4, 5};
    stats.delivered = 9;
    const uint8_t old_call[3] = {1, 2, 3};
    ASSERT_EQ(pqueue_add(40, old_call, 3), 0); // held for an earlier call
    // Both halves the same Call ID, so the packet sent comes back as ours.
    const uint32_t pair = pair_of(own_id, own_id);
    const in_addr addrs[2] = {ip("127.0.0.1"), ip("127.0.0.1")};
    const int fd = pptp_gre_init(pair, -1, addrs);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(log.messages().empty());
    const gre_state_t &g = pptp_gre_state_for_test();
    EXPECT_EQ(g.last_ack_out, 0xFFFFFFFFu);
    EXPECT_EQ(g.last_ack_in, 0xFFFFFFFFu);
    EXPECT_EQ(g.next_seq, 0u);
    EXPECT_EQ(g.last_seq, 0xFFFFFFFFu);
    EXPECT_EQ(g.call_id_pair, pair);
    EXPECT_EQ(pqueue_head(), nullptr);
    EXPECT_EQ(stats.delivered, 9u); // counters live on
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    const uint8_t frame[4] = {0xFF, 0x03, 0x80, 0x21};
    ASSERT_EQ(encaps_gre(fd, frame, 4), 16);
    // Read back with its IP header; delivered as packet 0.
    EXPECT_EQ(decaps_gre(fd, capture, 77), 0);
    EXPECT_EQ(delivered, (std::vector<bytes>{{0xFF, 0x03, 0x80, 0x21}}));
    close(fd);
}

// Internet checksum (RFC 1071) of an ICMP message.
uint16_t inet_checksum(const bytes &b)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        sum += uint32_t(b[i] << 8 | b[i + 1]);
    if (b.size() & 1)
        sum += uint32_t(b.back() << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// An ICMP error about a GRE packet from `from` to `to`, quoting its IP
// header and the first 8 bytes of its GRE header (RFC 792).
bytes icmp_error_about_gre(uint8_t type, uint8_t code, const char *from, const char *to)
{
    bytes m(8, 0);
    m[0] = type;
    m[1] = code;
    if (type == 3 && code == 4)
        put16(&m[6], 1400); // next-hop MTU
    bytes ip(20, 0);
    ip[0] = 0x45;
    put16(&ip[2], 20 + 8 + 1500);
    ip[8] = 64;
    ip[9] = IPPROTO_GRE;
    in_addr a{};
    inet_aton(from, &a);
    std::memcpy(&ip[12], &a, 4);
    inet_aton(to, &a);
    std::memcpy(&ip[16], &a, 4);
    m.insert(m.end(), ip.begin(), ip.end());
    const bytes gre8 = {0x30, 0x01, 0x88, 0x0B, 0x05, 0xDC, 0xAB, 0xCD};
    m.insert(m.end(), gre8.begin(), gre8.end());
    put16(&m[2], inet_checksum(m));
    return m;
}

// An ICMP error about the call's packets (from the client, a router, or
// forged) is counted and survived: the next read goes on, and the client's
// next packet is delivered.
TEST_F(GreInitTest, IcmpErrorsAreSurvived)
{
    struct row {
        const char *what;
        uint8_t type, code;
        const char *error; // the text logged, or nullptr when none reaches the socket
    } const rows[] = {
        {"protocol unreachable", 3, 2, "Protocol not available"},
        {"port unreachable", 3, 3, "Connection refused"},
        {"administratively prohibited", 3, 13, "No route to host"},
        {"network unknown", 3, 6, "Network is unreachable"},
        {"host unknown", 3, 7, "Host is down"},
        {"host isolated", 3, 8, "Machine is not on the network"},
        {"parameter problem", 12, 0, "Protocol error"},
        // Reported as such to a socket that takes no path MTU.
        {"fragmentation needed", 3, 4, "Message too long"},
        // Soft errors (RFC 1122 3.2.2.1): the kernel does not report them.
        {"network unreachable", 3, 0, nullptr},
        {"host unreachable", 3, 1, nullptr},
        {"time exceeded", 11, 0, nullptr},
    };
    const uint32_t pair = pair_of(own_id, peer_id);
    const in_addr addrs[2] = {ip("127.0.0.1"), ip("127.0.0.2")};
    const int fd = pptp_gre_init(pair, -1, addrs);
    ASSERT_GE(fd, 0);
    int pmtu = -1;
    socklen_t len = sizeof pmtu;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, &len), 0);
    EXPECT_EQ(pmtu, IP_PMTUDISC_OMIT);
    // The receive buffer as asked, within the kernel's cap (which it doubles).
    long rmem_max = 0;
    if (FILE *f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        EXPECT_EQ(std::fscanf(f, "%ld", &rmem_max), 1);
        std::fclose(f);
    }
    int rcvbuf = 0;
    len = sizeof rcvbuf;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
    EXPECT_EQ(rcvbuf, 2 * std::min<long>(GRE_SOCKET_RCVBUF, rmem_max));
    const int icmp = raw_socket(IPPROTO_ICMP, to_the_call_from("127.0.0.3"));
    ASSERT_GE(icmp, 0) << std::strerror(errno);
    const int client = raw_socket(IPPROTO_GRE, to_the_call_from("127.0.0.2"));
    ASSERT_GE(client, 0) << std::strerror(errno);

    uint32_t seq = 0, icmp_errors = 0;
    for (const row &r : rows) {
        log.clear();
        ratelimit_reset_for_test();
        const bytes m = icmp_error_about_gre(r.type, r.code, "127.0.0.1", "127.0.0.2");
        ASSERT_EQ(send(icmp, m.data(), m.size(), 0), ssize_t(m.size())) << r.what;
        const bytes frame = {0xFF, 0x03, 0x00, 0x21, uint8_t(seq)};
        const bytes wire = gre_packet(data(seq++, frame));
        ASSERT_EQ(send(client, wire.data(), wire.size(), 0), ssize_t(wire.size()));
        const size_t before = delivered.size();
        for (int reads = 0; reads < 3 && delivered.size() == before; ++reads) {
            pollfd pfd{fd, POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 2000), 1) << r.what;
            EXPECT_EQ(decaps_gre(fd, capture, 77), 0) << r.what;
        }
        ASSERT_EQ(delivered.size(), before + 1) << r.what;
        EXPECT_EQ(delivered.back(), frame) << r.what;
        if (r.error)
            ++icmp_errors;
        EXPECT_EQ(stats.icmp_errors, icmp_errors) << r.what;
        EXPECT_EQ(stats.read_errors, icmp_errors) << r.what;
        if (r.error) {
            ASSERT_EQ(log.messages().size(), 1u) << r.what;
            const std::string &text = log.messages()[0].text;
            EXPECT_EQ(log.messages()[0].level, LOG_ERR);
            EXPECT_NE(text.find("from network failed: status = -1 error = " + std::string(r.error)),
                      std::string::npos)
                << text;
        } else {
            EXPECT_TRUE(log.messages().empty()) << r.what;
        }
    }
    close(client);
    close(icmp);
    close(fd);
}

TEST_F(GreInitTest, BindFailureGoesOnConnectFailureDoesNot)
{
    {
        log.clear();
        const in_addr addrs[2] = {ip("198.51.100.1"), ip("127.0.0.1")};
        const int fd = pptp_gre_init(0x11112222, -1, addrs);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                   "GRE: bind() failed: Cannot assign requested address",
                                   "GRE: continuing, but may not work if multi-homed"}));
        EXPECT_EQ(pptp_gre_state_for_test().call_id_pair, 0x11112222u);
        close(fd);
    }
    log.clear();
    pptp_gre_state_for_test().next_seq = 42;
    const in_addr addrs[2] = {ip("127.0.0.1"), ip("203.0.113.9")}; // no route here
    EXPECT_EQ(pptp_gre_init(0x33334444, -1, addrs), -1);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"GRE: connect() failed: Network is unreachable"}));
    EXPECT_EQ(pptp_gre_state_for_test().next_seq, 42u);
    EXPECT_EQ(pptp_gre_state_for_test().call_id_pair, 0x11112222u);
}

// Until its connect, a new socket takes in GRE from every address.  Another
// client sending with this call's Call ID meanwhile (users of the same Call
// ID behind other addresses, or a forger) must not have a packet of its
// own queued for the call: opened again and again under such a flood, the
// call's socket hands on only its client's packets.
TEST_F(GreInitTest, PacketsFromElsewhereWhileOpeningAreNotTaken)
{
    const uint32_t pair = pair_of(own_id, peer_id);
    const in_addr addrs[2] = {ip("127.0.0.1"), ip("127.0.0.2")};
    const int client = raw_socket(IPPROTO_GRE, to_the_call_from("127.0.0.2"));
    ASSERT_GE(client, 0) << std::strerror(errno);
    const int other = raw_socket(IPPROTO_GRE, to_the_call_from("127.0.0.3"));
    ASSERT_GE(other, 0) << std::strerror(errno);
    const bytes theirs = {0xFF, 0x03, 0x00, 0x21, 0xEE};
    const bytes ours = {0xFF, 0x03, 0x00, 0x21, 0x11};
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const bytes wire = gre_packet(data(0, theirs));
        while (flooding.load(std::memory_order_relaxed))
            (void)send(other, wire.data(), wire.size(), 0);
    });
    int foreign = 0;
    for (int round = 0; round < 200; ++round) {
        const int fd = pptp_gre_socket(pair, addrs);
        ASSERT_GE(fd, 0);
        pptp_gre_reset_for_test(pair); // each round a fresh call's numbering
        delivered.clear();
        const bytes wire = gre_packet(data(0, ours));
        ASSERT_EQ(send(client, wire.data(), wire.size(), 0), ssize_t(wire.size()));
        for (int reads = 0; reads < 8 && delivered.empty(); ++reads) {
            pollfd pfd{fd, POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 2000), 1);
            decaps_gre(fd, capture, 77);
        }
        for (const bytes &d : delivered)
            foreign += d == theirs;
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered.front(), ours) << "round " << round;
        close(fd);
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(foreign, 0);
    close(other);
    close(client);
}

} // namespace
