// SPDX-License-Identifier: GPL-2.0-or-later
#include "log.h"

#include "loghold.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Turns each log call into one formatted line and sends it to syslog, or to a sink when one is
// set, and also to a terminal descriptor when one is open. The message calls all meet in vlog,
// which formats the text and either stores it in a fixed table while lines are held or passes it
// to write_line. Releasing the hold replays the table through write_line in order. The state is
// kept in plain process-wide variables.
const int *debug_flag = nullptr;
log_sink_fn sink = nullptr;
int terminal_fd = -1;

// One write per message, so that lines of concurrent handlers on the same
// terminal do not interleave; a write that would block is dropped.
void copy_to_terminal(const char *text)
{
    char line[1024 + 32]; // text is at most 1023 bytes
    size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '\n') // a few texts carry their own
        --len;
    const int n = std::snprintf(line, sizeof line, "vantid[%d]: %.*s\n", int(getpid()),
                                int(len), text);
    if (n <= 0 || size_t(n) >= sizeof line)
        return;
    const ssize_t w = write(terminal_fd, line, size_t(n));
    (void)w;
}

struct held_line {
    int level;
    char text[1024];
};
held_line held[LOG_HOLD_LINES];
int held_count = 0;
unsigned held_dropped = 0;
bool holding = false;

void write_line(int level, const char *text);

void vlog(int level, const char *fmt, va_list ap)
{
    // Tested before formatting and holding, so a discarded message costs no formatting and takes
    // no place in the held table.
    if (sink == log_sink_discard)
        return;
    char text[1024];
    // Longer text is cut to 1023 bytes plus the terminator, which the held lines and the terminal
    // copy rely on.
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (holding) {
        if (held_count < LOG_HOLD_LINES) {
            held[held_count].level = level;
            std::memcpy(held[held_count].text, text, sizeof text);
            ++held_count;
        } else {
            ++held_dropped;
        }
        return;
    }
    write_line(level, text);
}

void write_line(int level, const char *text)
{
    // A sink takes the place of syslog only; the terminal copy is made in both cases.
    if (sink)
        sink(level, text);
    else
        syslog(level, "%s", text);
    if (terminal_fd >= 0)
        copy_to_terminal(text);
}

} // namespace

void log_open() { openlog("vantid", LOG_PID, LOG_DAEMON); }
void log_close()
{
    closelog();
    if (terminal_fd >= 0) {
        close(terminal_fd);
        terminal_fd = -1;
    }
}

void log_copy_to_terminal()
{
    if (terminal_fd >= 0 || !isatty(STDERR_FILENO))
        return;
    // A new open of the terminal rather than a dup of descriptor 2: the
    // non-blocking mode then stays ours instead of changing the shell's
    // terminal.  O_NOCTTY: a session leader without a terminal must not
    // acquire this one.
    char name[256];
    if (ttyname_r(STDERR_FILENO, name, sizeof name) != 0)
        return;
    // A failed open leaves -1, which means that no copy is made.
    terminal_fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

void log_copy_to_stderr()
{
    // The duplicate shares its status flags with descriptor 2, so a write here blocks whenever one
    // to standard error would.
    if (terminal_fd < 0)
        terminal_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
}

void log_set_debug_flag(const int *flag) { debug_flag = flag; }
// The flag is read through the pointer at every call, so a changed setting counts at once; without
// a pointer debug output is off.
bool log_debug_enabled() { return debug_flag && *debug_flag; }
void log_set_sink(log_sink_fn s) { sink = s; }
void log_sink_discard(int, const char *) {}
bool log_wanted() { return sink != log_sink_discard; }

void logmsg(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}

#define VANTID_LOG_AT(name, level)                                             \
    void name(const char *fmt, ...)                                            \
    {                                                                          \
        va_list ap;                                                            \
        va_start(ap, fmt);                                                     \
        vlog(level, fmt, ap);                                                  \
        va_end(ap);                                                            \
    }
VANTID_LOG_AT(log_err, LOG_ERR)
VANTID_LOG_AT(log_warn, LOG_WARNING)
VANTID_LOG_AT(log_info, LOG_INFO)
#undef VANTID_LOG_AT

void log_debug(const char *fmt, ...)
{
    if (!log_debug_enabled())
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_DEBUG, fmt, ap);
    va_end(ap);
}

void log_hold_start()
{
    holding = true;
    // Starting again forgets lines still held from before.
    held_count = 0;
    held_dropped = 0;
}

bool log_holding() { return holding; }

void log_hold_release()
{
    if (!holding)
        return;
    // Cleared first, because logmsg below would otherwise put its message back into the table.
    // After 20 held messages, 16 are written and the last line reports 4.
    holding = false;
    for (int k = 0; k < held_count; ++k)
        write_line(held[k].level, held[k].text);
    if (held_dropped)
        logmsg(LOG_WARNING, "%u lines held back at the start were dropped", held_dropped);
    held_count = 0;
    held_dropped = 0;
}

void log_syserr(const char *step)
{
    const int err = errno;
    logmsg(LOG_ERR, "%s: %s", step, std::strerror(err));
}
