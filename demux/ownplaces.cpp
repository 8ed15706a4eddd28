// SPDX-License-Identifier: GPL-2.0-or-later
#include "ownplaces.h"

#include <algorithm>

namespace {

// Tracks which calls hold a place, in the first count entries of held, in no order and without
// duplicates. Taking appends after the checks, giving back closes the gap, and lookups scan
// linearly.
gre_call held[OWN_PLACES_MAX];
int count = 0;
int total_places = 0;
int client_share = 1;

bool same(gre_call a, gre_call b) { return a.client == b.client && a.call_id == b.call_id; }

int index_of(gre_call call)
{
    for (int i = 0; i < count; ++i)
        if (same(held[i], call))
            return i;
    return -1;
}

int held_by_client(uint32_t client)
{
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += held[i].client == client;
    return n;
}

} // namespace

void own_places_init(int total, int per_client)
{
    count = 0;
    total_places = std::clamp(total, 0, OWN_PLACES_MAX);
    client_share = std::clamp(per_client, 1, OWN_PLACES_MAX);
}

// A total of 32 gives 4 a client; anything below 16 gives 1.
int own_places_default_per_client(int total) { return std::max(1, total / 8); }

bool own_places_take(gre_call call)
{
    if (count >= total_places || index_of(call) >= 0 || held_by_client(call.client) >= client_share)
        return false;
    held[count++] = call;
    return true;
}

void own_places_give(gre_call call)
{
    const int i = index_of(call);
    // The last entry fills the gap: with three held, giving back entry 0 moves entry 2 there and
    // leaves two.
    if (i >= 0)
        held[i] = held[--count];
}

bool own_places_held(gre_call call) { return index_of(call) >= 0; }

int own_places_count() { return count; }

int own_places_total() { return total_places; }

const gre_call *own_places_calls() { return held; }
