// SPDX-License-Identifier: GPL-2.0-or-later
#include "endsessions.h"

#include "adopt.h"
#include "monoclock.h"
#include "sessionstat.h"

#include <algorithm>
#include <unordered_set>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// A handler that had no entry yet when the last look was taken (it was
// started a moment before its manager stopped) shows one within this time.
constexpr int64_t LATE_ENTRY_MS = 500;
constexpr useconds_t LOOK_INTERVAL_US = 100 * 1000;

struct told {
    pid_t pid;
    uint64_t start_ticks;
    int fd; // pid descriptor, -1 when there is none
};

bool ended(const told &t) { return process_start_ticks(t.pid) != t.start_ticks; }

// Through the pid descriptor when there is one, so that a number taken
// again since the checks is never signalled.
void send(const told &t, int signum)
{
    if (t.fd >= 0) {
        syscall(SYS_pidfd_send_signal, t.fd, signum, nullptr, 0);
        return;
    }
    if (!ended(t))
        kill(t.pid, signum);
}

// The live handlers of ours that are not in list yet, checked first and
// then all told in one tight loop.  Live entries whose process is not one
// of our handlers are left alone and added to skipped.
int tell_new(std::vector<told> &list, std::unordered_set<pid_t> &known,
             std::unordered_set<pid_t> &skipped)
{
    session_listing entries;
    if (!sessionstat_list(sessionstat_dir(), entries))
        return 0;
    const size_t first = list.size();
    for (const session_info &s : entries.live) {
        const pid_t pid = pid_t(s.pid);
        if (known.count(pid))
            continue;
        const int fd = open_pidfd(pid);
        if (!handler_is_ours(s, false)) {
            if (fd >= 0)
                close(fd);
            if (session_is_live(s) && skipped.insert(pid).second)
                std::printf("vantid: process %d of a live session entry is not a handler of "
                            "ours: left alone\n", int(pid));
            continue;
        }
        list.push_back({pid, s.start_ticks, fd});
        known.insert(pid);
    }
    for (size_t k = first; k < list.size(); ++k)
        send(list[k], SIGTERM);
    return int(list.size() - first);
}

} // namespace

int end_sessions()
{
    raise_descriptor_limit();
    std::vector<told> list;
    std::unordered_set<pid_t> known, skipped;
    const int64_t start = monotonic_ms();
    int total = tell_new(list, known, skipped);
    std::printf("vantid: told %d handler%s to end their sessions\n", total, total == 1 ? "" : "s");
    std::fflush(stdout);
    size_t running = list.size();
    for (;;) {
        running = size_t(std::count_if(list.begin(), list.end(), [](const told &t) { return !ended(t); }));
        const int64_t elapsed = monotonic_ms() - start;
        if (running == 0 && elapsed >= LATE_ENTRY_MS)
            break;
        if (elapsed >= END_SESSIONS_WAIT_MS)
            break;
        usleep(LOOK_INTERVAL_US);
        total += tell_new(list, known, skipped);
    }
    int status = 0;
    if (running > 0) {
        for (const told &t : list)
            if (!ended(t))
                send(t, SIGKILL);
        std::printf("vantid: %zu handler%s still running after %lld ms: killed\n", running,
                    running == 1 ? "" : "s", static_cast<long long>(END_SESSIONS_WAIT_MS));
        status = 1;
    } else {
        std::printf("vantid: %d session%s ended in %lld ms\n", total, total == 1 ? "" : "s",
                    static_cast<long long>(monotonic_ms() - start));
    }
    if (!skipped.empty()) {
        // Sessions that still run are no success, however many others ended.
        std::printf("vantid: %zu live session%s not ended\n", skipped.size(),
                    skipped.size() == 1 ? "" : "s");
        status = 1;
    }
    for (const told &t : list)
        if (t.fd >= 0)
            close(t.fd);
    return status;
}
