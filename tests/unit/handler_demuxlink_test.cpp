// SPDX-License-Identifier: GPL-2.0-or-later
// A registered call's move to a socket of its own and back, against a
// stand-in demultiplexer on a unix socket and real raw sockets over loopback
// in a network namespace of this test's own: the packets that reach both
// paths around a move are handed on once, in order, and the receive and
// send descriptors follow the markers.
#include "demuxlink.h"
#include "demuxproto.h"
#include "fdpass.h"
#include "netbytes.h"
#include "pptpgre.h"
#include "privatenet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t OWN_ID = 0x1234;  // host order
constexpr uint16_t PEER_ID = 0xABCD;

std::vector<uint32_t> handed_on; // the first payload byte's number of each frame
int capture(int, const void *data, unsigned len)
{
    EXPECT_EQ(len, 8u);
    uint32_t n;
    std::memcpy(&n, static_cast<const uint8_t *>(data) + 4, 4);
    handed_on.push_back(n);
    return 0;
}

// Data packet seq of the call, its GRE header after an IP header from the
// client 127.0.0.2 to 127.0.0.1 (as the demultiplexer forwards it) or
// without one (as a raw socket sends it).
std::vector<uint8_t> gre_data(uint32_t seq, bool ip_header)
{
    std::vector<uint8_t> g(12 + 8);
    g[0] = 0x30;
    g[1] = 0x01;
    put16(&g[2], 0x880B);
    put16(&g[4], 8);
    put16(&g[6], OWN_ID);
    put32(&g[8], seq);
    g[12] = 0xFF;
    g[13] = 0x03;
    std::memcpy(&g[16], &seq, 4);
    if (!ip_header)
        return g;
    std::vector<uint8_t> p(20);
    p[0] = 0x45;
    p[9] = IPPROTO_GRE;
    put32(&p[12], 0x7F000002);
    put32(&p[16], 0x7F000001);
    p.insert(p.end(), g.begin(), g.end());
    return p;
}

// The handler's receive, as the loop makes it: what waits on fd.
void take(int fd) { decaps_gre(fd, capture, 77); }

class DemuxLink : public ::testing::Test {
protected:
    int listener = -1;
    int demux = -1;   // the stand-in's end of the call's connection
    int client = -1;  // a raw socket of the client's address
    int conn = -1;    // the handler's end, as gre_open_call_path returns it
    std::string path;
    in_addr addrs[2]{};
    const uint32_t pair = uint32_t(htons(OWN_ID)) | uint32_t(htons(PEER_ID)) << 16;

