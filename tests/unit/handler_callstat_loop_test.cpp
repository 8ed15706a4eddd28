// SPDX-License-Identifier: GPL-2.0-or-later
// Each way the loop ends a call names its cause in the summary line.  The
// whole handler runs in memory: the control connection, the pseudo-terminal
// and the GRE socket are the fuzz targets' stand-ins (fuzz/memio.h), pppd's
// start and select are replaced, and the process end comes back here.  The
// causes a network peer can bring about are tested with the real programs
// in tests/proc/test_status.py; these include the local faults it cannot.
// The keep-alive's timing and the spacing of call starts are here too, on a
// clock the test moves.
#include "callstat.h"
#include "compat.h"
#include "ctrlmsg.h"
#include "ctrlpacket.h"
#include "demuxlink.h"
#include "handlersys.h"
#include "logcapture.h"
#include "memio.h"
#include "netbytes.h"
#include "pppdlaunch.h"
#include "pppdmsg.h"
#include "pppdnotify.h"
#include "sessionstat.h"
#include "hdlc.h"
#include "pptpgre.h"
#include "ratelimit.h"
#include "vantilink.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

constexpr int CLIENT_FD = 0;
constexpr int PTY_FD = 60;
constexpr int GRE_FD = 61;
constexpr int FRAMER_FD = 62; // where the test frames its pppd's bytes
constexpr int MAX_PASSES = 200;

// operator_*: SIGUSR1 (vantistat --end), found in the signal pipe by a busy
// loop, or cutting short its wait.
enum class fault {
    gre_read,
    pty_read,
    client_closes,
    select_fails,
    select_interrupted,
    operator_busy,
    operator_waiting
};

mem_stream ctrl, pty, framer;
mem_dgram gre;
fault injected;
bool call_up = false;
bool fault_done = false;
int passes = 0;
std::jmp_buf ended;
char title[128] = "vantilink";
char *title_argv[] = {title, nullptr};
// The handler's system calls: the real ones but for those a case replaces.
handler_sys seams;
in_addr tunnel_addrs[2];

std::vector<uint8_t> message(uint16_t type, int length)
{
    std::vector<uint8_t> m(size_t(length), 0);
    put16(m.data(), uint16_t(length));
    put16(m.data() + 2, PPTP_CTRL_MESSAGE);
    put32(m.data() + 4, PPTP_MAGIC);
    put16(m.data() + 8, type);
    return m;
}

// What the plugin in each call's pppd sends on its socket as pppd starts;
// by default the peer authenticates at once.
std::vector<std::vector<uint8_t>> pppd_says;
const std::vector<uint8_t> AUTH_UP_ALICE = {PPPD_MSG_AUTH_UP, 5, 'a', 'l', 'i', 'c', 'e'};

bool socket_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool readable(int fd)
{
    if (fd != -1 && fd == pppdnotify_fd())
        return socket_readable(fd);
    if (fd == sigpipe_fd())
        return socket_readable(fd);
    if (fd == CLIENT_FD)
        return mem_stream_pending(ctrl) > 0 || ctrl.peer_closed || ctrl.pending_error;
    if (fd == PTY_FD)
        return mem_stream_pending(pty) > 0 || pty.pending_error;
    if (fd == GRE_FD)
        return gre.in.count > 0 || gre.pending_error;
    return false;
}

// Once the call carries pppd's first frame (the tunnel is read only after
// that), the fault; until then, whatever is ready.
int fake_select(int nfds, fd_set *r, fd_set *w, fd_set *, timeval *)
{
    if (++passes > MAX_PASSES) {
        errno = ENOTRECOVERABLE; // a runaway loop: the test fails on passes
        return -1;
    }
    if (call_up && !fault_done && mem_stream_pending(pty) == 0 && gre.out.count > 0) {
        fault_done = true;
        switch (injected) {
        case fault::gre_read:
            gre.pending_error = EBADF;
            break;
        case fault::pty_read:
            pty.pending_error = EIO;
            break;
        case fault::client_closes:
            ctrl.peer_closed = true;
            break;
        case fault::select_fails:
            errno = EBADF;
            return -1;
        case fault::select_interrupted:
            errno = EINTR;
            return -1;
        case fault::operator_busy:
            raise(SIGUSR1);
            break;
        case fault::operator_waiting:
            raise(SIGUSR1);
            errno = EINTR;
            return -1;
        }
    }
    fd_set asked = *r;
    FD_ZERO(r);
    if (w)
        FD_ZERO(w);
    int n = 0;
    for (int fd = 0; fd < nfds; ++fd)
        if (FD_ISSET(fd, &asked) && readable(fd)) {
            FD_SET(fd, r);
            ++n;
        }
    return n;
}

