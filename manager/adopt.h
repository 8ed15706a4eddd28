// SPDX-License-Identifier: GPL-2.0-or-later
// Handlers that an earlier manager of this server started and that still
// run (the manager was restarted, killed or upgraded): a new manager takes
// them over from their session entries.  Each holds its pool addresses,
// its block of Call IDs and its place under every limit as a handler this
// manager launched does, until it ends; they are not our children, so a pid
// descriptor tells when.
#pragma once

#include "sessionstat.h"

#include <cstdint>
#include <sys/types.h>

// True when the entry is a live handler of this server: the process runs
// and started at the recorded time, runs the handler program (also one
// since replaced on disk), belongs to our user, and is
// with orphans_only, not the child of a running manager of this program.
bool handler_is_ours(const session_info &s, bool orphans_only);

// A descriptor that refers to the process pid (pidfd_open); -1 with errno.
int open_pidfd(pid_t pid);
// A pid descriptor moved above the numbers that select can watch.
int pidfd_out_of_select_range(int fd);
// Watches a pid descriptor in the set adopt_watch_fd gives; key comes back
// when its process ends: a taken-over handler's pid, or a launched child's
// with PIDFD_WATCH_CHILD (children.h).  false with errno.
constexpr uint64_t PIDFD_WATCH_CHILD = uint64_t(1) << 32;
// The set made now (at start-up), so that the descriptors the manager holds
// stay the same while handlers come and go.
void pidfd_watch_open();
bool pidfd_watch(int fd, uint64_t key);
// The soft limit on descriptors raised to the hard one: a pid descriptor
// per handler.
void raise_descriptor_limit();

// The first of the handler's 128 Call IDs, as its entry tells;
// CALL_ID_BASE_UNKNOWN when the entry names neither a base nor a call (a
// handler of an older release, or one whose base is 0, before its call).
constexpr int CALL_ID_BASE_UNKNOWN = -1;
int entry_call_id_base(const session_info &s);

// Takes over every live handler of ours in the session directory; the
// number taken.  Call after the slot table and the handler table exist.
int adopt_running_handlers();

// A descriptor that turns readable when a watched handler ends, taken over
// or launched; -1 while none has been watched that way.
int adopt_watch_fd();
// Milliseconds until handlers that no descriptor watches are looked at
// again; -1 when there are none.
int64_t adopt_poll_ms();
// Frees the places of adopted handlers that have ended, and reaps the
// launched ones whose descriptors tell they have.
void adopt_reap();
// The adopted handler with this pid (if any) has ended: its places are
// freed.  Also for a new child of ours that got the number, before its
// places are recorded.
void adopt_pid_reused(pid_t pid);
int adopt_count();
