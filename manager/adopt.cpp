// SPDX-License-Identifier: GPL-2.0-or-later
#include "adopt.h"

#include "children.h"
#include "handlers.h"
#include "log.h"
#include "managerstat.h"
#include "monoclock.h"
#include "pptpmanager.h"
#include "slots.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

// Handlers that no descriptor watches (pidfd_open failed) are looked at this
// often.
constexpr int64_t POLL_MS = 1000;

struct adopted {
    pid_t pid;
    uint64_t start_ticks;
    int fd; // pid descriptor, -1 when there is none
};

std::vector<adopted> taken;
int watch_fd = -1; // epoll over the pid descriptors
int64_t next_poll_ms = 0;

std::string read_small_file(const char *path)
{
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
        text.append(buf, size_t(n));
    close(fd);
    return text;
}

std::string proc_path(pid_t pid, const char *what)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", int(pid), what);
    return path;
}

// The program a process runs, without the mark of a replaced file.
std::string program_of(const std::string &exe_link)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink(exe_link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, size_t(n));
    constexpr const char *deleted = " (deleted)";
    const size_t len = std::strlen(deleted);
    if (path.size() > len && path.compare(path.size() - len, len, deleted) == 0)
        path.resize(path.size() - len);
    return path;
}

const std::string &handler_program()
{
    static const std::string path = [] {
        char buf[PATH_MAX];
        return std::string(realpath(vantilink_path, buf) ? buf : vantilink_path);
    }();
    return path;
}

pid_t parent_of(pid_t pid)
{
    const std::string stat = read_small_file(proc_path(pid, "stat").c_str());
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    return pid_t(ppid);
}

// A pid descriptor moved above the numbers that select can watch, which the
// clients' connections need; the same descriptor when it cannot be moved.
int out_of_select_range(int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (high < 0)
        return fd;
    close(fd);
    return high;
}

void watch(pid_t pid, int fd)
{
    if (fd >= 0 && !pidfd_watch(fd, uint64_t(pid)))
        log_warn("MGR: Cannot watch taken-over handler %d: %s; looking every second",
                 int(pid), std::strerror(errno));
}

void release(size_t k)
{
    const adopted a = taken[k];
    handlers_remove(a.pid);
    const int slot = slot_find_by_pid(int(a.pid));
    if (slot >= 0)
        slot_set_pid(slot, 0);
    if (a.fd >= 0)
        close(a.fd); // also leaves the epoll set
    taken[k] = taken.back();
    taken.pop_back();
    log_debug("MGR: Taken-over handler %d ended", int(a.pid));
}

bool ended(const adopted &a) { return process_start_ticks(a.pid) != a.start_ticks; }

} // namespace

void raise_descriptor_limit()
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int open_pidfd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_out_of_select_range(int fd) { return out_of_select_range(fd); }

void pidfd_watch_open()
{
    if (watch_fd < 0)
        watch_fd = epoll_create1(EPOLL_CLOEXEC);
}

