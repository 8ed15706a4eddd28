// SPDX-License-Identifier: GPL-2.0-or-later
// The demultiplexer's socket filter with calls left out, on real raw
// sockets over loopback in a network namespace of this test's own: a call
// left out is dropped by exactly its (client address, Call ID), nothing
// else is, and attaching again takes it back in.
#include "grefilter.h"
#include "grepacket.h"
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

// Checks which packets a socket filter lets through by sending real ones. attach builds the
// program and puts it on the receiver, send_from sends a packet from a chosen loopback address,
// and passes reads the receiver to learn whether it arrived. A test must attach its filter before
// it calls passes. The last test needs no socket: it checks the bounds of the program builder
// alone.
constexpr uint16_t CALL_A = 0x1234;
constexpr uint16_t CALL_B = 0x5678;

uint32_t lo(int host) { return htonl(0x7F000000u | uint32_t(host)); }
// Both fields are in network byte order, while callers give host order.
gre_call excluded(int host, uint16_t call_id) { return {lo(host), htons(call_id)}; }

// The program for that list, attached in place of the one before.
bool attach(int fd, const gre_call *excluded, int n)
{
    // One buffer serves every call: the kernel copies the program when it is attached.
    static sock_filter code[GRE_FILTER_DEMUX_MAX_LEN];
    const int len = gre_filter_demux_program(0, 1, excluded, n, code, GRE_FILTER_DEMUX_MAX_LEN);
    const sock_fprog program = {uint16_t(len), code};
    // A length of 0 means the builder refused the list, and nothing is attached.
    return len > 0 && setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

class DemuxFilter : public ::testing::Test {
protected:
    int receiver = -1; // as the demultiplexer's: bound to nothing
    void SetUp() override
    {
        std::string why;
        if (!enter_raw_socket_net(why))
            GTEST_SKIP() << why;
        receiver = raw_socket(IPPROTO_GRE);
        ASSERT_GE(receiver, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, when receiver is still -1.
        if (receiver >= 0)
            close(receiver);
    }

    // Sends p from 127.0.0.host, with four bytes of IP options if asked.
    void send_from(int host, const bytes &p, bool options = false)
    {
        // The bound address becomes the packet's source, which the filter compares.
        const int s = raw_socket(IPPROTO_GRE, {.bind_to = lo(host)});
        ASSERT_GE(s, 0) << std::strerror(errno);
        if (options) {
            // Three no-operation options and an end of list lengthen the IP header from 20 to 24
            // bytes, so the GRE fields lie four bytes further on.
            const uint8_t nops[4] = {1, 1, 1, 0};
            ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_OPTIONS, nops, sizeof nops), 0);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = lo(1);
        ASSERT_EQ(sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  ssize_t(p.size()));
        close(s);
    }

    // Whether p from host reaches the receiver: a packet that always passes
    // follows it, so the first one received tells.
    bool passes(int host, const bytes &p, bool options = false)
    {
        // Must differ from p and must never be left out by a test's filter, or the blocking recv
        // below could wait forever.
        const bytes sentinel = gre_data_packet(0x0777);
        send_from(host, p, options);
        send_from(9, sentinel);
        uint8_t buf[2048];
        const ssize_t n = recv(receiver, buf, sizeof buf, 0);
        EXPECT_GE(n, 20);
        if (n < 20)
            return false;
        // A raw socket delivers the IP header too. The low four bits of its first byte count
        // 4-byte words: 5 means 20 bytes, 6 means 24.
        const bytes got(buf + (buf[0] & 0x0F) * 4, buf + n);
        // The sentinel was sent second, so finding it first means p was dropped, and the queue is
        // empty again.
        if (got == sentinel)
            return false;
        EXPECT_EQ(got, p);
        // Left unread, this sentinel would make the next call report its packet as dropped.
        EXPECT_GE(recv(receiver, buf, sizeof buf, 0), 20); // the sentinel
        return true;
    }
};

TEST_F(DemuxFilter, LeavesOutExactlyTheExcludedCalls)
{
    const gre_call out[] = {excluded(2, CALL_A), excluded(3, CALL_B)};
    ASSERT_TRUE(attach(receiver, out, 2));
    // Call ID 0x5534 shares its low byte 0x34 with CALL_A, so comparing one byte is not enough.
    // The last three cases come from host 4, which has no call left out: they are dropped for
    // their form.
    struct {
        const char *what;
        int host;
        bytes packet;
        bool options;
        bool passes;
    } const cases[] = {
        {"first call left out", 2, gre_data_packet(CALL_A), false, false},
        {"second call left out", 3, gre_data_packet(CALL_B), false, false},
        {"left out behind IP options", 2, gre_data_packet(CALL_A), true, false},
        {"its address, the other's Call ID", 2, gre_data_packet(CALL_B), false, true},
        {"the other's address, its Call ID", 3, gre_data_packet(CALL_A), false, true},
        {"another Call ID, one apart", 2, gre_data_packet(CALL_A + 1), false, true},
        {"the low bytes alike", 2, gre_data_packet(0x5534), false, true},
        {"another address", 4, gre_data_packet(CALL_A), false, true},
        {"another call behind IP options", 4, gre_data_packet(CALL_A), true, true},
        {"plain GRE", 4, gre_packet({.version = 0x00, .call_id = CALL_A}), false, false},
        {"another protocol", 4, gre_packet({.protocol = 0x0800, .call_id = CALL_A}), false, false},
        {"too short for a Call ID", 4, bytes{0x30, 0x01, 0x88, 0x0B, 0x00}, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(passes(c.host, c.packet, c.options), c.passes) << c.what;
}

TEST_F(DemuxFilter, AttachedAgainWithoutItACallIsTakenBackIn)
{
    const gre_call out[] = {excluded(2, CALL_A)};
    ASSERT_TRUE(attach(receiver, out, 1));
    EXPECT_FALSE(passes(2, gre_data_packet(CALL_A)));
    ASSERT_TRUE(attach(receiver, nullptr, 0));
    EXPECT_TRUE(passes(2, gre_data_packet(CALL_A)));
    EXPECT_FALSE(passes(4, gre_packet({.version = 0x00, .call_id = CALL_A}))); // still Enhanced GRE only
}

TEST_F(DemuxFilter, TheLargestListIsTakenByTheKernelAndItsLastEntryHolds)
{
    std::vector<gre_call> out;
    for (int i = 0; i < GRE_FILTER_MAX_EXCLUDED; ++i)
        out.push_back(excluded(100 + i / 64, uint16_t(i)));
    out.back() = excluded(2, CALL_A);
    ASSERT_TRUE(attach(receiver, out.data(), int(out.size())));
    EXPECT_FALSE(passes(2, gre_data_packet(CALL_A)));
    EXPECT_TRUE(passes(2, gre_data_packet(CALL_B)));
}

TEST(DemuxFilterProgram, RefusesListsOutOfBounds)
{
    static sock_filter code[4096];
    const gre_call one[] = {{1, 1}};
    EXPECT_EQ(gre_filter_demux_program(0, 1, one, -1, code, 4096), 0);
    // The array holds one entry, so the count must be refused before the list is read.
    EXPECT_EQ(gre_filter_demux_program(0, 1, one, GRE_FILTER_MAX_EXCLUDED + 1, code, 4096), 0);
    const int len = gre_filter_demux_program(0, 1, one, 1, code, 4096);
    EXPECT_GT(len, 0);
    // One instruction too little room gives 0, not a shortened program; exactly len is enough.
    EXPECT_EQ(gre_filter_demux_program(0, 1, one, 1, code, len - 1), 0);
    EXPECT_EQ(gre_filter_demux_program(0, 1, one, 1, code, len), len);
}

} // namespace
