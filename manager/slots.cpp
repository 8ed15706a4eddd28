// SPDX-License-Identifier: GPL-2.0-or-later
#include "slots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

struct slot {
    int pid;      // 0 while free
    char *local;  // owned copies, or null
    char *remote;
};

// One zero-filled block: untouched pages cost nothing, so a large limit in
// delegate mode (where the table goes unused) stays cheap.  Indexes are the
// callers' to keep within 0 .. slot_count - 1.
slot *slots = nullptr;
int slot_count = 0;
int slot_room = 0; // entries allocated: held places are added past the pool
int lowest_free = 0; // no slot below it is free
// The slot of each pid that holds one, so that a reaped handler's slot is
// found without a walk over the table.
std::unordered_map<int, int> slot_of;

void index_pid(int index, int pid)
{
    const int old = slots[index].pid;
    if (old != 0) {
        const auto it = slot_of.find(old);
        if (it != slot_of.end() && it->second == index)
            slot_of.erase(it);
    }
    slots[index].pid = pid;
    if (pid == 0) {
        if (index < lowest_free)
            lowest_free = index;
        return;
    }
    // The lowest slot when one pid holds two (it cannot, but the walk this
    // replaces would have said the lowest).
    const auto [it, added] = slot_of.try_emplace(pid, index);
    if (!added && index < it->second)
        it->second = index;
}

void set_text(char *&field, const char *text)
{
    std::free(field);
    field = text ? strdup(text) : nullptr;
}

} // namespace

int slot_init(int count)
{
    slot_free();
    if (count <= 0)
        return 0;
    slots = static_cast<slot *>(std::calloc(size_t(count), sizeof(slot)));
    if (!slots)
        return -1;
    slot_count = slot_room = count;
    lowest_free = 0;
    return 0;
}

void slot_free()
{
    for (int i = 0; i < slot_count; ++i) {
        slots[i].pid = 0;
        set_text(slots[i].local, nullptr);
        set_text(slots[i].remote, nullptr);
    }
    std::free(slots);
    slots = nullptr;
    slot_count = slot_room = 0;
    lowest_free = 0;
    slot_of.clear();
}

void slot_set_local(int index, const char *text) { set_text(slots[index].local, text); }
void slot_set_remote(int index, const char *text) { set_text(slots[index].remote, text); }
void slot_set_pid(int index, int pid) { index_pid(index, pid); }
const char *slot_get_local(int index) { return slots[index].local; }
const char *slot_get_remote(int index) { return slots[index].remote; }

int slot_find_by_pid(int pid)
{
    if (pid == 0)
        return slot_find_empty();
    const auto it = slot_of.find(pid);
    return it != slot_of.end() ? it->second : -1;
}

int slot_find_empty()
{
    for (int i = lowest_free; i < slot_count; ++i)
        if (slots[i].pid == 0) {
            lowest_free = i;
            return i;
        }
    lowest_free = slot_count;
    return -1;
}

int slot_table_count() { return slot_count; }

int slot_live_places(held_place *out, int max)
{
    int n = 0;
    for (int i = 0; i < slot_count && n < max; ++i) {
        if (slots[i].pid == 0)
            continue;
        held_place &p = out[n++];
        p = {slots[i].pid, {}, {}};
        std::snprintf(p.local, sizeof p.local, "%s", slots[i].local ? slots[i].local : "");
        std::snprintf(p.remote, sizeof p.remote, "%s", slots[i].remote ? slots[i].remote : "");
    }
    return n;
}

bool slot_hold(const held_place &place)
{
    if (place.remote[0] == '\0')
        return true;
    for (int i = 0; i < slot_count; ++i) {
        if (slots[i].remote && std::strcmp(slots[i].remote, place.remote) == 0) {
            if (slots[i].pid == 0) {
                index_pid(i, place.pid);
                return true;
            }
            break; // held already (cannot be: no two live handlers share it)
        }
    }
    if (slot_count == slot_room) {
        const int room = slot_room ? slot_room * 2 : 16;
        slot *grown = static_cast<slot *>(std::realloc(slots, size_t(room) * sizeof(slot)));
        if (!grown)
            return false;
        slots = grown;
        slot_room = room;
    }
    slot &s = slots[slot_count++];
    s = {0, nullptr, nullptr};
    index_pid(slot_count - 1, place.pid);
    set_text(s.local, place.local[0] ? place.local : nullptr);
    set_text(s.remote, place.remote);
    return true;
}
