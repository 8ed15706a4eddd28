// SPDX-License-Identifier: GPL-2.0-or-later
// vantidemux's loop on real unix and TCP sockets, with the raw socket's
// packets and the events given by the test: what the loop does with the
// events of one wait.
#include "demux.h"
#include "demuxio.h"
#include "demuxproto.h"
#include "fdpass.h"
#include "logcapture.h"
#include "privatenet.h"

#include <gtest/gtest.h>

#include <linux/filter.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <syslog.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The event ids the loop gave, in order: the listener's, the raw
// socket's, then each connection's.
std::vector<uint64_t> watched;
std::vector<std::vector<uint8_t>> arriving; // what the raw socket gives next
int raw_placeholder = -1;

int capture_epoll_ctl(int, int, int fd, epoll_event *ev)
{
    (void)fd;
    watched.push_back(ev->data.u64);
    return 0;
}

// The calls left out of each filter attached to the raw socket, in order:
// the program holds ten instructions and five for each call left out.
std::vector<int> filters;
std::vector<sock_filter> last_program;

// The kernel's side of the raw socket's filter: the program in force (its
// length, 0 for none, and the Call IDs it leaves out), the filters taken
// off, and what it refuses.  A swap charges the old program and the new one
// together: an attach is refused when their lengths add up to more than
// charge_limit, or always with refuse_all.
struct kernel_filter {
    int in_force_len = 0;
    std::vector<uint16_t> left_out; // host order
    int detached = 0;
    int charge_limit = 1 << 30;
    bool refuse_all = false;
} kernel;

int capture_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    if (fd != raw_placeholder || level != SOL_SOCKET ||
        (name != SO_ATTACH_FILTER && name != SO_DETACH_FILTER))
        return setsockopt(fd, level, name, value, len);
    if (name == SO_DETACH_FILTER) {
        if (kernel.in_force_len == 0) {
            errno = ENOENT;
            return -1;
        }
        ++kernel.detached;
        kernel.in_force_len = 0;
        kernel.left_out.clear();
        return 0;
    }
    const sock_fprog *prog = static_cast<const sock_fprog *>(value);
    if (kernel.refuse_all || kernel.in_force_len + prog->len > kernel.charge_limit) {
        errno = ENOMEM;
        return -1;
    }
    filters.push_back((prog->len - 10) / 5);
    last_program.assign(prog->filter, prog->filter + prog->len);
    kernel.in_force_len = prog->len;
    kernel.left_out.clear();
    for (int i = 0; i < (prog->len - 10) / 5; ++i)
        kernel.left_out.push_back(uint16_t(prog->filter[10 + 5 * i].k));
    return 0;
}

int give_arriving(int fd, mmsghdr *v, unsigned int vlen, int, timespec *)
{
    EXPECT_EQ(fd, raw_placeholder);
    unsigned n = 0;
    for (; n < vlen && !arriving.empty(); ++n) {
        const std::vector<uint8_t> &p = arriving.front();
        std::memcpy(v[n].msg_hdr.msg_iov[0].iov_base, p.data(), p.size());
        v[n].msg_len = unsigned(p.size());
        arriving.erase(arriving.begin());
    }
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    return int(n);
}

// An Enhanced GRE data packet with its IP header, loopback to loopback.
std::vector<uint8_t> gre_packet(uint16_t call_id_wire)
{
    std::vector<uint8_t> p(20 + 16);
    p[0] = 0x45;
    p[9] = IPPROTO_GRE;
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    std::memcpy(&p[12], &lo, 4);
    std::memcpy(&p[16], &lo, 4);
    uint8_t *g = &p[20];
    g[0] = 0x30;
    g[1] = 0x01;
    g[2] = 0x88;
    g[3] = 0x0B;
    g[5] = 4;
    std::memcpy(g + 6, &call_id_wire, 2);
    return p;
}

// A packet arrives at the raw socket as the filter in force lets it (every
// packet here is from the loopback address: a Call ID left out is dropped).
void arrive(const std::vector<uint8_t> &p)
{
    uint16_t call_id;
    std::memcpy(&call_id, &p[26], 2);
    for (uint16_t left_out : kernel.left_out)
        if (left_out == ntohs(call_id))
            return;
    arriving.push_back(p);
}

int64_t fake_now_ms = 0;
int64_t fake_clock() { return fake_now_ms; }

class DemuxLoop : public ::testing::Test {
protected:
    int listener = -1;
    int tcp_listener = -1;
    int senders[DEMUX_SEND_SOCKETS];
    int pipe_fds[2] = {-1, -1};
    sockaddr_un path{};
    demux_io io = demux_system_io;
    std::vector<int> open_fds;

