// SPDX-License-Identifier: GPL-2.0-or-later
// The disconnect sequence, run in a child process (bail ends the process)
// with one end of a socket pair as the client socket on descriptor 0; the
// test plays the client on the other end.
#include "bail.h"
#include "callstate.h"
#include "ctrlpacket.h"
#include "log.h"
#include "logcapture.h"
#include "netbytes.h"
#include "ctrlmsg.h"
#include "randomid.h"
#include "ratelimit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes message(uint16_t type, int length)
{
    bytes m(size_t(length), 0);
    put16(m.data(), uint16_t(length));
    put16(m.data() + 2, PPTP_CTRL_MESSAGE);
    put32(m.data() + 4, PPTP_MAGIC);
    put16(m.data() + 8, type);
    return m;
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes repeat(const bytes &m, int n)
{
    bytes out;
    for (int i = 0; i < n; ++i)
        out = out + m;
    return out;
}

const bytes SCCRP = message(STOP_CTRL_CONN_RPLY, 16);
const bytes SCCRQ = message(STOP_CTRL_CONN_RQST, 16);
const bytes CCR = message(CALL_CLR_RQST, 16);
const bytes ECHO = message(ECHO_RQST, 16);

// The child's log goes to this descriptor as "LEVEL TEXT" lines.
int log_fd = -1;
void file_sink(int level, const char *text)
{
    const std::string line = std::to_string(level) + " " + text + "\n";
    ssize_t r = write(log_fd, line.data(), line.size());
    (void)r;
}

// The handler's side: the client socket on descriptor 0, non-blocking as
// start-up leaves it, and a call recorded as the loop records it.
[[noreturn]] void child(int sock, int sig, bool with_call)
{
    dup2(sock, 0);
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    log_set_sink(file_sink);
    static int debug = 1;
    log_set_debug_flag(&debug);
    call_state call;
    if (with_call) {
        unique_call_id = 0x0100;
        random_set_source_for_test([] { return 0u; }); // the base itself comes first
        const uint16_t own = alloccall();
        const uint8_t peer_wire[2] = {0x00, 0x07};
        uint16_t peer;
        std::memcpy(&peer, peer_wire, sizeof peer);
        call.id_pair = uint32_t(own) | uint32_t(peer) << 16;
    }
    bail(sig, call_recorded(call));
}

struct outcome {
    std::vector<std::string> log; // "LEVEL TEXT" of the child's messages
    std::vector<bytes> sent;      // the messages the child sent, split by Length
};

// Runs bail(sig) in a child whose client has already sent `client`.
outcome run_bail(int sig, bool call_recorded, const bytes &client)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FILE *logfile = std::tmpfile();
    log_fd = fileno(logfile);
    if (!client.empty()) {
        EXPECT_EQ(write(sv[0], client.data(), client.size()), ssize_t(client.size()));
    }
    // The client has said all it will: after its bytes the handler reads the
    // end of the stream, while what the handler sends still arrives here.
    shutdown(sv[0], SHUT_WR);

    EXPECT_EXIT(child(sv[1], sig, call_recorded), ::testing::ExitedWithCode(1), "");
    close(sv[1]);

    outcome out;
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    bytes got;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0)
        got.insert(got.end(), buf, buf + n);
    close(sv[0]);
    for (size_t at = 0; at + 2 <= got.size();) {
        const size_t len = get16(&got[at]);
        if (len < 2 || at + len > got.size()) {
            ADD_FAILURE() << "torn message at " << at;
            break;
        }
        out.sent.emplace_back(got.begin() + long(at), got.begin() + long(at + len));
        at += len;
    }

    std::rewind(logfile);
    char line[512];
    while (std::fgets(line, sizeof line, logfile)) {
        std::string s(line);
        s.pop_back();
        out.log.push_back(s);
    }
    std::fclose(logfile);
    return out;
}

std::string W(const std::string &text) { return std::to_string(LOG_WARNING) + " " + text; }

// Messages of the disconnect sequence itself (warnings and the three of its
// own at other levels), in order.
std::vector<std::string> sequence_log(const outcome &o)
{
    std::vector<std::string> out;
    for (const auto &l : o.log)
        if (l.rfind(W(""), 0) == 0 || l.find("Exiting") != std::string::npos)
            out.push_back(l);
    return out;
}

std::vector<uint16_t> types(const outcome &o)
{
    std::vector<uint16_t> t;
    for (const auto &m : o.sent)
        t.push_back(get16(m.data() + 8));
    return t;
}

const std::string EXITING_WITH_CALL = std::to_string(LOG_DEBUG) + " CTRL: Exiting with active call";
const std::string EXITING_NOW = std::to_string(LOG_DEBUG) + " CTRL: Exiting now";

