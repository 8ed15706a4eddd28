// SPDX-License-Identifier: GPL-2.0-or-later
#include "handlers.h"

#include "managerstat.h"
#include "randomid.h"

#include <array>
#include <bitset>
#include <cstdlib>
#include <unordered_map>

namespace {

struct live_handler {
    pid_t pid = 0; // 0: the entry is free
    uint16_t base = 0;
    in_addr source{};
    bool base_unknown = false;
    int next = -1; // the same source's next and previous live entries
    int prev = -1;
};

live_handler *table = nullptr; // capacity entries, from start-up on
int capacity_ = 0;
int lowest_free = 0; // no entry below it is free
// Where each live pid's entry is, so that a reaped handler is found without
// a walk over the table.
std::unordered_map<pid_t, int> entry_of;
std::array<uint32_t, CALL_ID_BASES> holders{}; // live handlers per base
int live = 0;
int unknown_bases = 0; // live handlers whose base cannot be told

// Live handlers per client address, kept beside the table so that the
// per-source bound is known without a walk over every handler: open
// addressing with linear probing, never more than half full.
struct source_count {
    uint32_t addr;
    uint32_t count; // 0: the entry is free
    int first;      // the source's first live entry in the handler table
};
source_count *counts = nullptr;
size_t count_mask = 0;

int index_of(uint16_t base) { return base / CALL_ID_STEP; }

size_t home_of(uint32_t addr)
{
    return size_t((uint64_t(addr) * 0x9E3779B97F4A7C15ull) >> 32) & count_mask;
}

size_t find_count(uint32_t addr)
{
    size_t k = home_of(addr);
    while (counts[k].count != 0 && counts[k].addr != addr)
        k = (k + 1) & count_mask;
    return k;
}

// Entry k joins its source's count and chain.
void count_up(int entry)
{
    live_handler &h = table[entry];
    source_count &c = counts[find_count(h.source.s_addr)];
    if (c.count == 0)
        c = {h.source.s_addr, 0, -1};
    ++c.count;
    h.prev = -1;
    h.next = c.first;
    if (c.first >= 0)
        table[c.first].prev = entry;
    c.first = entry;
}

// Entry k leaves its source's chain and count.  Removal from the count
// table with backward shift: the entries after a freed one move up unless
// they already sit at or past their home, so no search ends early.
void count_down(int entry)
{
    live_handler &h = table[entry];
    size_t hole = find_count(h.source.s_addr);
    if (counts[hole].count == 0)
        return;
    if (h.prev >= 0)
        table[h.prev].next = h.next;
    else
        counts[hole].first = h.next;
    if (h.next >= 0)
        table[h.next].prev = h.prev;
    h.next = h.prev = -1;
    if (--counts[hole].count != 0)
        return;
    for (size_t k = (hole + 1) & count_mask; counts[k].count != 0; k = (k + 1) & count_mask) {
        const size_t home = home_of(counts[k].addr);
        // Does home lie cyclically in (hole, k]?  Then k stays.
        if ((k > hole) ? (home > hole && home <= k) : (home > hole || home <= k))
            continue;
        counts[hole] = counts[k];
        counts[k] = source_count{};
        hole = k;
    }
    counts[hole] = source_count{};
}

// The pick-th base (counting from 0) for which held says true.
int nth_base(int pick, auto held)
{
    for (int i = 0; i < CALL_ID_BASES; ++i)
        if (!held(i) && pick-- == 0)
            return i * CALL_ID_STEP;
    return -1;
}

} // namespace

bool handlers_init(int capacity)
{
    std::free(table);
    std::free(counts);
    holders.fill(0);
    live = 0;
    unknown_bases = 0;
    lowest_free = 0;
    entry_of.clear();
    capacity_ = capacity > 0 ? capacity : 0;
    size_t slots = 2;
    while (slots < size_t(capacity_) * 2)
        slots *= 2;
    count_mask = slots - 1;
    // calloc leaves every entry free (pid 0, count 0).
    table = static_cast<live_handler *>(std::calloc(size_t(capacity_ ? capacity_ : 1),
                                                    sizeof(live_handler)));
    counts = static_cast<source_count *>(std::calloc(slots, sizeof(source_count)));
    if (!table || !counts) {
        std::free(table);
        std::free(counts);
        table = nullptr;
        counts = nullptr;
        capacity_ = 0;
        return false;
    }
    return true;
}

