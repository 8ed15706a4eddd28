// SPDX-License-Identifier: GPL-2.0-or-later
// The selectors of vantistat --end and the sessions they choose.
#include "endsession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>

namespace {

// Checks session selection in two stages: the text of a selector is parsed into a kind and a
// value, then that selector is matched against session entries. The helper here builds the
// entries, with zero in the fields it does not set, and the second test sends each selector
// through both stages.
session_info entry(uint32_t pid, const char *client, const char *user, bool call = true)
{
    session_info s{};
    s.pid = pid;
    inet_pton(AF_INET, client, &s.client_addr);
    std::snprintf(s.user, sizeof s.user, "%s", user);
    s.has_call = call;
    return s;
}

TEST(status_end, selectors_that_parse_and_ones_that_do_not)
{
    end_selector sel;
    ASSERT_TRUE(parse_end_selector("pid=31415", sel));
    EXPECT_EQ((int)sel.kind, (int)end_selector::by_pid);
    EXPECT_EQ(sel.pid, 31415u);
    ASSERT_TRUE(parse_end_selector("user=alice@example", sel));
    EXPECT_EQ(sel.user, "alice@example");
    ASSERT_TRUE(parse_end_selector("user=a=b", sel)); // only the first '=' separates
    EXPECT_EQ(sel.user, "a=b");
    ASSERT_TRUE(parse_end_selector("client=198.51.100.2", sel));
    // The helper is borrowed to get the expected address in the form inet_pton stores.
    EXPECT_EQ(sel.client, entry(0, "198.51.100.2", "").client_addr);
    // Numbers must be bare digits, above zero and in range: 99999999999 does not fit in 32 bits.
    // Keys are case-sensitive, addresses need all four parts, and a 64-character user name is
    // refused.
    for (const char *bad : {"", "pid", "pid=", "pid=0", "pid=-3", "pid=+3", "pid= 3", "pid=3x",
                            "pid=99999999999", "user=", "client=", "client=198.51.100",
                            "client=198.51.100.256", "host=x", "PID=3",
                            "user=0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_FALSE(parse_end_selector(bad, sel)) << bad;
}

TEST(status_end, each_selector_chooses_its_sessions)
{
    // The entries overlap: 100 and 101 share a client address, 100 and 102 share a user, and 103
    // has no call and no name.
    const session_info a = entry(100, "198.51.100.2", "alice");
    const session_info b = entry(101, "198.51.100.2", "bob");
    const session_info c = entry(102, "198.51.100.3", "alice");
    const session_info none = entry(103, "198.51.100.4", "", false);
    // Gives the matching pids in the order of the list below, each followed by a space, so one
    // string comparison checks both which sessions matched and which did not.
    auto chosen = [&](const char *text) {
        end_selector sel;
        EXPECT_TRUE(parse_end_selector(text, sel)) << text;
        std::string out;
        for (const session_info *s : {&a, &b, &c, &none})
            if (session_matches(*s, sel))
                out += std::to_string(s->pid) + " ";
        return out;
    };
    EXPECT_EQ(chosen("pid=101"), "101 ");
    EXPECT_EQ(chosen("pid=103"), "103 ");
    EXPECT_EQ(chosen("user=alice"), "100 102 ");
    // Names match whole and with their case: neither "Alice" nor the prefix "ali" finds alice.
    EXPECT_EQ(chosen("user=Alice"), "");
    EXPECT_EQ(chosen("user=ali"), "");
    EXPECT_EQ(chosen("client=198.51.100.2"), "100 101 ");
    // A session without a call can still be chosen by client address, as by pid above.
    EXPECT_EQ(chosen("client=198.51.100.4"), "103 ");
}

} // namespace
