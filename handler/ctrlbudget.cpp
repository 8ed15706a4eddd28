// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctrlbudget.h"

#include <algorithm>

namespace {

constexpr int64_t ONE = 1000; // millitokens in one read

void refill(ctrl_budget &b, int64_t now_ms)
{
    // A clock that seems to go back refills nothing.
    const int64_t elapsed = std::max<int64_t>(0, now_ms - b.refilled_ms);
    b.millitokens = std::min(CTRL_BUDGET_BURST * ONE, b.millitokens + elapsed * CTRL_BUDGET_RATE);
    b.refilled_ms = std::max(b.refilled_ms, now_ms);
}

} // namespace

ctrl_budget ctrl_budget_full(int64_t now_ms) { return {CTRL_BUDGET_BURST * ONE, now_ms}; }

// A refill depends only on the time it reaches, not on the steps taken to
// get there: the bucket as it would stand at now_ms tells the wait.
int64_t ctrl_budget_wait_ms(const ctrl_budget &b, int64_t now_ms)
{
    ctrl_budget at = b;
    refill(at, now_ms);
    if (at.millitokens >= ONE)
        return 0;
    return (ONE - at.millitokens + CTRL_BUDGET_RATE - 1) / CTRL_BUDGET_RATE;
}

void ctrl_budget_spend(ctrl_budget &b, int64_t now_ms)
{
    refill(b, now_ms);
    b.millitokens = std::max<int64_t>(0, b.millitokens - ONE);
}
