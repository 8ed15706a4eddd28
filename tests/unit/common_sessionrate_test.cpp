// SPDX-License-Identifier: GPL-2.0-or-later
// Rates from a session entry's mark: the handler's moves of the mark and
// the reader's arithmetic, on a clock the test sets.
#include "sessionrate.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t T0 = 1'000'000; // a call's start on the monotonic clock

struct rate_test : ::testing::Test {
    session_info s{};
    rate_marker next;
    void SetUp() override
    {
        s.has_call = 1;
        rate_mark_start(s, next, T0);
    }
    // One pass of the handler at t with the counters now at in/out.
    void pass(int64_t t, uint64_t in, uint64_t out)
    {
        s.bytes_in = in;
        s.bytes_out = out;
        rate_mark_advance(s, next, t);
    }
};

TEST_F(rate_test, fresh_call_counts_from_its_start)
{
    // No time yet: no rate rather than a division by zero.
    EXPECT_FALSE(session_rate_at(s, T0).known);
    pass(T0 + 2000, 4000, 1000);
    const session_rate r = session_rate_at(s, T0 + 2000);
    ASSERT_TRUE(r.known);
    EXPECT_DOUBLE_EQ(r.in_bytes_per_s, 2000.0);
    EXPECT_DOUBLE_EQ(r.out_bytes_per_s, 500.0);
}

TEST_F(rate_test, mark_moves_only_after_its_interval_and_stays_one_behind)
{
    pass(T0 + RATE_MARK_MS - 1, 100, 100);
    EXPECT_EQ(s.rate_mark_mono_ms, T0);
    pass(T0 + RATE_MARK_MS, 500, 200); // the held mark (the start) is published
    EXPECT_EQ(s.rate_mark_mono_ms, T0);
    EXPECT_EQ(next.at_ms, T0 + RATE_MARK_MS);
    pass(T0 + 2 * RATE_MARK_MS, 1500, 700); // now the one taken at 5 s
    EXPECT_EQ(s.rate_mark_mono_ms, T0 + RATE_MARK_MS);
    EXPECT_EQ(s.rate_mark_bytes_in, 500u);
    EXPECT_EQ(s.rate_mark_bytes_out, 200u);
    // 1000 bytes in and 500 out over the 5 s since that mark.
    const session_rate r = session_rate_at(s, T0 + 2 * RATE_MARK_MS);
    EXPECT_DOUBLE_EQ(r.in_bytes_per_s, 200.0);
    EXPECT_DOUBLE_EQ(r.out_bytes_per_s, 100.0);
}

TEST_F(rate_test, a_handler_idle_since_its_mark_gives_a_falling_rate)
{
    pass(T0 + RATE_MARK_MS, 0, 0);
    pass(T0 + 2 * RATE_MARK_MS, 10000, 0); // 10000 bytes, then nothing: the handler sleeps
    const int64_t mark = s.rate_mark_mono_ms;
    ASSERT_EQ(mark, T0 + RATE_MARK_MS);
    EXPECT_DOUBLE_EQ(session_rate_at(s, mark + 10'000).in_bytes_per_s, 1000.0);
    EXPECT_DOUBLE_EQ(session_rate_at(s, mark + 100'000).in_bytes_per_s, 100.0);
    // Waking a minute later with one more packet: the rate covers the whole gap.
    pass(mark + 60'000, 10600, 0);
    EXPECT_EQ(s.rate_mark_mono_ms, T0 + 2 * RATE_MARK_MS);
    EXPECT_DOUBLE_EQ(session_rate_at(s, mark + 60'000).in_bytes_per_s,
                     600.0 * 1000 / (60'000 - RATE_MARK_MS));
}

TEST_F(rate_test, no_rate_without_a_call_a_mark_or_time)
{
    session_info none = s;
    none.has_call = 0;
    EXPECT_FALSE(session_rate_at(none, T0 + 1000).known);
    session_info older{}; // an older handler's entry: no mark fields
    older.has_call = 1;
    older.bytes_in = 5;
    EXPECT_FALSE(session_rate_at(older, T0).known);
    EXPECT_FALSE(session_rate_at(s, T0 - 1).known); // a clock behind the mark
}

TEST_F(rate_test, counters_behind_the_mark_give_zero_not_a_wrapped_figure)
{
    s.rate_mark_bytes_in = 1000;
    s.bytes_in = 10;
    const session_rate r = session_rate_at(s, T0 + 1000);
    ASSERT_TRUE(r.known);
    EXPECT_EQ(r.in_bytes_per_s, 0.0);
}

} // namespace
