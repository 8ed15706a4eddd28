// SPDX-License-Identifier: GPL-2.0-or-later
// The session's figures as the handler keeps them: the entry vantistat
// reads, and the summary line at the end of a call, with its cause.
#include "callstat.h"
#include "callstate.h"
#include "compat.h"
#include "demuxlink.h"
#include "handlersys.h"
#include "logcapture.h"
#include "pptpgre.h"
#include "ratelimit.h"
#include "sessionrate.h"
#include "sessionstat.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The handler's clock, which the figures are read from: moved by the tests.
int64_t now_ms = 0;
// Time stands still unless a test adds to now_ms, so durations and time stamps can be compared
// exactly rather than within a tolerance.
int64_t test_clock() { return now_ms; }
// Not zero, so that a real time stamp can be told from the 0 an entry holds while there is no
// call.
constexpr int64_t START_MS = 1000000;

// Each test gets a directory of its own, a clock it controls and freshly reset module state. The
// counters in stats and the callstat state are shared by the whole process, so a test that skipped
// these resets would see figures left by the one before it.
struct callstat_test : ::testing::Test {
    // A copy of the real table in which only the clock is replaced. The handler is given its
    // address, so it has to live as long as the handler may use it; TearDown withdraws the pointer
    // before the fixture goes.
    handler_sys calls = system_handler_sys;
    // The connection's and the call's facts as the loop hands them over.
    in_addr tunnel_addrs[2] = {};
    char local_address[16] = "";
    char remote_address[16] = "";
    call_state call;
    std::string dir;
    log_capture capture;
    void SetUp() override
    {
        now_ms = START_MS;
        calls.monotonic_ms = test_clock;
        handler_sys_set_for_test(&calls);
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/callstat-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("VANTID_STATUS_DIR", dir.c_str(), 1);
        callstat_reset_for_test();
        pptp_gre_reset_for_test(0);
        ratelimit_reset_for_test();
        inet_pton(AF_INET, "198.51.100.1", &tunnel_addrs[0]);
        inet_pton(AF_INET, "198.51.100.2", &tunnel_addrs[1]);
        std::strcpy(local_address, "203.0.113.1");
        std::strcpy(remote_address, "203.0.113.100");
        call.pppd = 4321;
    }
    void TearDown() override
    {
        callstat_reset_for_test();
        handler_sys_set_for_test(nullptr);
        unsetenv("VANTID_STATUS_DIR");
        std::filesystem::remove_all(dir);
    }
    // Own Call ID 0x0100 and the client's 0x4A4B, in wire form as the loop keeps them.
    void start_call(uint16_t own = 0x0100, uint16_t peer = 0x4A4B)
    {
        // Own ID in the low 16 bits, the peer's in the high 16, each in network byte order. On a
        // little-endian machine 0x0100 and 0x4A4B become 0x0001 and 0x4B4A, giving 0x4B4A0001. The
        // cast before the shift matters: a uint16_t would be promoted to signed int, and a value
        // with its top bit set would overflow it.
        call.id_pair = uint32_t(htons(own)) | uint32_t(htons(peer)) << 16;
        callstat_call_started(call.id_pair, call.pppd);
    }
    void connection_started()
    {
        callstat_connection_started(tunnel_addrs, local_address, remote_address);
    }
    // Reads the entry back from its file, under the test's own pid because the test process plays
    // the handler. A failed read is reported but does not stop the test, since ASSERT cannot be
    // used in a function that returns a value.
    session_info entry() const
    {
        session_info s{};
        EXPECT_EQ(sessionstat_read_file(session_file_path(dir.c_str(), getpid()).c_str(), s),
                  entry_read::ok);
        return s;
    }
    std::vector<std::string> summaries() const
    {
        std::vector<std::string> out;
        for (const logged &m : capture.messages())
            if (m.text.rfind("CTRL: Call summary: ", 0) == 0) {
                EXPECT_EQ(m.level, LOG_INFO);
                out.push_back(m.text);
            }
        return out;
    }
};