pid_t fake_spawn(const pppd_launch &, int *pty_master)
{
    *pty_master = PTY_FD;
    call_up = true;
    const int plugin_end = pppdnotify_open();
    for (const auto &m : pppd_says)
        send(plugin_end, m.data(), m.size(), MSG_DONTWAIT);
    pppdnotify_forked();
    // pppd's first frame, an LCP Configure-Request.
    const uint8_t hello[] = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    mem_stream_reset(framer);
    encaps_hdlc(FRAMER_FD, hello, sizeof hello);
    mem_stream_feed(pty, framer.out, framer.out_len);
    return 4242;
}

int fake_gre_open(uint32_t, const in_addr *) { return GRE_FD; }
pid_t fake_waitpid(pid_t pid, int *, int) { return pid; }
int fake_kill(pid_t, int) { return 0; }
int fake_close(int) { return 0; }
int no_signal() { return 0; }
int exit_status = -1;
[[noreturn]] void back_to_test(int status)
{
    exit_status = status;
    std::longjmp(ended, 1);
}

// The client's start: a Start-Control-Connection-Request, then calls
// Outgoing-Call-Requests with the client's Call IDs from 0x4A4B up.
void feed_start(int calls)
{
    auto sccrq = message(START_CTRL_CONN_RQST, 156);
    put16(sccrq.data() + 12, PPTP_VERSION);
    mem_stream_feed(ctrl, sccrq.data(), sccrq.size());
    for (int k = 0; k < calls; ++k) {
        auto ocrq = message(OUT_CALL_RQST, 168);
        put16(ocrq.data() + 12, uint16_t(0x4A4B + k)); // the client's Call ID
        put16(ocrq.data() + 32, 64);                   // window
        mem_stream_feed(ctrl, ocrq.data(), ocrq.size());
    }
}

// Runs the handler from its connection's start until its process end comes
// back here.
void serve_to_the_end()
{
    callstat_connection_started(tunnel_addrs, "", "");
    if (setjmp(ended) == 0)
        vantilink_serve();
}

struct loop_fixture : ::testing::Test {

    std::string dir;
    log_capture capture;
    void SetUp() override
    {
        char tmpl[] = "/tmp/callstat-loop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("VANTID_STATUS_DIR", dir.c_str(), 1);
        ASSERT_GE(sigpipe_create(), 0);
        mem_stream_reset(ctrl);
        mem_stream_reset(pty);
        mem_dgram_reset(gre);
        memio_bind_stream(CLIENT_FD, &ctrl);
        memio_bind_stream(PTY_FD, &pty);
        memio_bind_stream(FRAMER_FD, &framer);
        memio_bind_dgram(GRE_FD, &gre);
        ctrlpacket_set_io_for_test(&memio_calls);
        pptp_gre_set_io_for_test(&memio_calls);
        hdlc_set_io_for_test(&memio_calls);
        seams = system_handler_sys;
        seams.select = fake_select;
        seams.spawn_pppd = fake_spawn;
        seams.waitpid = fake_waitpid;
        seams.kill = fake_kill;
        seams.close = fake_close;
        seams.sigpipe_read = no_signal;
        seams.exit = back_to_test;
        handler_sys_set_for_test(&seams);
        pptp_gre_open = fake_gre_open;
        ctrlpacket_reset_for_test();
        pptp_gre_reset_for_test(0);
        decaps_hdlc_reset_for_test();
        ratelimit_reset_for_test();
        in_addr local{}, peer{};
        inet_pton(AF_INET, "198.51.100.1", &local);
        inet_pton(AF_INET, "198.51.100.2", &peer);
        vantilink_reset_for_test(local, peer);
        tunnel_addrs[0] = local;
        tunnel_addrs[1] = peer;
        vantilink_title_for_test(1, title_argv); // the process title goes into this buffer
        call_up = fault_done = false;
        passes = 0;
        pppd_says = {AUTH_UP_ALICE};
        exit_status = -1;
    }
    void TearDown() override
    {
        handler_sys_set_for_test(nullptr);
        ctrlpacket_set_io_for_test(nullptr);
        pptp_gre_set_io_for_test(nullptr);
        hdlc_set_io_for_test(nullptr);
        for (int fd : {CLIENT_FD, PTY_FD, GRE_FD, FRAMER_FD})
            memio_unbind(fd);
        callstat_reset_for_test();
        // The real descriptors of a case are closed with it: left open,
        // later cases' would climb into the stand-ins' numbers.
        pppdnotify_close();
        sigpipe_close();
        unsetenv("VANTID_STATUS_DIR");
        std::filesystem::remove_all(dir);
        signal(SIGUSR1, SIG_DFL);
        sigpipe_forget_sender_for_test();
    }
};

