// SPDX-License-Identifier: GPL-2.0-or-later
// The control connection's read budget: a token bucket of messages.  A real
// client sends a few control messages a minute; one that floods its
// connection gets its messages read at CTRL_BUDGET_RATE a second after a
// burst of CTRL_BUDGET_BURST, and the rest wait in its socket (the loop
// stops watching it until the next token), so that one connection costs a
// bounded share of the machine whatever it sends.
#pragma once

#include <cstdint>

constexpr int64_t CTRL_BUDGET_RATE = 200; // reads a second
constexpr int64_t CTRL_BUDGET_BURST = 100;

struct ctrl_budget {
    int64_t millitokens; // thousandths of a read
    int64_t refilled_ms;
};

// A full bucket at now.
ctrl_budget ctrl_budget_full(int64_t now_ms);
// Milliseconds until a read may be made: 0 when one may now.
int64_t ctrl_budget_wait_ms(const ctrl_budget &b, int64_t now_ms);
// Spends one read (the caller has checked that one may be made).
void ctrl_budget_spend(ctrl_budget &b, int64_t now_ms);
