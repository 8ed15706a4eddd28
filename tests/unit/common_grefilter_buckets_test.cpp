// SPDX-License-Identifier: GPL-2.0-or-later
// The demultiplexer's socket filters, one for each bucket of source
// addresses, in the kernel: on real raw sockets over loopback in a network
// namespace of this test's own, each Enhanced GRE packet reaches exactly the
// socket of its source's bucket, nothing else reaches any, and a call left
// out is left out of its bucket's socket.
#include "grefilter.h"
#include "grepacket.h"
#include "netbytes.h"
#include "privatenet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The Call ID of every packet but those of the call left out: the buckets
// go by the source address alone.
constexpr uint16_t ANY_CALL = 0x4242;

// Loopback addresses of every kind of byte: the hash sees all four.
uint32_t source(int i)
{
    return htonl(0x7F000000u | uint32_t(i * 2654435761u) >> 8 | 1);
}

// The program of bucket of buckets, leaving out n calls, attached to fd.
bool attach(int fd, int bucket, int buckets, const gre_call *excluded = nullptr, int n = 0)
{
    static sock_filter code[GRE_FILTER_DEMUX_MAX_LEN];
    const int len = gre_filter_demux_program(bucket, buckets, excluded, n, code,
                                             GRE_FILTER_DEMUX_MAX_LEN);
    const sock_fprog program = {uint16_t(len), code};
    return len > 0 && setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

class BucketFilter : public ::testing::TestWithParam<int> {
protected:
    std::vector<int> receivers;

    void SetUp() override
    {
        std::string why;
        if (!enter_raw_socket_net(why))
            GTEST_SKIP() << why;
        gre_filter_set_bucket_key(0xA5C3E1F7); // the kernel runs the keyed hash as C does
        const int buckets = GetParam();
        for (int b = 0; b < buckets; ++b) {
            const int s = raw_socket(IPPROTO_GRE);
            ASSERT_GE(s, 0) << std::strerror(errno);
            ASSERT_TRUE(attach(s, b, buckets));
            receivers.push_back(s);
        }
    }

    // Reads socket b up to the packet numbered SENTINEL: the numbers before it.
    std::vector<uint32_t> read_to_sentinel(int b, int buckets);
    // Sends a packet numbered SENTINEL into every bucket.
    static void send_sentinels(int buckets);
    void TearDown() override
    {
        for (int s : receivers)
            close(s);
        gre_filter_set_bucket_key(0);
    }

    static void send_from(uint32_t from, const bytes &p)
    {
        const int s = raw_socket(IPPROTO_GRE, {.bind_to = from});
        ASSERT_GE(s, 0) << std::strerror(errno);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  ssize_t(p.size()));
        close(s);
    }
};

constexpr uint32_t SENTINEL = 0xFFFFFFFF;

// The key decides which addresses share a bucket: under another key, some
// of the addresses that shared one bucket fall into others, so a forger
// who does not know the key cannot aim at a chosen client's bucket.
TEST(BucketKey, TheKeyRedrawsTheBuckets)
{
    int moved = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t a = htonl(0xC6336400u + i); // 198.51.100.0/24
        gre_filter_set_bucket_key(0);
        const int unkeyed = gre_filter_bucket(a, 8);
        gre_filter_set_bucket_key(0x1234ABCD);
        moved += gre_filter_bucket(a, 8) != unkeyed;
    }
    gre_filter_set_bucket_key(0);
    EXPECT_GT(moved, 128); // about 7 in 8 of them
}

