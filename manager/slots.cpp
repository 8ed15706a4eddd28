// SPDX-License-Identifier: GPL-2.0-or-later
#include "slots.h"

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
    slot_count = count;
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
    slot_count = 0;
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
