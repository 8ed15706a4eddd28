// SPDX-License-Identifier: GPL-2.0-or-later
// pppd on a pseudo-terminal: its argument vector, the fork and the exec, and
// the words for a start that failed.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

struct handler_settings;

// What a pppd is started with.
struct pppd_launch {
    const handler_settings *settings;
    in_addr peer; // the client's address: pppd's ipparam and its wtmp record
};

// pppd's argument list for settings s and the given peer address: at most
// 15 entries and a null pointer into args, the address pair written into
// pair.  The plugin is named when its socket is open (pppdnotify.h) or wtmp
// logging is on.  The count of entries.
constexpr int PPPD_MAX_ARGS = 16;
constexpr int PPPD_PAIR_SIZE = 32;
int pppd_arguments(const handler_settings &s, const char *args[PPPD_MAX_ARGS + 1],
                   char pair[PPPD_PAIR_SIZE], const char *peer);

// Replaces the child with pppd; returns -1 only when that fails.
int launch_pppd(const pppd_launch &launch);

// Opens the pseudo-terminal, makes its slave quiet and forks pppd onto it:
// the child's pid, the master side in *pty_master.  -1 with errno set when
// the pseudo-terminal, the fork or the exec failed (nothing is left open).
pid_t spawn_pppd(const pppd_launch &launch, int *pty_master);

// Says in one line why pppd (ppp_binary) could not be started (errno err),
// naming the limit that was reached and how to raise it.  True when err is
// such a limit (pseudo-terminals, processes, descriptors, memory) rather
// than a fault of the program or its settings.
bool explain_start_failure(int err, const char *ppp_binary);
