// SPDX-License-Identifier: GPL-2.0-or-later
// Rates of a call from its session entry.  The handler keeps a mark in the
// entry, the call's byte counters at a moment, and moves it every few
// seconds from its publish path; a reader divides what was counted since
// the mark by the time since it.  The handler may sleep for a minute when
// the call is idle: the reader's own clock then stretches the interval and
// the rate falls as it should, with no work by the handler.
#pragma once

#include "sessionstat.h"

#include <cstdint>

// How old the mark gets before it moves: the published mark is between one
// and two of these old while the handler runs, so a rate covers the last
// 5 to 10 seconds.
constexpr int64_t RATE_MARK_MS = 5000;

// The handler's next mark, held back until the published one is old enough.
struct rate_marker {
    int64_t at_ms = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
};

// ---- Writer (the handler) ----
// At a call's start: both marks at now with the counters as they are.
void rate_mark_start(session_info &s, rate_marker &next, int64_t now_ms);
// On each publish: once the held mark is RATE_MARK_MS old it is published
// and a new one is taken at now.  Two comparisons on most passes.
void rate_mark_advance(session_info &s, rate_marker &next, int64_t now_ms);

// ---- Reader ----
struct session_rate {
    bool known = false;   // false: no call, no mark (an older handler), or no time passed
    double in_bytes_per_s = 0;  // from the client
    double out_bytes_per_s = 0; // to the client
};
// The rates at now_ms (CLOCK_MONOTONIC, as the entry's times).
session_rate session_rate_at(const session_info &s, int64_t now_ms);
