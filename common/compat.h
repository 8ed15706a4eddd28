// SPDX-License-Identifier: GPL-2.0-or-later
// Signal pipe: signal handlers only write the signal's number into a pipe,
// and the owning select loop reads it back.  Also the process title setter.
#pragma once

#include <sys/types.h>

int sigpipe_create();
void sigpipe_assign(int signum);
// Routes signum into the pipe as sigpipe_assign does, and keeps who sent
// its first delivery (the kernel's account of the sender, not a claim).
void sigpipe_assign_keeping_sender(int signum);
// The process and user that first sent a signal routed that way; false
// while none has arrived.
bool sigpipe_first_sender(pid_t &pid, uid_t &uid);
// Test support: no sender known again.
void sigpipe_forget_sender_for_test();
int sigpipe_fd();
int sigpipe_read();
int sigpipe_close();

// printf-style title, at most 63 characters, written over argv by inststr.
void my_setproctitle(int argc, char **argv, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
