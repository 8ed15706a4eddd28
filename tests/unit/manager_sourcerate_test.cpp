// SPDX-License-Identifier: GPL-2.0-or-later
// The per-source token buckets: the burst, the refill by the millisecond,
// the churning mark past half the burst, the bound turned off, and a table
// of fixed size that makes room from idle or long-unused entries.
#include "sourcerate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <vector>

namespace {

in_addr addr(uint32_t host_order)
{
    in_addr a{};
    a.s_addr = htonl(host_order);
    return a;
}
const in_addr A = addr(0xC6336407); // 198.51.100.7
const in_addr B = addr(0xCB007105); // 203.0.113.5

std::vector<source_admit> admit_n(in_addr source, int n, int64_t now)
{
    std::vector<source_admit> out;
    for (int k = 0; k < n; ++k)
        out.push_back(sourcerate_admit(source, now));
    return out;
}

using v = source_admit;

TEST(sourcerate, a_burst_then_the_rate)
{
    sourcerate_configure(10, 4);
    // 4 at once: 3 and 2 tokens left pass, 1 and 0 mark the source, then none.
    EXPECT_EQ(admit_n(A, 5, 1000),
              (std::vector<v>{v::pass, v::pass, v::churning, v::churning, v::refused}));
    // Another source has its own bucket.
    EXPECT_EQ(sourcerate_admit(B, 1000), v::pass);
    // 10 a second: one token after 100 ms, not before.
    EXPECT_EQ(sourcerate_admit(A, 1099), v::refused);
    EXPECT_EQ(sourcerate_admit(A, 1100), v::churning);
    EXPECT_EQ(sourcerate_admit(A, 1100), v::refused);
    // Refilled up to the burst and no further.
    EXPECT_EQ(admit_n(A, 5, 100000),
              (std::vector<v>{v::pass, v::pass, v::churning, v::churning, v::refused}));
}

TEST(sourcerate, zero_turns_the_bound_off)
{
    sourcerate_configure(0, 1);
    for (int k = 0; k < 1000; ++k)
        ASSERT_EQ(sourcerate_admit(A, 5), v::pass);
    EXPECT_EQ(sourcerate_tracked(), 0);
}

TEST(sourcerate, a_clock_that_goes_back_adds_nothing)
{
    sourcerate_configure(10, 1);
    EXPECT_EQ(sourcerate_admit(A, 5000), v::churning);
    EXPECT_EQ(sourcerate_admit(A, 1000), v::refused);
    EXPECT_EQ(sourcerate_admit(A, 1099), v::refused);
    EXPECT_EQ(sourcerate_admit(A, 1100), v::churning);
}

// The table never grows: a new source takes an idle entry (a full bucket),
// or else the entry unused longest, whose source then starts afresh.
TEST(sourcerate, the_table_is_bounded_and_makes_room)
{
    sourcerate_configure(1, 2);
    for (uint32_t k = 0; k < SOURCE_RATE_TABLE_SIZE; ++k) {
        ASSERT_EQ(sourcerate_admit(addr(0xC6330000 + k), int64_t(k)), v::pass);
        ASSERT_EQ(sourcerate_admit(addr(0xC6330000 + k), int64_t(k)), v::churning);
    }
    EXPECT_EQ(sourcerate_tracked(), SOURCE_RATE_TABLE_SIZE);
    // Every bucket is empty and none idle: the oldest (source 0) goes.
    EXPECT_EQ(sourcerate_admit(B, 1500), v::pass);
    EXPECT_EQ(sourcerate_tracked(), SOURCE_RATE_TABLE_SIZE);
    // Source 1 is still held to its empty bucket (1.5 tokens' refill: one).
    EXPECT_EQ(sourcerate_admit(addr(0xC6330001), 1500), v::churning);
    EXPECT_EQ(sourcerate_admit(addr(0xC6330001), 1500), v::refused);
    // Source 0 was forgotten: a fresh bucket.
    EXPECT_EQ(sourcerate_admit(addr(0xC6330000), 1500), v::pass);
    // Long after, every bucket has filled up: idle entries make room and
    // the sources still counted keep their state.
    EXPECT_EQ(sourcerate_admit(A, 100000), v::pass);
    EXPECT_EQ(sourcerate_tracked(), SOURCE_RATE_TABLE_SIZE);
}

} // namespace
