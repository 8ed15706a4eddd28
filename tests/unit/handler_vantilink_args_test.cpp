// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the handler's argument vector, and the pppd command line built
// from the settings it gives.
#include "ctrlpacket.h"
#include "handlerargs.h"
#include "log.h"
#include "logcapture.h"
#include "pppdlaunch.h"
#include "pppdnotify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct settings {
    int debug;
    int noipparam;
    std::string options_file, speed, local, remote;
    uint16_t call_id_base;
    std::string program;
    int wtmp;
    bool operator==(const settings &) const = default;
};

std::ostream &operator<<(std::ostream &os, const settings &s)
{
    return os << "{debug=" << s.debug << " noipparam=" << s.noipparam << " file='"
              << s.options_file << "' speed='" << s.speed << "' local='" << s.local
              << "' remote='" << s.remote << "' base=" << s.call_id_base << " program='"
              << s.program << "' wtmp=" << s.wtmp << "}";
}

// The settings the vector was read into.
handler_settings read_in;

settings current()
{
    const handler_settings &h = read_in;
    return {h.debug,          h.noipparam,    h.pppdxfig,   h.speed,        h.local_address,
            h.remote_address, unique_call_id, h.ppp_binary, h.pptp_logwtmp};
}

// Runs read_handler_args over a vector given as texts (the program entry
// prepended), from the start values.
bool read_vector(const std::vector<std::string> &entries)
{
    static std::vector<std::string> storage;
    storage = entries;
    storage.insert(storage.begin(), "vantilink");
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    reset_handler_args(read_in);
    return read_handler_args(int(storage.size()), argv.data(), read_in);
}

const std::string PPPD = "/usr/sbin/pppd";

TEST(read_handler_args, vectors_of_7_to_14_entries)
{
    const std::string long_file(300, 'f');
    const std::string long_addr = "203.0.113.100.12345"; // 19 characters
    struct {
        std::vector<std::string> entries;
        settings expect;
    } cases[] = {
        // 7 entries, every flag 0: nothing optional, defaults for the rest.
        {{"0", "0", "0", "0", "0", "0"}, {0, 0, "", "", "", "", 0xFFFF, PPPD, 0}},
        // 8 and 9 entries reach the Call ID base, then the program.
        {{"1", "0", "0", "0", "0", "0", "256"}, {1, 0, "", "", "", "", 256, PPPD, 0}},
        {{"0", "1", "0", "0", "0", "0", "128", "pppd"}, {0, 1, "", "", "", "", 128, "pppd", 0}},
        // 10 entries: delegate mode as the manager writes it.
        {{"0", "0", "0", "0", "0", "0", "384", "/bin/peer", "1"},
         {0, 0, "", "", "", "", 384, "/bin/peer", 1}},
        // 11 entries: with a speed.
        {{"0", "0", "0", "1", "57600", "0", "0", "0", PPPD, "0"},
         {0, 0, "", "57600", "", "", 0, PPPD, 0}},
        // 12 entries: pool mode.
        {{"0", "0", "0", "0", "1", "198.51.100.1", "1", "198.51.100.2", "512", PPPD, "0"},
         {0, 0, "", "", "198.51.100.1", "198.51.100.2", 512, PPPD, 0}},
        // 13 entries: pool mode and an options file.
        {{"1", "1", "1", "/etc/ppp/opts", "0", "1", "a", "1", "b", "640", PPPD, "1"},
         {1, 1, "/etc/ppp/opts", "", "a", "b", 640, PPPD, 1}},
        // 14 entries: everything; the last three at entries 11 to 13.
        {{"1", "0", "1", "/o", "1", "9600", "1", "l", "1", "r", "65408", "/x/pppd", "1"},
         {1, 0, "/o", "9600", "l", "r", 65408, "/x/pppd", 1}},
        // Entries beyond the last are ignored.
        {{"0", "0", "0", "0", "0", "0", "1", "p", "0", "extra", "more"},
         {0, 0, "", "", "", "", 1, "p", 0}},
        // Texts are cut to their storage.
        {{"0", "0", "1", long_file, "1", std::string(40, '9'), "1", long_addr, "1", long_addr},
         {0, 0, long_file.substr(0, 255), std::string(31, '9'), long_addr.substr(0, 15),
          long_addr.substr(0, 15), 0xFFFF, PPPD, 0}},
        // Flags are integers: a leading number other than zero sets them.
        {{"2", "-1", "00", "0x1", "12abc", "", "0"}, {1, 1, "", "", "", "", 0xFFFF, PPPD, 0}},
        // The Call ID base is kept in 16 bits.
        {{"0", "0", "0", "0", "0", "0", "65537"}, {0, 0, "", "", "", "", 1, PPPD, 0}},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(read_vector(c.entries)) << c.entries.size() + 1 << " entries";
        EXPECT_EQ(current(), c.expect) << c.entries.size() + 1 << " entries";
    }
}