    void SetUp() override
    {
        std::string why;
        if (geteuid() != 0 || !enter_private_loopback_net(why))
            GTEST_SKIP() << "needs root and a network namespace of its own: " << why;
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        path.sun_family = AF_UNIX;
        std::snprintf(path.sun_path + 1, sizeof path.sun_path - 1, "vantid-demux-loop-%d", getpid());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&path), sizeof path), 0);
        ASSERT_EQ(listen(listener, 16), 0);
        tcp_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in lo{};
        lo.sin_family = AF_INET;
        lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(tcp_listener, reinterpret_cast<sockaddr *>(&lo), sizeof lo), 0);
        ASSERT_EQ(listen(tcp_listener, 16), 0);
        ASSERT_EQ(pipe(pipe_fds), 0);
        for (int &s : senders)
            s = pipe_fds[1]; // passed back on acceptance: any descriptor does
        raw_placeholder = pipe_fds[0];
        io.epoll_ctl = capture_epoll_ctl;
        io.recvmmsg = give_arriving;
        io.setsockopt = capture_setsockopt;
        filters.clear();
        kernel = kernel_filter{};
        fake_now_ms = 0;
        demux_set_clock_for_test(fake_clock);
        demux_set_io_for_test(&io);
        watched.clear();
        arriving.clear();
        demux_reset_for_test(listener, &raw_placeholder, 1, senders, 8, DEMUX_DEFAULT_OWN_PLACES);
    }

    void TearDown() override
    {
        if (listener < 0)
            return;
        demux_reset_for_test(-1, nullptr, 0, senders, 0, 0); // ends what the loop holds
        demux_set_io_for_test(nullptr);
        demux_set_clock_for_test(nullptr);
        for (int fd : open_fds)
            close(fd);
        close(listener);
        close(tcp_listener);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }

    int keep(int fd)
    {
        open_fds.push_back(fd);
        return fd;
    }

    // A handler's end of a new connection to the demultiplexer's socket.
    int connect_handler()
    {
        const int s = keep(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&path), sizeof path), 0);
        timeval tv{5, 0}; // bounds every read below
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }

    // The server's end of a TCP connection from the loopback address.
    int control_connection()
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(tcp_listener, reinterpret_cast<sockaddr *>(&a), &len);
        const int c = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return keep(accept4(tcp_listener, nullptr, nullptr, SOCK_CLOEXEC));
    }

public:
    static epoll_event event(uint64_t id, uint32_t what) { return {what, {.u64 = id}}; }

protected:

    uint64_t listener_id() { return watched.at(0); }
    uint64_t raw_id() { return watched.at(1); }

    // The id the loop gave the connection it accepted last.
    uint64_t accept_one()
    {
        const size_t before = watched.size();
        const epoll_event ev = event(listener_id(), EPOLLIN);
        demux_handle_events_for_test(&ev, 1);
        EXPECT_EQ(watched.size(), before + 1);
        return watched.back();
    }

    // Registers call_id for the handler end h whose connection has event id:
    // the reply's result.
    uint32_t register_call(int h, uint64_t id, uint16_t call_id)
    {
        const demux_registration reg{DEMUX_MAGIC, call_id, 0};
        EXPECT_EQ(send_with_fd(h, &reg, sizeof reg, control_connection(), 0), ssize_t(sizeof reg));
        const epoll_event ev = event(id, EPOLLIN);
        demux_handle_events_for_test(&ev, 1);
        demux_reply r{};
        char control[CMSG_SPACE(sizeof(int))];
        iovec iov{&r, sizeof r};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        EXPECT_EQ(recvmsg(h, &m, MSG_CMSG_CLOEXEC), ssize_t(sizeof r));
        for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
            close(fd);
        }
        return r.result;
    }
};

// The handler's end asks op; the demultiplexer handles the event.
void ask(int h, uint64_t id, demux_op op)
{
    const demux_request r{DEMUX_MAGIC, op};
    ASSERT_EQ(send(h, &r, sizeof r, 0), ssize_t(sizeof r));
    const epoll_event ev = DemuxLoop::event(id, EPOLLIN);
    demux_handle_events_for_test(&ev, 1);
}

// The next message on the handler's end: a packet, or a marker's mark.
struct message {
    ssize_t len;
    uint32_t mark; // 0 for a packet
};
message next_message(int h)
{
    uint8_t buf[2048];
    const ssize_t n = recv(h, buf, sizeof buf, 0);
    demux_marker m{};
    if (n == ssize_t(sizeof m)) {
        std::memcpy(&m, buf, sizeof m);
        EXPECT_EQ(m.magic, DEMUX_MARK_MAGIC);
    }
    return {n, m.mark};
}