// The sender as the kernel reports a signal this process raised.
const std::string OPERATOR =
    "the operator (uid " + std::to_string(getuid()) + ", pid " + std::to_string(getpid()) + ")";

struct callstat_loop_test : loop_fixture,
                            ::testing::WithParamInterface<std::pair<fault, const char *>> {};

TEST_P(callstat_loop_test, summary_names_the_cause)
{
    injected = GetParam().first;
    if (injected == fault::operator_busy || injected == fault::operator_waiting) {
        sigpipe_assign_keeping_sender(SIGUSR1);
        seams.sigpipe_read = sigpipe_read;
    }
    feed_start(1);
    serve_to_the_end();

    EXPECT_LE(passes, MAX_PASSES) << "the loop did not end";
    EXPECT_TRUE(fault_done);
    std::vector<std::string> lines;
    for (const std::string &t : capture.texts())
        if (t.rfind("CTRL: Call summary: ", 0) == 0)
            lines.push_back(t);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("client 198.51.100.2, user alice, call 4A4B/"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(std::string("ended by ") + GetParam().second + " after "),
              std::string::npos)
        << lines[0];
    // pppd's first frame went out through the tunnel.
    EXPECT_NE(lines[0].find("to client 1 frames 8 bytes"), std::string::npos) << lines[0];
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A wait that runs out its whole time-out on the test's clock.
int64_t idle_clock_ms = 0;
int64_t idle_clock() { return idle_clock_ms; }
int time_out(fd_set *r, fd_set *w, const timeval *tv)
{
    idle_clock_ms += int64_t(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    FD_ZERO(r);
    if (w)
        FD_ZERO(w);
    return 0;
}

// The types of the control messages the handler sent, in order.
std::vector<uint16_t> sent_types()
{
    std::vector<uint16_t> types;
    for (size_t at = 0, len; at + 10 <= ctrl.out_len && (len = get16(ctrl.out + at)) >= 10; at += len)
        types.push_back(get16(ctrl.out + at + 8));
    return types;
}

// An idle call whose client answers nothing: the wait of 60 s sends an
// Echo-Request, and once it has gone unanswered for 60 s the call ends.  Both run on the monotonic clock, here advanced by each wait's whole
// time-out, so a step of the time of day can neither end a live call early
// nor keep a dead one.
int idle_minutes = 0; // waits that ran out their whole 60 s
int idle_select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv)
{
    if (!call_up || mem_stream_pending(pty) > 0 || gre.out.count == 0)
        return fake_select(nfds, r, w, e, tv);
    if (++passes > MAX_PASSES) {
        errno = ENOTRECOVERABLE;
        return -1;
    }
    idle_minutes += tv->tv_sec == 60 && tv->tv_usec == 0;
    return time_out(r, w, tv);
}

TEST_F(loop_fixture, keepalive_runs_on_the_monotonic_clock)
{
    feed_start(1);
    idle_clock_ms = 1000000;
    idle_minutes = 0;
    seams.monotonic_ms = idle_clock;
    seams.select = idle_select;
    serve_to_the_end();

    EXPECT_LE(passes, MAX_PASSES) << "the loop did not end";
    EXPECT_TRUE(capture.contains(LOG_INFO, "CTRL: Session timed out, ending call"));
    // Sent after the first idle minute, given up after the second.
    EXPECT_EQ(idle_minutes, 2);
    const std::vector<uint16_t> sent = sent_types();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), ECHO_RQST), 1);
}

// A client that asks for one call after another: the first pppd starts at
// once, each later one 200 ms after the one before at the soonest.
std::vector<int64_t> spawn_times;
pid_t timed_spawn(const pppd_launch &launch, int *pty_master)
{
    spawn_times.push_back(idle_clock_ms);
    return fake_spawn(launch, pty_master);
}
int clock_sleep(const timespec *t, timespec *)
{
    idle_clock_ms += int64_t(t->tv_sec) * 1000 + t->tv_nsec / 1000000;
    return 0;
}

