// SPDX-License-Identifier: GPL-2.0-or-later
// The handlers this manager launched, reaped one by one through their pid
// descriptors: waitpid(-1) walks every child of the manager under a lock
// that each fork and exit on the machine waits for, and with thousands of
// sessions up that walk came to dominate the manager's work.  A child
// without a descriptor (pidfd_open failed) is reaped by its pid on SIGCHLD.
#pragma once

#include <cstdint>
#include <sys/types.h>

// A launched handler: from now on its end is watched.  Call in the parent
// right after the fork; it is reaped from the loop, so its table entry and
// slot may be recorded after this.
void children_add(pid_t pid);
// The child whose pid descriptor turned readable: reaped, its places freed.
void children_ready(pid_t pid);
// At start, before the first launch: the children the manager already has
// (left by the process that started it) are the ones a sweep is for.
// Without the kernel's list of children, or as init of a pid namespace or a
// subreaper (which inherit orphans), every SIGCHLD asks for a sweep.
void children_start();
// On SIGCHLD: children without a descriptor are asked by pid; now and then,
// while a child the manager did not launch may be left, a sweep reaps it.
void children_sigchld();
// Milliseconds until a sweep put off by children_sigchld is due; -1 when
// none is.
int64_t children_poll_ms();
// Runs a sweep that was put off, when it is due.
void children_poll();
// Handlers launched and not yet reaped.
int children_count();
// Handlers whose end no descriptor watches.
int children_without_pidfd();
