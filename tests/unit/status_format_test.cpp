// SPDX-License-Identifier: GPL-2.0-or-later
// vantistat's text from synthetic entries: figures in human units, names
// from the client made safe, and the forms of output (the table's width
// above all, whatever the entries hold).
#include "sessionrate.h"
#include "statfmt.h"
#include "statout.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Feeds hand-built session entries to the formatting helpers and to the table, wide, JSON and
// metrics renderers, and compares the text that comes out. Entries are placed in time relative to
// this fixed clock, which the view carries as its current time, so ages and rates come out the
// same on every run. The small formatters are tested first on their own; the renderers are then
// checked through helpers that split their output into lines and words, or by searching it for
// expected fragments.
constexpr int64_t NOW = 50'000'000; // the reader's clock

// Returns the address in network byte order, as inet_pton writes it; text that does not parse
// leaves 0, which the renderers show as no address.
uint32_t addr(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A live call of user on ifname, connected an hour ago, 20 s into a
// 10 kB/s-in, 20 kB/s-out rate window.
session_info call_of(const char *user, const char *ifname, uint32_t pid = 1000)
{
    // Starts from zeroes, so counters that are not set below read 0 and unused bytes of the name
    // arrays are already terminators.
    session_info s{};
    s.pid = pid;
    s.client_addr = addr("198.51.100.2");
    s.server_addr = addr("198.51.100.1");
    s.connected_mono_ms = NOW - 3'600'000;
    s.connected_unix = 1'800'000'000;
    s.has_call = 1;
    // One second after the connection, so the 1:00:00 expected in the table is the age of the
    // connection; the call's own age would read 0:59:59.
    s.call_started_mono_ms = NOW - 3'599'000;
    s.auth_state = SESSION_AUTH_OK;
    std::snprintf(s.user, sizeof s.user, "%s", user);
    std::snprintf(s.ifname, sizeof s.ifname, "%s", ifname);
    s.tunnel_local = addr("203.0.113.1");
    s.tunnel_remote = addr("203.0.113.100");
    // Rates come from what was counted since the mark, not from the totals: outgoing, 2,400,000 -
    // 2,000,000 = 400,000 bytes over 20 s is 20,000 bytes a second.
    s.rate_mark_mono_ms = NOW - 20'000;
    s.rate_mark_bytes_in = 1'000'000;
    s.rate_mark_bytes_out = 2'000'000;
    s.bytes_in = 1'200'000;
    s.bytes_out = 2'400'000;
    return s;
}

// Wraps the entries as live sessions seen at the fixed clock. A manager pid is given but no
// manager counters; tests that need those set have_manager and mgr themselves.
status_view view_of(std::vector<session_info> sessions, long manager = 77)
{
    status_view v;
    v.dir = "/run/vantid";
    v.manager_pid = manager;
    v.listing.live = std::move(sessions);
    v.now_ms = NOW;
    return v;
}

// A final newline adds no empty entry, so the size of the result is the number of lines printed.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Splits on runs of white space, so column padding does not matter, but a cell with a space
// inside, such as "80.0 kb/s", counts as two words.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

TEST(status_format, bytes_in_binary_units)
{
    // Units step by 1024 and scaled values keep at least three significant digits: 1536 / 1024
    // gives 1.50, while 1023 KiB needs no decimals. Plain bytes are never given any, and the
    // largest count rounds up to 16.0 EiB.
    const std::pair<uint64_t, const char *> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1023 * 1024, "1023 KiB"},
        {10 * 1024 * 1024, "10.0 MiB"},
        {uint64_t(400) << 30, "400 GiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto &[n, text] : cases)
        EXPECT_EQ(bytes_text(n), text) << n;
}

TEST(status_format, rates_in_bits_per_second)
{
    // Input is bytes a second, output bits with decimal prefixes: 4,312,500 * 8 = 34.5 Mb/s. A
    // negative rate shows as zero, and past the last prefix the number itself grows: 1e30 * 8 is
    // 8,000,000 Yb/s.
    const std::pair<double, const char *> cases[] = {
        {0, "0 b/s"},       {-5, "0 b/s"},           {100, "800 b/s"},
        {125, "1.00 kb/s"}, {150'000, "1.20 Mb/s"},  {4'312'500, "34.5 Mb/s"},
        {1e12, "8.00 Tb/s"}, {1e18, "8.00 Eb/s"}, {1e24, "8.00 Yb/s"}, {1e30, "8000000 Yb/s"},
    };
    for (const auto &[r, text] : cases)
        EXPECT_EQ(rate_text(r), text) << r;
}

TEST(status_format, durations_gain_days)
{
    // Part seconds are dropped, not rounded: 309,999 ms is 309 s, or 5:09. Negative spans read as
    // zero. Days appear from exactly 24 hours on; the last case is 3 days and 14,706 s, which is
    // 4:05:06.
    const std::pair<int64_t, const char *> cases[] = {
        {-1000, "0:00:00"},        {0, "0:00:00"},          {309'999, "0:05:09"},
        {86'399'000, "23:59:59"},  {86'400'000, "1d00:00:00"}, {3 * 86'400'000LL + 14'706'000, "3d04:05:06"},
    };
    for (const auto &[ms, text] : cases)
        EXPECT_EQ(duration_text(ms), text) << ms;
}

TEST(status_format, terminal_text_shows_only_visible_ascii)
{
    // A width of 0 means no cut. Spaces are replaced too, so a name stays one word in a column,
    // and each byte of a multibyte character gives its own question mark. The cut mark counts
    // towards the width: ten letters at width 5 become four and a tilde.
    EXPECT_EQ(terminal_text("alice", 16), "alice");
    EXPECT_EQ(terminal_text("a b\x1b[2J\n", 0), "a?b?[2J?");
    EXPECT_EQ(terminal_text("jos\xc3\xa9", 0), "jos??");
    EXPECT_EQ(terminal_text("abcdefghij", 5), "abcd~");
    EXPECT_EQ(terminal_text("abcde", 5), "abcde");
}

TEST(status_format, utf8_clean_replaces_what_is_not_utf8_and_cuts_between_characters)
{
    // U+FFFD in UTF-8, expected once for each offending byte rather than once for each broken
    // sequence.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8_clean("jos\xc3\xa9", 64), "jos\xc3\xa9");
    // The literal is split because the b would otherwise be read as another hex digit of the
    // escape.
    EXPECT_EQ(utf8_clean("a\xff" "b", 64), "a" + r + "b");
    EXPECT_EQ(utf8_clean("\xc0\xaf", 64), r + r);             // overlong '/'
    EXPECT_EQ(utf8_clean("\xed\xa0\x80", 64), r + r + r);     // a surrogate
    EXPECT_EQ(utf8_clean("\xf4\x90\x80\x80", 64), r + r + r + r); // past U+10FFFF
    EXPECT_EQ(utf8_clean("\xe2\x82", 64), r + r);             // cut short
    // The limit counts bytes: two characters take 4, and a third would need 6, so the fifth byte
    // is left unused.
    EXPECT_EQ(utf8_clean("\xc3\xa9\xc3\xa9\xc3\xa9", 5), "\xc3\xa9\xc3\xa9");
}

TEST(status_format, json_strings_escape_and_keep_utf8)
{
    EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // DEL is escaped along with the control characters below the space.
    EXPECT_EQ(json_string("x\ny\x1b\x7f"), "\"x\\u000ay\\u001b\\u007f\"");
    EXPECT_EQ(json_string("jos\xc3\xa9\xff"), "\"jos\xc3\xa9\xEF\xBF\xBD\"");
}

TEST(status_format, prometheus_labels_escape_and_stay_bounded)
{
    EXPECT_EQ(prom_label("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    EXPECT_EQ(prom_label(std::string(200, 'x')), std::string(PROM_LABEL_MAX, 'x'));
    EXPECT_EQ(prom_label("\xff"), "\xEF\xBF\xBD");
}

TEST(status_format, user_column_says_what_stands_in_for_a_name)
{
    // One entry is changed step by step, so each expectation rests on the state left by those
    // before it. The order shows which condition wins: a failed login hides the name that was
    // offered, and the lack of a call hides the failed login.
    session_info s = call_of("alice", "ppp0");
    EXPECT_EQ(user_column(s, 16), "alice");
    std::snprintf(s.user, sizeof s.user, "%s", "a-rather-long-user-name@example");
    EXPECT_EQ(user_column(s, 16), "a-rather-long-u~");
    s.user[0] = '\0';
    EXPECT_EQ(user_column(s, 16), "(no name)");
    s.auth_state = SESSION_AUTH_NONE;
    EXPECT_EQ(user_column(s, 16), "(authenticating)");
    s.auth_state = SESSION_AUTH_FAILED;
    std::snprintf(s.user, sizeof s.user, "%s", "mallory");
    EXPECT_EQ(user_column(s, 16), "(auth failed)");
    s.has_call = 0;
    EXPECT_EQ(user_column(s, 16), "(no call)");
}

TEST(status_format, table_leads_with_the_user_and_shows_human_figures)
{
    session_info no_call{};
    no_call.pid = 999;
    no_call.client_addr = addr("198.51.100.7");
    no_call.connected_mono_ms = NOW - 5000;
    session_info pending = call_of("", "", 1001);
    pending.auth_state = SESSION_AUTH_NONE;
    pending.tunnel_local = pending.tunnel_remote = 0;
    // One heading and three rows, in the order the entries were given; without manager counters no
    // further line follows.
    const auto l = lines(render_table(view_of({no_call, call_of("alice", "ppp0"), pending})));
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(words(l[0]), (std::vector<std::string>{"USER", "CLIENT", "TUNNEL", "IF", "CONNECTED",
                                                     "RATE-IN", "RATE-OUT", "BYTES-IN", "BYTES-OUT"}));
    EXPECT_EQ(words(l[1]), (std::vector<std::string>{"(no", "call)", "198.51.100.7", "-", "-",
                                                     "0:00:05", "-", "-", "-", "-"}));
    // 200000 bytes over the 20 s since the mark: 10 kB/s, 80 kb/s.
    EXPECT_EQ(words(l[2]), (std::vector<std::string>{"alice", "198.51.100.2", "203.0.113.100",
                                                     "ppp0", "1:00:00", "80.0", "kb/s", "160",
                                                     "kb/s", "1.14", "MiB", "2.29", "MiB"}));
    EXPECT_EQ(words(l[3])[0], "(authenticating)");
    EXPECT_EQ(words(l[3])[2], "-"); // no tunnel address before IPCP
}

TEST(status_format, table_fits_120_columns_whatever_the_entries_hold)
{
    session_info worst = call_of("", "", 4194304);
    // The last byte of each array keeps the zero it was created with, so the text fills the field
    // and is still terminated.
    std::memset(worst.user, '\x1b', sizeof worst.user - 1);
    std::memset(worst.ifname, 'i', sizeof worst.ifname - 1);
    worst.client_addr = worst.tunnel_remote = addr("255.255.255.255");
    // An age of 999d23:59:59, twelve characters wide.
    worst.connected_mono_ms = NOW - 999LL * 86'400'000 - 86'399'000;
    worst.bytes_in = worst.bytes_out = UINT64_MAX;
    // With the mark at zero bytes and one millisecond old, the full range of the counters falls
    // into the shortest whole-millisecond window, which pushes the rate columns to very large
    // figures.
    worst.rate_mark_bytes_in = worst.rate_mark_bytes_out = 0;
    worst.rate_mark_mono_ms = NOW - 1;
    const std::string text = render_table(view_of({worst, call_of("bob", "ppp1")}));
    // The ordinary second row is measured as well, since a wide neighbour may affect its padding.
    for (const std::string &l : lines(text)) {
        EXPECT_LE(l.size(), TABLE_MAX_WIDTH) << "\n" << text;
        EXPECT_EQ(l.find('\x1b'), std::string::npos);
    }
}

TEST(status_format, wide_table_has_every_figure_and_the_manager)
{
    session_info s = call_of("carol", "ppp7");
    s.frames_in = 11;
    s.lost = 3;
    status_view v = view_of({s});
    v.have_manager = true;
    v.mgr.pid = 77;
    v.mgr.counts[MGR_REFUSED_RATE] = 5;
    const auto l = lines(render_wide(v));
    ASSERT_EQ(l.size(), 3u);
    const auto head = words(l[0]), row = words(l[1]);
    // Cells are looked up by the position of their heading, so the lookup below holds only if no
    // cell is empty or contains a space.
    ASSERT_EQ(head.size(), row.size());
    auto cell = [&](const char *name) {
        for (size_t i = 0; i < head.size(); ++i)
            if (head[i] == name)
                return row[i];
        // Returned in place of a value, so that a failed comparison names the absent column.
        return std::string("missing ") + name;
    };
    EXPECT_EQ(cell("PID"), "1000");
    EXPECT_EQ(cell("USER"), "carol");
    EXPECT_EQ(cell("AUTH"), "ok");
    EXPECT_EQ(cell("TUNNEL-LOCAL"), "203.0.113.1");
    EXPECT_EQ(cell("TUNNEL-REMOTE"), "203.0.113.100");
    EXPECT_EQ(cell("IF"), "ppp7");
    // Plain bits a second without a unit: 10,000 bytes * 8.
    EXPECT_EQ(cell("BIT/S-IN"), "80000");
    EXPECT_EQ(cell("BIT/S-OUT"), "160000");
    EXPECT_EQ(cell("BYTES-IN"), "1200000");
    EXPECT_EQ(cell("FRAMES-IN"), "11");
    EXPECT_EQ(cell("LOST"), "3");
    EXPECT_NE(l[2].find("manager: pid 77"), std::string::npos);
    EXPECT_NE(l[2].find("refused_rate 5"), std::string::npos);
}

TEST(status_format, json_carries_the_new_fields)
{
    session_info s = call_of("d\"ave", "ppp2");
    // A manager pid of 0 stands for no manager and must come out as null, not as the number 0. The
    // rates here are in bytes a second, unlike the bits of both tables.
    const std::string j = render_json(view_of({s}, 0));
    for (const char *part : {"\"user\": \"d\\\"ave\"", "\"auth\": \"ok\"", "\"interface\": \"ppp2\"",
                             "\"tunnel_local\": \"203.0.113.1\"", "\"tunnel_remote\": \"203.0.113.100\"",
                             "\"rate_in_bytes_per_second\": 10000.0",
                             "\"rate_out_bytes_per_second\": 20000.0", "\"server_pid\": null",
                             "\"manager\": null"})
        EXPECT_NE(j.find(part), std::string::npos) << part << "\n" << j;
    // An entry of all zeroes: empty strings, a zero address and a missing rate must each become
    // null rather than "" or 0.
    session_info none{};
    const std::string k = render_json(view_of({none}));
    for (const char *part : {"\"user\": null", "\"interface\": null", "\"tunnel_remote\": null",
                             "\"rate_in_bytes_per_second\": null"})
        EXPECT_NE(k.find(part), std::string::npos) << part << "\n" << k;
}

TEST(status_format, metrics_label_sessions_and_count_refusals_by_cause)
{
    status_view v = view_of({call_of("e\\ve\n", "ppp3")});
    v.have_manager = true;
    v.mgr.counts[MGR_ACCEPTED] = 9;
    v.mgr.counts[MGR_REFUSED_PER_SOURCE] = 2;
    const std::string m = render_metrics(v);
    // Once C++ has read the literal, the user label holds a doubled backslash and a backslash
    // followed by n, so the newline in the name cannot break the sample line.
    const std::string labels = "pid=\"1000\",user=\"e\\\\ve\\n\",client=\"198.51.100.2\"";
    // The first_timeout line checks that a cause with no refusals is still printed, with the value
    // 0.
    for (const std::string &part : std::vector<std::string>{"vantid_up 1\n", "vantid_sessions 1\n", "vantid_calls 1\n",
                                   "vantid_manager_accepted_total 9\n",
                                   "vantid_manager_refused_total{cause=\"per_source\"} 2\n",
                                   "vantid_manager_refused_total{cause=\"first_timeout\"} 0\n",
                                   "vantid_session_received_bytes_total{" + labels + "} 1200000\n",
                                   "vantid_session_info{" + labels +
                                       ",tunnel=\"203.0.113.100\",interface=\"ppp3\",auth=\"ok\"} 1\n"})
        EXPECT_NE(m.find(part), std::string::npos) << part << "\n" << m;
    // Every sample line belongs to a family announced by HELP and TYPE.
    for (const std::string &l : lines(m))
        if (l[0] != '#') {
            // The family name ends at the label brace or, for a sample without labels, at the
            // space before its value. The space added after it in the search stops a longer family
            // name from matching by its prefix.
            const std::string family = l.substr(0, l.find_first_of("{ "));
            EXPECT_NE(m.find("# TYPE " + family + " "), std::string::npos) << l;
        }
}

} // namespace