// Every bit of the address counts, whatever the number of buckets: the
// addresses that differ from a client's in their high bits only do not all
// share its bucket; and which addresses share it depends on the key, so
// that a forger who knows the client's address cannot find others of its
// bucket.
TEST(BucketKey, AForgerCannotPickAddressesOfAClientsBucket)
{
    const uint32_t client = 0xC6336407u; // 198.51.100.7
    for (int buckets : {2, 4, 8, 16}) {
        for (uint32_t key : {0u, 0x1234ABCDu}) {
            gre_filter_set_bucket_key(key);
            const int own = gre_filter_bucket(htonl(client), buckets);
            int shared = 0;
            for (uint32_t x = 1; x < 1024; ++x)
                shared += gre_filter_bucket(htonl(client ^ (x << 22)), buckets) == own;
            EXPECT_LT(shared, 2 * 1023 / buckets + 32) << buckets << " buckets, key " << key;
        }
        int same = 0, either = 0;
        for (uint32_t i = 1; i < 4096; ++i) {
            const uint32_t a = htonl(client ^ (i * 0x9E3779B9u));
            gre_filter_set_bucket_key(0x0BADF00D);
            const bool first = gre_filter_bucket(a, buckets) == gre_filter_bucket(htonl(client), buckets);
            gre_filter_set_bucket_key(0x5EED1234);
            const bool second = gre_filter_bucket(a, buckets) == gre_filter_bucket(htonl(client), buckets);
            same += first && second;
            either += first || second;
        }
        // Independent keys: the two sets overlap about as chance has it.
        EXPECT_LT(same, 2 * either / buckets + 32) << buckets << " buckets";
    }
    gre_filter_set_bucket_key(0);
}

// Packets from three sources of every bucket, valid ones with their number
// and broken ones with a number of their own; then a last one into every
// bucket.  What each socket took before its last one is what the filters
// let through.
TEST_P(BucketFilter, EachEnhancedGrePacketReachesTheSocketOfItsSourcesBucketOnly)
{
    const int buckets = GetParam();
    std::vector<uint32_t> sources;
    std::vector<int> per_bucket(buckets, 0);
    for (int i = 0; int(sources.size()) < 3 * buckets; ++i)
        if (int &k = per_bucket[gre_filter_bucket(source(i), buckets)]; k < 3) {
            ++k;
            sources.push_back(source(i));
        }
    const int SOURCES = int(sources.size());
    const struct {
        uint8_t version;
        uint16_t protocol;
    } rejected[] = {{0x00, 0x880B}, {0x02, 0x880B}, {0x01, 0x0800}};
    for (int i = 0; i < SOURCES; ++i) {
        send_from(sources[i], gre_data_packet(ANY_CALL, uint32_t(i)));
        send_from(sources[i], gre_packet({.version = 0x81, .call_id = ANY_CALL,
                                          .seq = uint32_t(i + SOURCES)})); // with an ack
        for (const auto &r : rejected)
            send_from(sources[i], gre_packet({.version = r.version, .protocol = r.protocol,
                                              .call_id = ANY_CALL, .seq = 0x10000 + uint32_t(i)}));
        send_from(sources[i], bytes{0x30, 0x01, 0x88, 0x0B, 0x00}); // no Call ID
    }
    send_sentinels(buckets);
    std::vector<int> seen(2 * SOURCES, 0);
    for (int b = 0; b < buckets; ++b)
        for (const uint32_t seq : read_to_sentinel(b, buckets)) {
            ASSERT_LT(seq, uint32_t(2 * SOURCES)) << "a packet that is no Enhanced GRE passed";
            ++seen[seq];
        }
    for (int i = 0; i < 2 * SOURCES; ++i)
        EXPECT_EQ(seen[i], 1) << "packet " << i;
}

// Two calls from one source: one of them left out of its bucket's socket
// (it receives on a socket of its own) reaches no socket, the other still
// reaches that one.
TEST_P(BucketFilter, ACallLeftOutReachesNoSocketAndItsNeighbourStillItsBucket)
{
    const int buckets = GetParam();
    const uint32_t from = source(7);
    const int b = gre_filter_bucket(from, buckets);
    const gre_call left_out{from, htons(0x0101)};
    ASSERT_TRUE(attach(receivers[b], b, buckets, &left_out, 1));
    send_from(from, gre_data_packet(0x0101, 1));
    send_from(from, gre_data_packet(0x0102, 2));
    send_sentinels(buckets);
    for (int k = 0; k < buckets; ++k)
        EXPECT_EQ(read_to_sentinel(k, buckets), k == b ? std::vector<uint32_t>{2} : std::vector<uint32_t>{})
            << "bucket " << k;
}

