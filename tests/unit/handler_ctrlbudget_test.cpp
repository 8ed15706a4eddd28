// SPDX-License-Identifier: GPL-2.0-or-later
// The control connection's read budget: a burst, then a steady rate, on a
// clock the test gives.
#include "ctrlbudget.h"

#include <gtest/gtest.h>

namespace {

// Reads made at once from a full bucket, each as soon as it may be.
int reads_now(ctrl_budget &b, int64_t now)
{
    int n = 0;
    while (ctrl_budget_wait_ms(b, now) == 0 && n < 1000) {
        ctrl_budget_spend(b, now);
        ++n;
    }
    return n;
}

TEST(CtrlBudget, BurstThenRate)
{
    ctrl_budget b = ctrl_budget_full(1000);
    EXPECT_EQ(reads_now(b, 1000), CTRL_BUDGET_BURST);
    // One read every 1000 / CTRL_BUDGET_RATE ms from then on.
    EXPECT_EQ(ctrl_budget_wait_ms(b, 1000), 1000 / CTRL_BUDGET_RATE);
    EXPECT_EQ(ctrl_budget_wait_ms(b, 1002), 1000 / CTRL_BUDGET_RATE - 2);
    EXPECT_EQ(reads_now(b, 1000 + 1000 / CTRL_BUDGET_RATE), 1);
    // A second's worth over a second, however the reads are spread.
    int n = 0;
    for (int64_t t = 1005; t <= 2005; ++t)
        n += reads_now(b, t);
    EXPECT_EQ(n, CTRL_BUDGET_RATE);
}

TEST(CtrlBudget, IdleRefillsOnlyToTheBurst)
{
    ctrl_budget b = ctrl_budget_full(0);
    reads_now(b, 0);
    EXPECT_EQ(reads_now(b, 3600 * 1000), CTRL_BUDGET_BURST);
}

TEST(CtrlBudget, ClockGoingBackRefillsNothing)
{
    ctrl_budget b = ctrl_budget_full(5000);
    reads_now(b, 5000);
    EXPECT_EQ(reads_now(b, 1000), 0);
    EXPECT_GT(ctrl_budget_wait_ms(b, 1000), 0);
    // Nor does the way back to where it was.
    EXPECT_EQ(reads_now(b, 5000), 0);
    EXPECT_EQ(reads_now(b, 5000 + 1000 / CTRL_BUDGET_RATE), 1);
}

} // namespace
