// SPDX-License-Identifier: GPL-2.0-or-later
#include "ratelimit.h"

#include "logcapture.h"

#include <gtest/gtest.h>

namespace {

int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

struct ratelimit_test : ::testing::Test {
    log_capture capture;
    void SetUp() override
    {
        fake_now = 10000;
        ratelimit_reset_for_test();
        ratelimit_set_clock_for_test(fake_clock);
    }
    void TearDown() override
    {
        ratelimit_set_clock_for_test(nullptr);
        ratelimit_reset_for_test();
    }
};

// The loop keeps all lines at one call site; a second LOG_RATELIMITED line would have a burst of
// its own.
void flood_site(int n)
{
    for (int i = 0; i < n; ++i)
        LOG_RATELIMITED(LOG_ERR, "GRE: Discarding packet by header check");
}

TEST_F(ratelimit_test, burst_passes_then_repeats_are_counted_and_reported_once)
{
    flood_site(1000);
    ASSERT_EQ(capture.messages().size(), RATELIMIT_BURST);
    for (const auto &m : capture.messages())
        EXPECT_EQ(m, (logged{LOG_ERR, "GRE: Discarding packet by header check"}));
    EXPECT_EQ(ratelimit_suppressed_total(), 1000 - RATELIMIT_BURST);

    capture.clear();
    // One full interval opens the next window, whose first line brings out the summary ahead of
    // itself: 1000 sent less 5 passed is 995.
    fake_now += RATELIMIT_INTERVAL_MS;
    flood_site(1);
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(capture.messages()[0],
              (logged{LOG_ERR, "(995 similar lines suppressed: \"GRE: Discarding packet by "
                               "header check\")"}));
    EXPECT_EQ(capture.messages()[1].text, "GRE: Discarding packet by header check");
}

TEST_F(ratelimit_test, sites_are_limited_separately_and_flush_reports_pending_counts)
{
    for (int i = 0; i < 20; ++i) {
        LOG_RATELIMITED(LOG_WARNING, "site a %d", i);
        LOG_RATELIMITED(LOG_WARNING, "site b %d", i);
    }
    EXPECT_EQ(capture.messages().size(), 2 * RATELIMIT_BURST);
    EXPECT_TRUE(capture.contains(LOG_WARNING, "site a 4"));
    EXPECT_TRUE(capture.contains(LOG_WARNING, "site b 4"));
    EXPECT_FALSE(capture.contains(LOG_WARNING, "site a 5"));

    capture.clear();
    ratelimit_flush();
    EXPECT_TRUE(capture.contains(LOG_WARNING, "(15 similar lines suppressed: \"site a %d\")"));
    EXPECT_TRUE(capture.contains(LOG_WARNING, "(15 similar lines suppressed: \"site b %d\")"));
    capture.clear();
    ratelimit_flush();
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(ratelimit_test, a_clock_that_steps_back_opens_a_new_window)
{
    flood_site(10);
    // The summary and the new line make two messages; a limiter that waited for the old window to
    // end would give none.
    fake_now -= 5000;
    capture.clear();
    flood_site(1);
    EXPECT_EQ(capture.messages().size(), 2u);
}

} // namespace
