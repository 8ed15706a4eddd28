// SPDX-License-Identifier: GPL-2.0-or-later
// The demultiplexer's table of registered calls: (client address, own Call
// ID) -> the handler connection's slot.  Open addressing with linear probing
// in a table twice the size of the most calls it holds, so a lookup that
// misses (a forged or stray packet) stops at an empty entry after a few
// probes; the hash is keyed with a random value chosen at start, so no
// client can pick addresses that pile up.  Fixed size, allocated once: no
// allocation per packet or per call.
#pragma once

#include <cstdint>

// Most calls the table holds.
constexpr int CALLTABLE_MAX = 65536;

struct call_key {
    uint32_t client; // IPv4 address, network order
    uint16_t call_id; // wire form
};

// Empties the table and keys its hash with seed.
void calltable_init(uint64_t seed);
// The slot of key, or -1.
int calltable_find(call_key key);
// Adds key -> slot (0 <= slot < CALLTABLE_MAX); false when the key is held
// already or the table is full.
bool calltable_add(call_key key, int slot);
// Removes key; nothing when absent.
void calltable_remove(call_key key);
int calltable_count();