TEST_F(callstat_test, entry_shows_identity_then_the_call_and_its_counters)
{
    connection_started();
    session_info s = entry();
    EXPECT_EQ(s.pid, uint32_t(getpid()));
    // A pid can be used again after its process ends; together with the start time it names this
    // process only.
    EXPECT_EQ(s.start_ticks, process_start_ticks(getpid()));
    EXPECT_TRUE(session_is_live(s));
    EXPECT_EQ(s.client_addr, tunnel_addrs[1].s_addr);
    EXPECT_EQ(s.server_addr, tunnel_addrs[0].s_addr);
    EXPECT_STREQ(s.ppp_local, "203.0.113.1");
    EXPECT_STREQ(s.ppp_remote, "203.0.113.100");
    EXPECT_EQ(s.has_call, 0u);
    EXPECT_EQ(s.connected_mono_ms, START_MS);
    EXPECT_EQ(s.call_started_mono_ms, 0);

    stats.frames_in = 3; // before the call: not the call's
    now_ms += 2500;
    start_call();
    s = entry();
    EXPECT_EQ(s.has_call, 1u);
    EXPECT_EQ(s.connected_mono_ms, START_MS);
    EXPECT_EQ(s.call_started_mono_ms, START_MS + 2500);
    EXPECT_EQ(s.own_call_id, 0x0100);
    EXPECT_EQ(s.peer_call_id, 0x4A4B);
    EXPECT_EQ(s.pppd_pid, 4321u);
    EXPECT_EQ(s.frames_in, 0u);

    // The counters in stats run on across calls, and the entry shows their growth since the call
    // began: frames_in goes from 3 to 13 here and is expected as 10. The round trip is a current
    // value, not a sum, and is shown as it is.
    stats.frames_in += 10;
    stats.bytes_in += 1000;
    stats.frames_out += 20;
    stats.bytes_out += 3000;
    stats.lost_packets += 1;
    stats.queued += 2;
    // These four add up to the dropped figure: 3 + 4 + 5 + 6 = 18. The amounts all differ, so one
    // left out or counted twice changes the sum. pty_dropped is also kept apart in the entry.
    stats.header_rejects += 3;
    stats.queue_overflow += 4;
    stats.send_dropped += 5;
    stats.pty_dropped += 6;
    stats.round_trip_us = 1234;
    EXPECT_EQ(entry().frames_in, 0u); // nothing until the loop's pass
    callstat_pass();
    s = entry();
    EXPECT_EQ((std::vector<uint64_t>{s.frames_in, s.bytes_in, s.frames_out, s.bytes_out, s.lost,
                                     s.reordered, session_dropped(s), s.round_trip_us}),
              (std::vector<uint64_t>{10, 1000, 20, 3000, 1, 2, 18, 1234}));
    EXPECT_EQ(s.pty_dropped, 6u);

    callstat_finish(0);
    // entry() would fail here, as it expects a readable file; after the finish the file has to be
    // gone.
    session_info gone{};
    EXPECT_EQ(sessionstat_read_file(session_file_path(dir.c_str(), getpid()).c_str(), gone),
              entry_read::gone);
}

TEST_F(callstat_test, summary_line_gives_the_figures_of_the_call)
{
    connection_started();
    now_ms += 4000; // the connection's time before the call is not the call's
    start_call();
    // No callstat_pass follows, so the summary has to take the counters as they stand at the end,
    // not as last written to the entry. The duration is 61.250 s, although the connection is
    // 65.250 s old.
    now_ms += 61250;
    stats.frames_in = 7;
    stats.bytes_in = 700;
    stats.frames_out = 9;
    stats.bytes_out = 12345;
    stats.lost_packets = 1;
    stats.queued = 2;
    stats.out_of_window = 3;
    stats.round_trip_us = 31250;
    callstat_ended(call_end::call_clear);
    callstat_finish(0);
    const auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CTRL: Call summary: client 198.51.100.2, user (none), call 4A4B/0100, "
                        "ended by the client's Call-Clear-Request after 61.250 s; from client 7 "
                        "frames 700 bytes, to client 9 frames 12345 bytes; lost 1, reordered 2, "
                        "dropped 3; round trip 31.250 ms");
}