bool pidfd_watch(int fd, uint64_t key)
{
    pidfd_watch_open();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    return watch_fd >= 0 && epoll_ctl(watch_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

namespace {

// The process pid runs the handler program for our user; with orphans_only,
// no running manager of this program is its parent.  The control group is
// not compared: a manager started by hand, or "--stop-sessions" from a
// shell, is not in the service's group while the handlers are.  Handlers of
// another instance (another status directory) never show up here: their
// entries are in their own directory, and handlers_without_entry compares
// the directory each handler writes to.
bool process_is_our_handler(pid_t pid, bool orphans_only)
{
    if (pid <= 1 || pid == getpid())
        return false;
    if (program_of(proc_path(pid, "exe")) != handler_program())
        return false;
    struct stat st;
    if (stat(proc_path(pid, "").c_str(), &st) < 0 || st.st_uid != geteuid())
        return false;
    if (orphans_only) {
        // A handler whose manager still runs is that manager's to count.
        const pid_t parent = parent_of(pid);
        if (parent > 1 && program_of(proc_path(parent, "exe")) == program_of("/proc/self/exe"))
            return false;
    }
    return true;
}

// The status directory setting a process started with ("" when unset).
std::string status_dir_setting(const char *environ_path)
{
    const std::string env = read_small_file(environ_path);
    constexpr const char *key = "VANTID_STATUS_DIR=";
    const size_t keylen = std::strlen(key);
    for (size_t at = 0; at < env.size();) {
        const size_t end = env.find('\0', at);
        const std::string var = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (var.compare(0, keylen, key) == 0)
            return var.substr(keylen);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

// Handlers of ours that have no session entry in list: started a moment
// before the earlier manager ended, they write it within milliseconds.
// Only those that write to our status directory count.
int handlers_without_entry(const session_listing &list)
{
    const std::string our_dir = status_dir_setting("/proc/self/environ");
    std::unordered_set<pid_t> listed;
    for (const session_info &s : list.live)
        listed.insert(pid_t(s.pid));
    int count = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || listed.count(pid_t(pid)))
            continue;
        if (process_is_our_handler(pid_t(pid), true) &&
            status_dir_setting(proc_path(pid_t(pid), "environ").c_str()) == our_dir)
            ++count;
    }
    closedir(d);
    return count;
}

// The session entries, once every running handler of ours has one (or a
// second has passed).  false when the directory cannot be read.
bool list_entries(session_listing &list)
{
    constexpr int LOOKS = 10;
    constexpr useconds_t LOOK_INTERVAL_US = 100 * 1000;
    for (int look = 1;; ++look) {
        list = session_listing{};
        if (!sessionstat_list(sessionstat_dir(), list))
            return false;
        const int missing = handlers_without_entry(list);
        if (missing == 0)
            return true;
        if (look == LOOKS) {
            log_warn("MGR: %d running handler%s without a session entry: not taken over", missing,
                     missing == 1 ? "" : "s");
            return true;
        }
        usleep(LOOK_INTERVAL_US);
    }
}

} // namespace

bool handler_is_ours(const session_info &s, bool orphans_only)
{
    if (!session_is_live(s) || !process_is_our_handler(pid_t(s.pid), orphans_only))
        return false;
    // The start time again: the checks above read a process by its number.
    return session_is_live(s);
}

int entry_call_id_base(const session_info &s)
{
    // An entry written before the base had its field still holds the call's
    // own Call ID, which lies in the block; without a call it tells nothing.
    if (s.call_id_base == 0 && s.has_call)
        return s.own_call_id & ~(CALL_ID_STEP - 1);
    if (s.call_id_base == 0)
        return CALL_ID_BASE_UNKNOWN;
    return int(s.call_id_base & ~uint32_t(CALL_ID_STEP - 1));
}

int adopt_running_handlers()
{
    session_listing list;
    if (!list_entries(list)) {
        if (errno != ENOENT)
            log_warn("MGR: Cannot read the session entries in %s: %s", sessionstat_dir(),
                     std::strerror(errno));
        return 0;
    }
    if (list.live.empty())
        return 0;
    raise_descriptor_limit();
    if (!handlers_reserve(handlers_capacity() + int(list.live.size())))
        log_err("MGR: Not enough memory to take over %zu running handlers", list.live.size());
    int count = 0;
    for (const session_info &s : list.live) {
        if (!session_is_live(s))
            continue;
        // A live entry that does not look like an orphaned handler of ours
        // keeps its address and Call IDs all the same while it runs: handing
        // them out again could put two sessions on one address.
        const bool ours = handler_is_ours(s, true);
        const pid_t pid = pid_t(s.pid);
        const int fd = out_of_select_range(open_pidfd(pid));
        if (fd >= 0 && process_start_ticks(pid) != s.start_ticks) {
            close(fd); // ended, and its number taken again, since the check
            continue;
        }
        in_addr source{};
        source.s_addr = s.client_addr;
        const int base = entry_call_id_base(s);
        const bool added = base == CALL_ID_BASE_UNKNOWN ? handlers_add_unknown_base(pid, source)
                                                        : handlers_add(pid, uint16_t(base), source);
        if (!added) {
            log_err("MGR: No room to record taken-over handler %d", int(pid));
            if (fd >= 0)
                close(fd);
            continue;
        }
        held_place place{int(pid), {}, {}};
        std::snprintf(place.local, sizeof place.local, "%.15s", s.ppp_local);
        std::snprintf(place.remote, sizeof place.remote, "%.15s", s.ppp_remote);
        if (!slot_hold(place))
            log_err("MGR: Not enough memory to hold %s for handler %d", place.remote, int(pid));
        watch(pid, fd);
        taken.push_back({pid, s.start_ticks, fd});
        const char *where = place.remote[0] ? place.remote : "an address pppd chose";
        if (base == CALL_ID_BASE_UNKNOWN)
            log_warn("MGR: Handler %d of %s names no Call ID range: no new call from %s until it "
                     "ends", int(pid), where, inet_ntoa(source));
        if (!ours) {
            log_warn("MGR: Process %d of the session entry for %s is not an orphaned handler "
                     "of ours: not taken over; its address and Call IDs stay reserved while it runs",
                     int(pid), where);
            continue;
        }
        managerstat_add(MGR_HANDLERS_ADOPTED);
        log_debug("MGR: Took over handler %d of %s (Call IDs from %d)", int(pid), where, base);
        ++count;
    }
    if (count)
        log_info("MGR: Took over %d running handler%s of an earlier manager", count,
                 count == 1 ? "" : "s");
    return count;
}

int adopt_watch_fd() { return watch_fd; }

int64_t adopt_poll_ms()
{
    for (const adopted &a : taken)
        if (a.fd < 0)
            return POLL_MS;
    return -1;
}

void adopt_reap()
{
    if (watch_fd >= 0) {
        // A pid descriptor turns readable when its process has ended.
        epoll_event evs[64];
        int n;
        while ((n = epoll_wait(watch_fd, evs, 64, 0)) > 0) {
            for (int i = 0; i < n; ++i) {
                const uint64_t key = evs[i].data.u64;
                if (key & PIDFD_WATCH_CHILD)
                    children_ready(pid_t(uint32_t(key)));
                else
                    adopt_pid_reused(pid_t(key));
            }
            if (n < 64)
                break;
        }
    }
    if (adopt_poll_ms() < 0 || monotonic_ms() < next_poll_ms)
        return;
    next_poll_ms = monotonic_ms() + POLL_MS;
    for (size_t k = taken.size(); k-- > 0;)
        if (taken[k].fd < 0 && ended(taken[k]))
            release(k);
}

void adopt_pid_reused(pid_t pid)
{
    for (size_t k = 0; k < taken.size(); ++k)
        if (taken[k].pid == pid) {
            release(k);
            return;
        }
}

int adopt_count() { return int(taken.size()); }
