// SPDX-License-Identifier: GPL-2.0-or-later
#include "children.h"

#include "adopt.h"
#include "handlers.h"
#include "log.h"
#include "managerstat.h"
#include "monoclock.h"
#include "ratelimit.h"
#include "slots.h"
#include "vantid.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// The sweep with waitpid(-1) walks every child: at most this often.
constexpr int64_t SWEEP_INTERVAL_MS = 1000;

// The children the manager had when it started (the process that started
// it may leave some): only they need the sweep, whose walk holds the
// kernel's task list lock that every fork and exit on the machine waits
// for, about 2 ms with 10,000 handlers.  Unknown until children_start, and
// for good when the kernel cannot list them.
std::vector<pid_t> foreign;
bool foreign_unlisted = true;

std::unordered_map<pid_t, int> launched; // pid -> its pid descriptor, -1 when none
std::vector<pid_t> without_fd;           // the pids launched holds with -1
int64_t last_sweep_ms = -SWEEP_INTERVAL_MS;
bool sweep_due = false;

// The places of a child that has ended, its exit status read.
void reaped(pid_t pid, bool exited, int code)
{
    const auto it = launched.find(pid);
    if (it != launched.end()) {
        if (it->second >= 0)
            close(it->second); // also leaves the epoll set
        else
            without_fd.erase(std::find(without_fd.begin(), without_fd.end(), pid));
        launched.erase(it);
    }
    handlers_remove(pid);
    if (exited && code == HANDLER_EXIT_LIMIT) {
        managerstat_add(MGR_HANDLERS_FAILED_LIMIT);
        LOG_RATELIMITED(LOG_WARNING,
                        "MGR: Handler %d refused its call on a system limit (%llu so far); "
                        "its own line says which limit and how to raise it",
                        int(pid),
                        (unsigned long long)managerstat_current().counts[MGR_HANDLERS_FAILED_LIMIT]);
    }
    const auto was_foreign = std::find(foreign.begin(), foreign.end(), pid);
    if (was_foreign != foreign.end())
        foreign.erase(was_foreign);
    // Also in delegate mode: a reload may have left a pool place held.
    const int index = slot_find_by_pid(int(pid));
    if (index >= 0)
        slot_set_pid(index, 0);
    if (index < 0 && !pptp_delegate) {
        log_info("MGR: Reaped unknown child %d", int(pid));
        return;
    }
    log_debug("MGR: Reaped child %d", int(pid));
}

void reaped_status(pid_t pid, int status)
{
    reaped(pid, WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : 0);
}

// The child pid, when it has ended; its places also when it is gone.
void reap_by_pid(pid_t pid)
{
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid)
        reaped_status(pid, status);
    else if (got < 0 && errno == ECHILD)
        reaped(pid, false, 0); // nothing left to wait for
}

bool sweeps_wanted() { return foreign_unlisted || !foreign.empty(); }

// The pids the kernel lists as the manager's children, zombies included;
// false when it has no such list.
bool list_children(std::vector<pid_t> &out)
{
    // The manager's one thread, whatever pid namespace /proc was made in.
    FILE *f = std::fopen("/proc/thread-self/children", "re");
    if (!f)
        return false;
    int pid;
    while (std::fscanf(f, "%d", &pid) == 1)
        out.push_back(pid_t(pid));
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Every child that has ended, launched or not; the last call walks them all.
void sweep()
{
    sweep_due = false;
    last_sweep_ms = monotonic_ms();
    pid_t pid;
    int status = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        reaped_status(pid, status);
}

} // namespace

void children_add(pid_t pid)
{
    int fd = pidfd_out_of_select_range(open_pidfd(pid));
    if (fd >= 0 && fd < FD_SETSIZE) {
        // The descriptor limit leaves no room above what select watches:
        // the low numbers stay for the clients' connections.
        close(fd);
        fd = -1;
        errno = EMFILE;
    }
    if (fd >= 0 && !pidfd_watch(fd, PIDFD_WATCH_CHILD | uint64_t(uint32_t(pid)))) {
        const int err = errno;
        close(fd);
        fd = -1;
        errno = err;
    }
    if (fd < 0) {
        const int err = errno;
        LOG_RATELIMITED(LOG_WARNING, "MGR: No pid descriptor for a handler (%s): it is reaped "
                        "by its pid", std::strerror(err));
        without_fd.push_back(pid);
    }
    launched[pid] = fd;
}

void children_ready(pid_t pid)
{
    const auto it = launched.find(pid);
    if (it == launched.end() || it->second < 0)
        return;
    siginfo_t info{};
    if (waitid(idtype_t(P_PIDFD), id_t(it->second), &info, WEXITED | WNOHANG) < 0) {
        if (errno != EINTR)
            reap_by_pid(pid); // a kernel that cannot wait on a descriptor
        return;
    }
    if (info.si_pid == 0)
        return; // not ended after all
    reaped(pid, info.si_code == CLD_EXITED, info.si_status);
}

void children_start()
{
    // As init of a pid namespace, or a subreaper, the manager inherits
    // every orphan below it (a pppd whose handler was killed): those come
    // at any time, and only the sweep reaps them.
    int subreaper = 0;
    if (getpid() == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper))
        return;
    std::vector<pid_t> listed;
    if (!list_children(listed))
        return; // swept for as before
    foreign_unlisted = false;
    foreign = listed;
    // One that ended before the manager caught SIGCHLD sent no signal it saw.
    if (!foreign.empty())
        sweep_due = true;
}

void children_sigchld()
{
    for (size_t k = without_fd.size(); k-- > 0;)
        reap_by_pid(without_fd[k]);
    // A child the manager did not launch (one it had before it started the
    // program) tells of its end only by this signal.
    if (!sweeps_wanted())
        return;
    if (monotonic_ms() - last_sweep_ms >= SWEEP_INTERVAL_MS)
        sweep();
    else
        sweep_due = true;
}

int64_t children_poll_ms()
{
    if (!sweep_due)
        return -1;
    const int64_t left = last_sweep_ms + SWEEP_INTERVAL_MS - monotonic_ms();
    return left > 0 ? left : 0;
}

void children_poll()
{
    if (sweep_due && children_poll_ms() == 0)
        sweep();
}

int children_count() { return int(launched.size()); }
int children_without_pidfd() { return int(without_fd.size()); }