// The call's duration on the handler's clock: seconds with three decimals.
TEST_F(callstat_test, summary_gives_the_duration_in_seconds_and_milliseconds)
{
    // The milliseconds need their leading zeros: 61050 must read 61.050, not 61.50. The words
    // around each number keep it from matching the tail of a longer one.
    const struct {
        int64_t ms;
        const char *text;
    } cases[] = {
        {0, " after 0.000 s;"},       {7, " after 0.007 s;"},
        {999, " after 0.999 s;"},     {1000, " after 1.000 s;"},
        {61050, " after 61.050 s;"},  {86400123, " after 86400.123 s;"},
    };
    // The clock is not set back between cases; only the difference from the call's start counts.
    // The log is cleared so that each case finds exactly one summary.
    for (const auto &c : cases) {
        callstat_reset_for_test();
        capture.clear();
        connection_started();
        start_call();
        now_ms += c.ms;
        callstat_ended(call_end::call_clear);
        callstat_finish(0);
        const auto lines = summaries();
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_NE(lines[0].find(c.text), std::string::npos) << c.ms << ": " << lines[0];
    }
}

// The rate mark moves on the handler's clock, once it is RATE_MARK_MS old.
TEST_F(callstat_test, rate_mark_moves_once_it_is_old_enough)
{
    connection_started();
    stats.bytes_in = 100; // before the call: not the call's
    start_call();
    // At the call's start the mark has the start time and zero bytes, the 100 bytes from before
    // the call being left out.
    session_info s = entry();
    EXPECT_EQ((std::vector<int64_t>{s.rate_mark_mono_ms, int64_t(s.rate_mark_bytes_in)}),
              (std::vector<int64_t>{START_MS, 0}));

    stats.bytes_in += 1000;
    stats.bytes_out += 400;
    now_ms += RATE_MARK_MS - 1;
    callstat_pass();
    s = entry();
    EXPECT_EQ(s.rate_mark_mono_ms, START_MS) << "moved early";
    EXPECT_EQ(s.rate_mark_bytes_in, 0u);

    now_ms += 1; // the held mark, taken at the call's start, is due
    callstat_pass();
    stats.bytes_in += 500;
    now_ms += RATE_MARK_MS;
    // Two marks are in play: the one shown and a newer one held back. When the held one reaches
    // RATE_MARK_MS it becomes the shown one and a new one is taken. So the entry now shows the
    // mark of the previous pass, 1000 bytes in, against a total of 1500: 500 bytes over one full
    // RATE_MARK_MS, never a span close to zero.
    callstat_pass(); // now the mark taken one pass ago
    s = entry();
    EXPECT_EQ((std::vector<int64_t>{s.rate_mark_mono_ms, int64_t(s.rate_mark_bytes_in),
                                    int64_t(s.rate_mark_bytes_out), int64_t(s.bytes_in)}),
              (std::vector<int64_t>{START_MS + RATE_MARK_MS, 1000, 400, 1500}));
}

TEST_F(callstat_test, every_cause_has_its_own_text)
{
    const struct {
        call_end why;
        int sig;
        const char *text;
    } cases[] = {
        {call_end::call_clear, 0, "the client's Call-Clear-Request"},
        {call_end::stop_control, 0, "the client's Stop-Control-Connection-Request"},
        {call_end::keepalive, 0, "keep-alive time-out"},
        {call_end::sigterm, 0, "SIGTERM"},
        {call_end::none, SIGTERM, "SIGTERM"},          // bail with the signal
        {call_end::pppd_ended, SIGTERM, "pppd ending"}, // the first cause stands
        {call_end::data_path, 0, "data-path failure"},
        {call_end::control_lost, 0, "loss of the control connection"},
        {call_end::loop_failure, 0, "select failure"},
        {call_end::none, 0, "unknown cause"},
    };
    for (const auto &c : cases) {
        callstat_reset_for_test();
        capture.clear();
        connection_started();
        start_call();
        // With no cause noted, callstat_finish has only the signal to go by: SIGTERM gives its
        // name, 0 gives the unknown cause.
        if (c.why != call_end::none) {
            callstat_ended(c.why);
            callstat_ended(call_end::control_lost); // a consequence, noted later
        }
        callstat_finish(c.sig);
        callstat_finish(c.sig); // once only
        const auto lines = summaries();
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_NE(lines[0].find(std::string("ended by ") + c.text + " after "), std::string::npos)
            << lines[0];
    }
}