// Five Outgoing-Call-Requests at once on the test's clock; once they are
// read, the client leaves.
void serve_five_calls()
{
    injected = fault::client_closes;
    feed_start(5);
    idle_clock_ms = 1000000;
    spawn_times.clear();
    seams.monotonic_ms = idle_clock;
    seams.nanosleep = clock_sleep;
    seams.spawn_pppd = timed_spawn;
    serve_to_the_end();
}

TEST_F(loop_fixture, call_starts_are_spaced)
{
    serve_five_calls();

    EXPECT_LE(passes, MAX_PASSES) << "the loop did not end";
    EXPECT_EQ(spawn_times, (std::vector<int64_t>{1000000, 1000200, 1000400, 1000600, 1000800}));
}

// A connection that places no call is closed a minute after its start,
// whether the client is silent or keeps sending Echo-Requests; the handler
// sends none of its own meanwhile.
int64_t chatter_ms = 0; // 0: silent; else an Echo-Request this often
int no_call_select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv)
{
    if (mem_stream_pending(ctrl) > 0)
        return fake_select(nfds, r, w, e, tv);
    if (++passes > MAX_PASSES) {
        errno = ENOTRECOVERABLE;
        return -1;
    }
    const int64_t wait_ms = int64_t(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    if (chatter_ms && chatter_ms < wait_ms) {
        idle_clock_ms += chatter_ms;
        const auto echo = message(ECHO_RQST, 16);
        mem_stream_feed(ctrl, echo.data(), echo.size());
        return fake_select(nfds, r, w, e, tv);
    }
    return time_out(r, w, tv);
}

struct no_call_test : loop_fixture, ::testing::WithParamInterface<int64_t> {};

TEST_P(no_call_test, closed_a_minute_after_its_start)
{
    const int64_t chatter = GetParam();
    feed_start(0);
    idle_clock_ms = 1000000;
    chatter_ms = chatter;
    seams.monotonic_ms = idle_clock;
    seams.select = no_call_select;
    serve_to_the_end();

    EXPECT_LE(passes, MAX_PASSES) << "the loop did not end";
    EXPECT_TRUE(capture.contains(LOG_INFO, "CTRL: No call placed within 60 seconds, closing"));
    EXPECT_EQ(idle_clock_ms, 1000000 + 60000);
    EXPECT_FALSE(call_up);
    // Its start answered, then each Echo-Request (at 10 to 50 s).
    std::vector<uint16_t> want = {START_CTRL_CONN_RPLY};
    if (chatter)
        want.insert(want.end(), 5, ECHO_RPLY);
    EXPECT_EQ(sent_types(), want);
}

// The authentication bound: a call whose pppd has not said that the peer
// authenticated (or that IPCP came up) within 30 s is ended with the
// goodbye; the rest of pppd's word goes into the session entry.
session_info entry_seen{};
bool entry_read = false;
int64_t loop_left_ms = 0; // the clock at the first wait outside the loop
int auth_select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv)
{
    if (!FD_ISSET(sigpipe_fd(), r) && loop_left_ms == 0)
        loop_left_ms = idle_clock_ms; // the disconnect sequence's wait
    const int fd = pppdnotify_fd();
    if (mem_stream_pending(ctrl) > 0 || mem_stream_pending(pty) > 0 ||
        (fd != -1 && socket_readable(fd)))
        return fake_select(nfds, r, w, e, tv);
    if (++passes > MAX_PASSES) {
        errno = ENOTRECOVERABLE;
        return -1;
    }
    // Everything pppd said has been taken: the entry shows it.
    if (call_up && !entry_read)
        entry_read = sessionstat_read_file(session_file_path(getenv("VANTID_STATUS_DIR"),
                                                             getpid()).c_str(),
                                           entry_seen) == entry_read::ok;
    return time_out(r, w, tv);
}

// The last summary line logged, or empty.
std::string last_summary(const log_capture &capture)
{
    std::string line;
    for (const std::string &t : capture.texts())
        if (t.rfind("CTRL: Call summary: ", 0) == 0)
            line = t;
    return line;
}

// The goodbye was the last the handler sent: the call cleared, then the
// connection.
void expect_goodbye(const std::vector<uint16_t> &sent)
{
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], CALL_DISCONN_NTFY);
    EXPECT_EQ(sent.back(), STOP_CTRL_CONN_RQST);
}

