// SPDX-License-Identifier: GPL-2.0-or-later
// The manager's connection slots: for each possible client, the handler's
// pid (0 while free) and the local and remote address for its PPP link.
#pragma once

// A table of count free slots without addresses; -1 when it cannot be had.
int slot_init(int count);
void slot_free();
void slot_set_local(int index, const char *text);
void slot_set_remote(int index, const char *text);
void slot_set_pid(int index, int pid);
// Texts stay owned by the table; null while unset.
const char *slot_get_local(int index);
const char *slot_get_remote(int index);
// Lowest index holding pid / holding no handler; -1 when none.
int slot_find_by_pid(int pid);
int slot_find_empty();
// Number of slots in the table (0 when there is none).
int slot_table_count();

// A live handler's place, kept while the table is built anew (a reload) or
// given to a handler taken over from an earlier manager.
struct held_place {
    int pid;
    char local[16];  // empty when unset
    char remote[16];
};
// The places that live handlers hold, lowest slot first; at most max of
// them into out.  The count.
int slot_live_places(held_place *out, int max);
// Puts a live handler on the free slot whose remote address is its own;
// when the pool has none, on a new slot past the pool's end, which is never
// handed out and so keeps the address from a second client.  Nothing for a
// place without a remote address (pppd chose it).  false when memory is short.
bool slot_hold(const held_place &place);
