// SPDX-License-Identifier: GPL-2.0-or-later
#include "vantid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Lookup, NumericTextComesBackUnchanged)
{
    // inet_addr's forms, short and hexadecimal included: the very same text.
    for (const char *text : {"10.0.0.1", "10.1", "167772161", "0x0a000001", "127.0.0.1"}) {
        EXPECT_EQ(lookup(text), text) << text;
    }
}

TEST(Lookup, HostNameGivesDottedQuad)
{
    // From /etc/hosts, before any resolver is asked.
    const char *addr = lookup("localhost");
    ASSERT_NE(addr, nullptr);
    EXPECT_STREQ(addr, "127.0.0.1");
}

// In a child with a network namespace of its own, so that a name the
// resolver tries sends nothing off the machine; exit status 0 means the
// expectation held.
int in_private_netns(bool (*check)())
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            std::_Exit(99);
        std::_Exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Lookup, UnresolvableNameIsNull)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    EXPECT_EQ(in_private_netns([] { return lookup("no-such-host.invalid") == nullptr; }), 0);
    EXPECT_EQ(in_private_netns([] { return lookup("") == nullptr; }), 0);
}

TEST(Lookup, AllOnesGoesToResolverAndComesBackAsDottedQuad)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    // Same text, but from the resolver's buffer rather than the argument.
    EXPECT_EQ(in_private_netns([] {
                  const char *text = "255.255.255.255";
                  const char *addr = lookup(text);
                  return addr && addr != text && std::strcmp(addr, text) == 0;
              }),
              0);
}

} // namespace
