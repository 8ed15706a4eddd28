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
