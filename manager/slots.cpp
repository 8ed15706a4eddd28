// SPDX-License-Identifier: GPL-2.0-or-later
#include "slots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
}

void slot_set_local(int index, const char *text) { set_text(slots[index].local, text); }
void slot_set_remote(int index, const char *text) { set_text(slots[index].remote, text); }
void slot_set_pid(int index, int pid) { slots[index].pid = pid; }
const char *slot_get_local(int index) { return slots[index].local; }
const char *slot_get_remote(int index) { return slots[index].remote; }

int slot_find_by_pid(int pid)
{
    for (int i = 0; i < slot_count; ++i)
        if (slots[i].pid == pid)
            return i;
    return -1;
}

int slot_find_empty() { return slot_find_by_pid(0); }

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
                slots[i].pid = place.pid;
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
    s = {place.pid, nullptr, nullptr};
    set_text(s.local, place.local[0] ? place.local : nullptr);
    set_text(s.remote, place.remote);
    return true;
}