// One call whose pppd says this, on the test's clock, to the connection's end.
void serve_one_call_hearing(const std::vector<std::vector<uint8_t>> &said)
{
    pppd_says = said;
    feed_start(1);
    idle_clock_ms = 1000000;
    entry_read = false;
    entry_seen = {};
    loop_left_ms = 0;
    seams.monotonic_ms = idle_clock;
    seams.select = auth_select;
    serve_to_the_end();
}

struct auth_case {
    const char *what;
    std::vector<std::vector<uint8_t>> said;
    bool ended_by_bound;
    uint32_t auth_state;
    const char *user;
};

struct auth_bound_test : loop_fixture, ::testing::WithParamInterface<auth_case> {};

TEST_P(auth_bound_test, ends_the_call_that_does_not_authenticate)
{
    const auth_case &c = GetParam();
    serve_one_call_hearing(c.said);

    EXPECT_LE(passes, MAX_PASSES) << "the loop did not end";
    ASSERT_TRUE(entry_read);
    EXPECT_EQ(entry_seen.auth_state, c.auth_state);
    EXPECT_STREQ(entry_seen.user, c.user);
    const std::string summary = last_summary(capture);
    const std::vector<uint16_t> sent = sent_types();
    if (c.ended_by_bound) {
        EXPECT_TRUE(capture.contains(LOG_INFO, "CTRL: Call not authenticated within 30 seconds, ending it"));
        EXPECT_EQ(loop_left_ms, 1000000 + AUTH_WAIT_MS);
        EXPECT_NE(summary.find("ended by no authentication in time after "), std::string::npos)
            << summary;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), ECHO_RQST), 0);
    } else {
        // A call that passed runs on to the keep-alive's end.
        EXPECT_TRUE(capture.contains(LOG_INFO, "CTRL: Session timed out, ending call"));
        EXPECT_EQ(loop_left_ms, 1000000 + 120000);
    }
    expect_goodbye(sent);
    EXPECT_NE(summary.find(std::string("user ") + (c.user[0] ? c.user : "(none)") + ", call 4A4B/"),
              std::string::npos)
        << summary;
}

const std::vector<uint8_t> IP_UP_PPP3 = {PPPD_MSG_IP_UP, 198, 51, 100, 1, 198, 51, 100, 9,
                                         4, 'p', 'p', 'p', '3'};

INSTANTIATE_TEST_SUITE_P(
    what_pppd_says, auth_bound_test,
    ::testing::Values(
        auth_case{"nothing (a pppd without the plugin)", {}, true, SESSION_AUTH_NONE, ""},
        auth_case{"refused", {{PPPD_MSG_AUTH_FAILED}}, true, SESSION_AUTH_FAILED, ""},
        auth_case{"garbage only",
                  {{}, {0}, {99, 1, 2}, {PPPD_MSG_AUTH_UP}, {PPPD_MSG_AUTH_UP, 9, 'x'},
                   {PPPD_MSG_IP_UP, 1, 2, 3}, {PPPD_MSG_AUTH_FAILED, 0}},
                  true, SESSION_AUTH_NONE, ""},
        auth_case{"authenticated", {AUTH_UP_ALICE}, false, SESSION_AUTH_OK, "alice"},
        auth_case{"garbage, then authenticated",
                  {{PPPD_MSG_AUTH_UP, 200, 'x'}, AUTH_UP_ALICE}, false, SESSION_AUTH_OK, "alice"},
        auth_case{"IPCP up without authentication", {IP_UP_PPP3}, false, SESSION_AUTH_NONE, ""},
        auth_case{"a name with control bytes", {{PPPD_MSG_AUTH_UP, 4, 'b', '\n', 0x7F, 'b'}},
                  false, SESSION_AUTH_OK, "b??b"}));

// The interface and the addresses IPCP agreed reach the entry.
TEST_F(loop_fixture, entry_shows_interface_and_tunnel_addresses)
{
    serve_one_call_hearing({AUTH_UP_ALICE, IP_UP_PPP3});

    ASSERT_TRUE(entry_read);
    EXPECT_EQ(entry_seen.auth_state, uint32_t(SESSION_AUTH_OK));
    EXPECT_STREQ(entry_seen.user, "alice");
    EXPECT_STREQ(entry_seen.ifname, "ppp3");
    in_addr a{};
    a.s_addr = entry_seen.tunnel_local;
    EXPECT_STREQ(inet_ntoa(a), "198.51.100.1");
    a.s_addr = entry_seen.tunnel_remote;
    EXPECT_STREQ(inet_ntoa(a), "198.51.100.9");
}

