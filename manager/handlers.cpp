// SPDX-License-Identifier: GPL-2.0-or-later
#include "handlers.h"

#include <array>
#include <bitset>
#include <cstdlib>

namespace {

struct live_handler {
    pid_t pid = 0; // 0: the entry is free
    uint16_t base = 0;
    in_addr source{};
};

live_handler *table = nullptr; // capacity entries, from start-up on
int capacity_ = 0;
std::array<uint32_t, CALL_ID_BASES> holders{}; // live handlers per base
int live = 0;

int index_of(uint16_t base) { return base / CALL_ID_STEP; }

} // namespace

bool handlers_init(int capacity)
{
    std::free(table);
    holders.fill(0);
    live = 0;
    capacity_ = capacity > 0 ? capacity : 0;
    // calloc leaves every entry free (pid 0).
    table = static_cast<live_handler *>(std::calloc(size_t(capacity_ ? capacity_ : 1),
                                                    sizeof(live_handler)));
    if (!table)
        capacity_ = 0;
    return table != nullptr;
}

int handlers_live() { return live; }
int handlers_capacity() { return capacity_; }

int handlers_pick_base(uint16_t next, in_addr source)
{
    const int first = index_of(next);
    for (int k = 0; k < CALL_ID_BASES; ++k) {
        const int i = (first + k) % CALL_ID_BASES;
        if (holders[size_t(i)] == 0)
            return i * CALL_ID_STEP;
    }
    std::bitset<CALL_ID_BASES> same_client;
    for (int k = 0; k < capacity_; ++k)
        if (table[k].pid != 0 && table[k].source.s_addr == source.s_addr)
            same_client.set(size_t(index_of(table[k].base)));
    for (int k = 0; k < CALL_ID_BASES; ++k) {
        const int i = (first + k) % CALL_ID_BASES;
        if (!same_client.test(size_t(i)))
            return i * CALL_ID_STEP;
    }
    return -1;
}

bool handlers_add(pid_t pid, uint16_t base, in_addr source)
{
    for (int k = 0; k < capacity_; ++k) {
        live_handler &h = table[k];
        if (h.pid == 0) {
            h = {pid, base, source};
            ++holders[size_t(index_of(base))];
            ++live;
            return true;
        }
    }
    return false;
}

bool handlers_remove(pid_t pid)
{
    for (int k = 0; k < capacity_; ++k) {
        live_handler &h = table[k];
        if (h.pid == pid) {
            --holders[size_t(index_of(h.base))];
            h = live_handler{};
            --live;
            return true;
        }
    }
    return false;
}
