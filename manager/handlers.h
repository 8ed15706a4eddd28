// SPDX-License-Identifier: GPL-2.0-or-later
// The manager's live handlers: each one's pid, its client's address and the
// Call ID base it was given.  A handler hands out Call IDs only inside the
// 128 that start at its base, so no two live handlers may share a base: the
// manager never gives out a base that a running handler holds.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

constexpr uint16_t CALL_ID_STEP = 128;
constexpr int CALL_ID_BASES = 65536 / CALL_ID_STEP;

// Room for at most capacity live handlers; false when memory is short.
bool handlers_init(int capacity);
// Room for at least capacity live handlers, keeping those recorded (a
// reload that raises the limit, handlers taken over beside the limit's
// own); false when memory is short, the table then as it was.
bool handlers_reserve(int capacity);
int handlers_live();
int handlers_capacity();

// The base for a new handler of a client from source, drawn at random
// (randomid.h) among the bases that no live handler holds, so that nobody
// outside can tell which Call IDs are in use.  When every base is held, one
// drawn among those that no live handler of the same client address holds,
// which still keeps that client's calls apart (its GRE arrives from its own
// address).  -1 when even that fails.
int handlers_pick_base(in_addr source);

// Live handlers of clients from source.
int handlers_of_source(in_addr source);

// Records a launched handler; false when the table is full.
bool handlers_add(pid_t pid, uint16_t base, in_addr source);
// Records a running handler whose base cannot be told (a taken-over one
// whose entry names neither its base nor a call yet).  It might hold any
// block, so while it runs no new handler of a client from source gets a
// base (handlers_pick_base says -1 for source): two calls behind one
// address never risk sharing Call IDs.  It also holds base 0, the one its
// entry shows.  false when the table is full.
bool handlers_add_unknown_base(pid_t pid, in_addr source);
// Forgets a reaped handler; false when the pid was not recorded.
bool handlers_remove(pid_t pid);
