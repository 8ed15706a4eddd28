// SPDX-License-Identifier: GPL-2.0-or-later
// One way to log: every diagnostic of both programs goes through here to
// syslog(3), ident "vantid", with the pid, facility daemon.
#pragma once

#include <syslog.h>

// openlog("vantid", LOG_PID, LOG_DAEMON) and its counterpart; log_close
// also ends the terminal copy below.
void log_open();
void log_close();

// While standard error is a terminal, every message is also copied there as
// "vantid[PID]: text" (syslog stays the record), so that a server run by hand
// says on the terminal why it stopped.  Does nothing when standard error is
// no terminal.  The copy goes through a descriptor of its own, non-blocking
// and close-on-exec: a terminal whose output is stopped (Ctrl-S) or slow
// loses copies instead of stalling the program, and no child inherits it.
void log_copy_to_terminal();
// The same copy to standard error whatever it is (a command whose messages
// are its answer, such as a check of the configuration).
void log_copy_to_stderr();

// Debug messages are written only while *flag is non-zero.  Each program
// points this at its own debug setting; nothing is gated until it does.
void log_set_debug_flag(const int *flag);
bool log_debug_enabled();

void logmsg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// LOG_DEBUG, written only when the debug setting is on.
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The companion of a failed system call: "%s: %s" with the step's name and
// strerror(errno), at LOG_ERR.  errno is read on entry.
void log_syserr(const char *step);

// Test seam: a sink receives every message (level, formatted text) instead of
// syslog.  Passing nullptr restores syslog.
using log_sink_fn = void (*)(int level, const char *text);
void log_set_sink(log_sink_fn sink);

// The sink for programs in which no one reads the messages (fuzz targets):
// while it is installed, messages are dropped before they are formatted.
void log_sink_discard(int level, const char *text);
// False while log_sink_discard is installed; code that formats a message
// itself before logging it skips the formatting then.
bool log_wanted();