TEST(read_handler_args, entries_announced_but_missing_are_taken_as_absent)
{
    struct {
        std::vector<std::string> entries;
        settings expect;
    } cases[] = {
        // The options file takes entry 4; the remote-address flag is missing.
        {{"0", "0", "1", "/opts", "0", "0"}, {0, 0, "/opts", "", "", "", 0xFFFF, PPPD, 0}},
        // The remote-address flag is set but its address is missing.
        {{"0", "0", "0", "0", "0", "1"}, {0, 0, "", "", "", "", 0xFFFF, PPPD, 0}},
        // Every flag set and nothing behind them: the flags eat the texts.
        {{"1", "1", "1", "1", "1", "1"}, {1, 1, "1", "1", "", "", 0xFFFF, PPPD, 0}},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(read_vector(c.entries)) << c.entries.size() + 1 << " entries";
        EXPECT_EQ(current(), c.expect);
    }
}

// The pppd command line for the settings in the vector and the peer address.
std::vector<std::string> pppd_line(const std::vector<std::string> &entries)
{
    EXPECT_TRUE(read_vector(entries));
    const char *args[PPPD_MAX_ARGS + 1];
    char pair[PPPD_PAIR_SIZE];
    const int n = pppd_arguments(read_in, args, pair, "203.0.113.9");
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(args[i]);
    EXPECT_EQ(args[n], nullptr);
    return out;
}

