// SPDX-License-Identifier: GPL-2.0-or-later
#include "calltable.h"

namespace {

constexpr uint32_t SIZE = 2 * CALLTABLE_MAX; // a power of two
constexpr uint32_t MASK = SIZE - 1;
constexpr int EMPTY = -1;

struct entry {
    uint64_t key;
    int32_t slot; // EMPTY when unused
};

entry table[SIZE];
uint64_t hash_seed = 0;
int count = 0;

uint64_t packed(call_key k) { return uint64_t(k.client) << 16 | k.call_id; }

uint32_t home(uint64_t key)
{
    uint64_t h = (key ^ hash_seed) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return uint32_t(h >> 32) & MASK;
}

// The entry holding key, or the empty one where it would go.
uint32_t probe(uint64_t key)
{
    uint32_t i = home(key);
    while (table[i].slot != EMPTY && table[i].key != key)
        i = (i + 1) & MASK;
    return i;
}

} // namespace

void calltable_init(uint64_t seed)
{
    for (entry &e : table)
        e = {0, EMPTY};
    hash_seed = seed;
    count = 0;
}

int calltable_find(call_key key) { return table[probe(packed(key))].slot; }

bool calltable_add(call_key key, int slot)
{
    if (count >= CALLTABLE_MAX || slot < 0 || slot >= CALLTABLE_MAX)
        return false;
    const uint64_t k = packed(key);
    const uint32_t i = probe(k);
    if (table[i].slot != EMPTY)
        return false;
    table[i] = {k, slot};
    ++count;
    return true;
}

void calltable_remove(call_key key)
{
    uint32_t i = probe(packed(key));
    if (table[i].slot == EMPTY)
        return;
    table[i].slot = EMPTY;
    --count;
    // Entries after the gap that would no longer be found move back into it.
    for (uint32_t j = (i + 1) & MASK; table[j].slot != EMPTY; j = (j + 1) & MASK) {
        const uint32_t h = home(table[j].key);
        // j's home lies cyclically in (i, j]: it stays.
        const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
        if (stays)
            continue;
        table[i] = table[j];
        table[j].slot = EMPTY;
        i = j;
    }
}

int calltable_count() { return count; }