// The operator's request names its sender, as the kernel gave it with the
// signal: in the summary and in a line of its own.
TEST_F(callstat_test, the_operators_request_names_its_sender)
{
    // Has to come before the raise, because the default action of SIGUSR1 would end the test
    // process.
    sigpipe_assign_keeping_sender(SIGUSR1);
    connection_started();
    start_call();
    // raise returns only after the handler has run, so the sender is known on the next line. The
    // sender is this process, hence getuid and getpid below.
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(callstat_interrupted_by(), call_end::operator_end);
    callstat_ended(call_end::operator_end);
    callstat_ended(call_end::control_lost);
    callstat_finish(SIGUSR1);
    // Signal dispositions and the remembered sender outlast the test, so both are put back, after
    // callstat_finish has used them.
    signal(SIGUSR1, SIG_DFL);
    sigpipe_forget_sender_for_test();
    const std::string who =
        "the operator (uid " + std::to_string(getuid()) + ", pid " + std::to_string(getpid()) + ")";
    EXPECT_TRUE(capture.contains(LOG_INFO, "CTRL: Session ended at the request of " + who));
    const auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ended by " + who + " after "), std::string::npos) << lines[0];
}

TEST_F(callstat_test, a_second_call_sums_up_the_first_and_counts_afresh)
{
    connection_started();
    start_call(0x0100, 0x0001);
    stats.frames_in = 5;
    stats.bytes_in = 50;
    callstat_pass();
    call.pppd = 4322;
    // No end was noted for the first call; starting another while it is open is what closes it and
    // writes its summary.
    start_call(0x0101, 0x0002);
    auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("call 0001/0100, ended by a new Outgoing-Call-Request after "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("from client 5 frames 50 bytes"), std::string::npos) << lines[0];

    session_info s = entry();
    EXPECT_EQ((std::vector<uint64_t>{s.own_call_id, s.peer_call_id, s.pppd_pid, s.frames_in}),
              (std::vector<uint64_t>{0x0101, 0x0002, 4322, 0}));
    // Running totals again: 6 - 5 = 1 frame and 80 - 50 = 30 bytes belong to the second call.
    stats.frames_in = 6;
    stats.bytes_in = 80;
    callstat_ended(call_end::stop_control);
    callstat_finish(0);
    lines = summaries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("call 0002/0101, ended by the client's Stop-Control-Connection-"
                            "Request after "),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("from client 1 frames 30 bytes"), std::string::npos) << lines[1];
}

// A second Outgoing-Call-Request: the old call is summed up with the
// round trip it had, before the new call's tunnel set-up resets it.
TEST_F(callstat_test, a_replaced_call_is_summed_up_before_the_new_call_resets_it)
{
    connection_started();
    start_call(0x0100, 0x0001);
    stats.round_trip_us = 10180;
    callstat_pass();
    EXPECT_EQ(entry().round_trip_us, 10180u);
    // Has to precede pptp_gre_init, after which the 10180 us would be lost to the summary. The
    // later start_call must then not sum up the same call again, which the single line below
    // checks.
    callstat_call_replaced();
    int (*const saved_open)(uint32_t, const in_addr *) = pptp_gre_open;
    pptp_gre_open = [](uint32_t, const in_addr *) { return 123; };
    EXPECT_EQ(pptp_gre_init(0, -1, nullptr), 123); // as the new call's start does
    pptp_gre_open = saved_open;
    start_call(0x0101, 0x0002);
    const auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ended by a new Outgoing-Call-Request after "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("; round trip 10.180 ms"), std::string::npos) << lines[0];
    EXPECT_EQ(entry().round_trip_us, 0u);
}

TEST_F(callstat_test, no_call_no_summary_and_the_entry_still_goes)
{
    connection_started();
    callstat_ended(call_end::stop_control);
    callstat_finish(0);
    EXPECT_TRUE(summaries().empty());
    // An empty directory also shows that no temporary file was left beside the entry.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(callstat_test, an_entry_that_cannot_be_made_is_said_once_and_the_call_goes_on)
{
    // Directories cannot be created under /proc, not even by root, so this fails whatever user
    // runs the tests.
    setenv("VANTID_STATUS_DIR", "/proc/self/no-such-dir", 1);
    connection_started();
    EXPECT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].level, LOG_WARNING);
    // Only the beginning is compared, leaving the system's error text after the colon open.
    EXPECT_EQ(capture.messages()[0].text.rfind(
                  "CTRL: Session not shown to vantistat: cannot create its entry in "
                  "/proc/self/no-such-dir: ",
                  0),
              0u);
    start_call();
    stats.frames_in = 2;
    callstat_pass(); // nothing mapped: nothing written
    callstat_ended(call_end::keepalive);
    callstat_finish(0);
    ASSERT_EQ(summaries().size(), 1u);
}

} // namespace
