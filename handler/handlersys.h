// SPDX-License-Identifier: GPL-2.0-or-later
// The system calls and process steps of the handler's loop, its call start
// and its end, gathered in one table so that a test or the whole-handler
// fuzz target can drive the handler in memory.  system_handler_sys holds
// the real ones and is the table in use until a test installs another.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/select.h>
#include <sys/types.h>

struct pppd_launch;

struct handler_sys {
    int (*select)(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  timeval *timeout);
    // The GRE timers', the keep-alive's and the session figures' clock.
    int64_t (*monotonic_ms)();
    int (*sigpipe_read)();
    int (*close)(int fd);
    // Opens a pseudo-terminal and starts pppd on it (pppdlaunch.h).
    pid_t (*spawn_pppd)(const pppd_launch &launch, int *pty_master);
    pid_t (*waitpid)(pid_t pid, int *status, int options);
    int (*nanosleep)(const timespec *request, timespec *remaining);
    int (*kill)(pid_t pid, int sig);
    // A replacement must not return (a harness longjmps back to its driver).
    void (*exit)(int status);
};

extern const handler_sys system_handler_sys;

// The table in use.
const handler_sys &hsys();
// Test support: calls go through this table from now on; nullptr puts the
// real one back.  The table must outlive its use.
void handler_sys_set_for_test(const handler_sys *calls);

// Ends the process with this status through the table's exit.
[[noreturn]] void vantilink_end(int status);
