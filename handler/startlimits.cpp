// SPDX-License-Identifier: GPL-2.0-or-later
// Why pppd could not be started, in words an operator can act on: the
// machine's limit that was reached, its value now, and the setting that
// raises it.
#include "pppdlaunch.h"

#include "log.h"
#include "ratelimit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {

// The first line of a /proc/sys file, "?" when it cannot be read.
void read_setting(const char *path, char *out, size_t size)
{
    // Written first so that "?" stands if the open fails or the file is empty: fgets leaves the
    // buffer alone at an immediate end of file.
    std::snprintf(out, size, "?");
    if (FILE *f = std::fopen(path, "re")) {
        // Without a newline strcspn gives the full length, so the write lands on the existing
        // terminator; "4096\n" is cut at index 4.
        if (std::fgets(out, int(size), f))
            out[std::strcspn(out, "\n")] = '\0';
        std::fclose(f);
    }
}

// Formats the soft limit, the one the kernel enforces, as this process has it now.
void read_rlimit(int resource, char *out, size_t size)
{
    rlimit r{};
    if (getrlimit(resource, &r) < 0)
        std::snprintf(out, size, "?");
    else if (r.rlim_cur == RLIM_INFINITY)
        std::snprintf(out, size, "unlimited");
    else
        std::snprintf(out, size, "%llu", static_cast<unsigned long long>(r.rlim_cur));
}

} // namespace

// Takes the errno value of the failed start as an argument, so the reads below may change errno
// freely. True marks a machine limit: refuse_call then answers PPTP_ERR_NO_RESOURCE and sets the
// exit status VANTILINK_EXIT_LIMIT; false gives PPTP_ERR_PAC_ERROR.
bool explain_start_failure(int err, const char *ppp_binary)
{
    // Room for the 20 digits of the largest 64-bit value and its terminator.
    char a[32], b[32];
    switch (err) {
    case ENOSPC:
        read_setting("/proc/sys/kernel/pty/max", a, sizeof a);
        read_setting("/proc/sys/kernel/pty/nr", b, sizeof b);
        LOG_RATELIMITED(LOG_ERR,
                        "CTRL: Call refused: out of pseudo-terminals (kernel.pty.max=%s, %s in use): "
                        "raise it with sysctl kernel.pty.max",
                        a, b);
        return true;
    // fork gives the same error for several limits, so both values are logged for the operator to
    // compare.
    case EAGAIN:
        read_setting("/proc/sys/kernel/pid_max", a, sizeof a);
        read_rlimit(RLIMIT_NPROC, b, sizeof b);
        LOG_RATELIMITED(LOG_ERR,
                        "CTRL: Call refused: out of processes (kernel.pid_max=%s, RLIMIT_NPROC=%s): "
                        "raise the unit's TasksMax= and LimitNPROC=, or sysctl kernel.pid_max",
                        a, b);
        return true;
    case EMFILE:
        // getrlimit needs no descriptor, so this works with the process's table full.
        read_rlimit(RLIMIT_NOFILE, a, sizeof a);
        LOG_RATELIMITED(LOG_ERR,
                        "CTRL: Call refused: out of file descriptors (RLIMIT_NOFILE=%s): "
                        "raise the unit's LimitNOFILE=",
                        a);
        return true;
    case ENFILE:
        // This read has to open a file itself, so with the system's table full it may yield "?".
        read_setting("/proc/sys/fs/file-max", a, sizeof a);
        LOG_RATELIMITED(LOG_ERR,
                        "CTRL: Call refused: the system is out of open files (fs.file-max=%s): "
                        "raise it with sysctl fs.file-max",
                        a);
        return true;
    // Has no single setting to quote, yet counts as a machine limit.
    case ENOMEM:
        LOG_RATELIMITED(LOG_ERR, "CTRL: Call refused: out of memory starting pppd");
        return true;
    default:
        LOG_RATELIMITED(LOG_ERR, "CTRL: Call refused: pppd (%s) could not be started: %s",
                        ppp_binary, std::strerror(err));
        return false;
    }
}
