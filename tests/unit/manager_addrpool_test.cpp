// SPDX-License-Identifier: GPL-2.0-or-later
#include "addrpool.h"
#include "slots.h"
#include "vantid.h"

#include "log.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <sched.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

// Readable failure output for captured messages.
void PrintTo(const logged &m, std::ostream *os) { *os << "{" << m.level << ", \"" << m.text << "\"}"; }

namespace {

using list = std::vector<std::string>;

// The expected log texts are printf formats, so each case can fill in its own numbers. REDUCED
// takes the old limit and then the new one; LIMIT takes the limit in force when addresses were
// left over.
constexpr const char *REDUCED = "MGR: Maximum of %d connections reduced to %d, not enough IP addresses given";
constexpr const char *LIMIT = "MGR: connections limit (%d) reached, extra IP addresses ignored";

// Hands over both numbers whatever the format. LIMIT has a single conversion, so b is left over
// there, and the printf functions ignore surplus arguments.
std::string fmt(const char *f, int a, int b = 0)
{
    // REDUCED, the longer format, comes to at most 93 characters with two 32-bit values, so
    // nothing is cut off.
    char out[128];
    std::snprintf(out, sizeof out, f, a, b);
    return out;
}

// Both ends are included: sequence("10.0.0.", 1, 5) gives five addresses. With from above to, the
// list is empty.
list sequence(const std::string &prefix, int from, int to)
{
    list out;
    for (int v = from; v <= to; ++v)
        out.push_back(prefix + std::to_string(v));
    return out;
}

list operator+(list a, const list &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes text by value because processIPStr gets a plain char pointer, while the case tables are
// const. The copy lives until the call returns.
void run_pool(int selector, std::string text) { processIPStr(selector, text.data()); }

struct pool_case {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique in the suite
    // and made of letters, digits and underscores.
    const char *name;
    int limit;
    std::string remote, local;
    list remotes, locals; // expected, slot by slot, up to the final limit
    // What pptp_connections holds after both passes. A remote pool of 5 addresses under a limit of
    // 100 leaves 5 here.
    int final_limit;
    std::vector<logged> logs;
};

class Pools : public ::testing::TestWithParam<pool_case> {
protected:
    // Runs after a failed case too, so the next slot_init does not meet the slots of the case
    // before.
    void TearDown() override { slot_free(); }
};

TEST_P(Pools, FillSlotsInPoolOrder)
{
    const pool_case &c = GetParam();
    // The pool code works against this global as well as the slot table, so both start from the
    // same limit.
    pptp_connections = c.limit;
    slot_init(c.limit);
    log_capture logs;
    run_pool(POOL_REMOTE, c.remote);
    run_pool(POOL_LOCAL, c.local);

    EXPECT_EQ(pptp_connections, c.final_limit);
    EXPECT_EQ(logs.messages(), c.logs);
    list remotes, locals;
    // Runs to the table's own count and not to final_limit, so an address stored past a lowered
    // limit would show up as an extra entry wherever the table still has that slot.
    for (int i = 0; i < slot_table_count(); ++i) {
        // An unfilled slot gives a null pointer, from which no std::string may be built; such
        // slots add nothing to the lists.
        if (const char *r = slot_get_remote(i))
            remotes.push_back(r);
        if (const char *l = slot_get_local(i))
            locals.push_back(l);
    }
    EXPECT_EQ(remotes, c.remotes);
    EXPECT_EQ(locals, c.locals);
}

INSTANTIATE_TEST_SUITE_P(
    Items, Pools,
    ::testing::Values(
        pool_case{"Defaults", 100, DEFAULT_REMOTE_POOL, DEFAULT_LOCAL_POOL,
                  sequence("192.168.1.", 1, 100), sequence("192.168.0.", 1, 100), 100, {}},
        pool_case{"RemoteLowersLimitThatBoundsLocal",
                  100,
                  "10.0.0.1-5",
                  "10.1.0.1-100",
                  sequence("10.0.0.", 1, 5),
                  sequence("10.1.0.", 1, 5),
                  5,
                  {{LOG_INFO, fmt(REDUCED, 100, 5)}, {LOG_WARNING, fmt(LIMIT, 5)}}},
        pool_case{"SingleLocalCopiedToEverySlot", 20, "10.0.0.1-20", "10.1.0.1",
                  sequence("10.0.0.", 1, 20), list(20, "10.1.0.1"), 20, {}},
        pool_case{"SingleRemoteLowersLimitToOne",
                  20,
                  "10.0.0.9",
                  "10.1.0.1",
                  {"10.0.0.9"},
                  list(1, "10.1.0.1"),
                  1,
                  {{LOG_INFO, fmt(REDUCED, 20, 1)}}},
        pool_case{"HyphenInFirstAndThirdPart", 3, "10-12.0.0.1", "1.2.3-5.4", {"10.0.0.1", "11.0.0.1", "12.0.0.1"},
                  {"1.2.3.4", "1.2.4.4", "1.2.5.4"}, 3, {}},
        pool_case{"HyphenInSecondAndThirdPart", 3, "1.7-9.3.4", "192.168.1-3.5", {"1.7.3.4", "1.8.3.4", "1.9.3.4"},
                  {"192.168.1.5", "192.168.2.5", "192.168.3.5"}, 3, {}},
        pool_case{"MixedListWithHostName", 4, "10.0.0.1,10.0.0.5-6,localhost", "10.1.0.1-4",
                  {"10.0.0.1", "10.0.0.5", "10.0.0.6", "127.0.0.1"}, sequence("10.1.0.", 1, 4), 4, {}},
        pool_case{"NumericFormsStoredAsWritten", 2, "10.1,0x0a000002", "10.1.0.1-2", {"10.1", "0x0a000002"},
                  {"10.1.0.1", "10.1.0.2"}, 2, {}},
        pool_case{"FixedPartCutToThreeDigits", 2, "1234.1.2.3-4", "10.1.0.1-2", {"123.1.2.3", "123.1.2.4"},
                  {"10.1.0.1", "10.1.0.2"}, 2, {}},
        pool_case{"BoundCutToThreeDigits", 200, "1.2.3.1-1000", "10.1.0.1-100", sequence("1.2.3.", 1, 100),
                  sequence("10.1.0.", 1, 100), 100, {{LOG_INFO, fmt(REDUCED, 200, 100)}}},
        pool_case{"HighBelowLowYieldsNothing",
                  5,
                  "10.0.0.5-1",
                  "10.1.0.1",
                  {},
                  {},
                  0,
                  {{LOG_INFO, fmt(REDUCED, 5, 0)}, {LOG_WARNING, fmt(LIMIT, 0)}}},
        pool_case{"LostHyphenSkipsItem",
                  1,
                  "12345678.1.2.3-4,10.0.0.1",
                  "10.1.0.1",
                  {"10.0.0.1"},
                  {"10.1.0.1"},
                  1,
                  {{LOG_ERR, "MGR: Confused in IP parse routines (lost hyphen)"}}},
        // Items past the limit are not looked at, bad ones included.
        pool_case{"SurplusItemsIgnored",
                  2,
                  "10.0.0.1-3,1.2.3.4-",
                  "10.1.0.1-3,nonsense..",
                  {"10.0.0.1", "10.0.0.2"},
                  {"10.1.0.1", "10.1.0.2"},
                  2,
                  {{LOG_WARNING, fmt(LIMIT, 2)}, {LOG_WARNING, fmt(LIMIT, 2)}}},
        // A network gives its addresses without the network and broadcast
        // addresses, across octets; a /31 gives both, a /32 its one.
        pool_case{"CidrLeavesOutNetworkAndBroadcast",
                  10,
                  "10.64.0.0/29",
                  "10.1.0.1",
                  sequence("10.64.0.", 1, 6),
                  list(6, "10.1.0.1"),
                  6,
                  {{LOG_INFO, fmt(REDUCED, 10, 6)}}},
        pool_case{"CidrAcrossOctets", 258, "10.64.0.0/14", "10.1.0.1",
                  sequence("10.64.0.", 1, 255) + sequence("10.64.1.", 0, 2), list(258, "10.1.0.1"), 258,
                  {{LOG_WARNING, fmt(LIMIT, 258)}}},
        pool_case{"CidrSmallestNetworksWhole",
                  6,
                  "10.0.0.0/31,10.0.0.9/32,198.51.100.0/30",
                  "203.0.113.0/30,203.0.113.8/31,203.0.113.5",
                  {"10.0.0.0", "10.0.0.1", "10.0.0.9", "198.51.100.1", "198.51.100.2"},
                  {"203.0.113.1", "203.0.113.2", "203.0.113.8", "203.0.113.9", "203.0.113.5"},
                  5,
                  {{LOG_INFO, fmt(REDUCED, 6, 5)}}},
        pool_case{"CidrBesideRangesAndAddresses", 7, "10.0.0.1-2,10.9.0.0/30,10.0.0.7", "10.1.0.1-7",
                  {"10.0.0.1", "10.0.0.2", "10.9.0.1", "10.9.0.2", "10.0.0.7"}, sequence("10.1.0.", 1, 5), 5,
                  {{LOG_INFO, fmt(REDUCED, 7, 5)}, {LOG_WARNING, fmt(LIMIT, 5)}}},
        pool_case{"EmptyTableStoresNothing",
                  0,
                  "10.0.0.1",
                  "10.1.0.1",
                  {},
                  {},
                  0,
                  {{LOG_WARNING, fmt(LIMIT, 0)}, {LOG_WARNING, fmt(LIMIT, 0)}}}),
    [](const auto &p) { return std::string(p.param.name); });

// A death test can only match what its child writes to stderr, so the log text goes there; the
// level is dropped.
void stderr_sink(int, const char *text) { std::fprintf(stderr, "%s\n", text); }

// Runs one pool pass in the death-test child: in a network namespace of its
// own, so that a host name the resolver tries sends nothing off the machine.
void pool_in_private_netns(const std::string &text, int limit)
{
    // Status 99 differs from the expected 1, so a child that could not get its own namespace fails
    // the test and is not taken for a rejected address.
    if (unshare(CLONE_NEWNET) != 0)
        std::_Exit(99);
    log_set_sink(stderr_sink);
    pptp_connections = limit;
    slot_init(limit);
    run_pool(POOL_REMOTE, text);
    // Reached only if the pool text was accepted. Status 0 then fails the expectation of 1.
    std::_Exit(0);
}

struct bad_case {
    const char *name;
    std::string text;
    std::string shown; // the address named in the message
    int limit = 10;
};

class BadPool : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadPool, EndsProcessWithBadAddressMessage)
{
    // Creating a network namespace needs privilege; without it the child would exit with 99 and
    // each case would fail for a reason unrelated to pools.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    const bad_case &c = GetParam();
    const std::string message = "MGR: Bad IP address (" + c.shown + ") in config file!";
    // EXPECT_EXIT takes a regular expression, so special characters get a backslash: "(10.1/16)"
    // becomes "\(10\.1/16\)". Left bare, the parentheses would form a group and not match the ones
    // in the message.
    std::string pattern;
    for (char ch : message) {
        if (std::string("()[]{}.*+?^$|\\").find(ch) != std::string::npos)
            pattern += '\\';
        pattern += ch;
    }
    EXPECT_EXIT(pool_in_private_netns(c.text, c.limit), ::testing::ExitedWithCode(1), pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Items, BadPool,
    ::testing::Values(bad_case{"UnresolvableHost", "10.0.0.1,no-such-host.invalid", "no-such-host.invalid"},
                      bad_case{"NoDotsIsHostName", "1-5", "1-5"},
                      bad_case{"TwoHyphensIsHostName", "10.0.0.1-2-3", "10.0.0.1-2-3"},
                      bad_case{"BlankAfterComma", "10.0.0.1, 10.0.0.2", " 10.0.0.2"},
                      bad_case{"EmptyItem", "10.0.0.1,,10.0.0.2", ""},
                      bad_case{"TrailingComma", "10.0.0.1,", ""},
                      bad_case{"ValueAbove255", "192.168.0.250-300", "192.168.0.256"},
                      bad_case{"BadSurplusStillFatal", "10.0.0.254-256", "10.0.0.256", 2},
                      bad_case{"EmptyInnerPart", "1..2.3-4", "1..2.3-4"},
                      bad_case{"LeadingDot", ".1.2.3-4", ".1.2.3-4"},
                      bad_case{"TrailingDot", "1.2.3-4.", "1.2.3-4."},
                      bad_case{"NoHighBound", "1.2.3.4-", "1.2.3.4-"},
                      bad_case{"NoLowBound", "1.2.3.-4", "1.2.3.-4"},
                      bad_case{"CidrHostBitsSet", "10.64.0.5/14", "10.64.0.5/14"},
                      bad_case{"CidrPrefixTooLong", "10.0.0.0/33", "10.0.0.0/33"},
                      bad_case{"CidrNoPrefix", "10.0.0.0/", "10.0.0.0/"},
                      bad_case{"CidrPrefixOfThreeDigits", "10.0.0.0/008", "10.0.0.0/008"},
                      bad_case{"CidrShortAddress", "10.1/16", "10.1/16"},
                      bad_case{"CidrNoAddress", "/24", "/24"},
                      bad_case{"CidrTwoSlashes", "10.0.0.0/8/8", "10.0.0.0/8/8"}),
    [](const auto &p) { return std::string(p.param.name); });

// A pool of 65,536 addresses (a /14 given up to the limit) fills every
// slot, each with its own address.
TEST(LargePool, SixtyFiveThousandFiveHundredThirtySixAddresses)
{
    // A /14 spans 262,144 addresses, far more than the slots here, so the pool is cut by the limit
    // and the limit itself stays as it was.
    constexpr int count = 65536;
    pptp_connections = count;
    ASSERT_EQ(slot_init(count), 0);
    log_capture logs;
    run_pool(POOL_REMOTE, "10.64.0.0/14");
    run_pool(POOL_LOCAL, "10.255.255.1");
    EXPECT_EQ(pptp_connections, count);
    EXPECT_EQ(std::string(slot_get_remote(0)), "10.64.0.1");
    EXPECT_EQ(std::string(slot_get_remote(254)), "10.64.0.255");
    EXPECT_EQ(std::string(slot_get_remote(255)), "10.64.1.0");
    EXPECT_EQ(std::string(slot_get_remote(count - 1)), "10.65.0.0");
    std::set<std::string> distinct;
    for (int i = 0; i < count; ++i) {
        // The set drops duplicates, so its size equals count only if no two slots share a remote
        // address.
        distinct.insert(slot_get_remote(i));
        ASSERT_STREQ(slot_get_local(i), "10.255.255.1") << i;
    }
    EXPECT_EQ(distinct.size(), size_t(count));
    // One warning covers the whole surplus, and the single local address adds no message.
    EXPECT_EQ(logs.messages(), (std::vector<logged>{{LOG_WARNING, fmt(LIMIT, count)}}));
    slot_free();
}

} // namespace