bool nothing_waits(int h)
{
    pollfd p{h, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

bool hung_up(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// The handler of one call goes away while a packet for it waits, and a new
// handler connects, all in one wait, the packets' event first.  The packet
// goes to no one (its call ended), and the new handler, which may take the
// ended one's place, is left alone by the ended one's event: once, the
// packets were handed out first, the send failed and ended the connection,
// the listener put the new one in its place, and the ended one's event then
// ended the new one.
TEST_F(DemuxLoop, AHandlerThatEndsWhilePacketsWaitLeavesTheNextOneAlone)
{
    const int first = connect_handler();
    const uint64_t first_id = accept_one();
    ASSERT_EQ(register_call(first, first_id, htons(0x0102)), uint32_t(demux_accepted));

    close(first);
    arriving.push_back(gre_packet(htons(0x0102)));
    const int second = connect_handler();
    const epoll_event events[] = {
        event(raw_id(), EPOLLIN),
        event(listener_id(), EPOLLIN),
        event(first_id, EPOLLIN | EPOLLHUP),
    };
    demux_handle_events_for_test(events, 3);
    EXPECT_EQ(demux_stats().forwarded, 0u);
    EXPECT_EQ(demux_stats().unclaimed + demux_stats().dropped_full, 1u);

    EXPECT_FALSE(hung_up(second));
    ASSERT_EQ(watched.size(), 4u);
    EXPECT_EQ(register_call(second, watched.back(), htons(0x0103)), uint32_t(demux_accepted));
}

// An event that names a connection which has ended is not taken for the
// connection in its place since.
TEST_F(DemuxLoop, AnEventOfAnEndedConnectionIsNotTakenForTheNextInItsPlace)
{
    const int first = connect_handler();
    const uint64_t first_id = accept_one();
    ASSERT_EQ(register_call(first, first_id, htons(0x0102)), uint32_t(demux_accepted));
    close(first);
    const epoll_event end = event(first_id, EPOLLIN | EPOLLHUP);
    demux_handle_events_for_test(&end, 1);

    const int second = connect_handler();
    const uint64_t second_id = accept_one();
    ASSERT_EQ(uint32_t(second_id), uint32_t(first_id)); // the same place
    demux_handle_events_for_test(&end, 1);
    EXPECT_FALSE(hung_up(second));
    EXPECT_EQ(register_call(second, second_id, htons(0x0103)), uint32_t(demux_accepted));
}

} // namespace

namespace {

constexpr ssize_t PACKET_LEN = 36;

TEST_F(DemuxLoop, AMovedCallIsLeftOutAndItsMarkerComesBehindWhatWasTakenInBefore)
{
    const int h = connect_handler();
    const uint64_t id = accept_one();
    ASSERT_EQ(register_call(h, id, htons(0x0102)), uint32_t(demux_accepted));
    const int other = connect_handler();
    const uint64_t other_id = accept_one();
    ASSERT_EQ(register_call(other, other_id, htons(0x0103)), uint32_t(demux_accepted));
    ASSERT_EQ(filters, std::vector<int>{});

    // Taken in before the filter left the call out: forwarded first.
    arriving.push_back(gre_packet(htons(0x0102)));
    arriving.push_back(gre_packet(htons(0x0103)));
    ask(h, id, demux_go_own);
    EXPECT_EQ(filters, std::vector<int>{1});
    EXPECT_EQ(last_program[10].k, 0x0102u);     // its Call ID,
    EXPECT_EQ(last_program[12].k, 0x7F000001u); // then its client
    EXPECT_EQ(next_message(h).len, PACKET_LEN);
    const message marker = next_message(h);
    EXPECT_EQ(marker.len, ssize_t(sizeof(demux_marker)));
    EXPECT_EQ(marker.mark, uint32_t(demux_marked_own));
    EXPECT_EQ(next_message(other).len, PACKET_LEN);

    // Found later: its own socket has it; the other call's still come.
    arriving.push_back(gre_packet(htons(0x0102)));
    arriving.push_back(gre_packet(htons(0x0103)));
    const epoll_event ev = event(raw_id(), EPOLLIN);
    demux_handle_events_for_test(&ev, 1);
    EXPECT_TRUE(nothing_waits(h));
    EXPECT_EQ(demux_stats().on_own, 1u);
    EXPECT_EQ(next_message(other).len, PACKET_LEN);
    EXPECT_EQ(demux_stats().own_granted, 1u);

    // Back: the filter takes it in, the marker comes, its packets follow.
    ask(h, id, demux_give_back);
    EXPECT_EQ(filters, (std::vector<int>{1, 0}));
    EXPECT_EQ(next_message(h).mark, uint32_t(demux_marked_back));
    arriving.push_back(gre_packet(htons(0x0102)));
    demux_handle_events_for_test(&ev, 1);
    EXPECT_EQ(next_message(h).len, PACKET_LEN);
}

TEST_F(DemuxLoop, OneClientHoldsItsShareAndAnEndedCallsPlaceIsFreeAgain)
{
    // Every connection here is from the loopback address: one client, whose
    // share of the 32 places is 4.
    std::vector<int> h;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 5; ++i) {
        h.push_back(connect_handler());
        ids.push_back(accept_one());
        ASSERT_EQ(register_call(h[i], ids[i], htons(uint16_t(0x0200 + i))), uint32_t(demux_accepted));
    }
    for (int i = 0; i < 5; ++i) {
        ask(h[i], ids[i], demux_go_own);
        EXPECT_EQ(next_message(h[i]).mark,
                  uint32_t(i < 4 ? demux_marked_own : demux_marked_refused)) << i;
    }
    EXPECT_EQ(filters, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(demux_stats().own_refused, 1u);

    // The end of a registration gives its place back.
    close(h[1]);
    const epoll_event hup = event(ids[1], EPOLLIN | EPOLLHUP);
    demux_handle_events_for_test(&hup, 1);
    EXPECT_EQ(filters.back(), 3);
    ask(h[4], ids[4], demux_go_own);
    EXPECT_EQ(next_message(h[4]).mark, uint32_t(demux_marked_own));
    EXPECT_EQ(filters.back(), 4);
}

TEST_F(DemuxLoop, ARequestThatIsNoneEndsTheRegistration)
{
    const int h = connect_handler();
    const uint64_t id = accept_one();
    ASSERT_EQ(register_call(h, id, htons(0x0102)), uint32_t(demux_accepted));
    ask(h, id, demux_op(7));
    EXPECT_TRUE(hung_up(h));
}

// A call on its own socket that gives its place back, and the kernel
// refuses to swap the filter: the old program, which left the call out,
// must not stay in force.
class DemuxRefusedSwap : public DemuxLoop {
protected:
    int h = -1, other = -1;
    uint64_t id = 0, other_id = 0;

    void own_then_back()
    {
        h = connect_handler();
        id = accept_one();
        ASSERT_EQ(register_call(h, id, htons(0x0102)), uint32_t(demux_accepted));
        other = connect_handler();
        other_id = accept_one();
        ASSERT_EQ(register_call(other, other_id, htons(0x0103)), uint32_t(demux_accepted));
        ask(h, id, demux_go_own);
        ASSERT_EQ(next_message(h).mark, uint32_t(demux_marked_own));
        ASSERT_EQ(kernel.left_out, std::vector<uint16_t>{0x0102});
    }

    // Packets of both calls arrive, and each handler is given its own.
    void both_get_their_packets()
    {
        arrive(gre_packet(htons(0x0102)));
        arrive(gre_packet(htons(0x0103)));
        const epoll_event ev = event(raw_id(), EPOLLIN);
        demux_handle_events_for_test(&ev, 1);
        ASSERT_FALSE(nothing_waits(h));
        EXPECT_EQ(next_message(h).len, PACKET_LEN);
        ASSERT_FALSE(nothing_waits(other));
        EXPECT_EQ(next_message(other).len, PACKET_LEN);
    }
};

// The swap is refused while the old program is charged: taking it off frees
// that, and the new program goes on at once.
TEST_F(DemuxRefusedSwap, GivingBackTakesTheOldFilterOffAndPutsTheNewOneOn)
{
    own_then_back();
    kernel.charge_limit = kernel.in_force_len + 9; // no swap, either program alone
    ask(h, id, demux_give_back);
    EXPECT_EQ(next_message(h).mark, uint32_t(demux_marked_back));
    EXPECT_EQ(kernel.detached, 1);
    EXPECT_EQ(kernel.in_force_len, 10);
    EXPECT_TRUE(kernel.left_out.empty());
    both_get_their_packets();
}

// No program at all is taken: the socket receives unfiltered, its packets
// are sorted here, and the filter is tried again a second later.
TEST_F(DemuxRefusedSwap, GivingBackWithNoFilterTakenSortsHereUntilTheKernelTakesItAgain)
{
    own_then_back();
    kernel.refuse_all = true;
    ask(h, id, demux_give_back);
    EXPECT_EQ(next_message(h).mark, uint32_t(demux_marked_back));
    EXPECT_EQ(kernel.detached, 1);
    EXPECT_EQ(kernel.in_force_len, 0);
    both_get_their_packets();
    // Unfiltered, anything of protocol 47 comes: not Enhanced GRE, no one's.
    std::vector<uint8_t> plain = gre_packet(htons(0x0102));
    plain[21] = 0x00;
    arrive(plain);
    const epoll_event ev = event(raw_id(), EPOLLIN);
    demux_handle_events_for_test(&ev, 1);
    EXPECT_TRUE(nothing_waits(h));
    EXPECT_EQ(demux_stats().unclaimed, 1u);
    // A go_own while the filter is off and still refused: refused, and the
    // call keeps its packets.
    ask(other, other_id, demux_go_own);
    EXPECT_EQ(next_message(other).mark, uint32_t(demux_marked_refused));

    kernel.refuse_all = false;
    const size_t attached = filters.size();
    fake_now_ms += 999;
    demux_handle_events_for_test(nullptr, 0);
    EXPECT_EQ(filters.size(), attached); // not yet
    fake_now_ms += 1;
    demux_handle_events_for_test(nullptr, 0);
    ASSERT_EQ(filters.size(), attached + 1);
    EXPECT_EQ(filters.back(), 0);
    EXPECT_EQ(kernel.in_force_len, 10);
    both_get_their_packets();
}

// A call ends while on its own socket and the swap is refused: a new call
// with the same client and Call ID must still get its packets.
TEST_F(DemuxRefusedSwap, AnEndedCallsExclusionDoesNotDeafenTheNextCallWithItsKey)
{
    own_then_back();
    kernel.refuse_all = true;
    close(h);
    const epoll_event hup = event(id, EPOLLIN | EPOLLHUP);
    demux_handle_events_for_test(&hup, 1);
    EXPECT_EQ(kernel.detached, 1);
    h = connect_handler();
    id = accept_one();
    ASSERT_EQ(register_call(h, id, htons(0x0102)), uint32_t(demux_accepted));
    both_get_their_packets();
}

// At start, the places are as many as the kernel can swap a program for:
// every place's call in one bucket, old and new program charged together.
TEST_F(DemuxLoop, PlacesAreLoweredToWhatTheKernelSwapsIn)
{
    // The program of 4 buckets: 22 instructions and 5 for each call left out.
    kernel.charge_limit = 2 * (22 + 5 * 40);
    log_capture log;
    EXPECT_EQ(demux_places_that_fit(raw_placeholder, 256, 4), 40);
    EXPECT_TRUE(log.contains(LOG_WARNING, "DEMUX: 40 places on sockets of their own, not 256: "
                                          "the kernel swaps no larger socket filter "
                                          "(net.core.optmem_max)"));
    log.clear();
    EXPECT_EQ(demux_places_that_fit(raw_placeholder, 32, 4), 32);
    EXPECT_EQ(demux_places_that_fit(raw_placeholder, 40, 4), 40);
    EXPECT_TRUE(log.messages().empty());
    kernel.charge_limit = 2 * (22 + 5 * 40) - 1;
    EXPECT_EQ(demux_places_that_fit(raw_placeholder, 40, 4), 39);
    kernel.refuse_all = true;
    EXPECT_EQ(demux_places_that_fit(raw_placeholder, 32, 4), 0);
}

// A socket just opened is read empty of what came before its filter, but
// never for longer than a bounded number of packets: a flood that arrives
// as fast as it is read does not hold the start up.
int endless_flood(int, mmsghdr *v, unsigned int vlen, int, timespec *)
{
    for (unsigned i = 0; i < vlen; ++i)
        v[i].msg_len = 1;
    return int(vlen);
}

TEST_F(DemuxLoop, WhatASocketHeldBeforeItsFilterIsReadAwayBoundedUnderAFlood)
{
    io.recvmmsg = endless_flood;
    EXPECT_EQ(demux_discard_queued_for_test(raw_placeholder), 4096);
    io.recvmmsg = give_arriving;
    for (int i = 0; i < 3; ++i)
        arriving.push_back(gre_packet(htons(0x0102)));
    EXPECT_EQ(demux_discard_queued_for_test(raw_placeholder), 3);
    EXPECT_TRUE(arriving.empty());
}

} // namespace