void BucketFilter::send_sentinels(int buckets)
{
    for (int b = 0; b < buckets; ++b) {
        int i = 0;
        while (gre_filter_bucket(source(1000 + i), buckets) != b)
            ++i;
        send_from(source(1000 + i), gre_data_packet(ANY_CALL, SENTINEL));
    }
}

std::vector<uint32_t> BucketFilter::read_to_sentinel(int b, int buckets)
{
    std::vector<uint32_t> got;
    for (;;) {
        uint8_t buf[256];
        const ssize_t n = recv(receivers[b], buf, sizeof buf, 0);
        EXPECT_GE(n, 20 + 16) << "bucket " << b << ": " << std::strerror(errno);
        if (n < 20 + 16)
            return got;
        uint32_t from;
        std::memcpy(&from, buf + 12, 4);
        EXPECT_EQ(gre_filter_bucket(from, buckets), b);
        const uint32_t seq = get32(buf + 20 + 8);
        if (seq == SENTINEL)
            return got;
        got.push_back(seq);
    }
}

INSTANTIATE_TEST_SUITE_P(Buckets, BucketFilter, ::testing::Values(1, 2, 4, 7, 16),
                         [](const auto &test) { return std::to_string(test.param); });

TEST(BucketHash, SpreadsTheAddressesOfOneNetworkEvenly)
{
    for (const int buckets : {2, 4, 8, 16}) {
        std::vector<int> count(buckets, 0);
        for (uint32_t host = 0; host < 256; ++host)
            ++count[gre_filter_bucket(htonl(0xC6336400u | host), buckets)];
        for (int b = 0; b < buckets; ++b) {
            EXPECT_GE(count[b], 256 / buckets / 2) << buckets << " buckets, bucket " << b;
            EXPECT_LE(count[b], 256 / buckets * 2) << buckets << " buckets, bucket " << b;
        }
    }
}

TEST(BucketProgram, RefusesArgumentsOutOfBounds)
{
    sock_filter code[32];
    EXPECT_GT(gre_filter_demux_program(0, 1, nullptr, 0, code, 32), 0);
    EXPECT_GT(gre_filter_demux_program(15, 16, nullptr, 0, code, 32), 0);
    EXPECT_EQ(gre_filter_demux_program(0, 0, nullptr, 0, code, 32), 0);
    EXPECT_EQ(gre_filter_demux_program(0, GRE_FILTER_MAX_BUCKETS + 1, nullptr, 0, code, 32), 0);
    EXPECT_EQ(gre_filter_demux_program(4, 4, nullptr, 0, code, 32), 0);
    EXPECT_EQ(gre_filter_demux_program(-1, 4, nullptr, 0, code, 32), 0);
    const int len = gre_filter_demux_program(1, 4, nullptr, 0, code, 32);
    EXPECT_EQ(gre_filter_demux_program(1, 4, nullptr, 0, code, len - 1), 0);
    EXPECT_EQ(gre_filter_demux_program(1, 4, nullptr, 0, code, len), len);
    // The longest program fits the room given for it.
    static gre_call all[GRE_FILTER_MAX_EXCLUDED];
    static sock_filter longest[GRE_FILTER_DEMUX_MAX_LEN];
    EXPECT_EQ(gre_filter_demux_program(15, 16, all, GRE_FILTER_MAX_EXCLUDED, longest,
                                       GRE_FILTER_DEMUX_MAX_LEN),
              GRE_FILTER_DEMUX_MAX_LEN);
}

} // namespace
