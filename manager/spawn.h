// SPDX-License-Identifier: GPL-2.0-or-later
// Starting a program for a client without copying the manager: the child
// shares the manager's memory until its exec (the manager waits meanwhile),
// and takes only the descriptors below FD_SETSIZE into a table of its own,
// so that its cost does not grow with the pid descriptors and mappings of
// thousands of live handlers.
#pragma once

#include <sys/types.h>

struct spawn_result {
    pid_t pid = -1;      // -1: no process (errno says why)
    int exec_error = 0;  // the child's exec failed with this errno; it has exited
};

// Runs path with argv and envp, the client on descriptor 0 and descriptors
// 1 and 2 as the manager's.  The child gets the manager's descriptors below
// FD_SETSIZE that are not close-on-exec (those above are the manager's own
// pid descriptors, all close-on-exec), its signal mask and ignored signals,
// its resource limits; caught signals are back at their default before any
// can arrive.  Called with signals unblocked or blocked alike.
spawn_result spawn_client_program(const char *path, char *const argv[], char *const envp[],
                                  int client);
