#include "slots.h"

#include <optional>
#include <string>
#include <vector>

namespace {

struct slot {
    int pid = 0;
    std::optional<std::string> local;
    std::optional<std::string> remote;
};

// Indexes are the callers' to keep within 0 .. slot_count - 1.
std::vector<slot> slots;

const char *text_of(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

void set_text(std::optional<std::string> &field, const char *text)
{
    if (text)
        field = text;
    else
        field.reset();
}

} // namespace

void slot_init(int count) { slots.assign(count > 0 ? size_t(count) : 0, slot{}); }

void slot_free()
{
    slots.clear();
    slots.shrink_to_fit();
}

void slot_set_local(int index, const char *text) { set_text(slots[size_t(index)].local, text); }
void slot_set_remote(int index, const char *text) { set_text(slots[size_t(index)].remote, text); }
void slot_set_pid(int index, int pid) { slots[size_t(index)].pid = pid; }
const char *slot_get_local(int index) { return text_of(slots[size_t(index)].local); }
const char *slot_get_remote(int index) { return text_of(slots[size_t(index)].remote); }

int slot_find_by_pid(int pid)
{
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].pid == pid)
            return int(i);
    return -1;
}

int slot_find_empty() { return slot_find_by_pid(0); }

int slot_table_count() { return int(slots.size()); }
