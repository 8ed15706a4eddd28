// SPDX-License-Identifier: GPL-2.0-or-later
// Signal pipe: signal handlers only write the signal's number into a pipe,
// and the owning select loop reads it back.  Also the process title setter.
#pragma once

int sigpipe_create();
void sigpipe_assign(int signum);
int sigpipe_fd();
int sigpipe_read();
int sigpipe_close();

// printf-style title, at most 63 characters, written over argv by inststr.
void my_setproctitle(int argc, char **argv, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