    void SetUp() override
    {
        std::string why;
        if (geteuid() != 0 || !enter_private_loopback_net(why))
            GTEST_SKIP() << "needs root and a network namespace of its own: " << why;
        path = "/tmp/vantid-demuxlink-" + std::to_string(getpid()) + ".sock";
        unlink(path.c_str());
        listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        setenv("VANTID_DEMUX_SOCKET", path.c_str(), 1);
        client = socket(AF_INET, SOCK_RAW, IPPROTO_GRE);
        sockaddr_in c{};
        c.sin_family = AF_INET;
        c.sin_addr.s_addr = htonl(0x7F000002);
        ASSERT_EQ(bind(client, reinterpret_cast<sockaddr *>(&c), sizeof c), 0);
        c.sin_addr.s_addr = htonl(0x7F000001);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&c), sizeof c), 0);
        addrs[0].s_addr = htonl(0x7F000001);
        addrs[1].s_addr = htonl(0x7F000002);
        handed_on.clear();
        pptp_gre_reset_for_test(pair);
        // The registration: the stand-in takes the connection after the
        // handler's connect, and answers before the handler's wait ends.
        register_call();
    }

    void TearDown() override
    {
        if (listener < 0)
            return;
        gre_route_release();
        gre_path_release();
        if (conn >= 0)
            close(conn);
        for (int fd : {listener, demux, client})
            if (fd >= 0)
                close(fd);
        unlink(path.c_str());
        unsetenv("VANTID_DEMUX_SOCKET");
    }

    // The registration, with the stand-in answering from a thread of its
    // own while the handler waits for the reply.
    void register_call()
    {
        std::thread stand_in([this] {
            demux = accept(listener, nullptr, nullptr);
            demux_registration reg{};
            EXPECT_EQ(recv(demux, &reg, sizeof reg, 0), ssize_t(sizeof reg));
            EXPECT_EQ(reg.call_id, htons(OWN_ID));
            const demux_reply r{DEMUX_MAGIC, demux_accepted};
            const int sender = socket(AF_INET, SOCK_RAW, IPPROTO_GRE);
            EXPECT_EQ(send_with_fd(demux, &r, sizeof r, sender, 0), ssize_t(sizeof r));
            close(sender);
        });
        conn = gre_open_call_path(pair, addrs);
        stand_in.join();
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(gre_route_is_shared());
        timeval tv{5, 0}; // bounds the stand-in's reads
        setsockopt(demux, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void forward(uint32_t seq)
    {
        const auto p = gre_data(seq, true);
        ASSERT_EQ(send(demux, p.data(), p.size(), 0), ssize_t(p.size()));
    }
    void mark(demux_mark m)
    {
        const demux_marker k{DEMUX_MARK_MAGIC, m};
        ASSERT_EQ(send(demux, &k, sizeof k, 0), ssize_t(sizeof k));
    }
    void from_client(uint32_t seq)
    {
        const auto g = gre_data(seq, false);
        ASSERT_EQ(send(client, g.data(), g.size(), 0), ssize_t(g.size()));
    }
    // Frames 0..59 in a second: the call opens its own socket and asks
    // for a place.  The time of that pass.
    int64_t busy_second()
    {
        int64_t now = 1000000;
        EXPECT_EQ(gre_path_pass(conn, now), conn); // the window starts
        for (uint32_t i = 0; i < 60; ++i)
            forward(i);
        take(conn);
        now += GRE_RATE_WINDOW_MS;
        EXPECT_EQ(gre_path_pass(conn, now), conn);
        EXPECT_EQ(request(), demux_go_own);
        return now;
    }

    demux_op request()
    {
        demux_request r{};
        EXPECT_EQ(recv(demux, &r, sizeof r, MSG_DONTWAIT), ssize_t(sizeof r));
        EXPECT_EQ(r.magic, DEMUX_MAGIC);
        return demux_op(r.op);
    }
};

std::vector<uint32_t> numbers(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v;
    for (uint32_t i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

TEST_F(DemuxLink, ABusyCallMovesToItsOwnSocketAndBackEachFrameHandedOnOnce)
{
    int64_t now = 0;
    ASSERT_NO_FATAL_FAILURE(now = busy_second());
    // From here on the client's packets reach both: 60..63 forwarded before
    // the marker, 62..65 on the call's own socket.
    for (uint32_t i = 60; i < 64; ++i)
        forward(i);
    mark(demux_marked_own);
    for (uint32_t i = 62; i < 66; ++i)
        from_client(i);
    take(conn);
    EXPECT_TRUE(gre_route_is_shared()); // sends move with the descriptor, in the pass
    const int own = gre_path_pass(conn, now);
    ASSERT_NE(own, conn);
    EXPECT_TRUE(gre_path_on_own_socket());
    EXPECT_FALSE(gre_route_is_shared());
    take(own);
    EXPECT_EQ(handed_on, numbers(0, 65));

    // Quiet for five windows: the place goes back.  The answer and what
    // follows it wait on the connection; 66..68 on the call's own socket
    // came before the demultiplexer took the call in, 67..70 after.
    for (int w = 0; w < 4; ++w) {
        now += GRE_RATE_WINDOW_MS;
        EXPECT_EQ(gre_path_pass(own, now), own) << w;
    }
    for (uint32_t i = 66; i < 69; ++i)
        from_client(i);
    mark(demux_marked_back);
    for (uint32_t i = 67; i < 71; ++i)
        forward(i);
    now += GRE_RATE_WINDOW_MS;
    // 3 frames in the fifth second: still below the low rate.  What its
    // own socket holds is read first; what comes after the answer does not
    // reach it any more.
    EXPECT_EQ(gre_path_pass(own, now), own);
    EXPECT_EQ(request(), demux_give_back);
    EXPECT_FALSE(gre_path_on_own_socket());
    from_client(71);
    EXPECT_EQ(gre_path_pass(own, now), own);
    take(own);
    EXPECT_FALSE(gre_route_is_shared());
    EXPECT_EQ(gre_path_pass(own, now), conn);
    EXPECT_TRUE(gre_route_is_shared());
    forward(71);
    take(conn);
    EXPECT_EQ(handed_on, numbers(0, 71));
}

TEST_F(DemuxLink, ARefusedCallStaysAndAsksAgainOnlyLater)
{
    int64_t now = 0;
    ASSERT_NO_FATAL_FAILURE(now = busy_second());
    mark(demux_marked_refused);
    forward(60);
    take(conn);
    EXPECT_EQ(gre_path_pass(conn, now), conn);
    EXPECT_FALSE(gre_path_on_own_socket());
    EXPECT_EQ(handed_on, numbers(0, 60));
    // Busy on, but the next request waits for the retry time.
    for (uint32_t i = 61; i < 121; ++i)
        forward(i);
    take(conn);
    now += GRE_RATE_WINDOW_MS;
    gre_path_pass(conn, now);
    demux_request r{};
    EXPECT_LT(recv(demux, &r, sizeof r, MSG_DONTWAIT), 0);
    now += GRE_OWN_RETRY_MS - 2 * GRE_RATE_WINDOW_MS; // a quiet window
    gre_path_pass(conn, now);
    for (uint32_t i = 121; i < 181; ++i)
        forward(i);
    take(conn);
    now += GRE_RATE_WINDOW_MS; // the retry time: busy, it asks again
    gre_path_pass(conn, now);
    EXPECT_EQ(request(), demux_go_own);
}

TEST_F(DemuxLink, NoAnswerToAGiveBackKeepsTheCallOnItsOwnSocket)
{
    int64_t now = 0;
    ASSERT_NO_FATAL_FAILURE(now = busy_second());
    mark(demux_marked_own);
    take(conn);
    const int own = gre_path_pass(conn, now);
    ASSERT_NE(own, conn);
    close(demux); // the demultiplexer is gone
    demux = -1;
    for (int w = 0; w < 5; ++w) {
        now += GRE_RATE_WINDOW_MS;
        ASSERT_EQ(gre_path_pass(own, now), own);
    }
    EXPECT_FALSE(gre_route_is_shared());
    from_client(60);
    take(own);
    EXPECT_EQ(handed_on, numbers(0, 60));
    // conn was the loop's, and is closed with the registration let go.
    conn = -1;
    close(own);
}

} // namespace
