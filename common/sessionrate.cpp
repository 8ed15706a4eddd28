// SPDX-License-Identifier: GPL-2.0-or-later
#include "sessionrate.h"

void rate_mark_start(session_info &s, rate_marker &next, int64_t now_ms)
{
    next = {now_ms, s.bytes_in, s.bytes_out};
    s.rate_mark_mono_ms = now_ms;
    s.rate_mark_bytes_in = s.bytes_in;
    s.rate_mark_bytes_out = s.bytes_out;
}

void rate_mark_advance(session_info &s, rate_marker &next, int64_t now_ms)
{
    if (now_ms - next.at_ms < RATE_MARK_MS)
        return;
    s.rate_mark_mono_ms = next.at_ms;
    s.rate_mark_bytes_in = next.bytes_in;
    s.rate_mark_bytes_out = next.bytes_out;
    next = {now_ms, s.bytes_in, s.bytes_out};
}

namespace {

// Counters only grow during a call; a mark ahead of them (a torn or foreign
// entry) gives no negative rate.
double per_second(uint64_t now, uint64_t mark, int64_t ms)
{
    return now > mark ? double(now - mark) * 1000.0 / double(ms) : 0.0;
}

} // namespace

session_rate session_rate_at(const session_info &s, int64_t now_ms)
{
    session_rate r;
    const int64_t ms = now_ms - s.rate_mark_mono_ms;
    if (!s.has_call || s.rate_mark_mono_ms == 0 || ms <= 0)
        return r;
    r.known = true;
    r.in_bytes_per_s = per_second(s.bytes_in, s.rate_mark_bytes_in, ms);
    r.out_bytes_per_s = per_second(s.bytes_out, s.rate_mark_bytes_out, ms);
    return r;
}