// A client that places call after call, none of which authenticates, gets
// three pppd; its fourth request ends the connection with the goodbye for
// the call still open.  Calls that do authenticate may follow each other.
struct tries_test : loop_fixture, ::testing::WithParamInterface<bool> {};

TEST_P(tries_test, a_connection_gets_three_calls_without_authentication)
{
    const bool authenticates = GetParam();
    pppd_says = authenticates ? std::vector<std::vector<uint8_t>>{AUTH_UP_ALICE}
                              : std::vector<std::vector<uint8_t>>{};
    serve_five_calls();

    EXPECT_LE(passes, MAX_PASSES) << "the loop did not end";
    EXPECT_EQ(spawn_times.size(), authenticates ? 5u : 3u);
    EXPECT_EQ(capture.contains(LOG_INFO, "CTRL: 3 calls without authentication, closing"),
              !authenticates);
    if (!authenticates) {
        const std::vector<uint16_t> sent = sent_types();
        expect_goodbye(sent);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), OUT_CALL_RPLY), 3);
        const std::string last = last_summary(capture);
        EXPECT_NE(last.find("ended by too many calls without authentication"), std::string::npos)
            << last;
    }
}

INSTANTIATE_TEST_SUITE_P(with_and_without, tries_test, ::testing::Bool());
// The control messages the handler sent, whole, in order.
std::vector<std::vector<uint8_t>> sent_messages()
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0, len; at + 10 <= ctrl.out_len && (len = get16(ctrl.out + at)) >= 10; at += len)
        out.emplace_back(ctrl.out + at, ctrl.out + std::min(ctrl.out_len, at + len));
    return out;
}

// The client's data keeps flowing every second while its control connection
// is silent: the keep-alive goes by the control connection alone, an
// Echo-Request 60 s after the client's last control message and the end
// 60 s after that.
int64_t echo_request_at = -1;
int own_passes = 0; // the select stand-ins' own bound; fake_select counts its own
uint32_t gre_seq = 0;
bool flowing = false; // the call is up and pppd's first frame has gone out
int flowing_select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv)
{
    flowing = flowing || (call_up && mem_stream_pending(pty) == 0 && gre.out.count > 0);
    if (!flowing)
        return fake_select(nfds, r, w, e, tv);
    if (nfds == CLIENT_FD + 1) // the disconnect sequence's wait: no answer
        return time_out(r, w, &(*tv = timeval{}));
    if (++own_passes > 1000) {
        errno = ENOTRECOVERABLE;
        return -1;
    }
    if (echo_request_at < 0 && sent_types().back() == ECHO_RQST)
        echo_request_at = idle_clock_ms;
    uint8_t scratch[MEMIO_DGRAM_BYTES];
    while (mem_dgram_take(gre, scratch, sizeof scratch) >= 0) {
    }
    mem_stream_reset(pty);
    const int64_t wait_ms = int64_t(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    if (wait_ms < 1000)
        return time_out(r, w, tv);
    idle_clock_ms += 1000;
    uint8_t packet[16] = {0x30, 0x01, 0x88, 0x0B, 0x00, 0x04, 0x01, 0x00};
    put32(packet + 8, gre_seq++);
    const uint8_t lcp_echo[4] = {0xFF, 0x03, 0xC0, 0x21};
    std::memcpy(packet + 12, lcp_echo, 4);
    mem_dgram_feed(gre, packet, sizeof packet);
    passes = 0;
    return fake_select(nfds, r, w, e, tv);
}

TEST_F(loop_fixture, keepalive_follows_the_control_connection_while_data_flows)
{
    feed_start(1);
    unique_call_id = 0x0100; // the GRE packets carry this Call ID
    idle_clock_ms = 1000000;
    echo_request_at = -1;
    gre_seq = 0;
    own_passes = 0;
    flowing = false;
    fault_done = true; // no fault: the call ends by its keep-alive
    seams.monotonic_ms = idle_clock;
    seams.select = flowing_select;
    serve_to_the_end();

    EXPECT_TRUE(capture.contains(LOG_INFO, "CTRL: Session timed out, ending call"));
    EXPECT_GE(gre_seq, 110u) << "the data did not flow";
    EXPECT_EQ(echo_request_at, 1000000 + 60000);
    EXPECT_EQ(idle_clock_ms, 1000000 + 120000);
    const std::vector<uint16_t> sent = sent_types();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), ECHO_RQST), 1);
}

