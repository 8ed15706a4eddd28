// SPDX-License-Identifier: GPL-2.0-or-later
#include "sourcerate.h"

#include <array>

namespace {

// Tokens are counted in thousandths, so that refilling by the millisecond
// needs no division.
struct bucket {
    uint32_t addr = 0;
    bool used = false;
    int64_t milli_tokens = 0;
    int64_t last_ms = 0; // the last refill, which is also the last use
};

std::array<bucket, SOURCE_RATE_TABLE_SIZE> table;
int64_t rate = 0;       // tokens per second: thousandths per millisecond
int64_t full_milli = 1000;

void refill(bucket &b, int64_t now_ms)
{
    if (now_ms > b.last_ms) {
        b.milli_tokens += (now_ms - b.last_ms) * rate;
        if (b.milli_tokens > full_milli)
            b.milli_tokens = full_milli;
    }
    b.last_ms = now_ms;
}

bool idle(const bucket &b, int64_t now_ms)
{
    return b.milli_tokens + (now_ms - b.last_ms) * rate >= full_milli;
}

bucket &entry_for(uint32_t addr, int64_t now_ms)
{
    bucket *spare = nullptr;   // a free or idle entry
    bucket *oldest = nullptr;  // the one unused longest
    for (auto &b : table) {
        if (b.used && b.addr == addr)
            return b;
        if (!spare && (!b.used || idle(b, now_ms)))
            spare = &b;
        if (!oldest || b.last_ms < oldest->last_ms)
            oldest = &b;
    }
    bucket &b = spare ? *spare : *oldest;
    b.addr = addr;
    b.used = true;
    b.milli_tokens = full_milli;
    b.last_ms = now_ms;
    return b;
}

} // namespace

void sourcerate_configure(int per_second, int burst)
{
    rate = per_second > 0 ? per_second : 0;
    full_milli = int64_t(burst > 0 ? burst : 1) * 1000;
    sourcerate_reset();
}

source_admit sourcerate_admit(in_addr source, int64_t now_ms)
{
    if (rate == 0)
        return source_admit::pass;
    bucket &b = entry_for(source.s_addr, now_ms);
    refill(b, now_ms);
    if (b.milli_tokens < 1000)
        return source_admit::refused;
    b.milli_tokens -= 1000;
    return b.milli_tokens * 2 < full_milli ? source_admit::churning : source_admit::pass;
}

int sourcerate_tracked()
{
    int n = 0;
    for (const auto &b : table)
        n += b.used;
    return n;
}

void sourcerate_reset() { table.fill(bucket{}); }
