// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel filter on a call's raw GRE socket, on real raw sockets over
// loopback in a network namespace of this test's own: which packets reach
// the socket, with and without IP options in front of the GRE header, and
// the one message when the kernel refuses the filter.
#include "grefilter.h"
#include "grepacket.h"
#include "logcapture.h"
#include "privatenet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The call's own Call ID on the wire, and another call's.
constexpr uint16_t OWN = 0x1234;
constexpr uint16_t FOREIGN = 0x1235;

const raw_ends TO_LOOPBACK = {.connect_to = htonl(INADDR_LOOPBACK)};

class GreFilterTest : public ::testing::Test {
protected:
    int receiver = -1;
    int sender = -1;

    void SetUp() override
    {
        std::string why;
        if (!enter_raw_socket_net(why))
            GTEST_SKIP() << why;
        receiver = raw_socket(IPPROTO_GRE, TO_LOOPBACK);
        ASSERT_GE(receiver, 0) << std::strerror(errno);
        sender = raw_socket(IPPROTO_GRE, TO_LOOPBACK);
        ASSERT_GE(sender, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (receiver >= 0)
            close(receiver);
        if (sender >= 0)
            close(sender);
    }

    void send_packet(const bytes &p) { ASSERT_EQ(send(sender, p.data(), p.size(), 0), ssize_t(p.size())); }

    // The GRE part of the next packet the receiver is given.
    bytes next_received()
    {
        uint8_t buf[2048];
        const ssize_t n = recv(receiver, buf, sizeof buf, 0);
        if (n < 20)
            return {};
        const size_t ihl = size_t(buf[0] & 0x0F) * 4;
        return bytes(buf + ihl, buf + n);
    }
};

struct filter_case {
    const char *name;
    bytes packet;
    bool passes;
};

const filter_case cases[] = {
    {"own_call_data", gre_data_packet(OWN, 7), true},
    {"own_call_with_ack_flag", gre_packet({.version = 0x81, .call_id = OWN, .seq = 7}), true},
    {"own_call_flags_left_to_user_space", gre_packet({.flags = 0xB0, .call_id = OWN, .seq = 7}), true},
    {"foreign_call", gre_data_packet(FOREIGN, 7), false},
    {"foreign_call_low_byte_equal", gre_data_packet(0x5534, 7), false},
    {"plain_gre_version_0", gre_packet({.version = 0x00, .call_id = OWN, .seq = 7}), false},
    {"version_2", gre_packet({.version = 0x02, .call_id = OWN, .seq = 7}), false},
    {"other_protocol", gre_packet({.protocol = 0x0800, .call_id = OWN, .seq = 7}), false},
    {"too_short_for_a_call_id", bytes{0x30, 0x01, 0x88, 0x0B, 0x00}, false},
};

// Each case is followed by a packet of the own call: whether the first
// packet the receiver then sees is the case's tells if the filter let it in.
class GreFilterCases : public GreFilterTest, public ::testing::WithParamInterface<filter_case> {
protected:
    const bytes sentinel = gre_data_packet(OWN, 99);
    void send_case_then_sentinel()
    {
        ASSERT_TRUE(gre_filter_attach(receiver, htons(OWN), htonl(INADDR_LOOPBACK)));
        send_packet(GetParam().packet);
        send_packet(sentinel);
    }
};

TEST_P(GreFilterCases, PassesOnlyTheOwnCallsEnhancedGre)
{
    send_case_then_sentinel();
    if (GetParam().passes) {
        EXPECT_EQ(next_received(), GetParam().packet);
    }
    EXPECT_EQ(next_received(), sentinel);
}

TEST_P(GreFilterCases, ReadsTheGreHeaderBehindIpOptions)
{
    // Four bytes of options (three no-operations and the end): IHL 6.
    const uint8_t options[4] = {1, 1, 1, 0};
    ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_OPTIONS, options, sizeof options), 0);
    send_case_then_sentinel();
    uint8_t first[64];
    ASSERT_GE(recv(receiver, first, sizeof first, MSG_PEEK), 24);
    EXPECT_EQ(first[0] & 0x0F, 6);
    if (GetParam().passes) {
        EXPECT_EQ(next_received(), GetParam().packet);
    }
    EXPECT_EQ(next_received(), sentinel);
}

INSTANTIATE_TEST_SUITE_P(Packets, GreFilterCases, ::testing::ValuesIn(cases),
                         [](const auto &test) { return std::string(test.param.name); });

// The client's address is part of the filter: the own call's packet from
// another address is not queued, though the socket is not connected.
TEST_F(GreFilterTest, OwnCallFromAnotherAddressIsNotQueued)
{
    const int unconnected = raw_socket(IPPROTO_GRE);
    ASSERT_GE(unconnected, 0) << std::strerror(errno);
    ASSERT_TRUE(gre_filter_attach(unconnected, htons(OWN), htonl(INADDR_LOOPBACK)));
    const int elsewhere =
        raw_socket(IPPROTO_GRE, {.bind_to = ipv4("127.0.0.3"), .connect_to = htonl(INADDR_LOOPBACK)});
    ASSERT_GE(elsewhere, 0) << std::strerror(errno);
    const bytes theirs = gre_data_packet(OWN, 5), ours = gre_data_packet(OWN, 6);
    ASSERT_EQ(send(elsewhere, theirs.data(), theirs.size(), 0), ssize_t(theirs.size()));
    send_packet(ours); // from 127.0.0.1
    uint8_t buf[2048];
    const ssize_t n = recv(unconnected, buf, sizeof buf, 0);
    ASSERT_GE(n, 20);
    const size_t ihl = size_t(buf[0] & 0x0F) * 4;
    EXPECT_EQ(bytes(buf + ihl, buf + n), ours);
    close(elsewhere);
    close(unconnected);
}

TEST_F(GreFilterTest, WithoutTheFilterEveryGrePacketArrives)
{
    // What the filter is measured against: the same foreign packet, unfiltered.
    send_packet(gre_data_packet(FOREIGN, 1));
    EXPECT_EQ(next_received(), gre_data_packet(FOREIGN, 1));
}

TEST_F(GreFilterTest, RefusalIsLoggedOnceAndTheDescriptorKept)
{
    log_capture log;
    gre_filter_reset_for_test();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // no socket: the kernel refuses the filter
    EXPECT_FALSE(gre_filter_attach(fds[0], htons(OWN), htonl(INADDR_LOOPBACK)));
    EXPECT_FALSE(gre_filter_attach(fds[0], htons(OWN), htonl(INADDR_LOOPBACK)));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              (logged{LOG_WARNING, "GRE: kernel refused the socket filter (Socket operation on "
                                   "non-socket), other calls' packets are discarded in user space"}));
    EXPECT_EQ(write(fds[1], "x", 1), 1); // still open and usable
    close(fds[0]);
    close(fds[1]);
}

} // namespace