// pppd could not be started: the Outgoing-Call-Reply refuses the call with
// a General Error that says whether the machine ran out of something
// (No-Resource) or the program failed (PAC-Error); the Stop-Control-
// Connection-Request follows, and a limit ends the process with status 3
// after one line that names it and its remedy.
struct start_failure {
    int err;
    uint8_t error_code;
    int status;
    const char *line;
};
int spawn_errno = 0;
pid_t failing_spawn(const pppd_launch &, int *)
{
    errno = spawn_errno;
    return -1;
}

struct start_failure_test : loop_fixture, ::testing::WithParamInterface<start_failure> {};

TEST_P(start_failure_test, refuses_the_call_and_stops_the_connection)
{
    const start_failure &c = GetParam();
    injected = fault::client_closes;
    spawn_errno = c.err;
    seams.spawn_pppd = failing_spawn;
    feed_start(1);
    serve_to_the_end();

    EXPECT_EQ(exit_status, c.status);
    const auto sent = sent_messages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(get16(sent[0].data() + 8), START_CTRL_CONN_RPLY);
    ASSERT_EQ(get16(sent[1].data() + 8), OUT_CALL_RPLY);
    EXPECT_EQ(get16(sent[1].data() + out_call_rply::peer_call_id), 0x4A4B);
    EXPECT_EQ(sent[1][out_call_rply::result_code], 2);
    EXPECT_EQ(sent[1][out_call_rply::error_code], c.error_code);
    EXPECT_EQ(get16(sent[2].data() + 8), STOP_CTRL_CONN_RQST);
    bool named = false;
    for (const logged &l : capture.messages())
        named = named || (l.level == LOG_ERR && l.text.rfind(c.line, 0) == 0);
    EXPECT_TRUE(named) << c.line;
    EXPECT_FALSE(capture.contains(LOG_INFO, "CTRL: Starting call (launching pppd, opening GRE)") &&
                 call_up);
}

INSTANTIATE_TEST_SUITE_P(
    causes, start_failure_test,
    ::testing::Values(
        start_failure{ENOSPC, 4, 3, "CTRL: Call refused: out of pseudo-terminals (kernel.pty.max="},
        start_failure{EAGAIN, 4, 3, "CTRL: Call refused: out of processes (kernel.pid_max="},
        start_failure{EMFILE, 4, 3, "CTRL: Call refused: out of file descriptors (RLIMIT_NOFILE="},
        start_failure{ENFILE, 4, 3,
                      "CTRL: Call refused: the system is out of open files (fs.file-max="},
        start_failure{ENOENT, 6, 1,
                      "CTRL: Call refused: pppd (/usr/sbin/pppd) could not be started: No such file"}));

// pppd ends on its own: the call's Call-Disconnect-Notify says General Error
// (PAC-Error) when it ended at its start, Lost Carrier when the call had run,
// and the Stop-Control-Connection-Request follows.
struct pppd_end_case {
    int64_t after_ms;
    uint8_t result;
    uint8_t error;
    const char *line;
};
int64_t pppd_runs_ms = 0;
int ending_select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv)
{
    if (call_up && !fault_done && mem_stream_pending(pty) == 0 && gre.out.count > 0) {
        fault_done = true;
        idle_clock_ms += pppd_runs_ms;
        pty.pending_error = EIO;
    }
    return fake_select(nfds, r, w, e, tv);
}

struct pppd_end_test : loop_fixture, ::testing::WithParamInterface<pppd_end_case> {};