bool handlers_reserve(int capacity)
{
    if (capacity <= capacity_)
        return true;
    size_t slots = count_mask + 1;
    while (slots < size_t(capacity) * 2)
        slots *= 2;
    auto *grown = static_cast<live_handler *>(std::realloc(table, size_t(capacity) * sizeof(live_handler)));
    if (!grown)
        return false;
    table = grown;
    for (int k = capacity_; k < capacity; ++k)
        table[k] = live_handler{};
    if (slots != count_mask + 1) {
        auto *bigger = static_cast<source_count *>(std::calloc(slots, sizeof(source_count)));
        if (!bigger)
            return false; // the table has grown, its capacity not yet
        std::free(counts);
        counts = bigger;
        count_mask = slots - 1;
        for (int k = 0; k < capacity_; ++k)
            if (table[k].pid != 0)
                count_up(k);
    }
    capacity_ = capacity;
    return true;
}

int handlers_live() { return live; }
int handlers_capacity() { return capacity_; }

int handlers_of_source(in_addr source)
{
    if (!counts)
        return 0;
    return int(counts[find_count(source.s_addr)].count);
}

namespace {

// The source's first live entry, -1 when it has none.
int first_of(in_addr source)
{
    if (!counts)
        return -1;
    const source_count &c = counts[find_count(source.s_addr)];
    return c.count != 0 ? c.first : -1;
}

bool source_has_unknown_base(in_addr source)
{
    if (unknown_bases == 0)
        return false;
    for (int k = first_of(source); k >= 0; k = table[k].next)
        if (table[k].base_unknown)
            return true;
    return false;
}

} // namespace

int handlers_pick_base(in_addr source)
{
    if (source_has_unknown_base(source))
        return -1;
    int free_bases = 0;
    for (uint32_t h : holders)
        free_bases += h == 0;
    if (free_bases > 0)
        return nth_base(int(random_below(uint32_t(free_bases))),
                        [](int i) { return holders[size_t(i)] != 0; });

    std::bitset<CALL_ID_BASES> same_client;
    for (int k = first_of(source); k >= 0; k = table[k].next)
        same_client.set(size_t(index_of(table[k].base)));
    const int open = CALL_ID_BASES - int(same_client.count());
    if (open == 0)
        return -1;
    return nth_base(int(random_below(uint32_t(open))),
                    [&](int i) { return same_client.test(size_t(i)); });
}

namespace {

bool add(pid_t pid, uint16_t base, in_addr source, bool base_unknown)
{
    for (int k = lowest_free; k < capacity_; ++k) {
        live_handler &h = table[k];
        if (h.pid == 0) {
            h = {pid, base, source, base_unknown, -1, -1};
            lowest_free = k + 1;
            entry_of[pid] = k;
            unknown_bases += base_unknown;
            ++holders[size_t(index_of(base))];
            ++live;
            count_up(k);
            managerstat_set_live(uint64_t(live));
            return true;
        }
    }
    lowest_free = capacity_;
    return false;
}

} // namespace

bool handlers_add(pid_t pid, uint16_t base, in_addr source)
{
    return add(pid, base, source, false);
}

bool handlers_add_unknown_base(pid_t pid, in_addr source)
{
    return add(pid, 0, source, true);
}

bool handlers_remove(pid_t pid)
{
    const auto it = entry_of.find(pid);
    if (pid == 0 || it == entry_of.end())
        return false;
    const int k = it->second;
    entry_of.erase(it);
    live_handler &h = table[k];
    --holders[size_t(index_of(h.base))];
    unknown_bases -= h.base_unknown;
    count_down(k);
    h = live_handler{};
    if (k < lowest_free)
        lowest_free = k;
    --live;
    managerstat_set_live(uint64_t(live));
    return true;
}