TEST(bail, without_a_call_sends_nothing)
{
    struct {
        int sig;
        std::vector<std::string> log;
    } cases[] = {
        {SIGTERM, {std::to_string(LOG_INFO) + " CTRL: Exiting on signal 15", EXITING_NOW}},
        {0, {EXITING_NOW}},
    };
    for (const auto &c : cases) {
        const outcome o = run_bail(c.sig, false, SCCRP);
        EXPECT_EQ(o.log, c.log) << c.sig;
        EXPECT_TRUE(o.sent.empty()) << c.sig;
    }
}

TEST(bail, clears_the_call_and_the_connection)
{
    const outcome o = run_bail(0, true, SCCRP);
    ASSERT_EQ(types(o), (std::vector<uint16_t>{CALL_DISCONN_NTFY, STOP_CTRL_CONN_RQST}));
    const bytes &cdn = o.sent[0];
    EXPECT_EQ(cdn.size(), 148u);
    EXPECT_EQ(cdn[12], 0x01); // the handler's own Call ID, 0x0100 in wire form
    EXPECT_EQ(cdn[13], 0x00);
    EXPECT_EQ(cdn[14], 3); // Result Code: Admin Shutdown
    const bytes &stop = o.sent[1];
    EXPECT_EQ(stop.size(), 16u);
    EXPECT_EQ(stop[12], 1); // Reason
    EXPECT_EQ(sequence_log(o), (std::vector<std::string>{EXITING_WITH_CALL, EXITING_NOW}));
}

TEST(bail, answers_of_the_client)
{
    const std::string buggy =
        W("CTRL: Got call clear request after call manually shutdown - buggy client");
    const std::string fatal = W("CTRL: Fatal error reading control message in disconnect sequence");
    const bytes bad_magic = [] {
        bytes m = message(ECHO_RQST, 16);
        m[4] = 0;
        return m;
    }();
    struct {
        const char *what;
        bytes client;
        std::vector<uint16_t> sent_after;     // after the two messages of bail
        std::vector<std::string> warnings;
    } cases[] = {
        {"its own stop request is answered", SCCRQ, {STOP_CTRL_CONN_RPLY}, {}},
        {"call clears neither count nor end the wait", CCR + CCR + SCCRP, {}, {buggy, buggy}},
        {"a partial message is retryable", bytes(SCCRP.begin(), SCCRP.begin() + 5), {},
         {W("CTRL: Retryable error in disconnect sequence"), fatal}},
        {"a wrong cookie is fatal", bad_magic + SCCRP, {}, {fatal}},
        {"end of stream is fatal", {}, {}, {fatal}},
    };
    for (const auto &c : cases) {
        const outcome o = run_bail(0, true, c.client);
        std::vector<uint16_t> expect_sent = {CALL_DISCONN_NTFY, STOP_CTRL_CONN_RQST};
        expect_sent.insert(expect_sent.end(), c.sent_after.begin(), c.sent_after.end());
        EXPECT_EQ(types(o), expect_sent) << c.what;
        std::vector<std::string> expect_log = {EXITING_WITH_CALL};
        expect_log.insert(expect_log.end(), c.warnings.begin(), c.warnings.end());
        expect_log.push_back(EXITING_NOW);
        EXPECT_EQ(sequence_log(o), expect_log) << c.what;
    }
}

TEST(bail, gives_up_at_the_101st_counted_message)
{
    const std::string unexpected5 = W("CTRL: Unexpected control message 5 in disconnect sequence");
    struct {
        int echoes;
        bool gives_up;
    } cases[] = {{100, false}, {101, true}};
    for (const auto &c : cases) {
        const outcome o = run_bail(0, true, repeat(ECHO, c.echoes) + SCCRP);
        // The repeated warning is rate-limited: the first lines, then the
        // count of the rest when the process ends.
        std::vector<std::string> expect = {EXITING_WITH_CALL};
        expect.insert(expect.end(), RATELIMIT_BURST, unexpected5);
        if (c.gives_up)
            expect.push_back(W("CTRL: Too many retries (101) - giving up"));
        expect.push_back(W(suppressed_line(c.echoes - int(RATELIMIT_BURST),
                                           "CTRL: Unexpected control message %d in "
                                           "disconnect sequence")));
        expect.push_back(EXITING_NOW);
        EXPECT_EQ(sequence_log(o), expect) << c.echoes;
        // Echo-Requests go unanswered during the wait.
        EXPECT_EQ(types(o), (std::vector<uint16_t>{CALL_DISCONN_NTFY, STOP_CTRL_CONN_RQST}));
    }
}

} // namespace