TEST_P(pppd_end_test, the_client_is_told_why)
{
    const pppd_end_case &c = GetParam();
    feed_start(1);
    idle_clock_ms = 1000000;
    pppd_runs_ms = c.after_ms;
    seams.monotonic_ms = idle_clock;
    seams.select = ending_select;
    serve_to_the_end();

    EXPECT_EQ(exit_status, 1);
    const auto sent = sent_messages();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(get16(sent[1].data() + 8), OUT_CALL_RPLY);
    EXPECT_EQ(sent[1][out_call_rply::result_code], 1);
    ASSERT_EQ(get16(sent[2].data() + 8), CALL_DISCONN_NTFY);
    EXPECT_EQ(std::memcmp(sent[2].data() + call_disconnect_rply::call_id,
                          sent[1].data() + out_call_rply::call_id, 2),
              0);
    EXPECT_EQ(sent[2][call_disconnect_rply::result_code], c.result);
    EXPECT_EQ(sent[2][call_disconnect_rply::error_code], c.error);
    EXPECT_EQ(get16(sent[3].data() + 8), STOP_CTRL_CONN_RQST);
    EXPECT_TRUE(capture.contains(c.result == 1 ? LOG_INFO : LOG_ERR, c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    soon_or_late, pppd_end_test,
    ::testing::Values(pppd_end_case{6, 2, 6,
                                    "CTRL: Call failed: pppd ended 0.006 s after it started (its "
                                    "own messages say why); the client is told General Error"},
                      pppd_end_case{45000, 1, 0,
                                    "CTRL: Call ended: pppd ended after 45 s; the client is told "
                                    "Lost Carrier"}));

// A second Outgoing-Call-Request replaces the call: the replaced one gets
// its Call-Disconnect-Notify (General Error, No-Resource: one call at a
// time) before the new call's reply.
TEST_F(loop_fixture, replaced_call_is_notified_first)
{
    injected = fault::client_closes;
    feed_start(2);
    seams.monotonic_ms = idle_clock;
    seams.nanosleep = clock_sleep;
    serve_to_the_end();

    const auto sent = sent_messages();
    ASSERT_GE(sent.size(), 4u);
    ASSERT_EQ(get16(sent[1].data() + 8), OUT_CALL_RPLY);
    ASSERT_EQ(get16(sent[2].data() + 8), CALL_DISCONN_NTFY);
    EXPECT_EQ(std::memcmp(sent[2].data() + call_disconnect_rply::call_id,
                          sent[1].data() + out_call_rply::call_id, 2),
              0);
    EXPECT_EQ(sent[2][call_disconnect_rply::result_code], 2);
    EXPECT_EQ(sent[2][call_disconnect_rply::error_code], 4);
    ASSERT_EQ(get16(sent[3].data() + 8), OUT_CALL_RPLY);
    EXPECT_EQ(get16(sent[3].data() + out_call_rply::peer_call_id), 0x4A4C);
    EXPECT_NE(std::memcmp(sent[3].data() + out_call_rply::call_id,
                          sent[1].data() + out_call_rply::call_id, 2),
              0);
}

// A client that floods its control connection has its messages read at the
// budget's rate once its burst is spent; the rest wait in its socket.
int flood_select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv)
{
    if (++own_passes > 100000) {
        errno = ENOTRECOVERABLE;
        return -1;
    }
    if (idle_clock_ms >= 1000000 + 2000) {
        errno = EINTR; // the test's end, as a SIGTERM
        return -1;
    }
    passes = 0;
    const int n = fake_select(nfds, r, w, e, tv);
    if (n == 0)
        return time_out(r, w, tv);
    return n;
}

TEST_F(loop_fixture, flooded_control_connection_is_read_at_a_bounded_rate)
{
    feed_start(0);
    const auto echo = message(ECHO_RQST, 16);
    int fed = 0;
    while (fed < 3000 && mem_stream_feed(ctrl, echo.data(), echo.size()) == echo.size())
        ++fed;
    idle_clock_ms = 1000000;
    own_passes = 0;
    seams.monotonic_ms = idle_clock;
    seams.select = flood_select;
    serve_to_the_end();

    const size_t left = mem_stream_pending(ctrl);
    const int read = fed - int(left / echo.size());
    // The burst of 100 (the Start-Control-Connection-Request took one), then
    // 200 a second for 2 s.
    EXPECT_GE(read, 99 + 400 - 2);
    EXPECT_LE(read, 99 + 400 + 1);
}

INSTANTIATE_TEST_SUITE_P(silent_or_chatty, no_call_test, ::testing::Values(0, 10000));

INSTANTIATE_TEST_SUITE_P(
    causes, callstat_loop_test,
    ::testing::Values(std::pair{fault::gre_read, "data-path failure"},
                      std::pair{fault::pty_read, "pppd ending"},
                      std::pair{fault::client_closes, "loss of the control connection"},
                      std::pair{fault::select_fails, "select failure"},
                      std::pair{fault::select_interrupted, "SIGTERM"},
                      std::pair{fault::operator_busy, OPERATOR.c_str()},
                      std::pair{fault::operator_waiting, OPERATOR.c_str()}));

} // namespace