TEST(pppd_arguments, command_lines)
{
    const std::string P = "203.0.113.9";
    struct {
        const char *what;
        std::vector<std::string> entries;
        std::vector<std::string> expect;
    } cases[] = {
        {"nothing optional, noipparam, no wtmp",
         {"0", "1", "0", "0", "0", "0", "0", "/usr/sbin/pppd", "0"},
         {"/usr/sbin/pppd", "local", "115200"}},
        {"everything",
         {"0", "0", "1", "/etc/ppp/o", "1", "38400", "1", "198.51.100.1", "1", "198.51.100.2",
          "0", "/usr/sbin/pppd", "1"},
         {"/usr/sbin/pppd", "local", "file", "/etc/ppp/o", "38400", "198.51.100.1:198.51.100.2",
          "ipparam", P, "plugin", "/usr/lib/vantid/vantid.so", "vantid-logwtmp",
          "vantid-original-ip", P}},
        {"remote address only, ipparam",
         {"0", "0", "0", "0", "0", "1", "198.51.100.2", "0", "peer", "0"},
         {"peer", "local", "115200", ":198.51.100.2", "ipparam", P}},
        {"local address only",
         {"0", "1", "0", "0", "1", "198.51.100.1", "0", "0", "peer", "0"},
         {"peer", "local", "115200", "198.51.100.1:"}},
        {"speed given", {"0", "1", "0", "1", "9600", "0", "0"},
         {"/usr/sbin/pppd", "local", "9600"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pppd_line(c.entries), c.expect) << c.what;
}

// The authentication bound's wait and tries follow the wtmp flag; a vector
// without them, or with a value out of range, leaves the default of that one.
TEST(read_handler_args, authentication_bound)
{
    const std::vector<std::string> head = {"0", "0", "0", "0", "0", "0", "256", PPPD, "0"};
    struct {
        std::vector<std::string> tail;
        int64_t wait_ms;
        int tries;
        bool warned;
    } cases[] = {
        {{}, AUTH_WAIT_MS, AUTH_TRIES, false},
        {{"45"}, 45000, AUTH_TRIES, false},
        {{"45", "7"}, 45000, 7, false},
        {{"5", "1"}, 5000, 1, false},
        {{"3600", "100"}, 3600000, 100, false},
        {{"4", "7"}, AUTH_WAIT_MS, 7, true},
        {{"3601", "0"}, AUTH_WAIT_MS, AUTH_TRIES, true},
        {{"30s", "101"}, AUTH_WAIT_MS, AUTH_TRIES, true},
        {{"", "-1"}, AUTH_WAIT_MS, AUTH_TRIES, true},
    };
    for (const auto &c : cases) {
        log_capture capture;
        std::vector<std::string> v = head;
        v.insert(v.end(), c.tail.begin(), c.tail.end());
        EXPECT_TRUE(read_vector(v));
        EXPECT_EQ(authbound_wait_ms(), c.wait_ms) << v.size();
        EXPECT_EQ(authbound_tries(), c.tries) << v.size();
        const auto texts = capture.texts();
        const bool warned = std::any_of(texts.begin(), texts.end(), [](const std::string &t) {
            return t.rfind("CTRL: authentication bound out of range", 0) == 0;
        });
        EXPECT_EQ(warned, c.warned) << v.size();
    }
    reset_handler_args(read_in);
    EXPECT_EQ(authbound_wait_ms(), AUTH_WAIT_MS);
}

// With the plugin's socket open, pppd loads the plugin and is told the
// number of its end; wtmp's options follow when that is on.
TEST(pppd_arguments, plugin_socket_named)
{
    const std::string P = "203.0.113.9";
    const int fd = pppdnotify_open();
    ASSERT_GE(fd, 3);
    const std::string F = std::to_string(fd);
    EXPECT_EQ(pppd_line({"0", "1", "0", "0", "0", "0", "0", "/usr/sbin/pppd", "0"}),
              (std::vector<std::string>{"/usr/sbin/pppd", "local", "115200", "plugin",
                                        "/usr/lib/vantid/vantid.so", "vantid-notify-fd", F}));
    // The longest line there is fits.
    EXPECT_EQ(pppd_line({"0", "0", "1", "/etc/ppp/o", "1", "38400", "1", "198.51.100.1", "1",
                         "198.51.100.2", "0", "/usr/sbin/pppd", "1"}),
              (std::vector<std::string>{"/usr/sbin/pppd", "local", "file", "/etc/ppp/o", "38400",
                                        "198.51.100.1:198.51.100.2", "ipparam", P, "plugin",
                                        "/usr/lib/vantid/vantid.so", "vantid-notify-fd", F,
                                        "vantid-logwtmp", "vantid-original-ip", P}));
    pppdnotify_close();
    EXPECT_EQ(pppdnotify_child_fd(), -1);
}

TEST(pppd_arguments, debug_messages_in_order)
{
    log_set_debug_flag(&read_in.debug);
    log_capture log;
    pppd_line({"1", "1", "0", "0", "1", "198.51.100.1", "1", "198.51.100.2", "0", "p", "0"});
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "CTRL (PPPD Launcher): program binary = p",
                               "CTRL (PPPD Launcher): local address = 198.51.100.1",
                               "CTRL (PPPD Launcher): remote address = 198.51.100.2",
                           }));
    log.clear();
    reset_handler_args(read_in);
    const char *args[PPPD_MAX_ARGS + 1];
    char pair[PPPD_PAIR_SIZE];
    pppd_arguments(read_in, args, pair, "203.0.113.9");
    EXPECT_TRUE(log.texts().empty()) << "debug off";
}

} // namespace
