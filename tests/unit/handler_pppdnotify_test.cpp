// SPDX-License-Identifier: GPL-2.0-or-later
// The plugin's messages, taken field by field: each kind at its exact
// length only, names cut and made printable, nothing taken from a message
// that is refused.  And the handler's end of the socket: bounded reads, a
// failed one stops the listening.
#include "pppdmsg.h"
#include "pppdnotify.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bool take_message(const bytes &m, pppd_facts &f) { return pppd_message_apply(m.data(), m.size(), f); }

bytes auth_up(const std::string &name)
{
    bytes m = {PPPD_MSG_AUTH_UP, uint8_t(name.size())};
    m.insert(m.end(), name.begin(), name.end());
    return m;
}

bytes ip_up(const std::string &ifname)
{
    bytes m = {PPPD_MSG_IP_UP, 203, 0, 113, 1, 203, 0, 113, 2, uint8_t(ifname.size())};
    m.insert(m.end(), ifname.begin(), ifname.end());
    return m;
}

TEST(pppd_message, refused_messages_change_nothing)
{
    bytes longest_ifname = ip_up(std::string(PPPD_MSG_IFNAME_MAX + 1, 'i'));
    bytes name_longer_than_said = auth_up("alice");
    name_longer_than_said[1] = 4;
    bytes name_shorter_than_said = auth_up("alice");
    name_shorter_than_said[1] = 6;
    const bytes cases[] = {
        {},
        {0},
        {5},
        {0xFF, 1, 2, 3},
        {PPPD_MSG_AUTH_UP},
        name_longer_than_said,
        name_shorter_than_said,
        {PPPD_MSG_AUTH_FAILED, 0},
        {PPPD_MSG_IP_UP, 1, 2, 3, 4, 5, 6, 7, 8},
        {PPPD_MSG_IP_UP, 1, 2, 3, 4, 5, 6, 7, 8, 1},
        longest_ifname,
        {PPPD_MSG_IP_DOWN, 0},
    };
    for (const bytes &m : cases) {
        pppd_facts f;
        f.tunnel_local = 7;
        EXPECT_FALSE(take_message(m, f)) << m.size() << " bytes, kind " << (m.empty() ? -1 : m[0]);
        EXPECT_FALSE(f.authenticated || f.refused || f.ip_up);
        EXPECT_EQ(f.tunnel_local, 7u);
        EXPECT_STREQ(f.user, "");
    }
}

TEST(pppd_message, a_call_from_start_to_end)
{
    pppd_facts f;
    EXPECT_TRUE(take_message(auth_up("DOMAIN\\bob"), f));
    EXPECT_TRUE(f.authenticated);
    EXPECT_STREQ(f.user, "DOMAIN\\bob");
    // A refusal after the peer authenticated is not taken as one.
    EXPECT_TRUE(take_message({PPPD_MSG_AUTH_FAILED}, f));
    EXPECT_FALSE(f.refused);
    EXPECT_TRUE(take_message(ip_up("ppp12"), f));
    EXPECT_TRUE(f.ip_up);
    EXPECT_STREQ(f.ifname, "ppp12");
    EXPECT_EQ(f.tunnel_local, inet_addr("203.0.113.1"));
    EXPECT_EQ(f.tunnel_remote, inet_addr("203.0.113.2"));
    EXPECT_TRUE(take_message({PPPD_MSG_IP_DOWN}, f));
    EXPECT_FALSE(f.ip_up);
    EXPECT_EQ(f.tunnel_local, 0u);
    EXPECT_EQ(f.tunnel_remote, 0u);
    EXPECT_STREQ(f.user, "DOMAIN\\bob"); // the name stays for the summary
}

TEST(pppd_message, names_are_cut_and_made_printable)
{
    pppd_facts f;
    EXPECT_TRUE(take_message(auth_up(std::string(255, 'u')), f));
    EXPECT_EQ(std::string(f.user), std::string(sizeof f.user - 1, 'u'));
    EXPECT_TRUE(take_message(auth_up(std::string("a\nb\x1b[0m\xff c", 10)), f));
    EXPECT_STREQ(f.user, "a?b?[0m? c");
    EXPECT_TRUE(take_message(ip_up(std::string(PPPD_MSG_IFNAME_MAX, 'i')), f));
    EXPECT_EQ(std::string(f.ifname), std::string(sizeof f.ifname - 1, 'i'));
    EXPECT_TRUE(take_message({PPPD_MSG_AUTH_FAILED}, f)); // already authenticated
    pppd_facts g;
    EXPECT_TRUE(take_message({PPPD_MSG_AUTH_FAILED}, g));
    EXPECT_TRUE(g.refused);
}

// More messages than one read takes: the rest wait for the next; the
// facts are those of the messages read, the malformed ones skipped.
TEST(pppd_channel, reads_are_bounded_and_skip_garbage)
{
    pppdnotify_reset_for_test();
    const int plugin_end = pppdnotify_open();
    ASSERT_GE(plugin_end, 0);
    for (int i = 0; i < 8; ++i)
        send(plugin_end, "\x63", 1, 0); // unknown kind
    const bytes m = auth_up("carol");
    send(plugin_end, m.data(), m.size(), 0);
    pppdnotify_read();
    EXPECT_FALSE(pppdnotify_facts().authenticated);
    pppdnotify_read();
    EXPECT_TRUE(pppdnotify_facts().authenticated);
    EXPECT_STREQ(pppdnotify_facts().user, "carol");
    // A new call's channel starts with nothing known.
    pppdnotify_open();
    EXPECT_FALSE(pppdnotify_facts().authenticated);
    EXPECT_STREQ(pppdnotify_facts().user, "");
    pppdnotify_reset_for_test();
    EXPECT_EQ(pppdnotify_fd(), -1);
}

TEST(auth_bound, runs_from_each_call_start_and_counts_tries)
{
    pppdnotify_reset_for_test();
    EXPECT_FALSE(authbound_overdue(1000000)); // no call
    EXPECT_EQ(authbound_clamp_wait(0, 60000), 60000);
    const int64_t t0 = 5000;
    for (int k = 0; k < AUTH_TRIES; ++k) {
        EXPECT_FALSE(authbound_tries_spent());
        pppdnotify_open();
        authbound_call_started(t0 + k * 1000);
    }
    EXPECT_TRUE(authbound_tries_spent());
    const int64_t last = t0 + (AUTH_TRIES - 1) * 1000;
    EXPECT_EQ(authbound_clamp_wait(last, 60000), AUTH_WAIT_MS);
    EXPECT_EQ(authbound_clamp_wait(last + 29000, 60000), 1000);
    EXPECT_EQ(authbound_clamp_wait(last + 31000, 60000), 0);
    EXPECT_FALSE(authbound_overdue(last + AUTH_WAIT_MS - 1));
    EXPECT_TRUE(authbound_overdue(last + AUTH_WAIT_MS));
    // The peer authenticates: no bound, and the tries start again.
    const int plugin_end = pppdnotify_child_fd();
    const bytes m = auth_up("dan");
    send(plugin_end, m.data(), m.size(), 0);
    pppdnotify_read();
    EXPECT_FALSE(authbound_overdue(last + 10 * AUTH_WAIT_MS));
    EXPECT_EQ(authbound_clamp_wait(last + 31000, 60000), 60000);
    EXPECT_FALSE(authbound_tries_spent());
    pppdnotify_reset_for_test();
}

} // namespace
