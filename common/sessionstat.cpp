// SPDX-License-Identifier: GPL-2.0-or-later
#include "sessionstat.h"

#include "sharedpage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#ifndef VANTID_STATUS_DIR
#define VANTID_STATUS_DIR "/run/vantid"
#endif

namespace {

// The page as it lies in the file.  seq is the sequence counter: the writer
// makes it odd, writes info, and makes it even again; a reader that saw the
// same even value before and after its copy has a consistent one.
struct session_file {
    uint32_t magic;
    uint32_t version;
    uint32_t info_size;
    uint32_t seq;
    session_info info;
};
static_assert(sizeof(session_file) <= SESSION_FILE_SIZE);

constexpr const char *ENTRY_SUFFIX = ".session";
constexpr int READ_TRIES = 1000;

session_file *mapped = nullptr;
// A forked child inherits mapped as well, so the creator's pid is kept to tell the two apart.
pid_t owner = 0;
char entry_path[512];

std::atomic_ref<uint32_t> seq_of(session_file *f) { return std::atomic_ref<uint32_t>(f->seq); }

bool make_dir(const char *dir)
{
    if (mkdir(dir, 0755) == 0 || errno == EEXIST)
        return true;
    return false;
}

// A consistent copy of f's info, or busy when the writer kept changing it
// (or died in the middle of a write); out is filled even then, and its pid
// and start time, written once before the entry appeared, are whole.
entry_read copy_consistent(const session_file *src, size_t size, session_info &out)
{
    if (size < sizeof(session_file) - sizeof(session_info))
        return entry_read::bad_layout;
    auto *f = const_cast<session_file *>(src);
    for (int i = 0; i < READ_TRIES; ++i) {
        const uint32_t before = seq_of(f).load(std::memory_order_acquire);
        // An entry of an older handler is shorter: its known part is copied
        // and the fields it lacks read as zero.
        if (f->magic != SESSION_MAGIC || f->version != SESSION_LAYOUT_VERSION ||
            f->info_size < SESSION_INFO_MIN_SIZE ||
            size < sizeof(session_file) - sizeof(session_info) + f->info_size)
            return entry_read::bad_layout;
        const size_t known = std::min<size_t>(f->info_size, sizeof out);
        std::memset(&out, 0, sizeof out);
        std::memcpy(&out, &f->info, known);
        if (before & 1) {
            sched_yield();
            continue;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_of(f).load(std::memory_order_relaxed) == before)
            return entry_read::ok;
    }
    return entry_read::busy;
}

bool is_entry_name(const char *name)
{
    const size_t n = std::strlen(name);
    const size_t s = std::strlen(ENTRY_SUFFIX);
    return name[0] != '.' && n > s && std::strcmp(name + n - s, ENTRY_SUFFIX) == 0;
}

} // namespace

uint64_t session_dropped(const session_info &s)
{
    // lost counts missing numbers and reordered counts packets that were queued, so neither
    // belongs in this sum.
    return s.queue_overflow + s.out_of_window + s.header_rejects + s.short_packets +
           s.too_large_out + s.too_large_in + s.send_dropped + s.stale_queued + s.pty_dropped;
}

const char *sessionstat_dir()
{
    const char *env = std::getenv("VANTID_STATUS_DIR");
    return env && env[0] ? env : VANTID_STATUS_DIR;
}

uint64_t process_start_ticks(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    // The name in parentheses may hold anything, ')' included: the fields
    // start after the last one.  State is field 3, start time field 22.
    const char *p = std::strrchr(buf, ')');
    if (!p)
        return 0;
    ++p;
    // Each pass steps over one field, 3 to 21, leaving p at the space before field 22, which
    // strtoull skips.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ')
            ++p;
        if (field == 3 && (*p == 'Z' || *p == 'X'))
            return 0; // ended, only not reaped yet
        while (*p && *p != ' ')
            ++p;
        if (!*p)
            return 0;
    }
    return std::strtoull(p, nullptr, 10);
}

std::string session_file_path(const char *dir, pid_t pid)
{
    return std::string(dir) + "/" + std::to_string(int(pid)) + ENTRY_SUFFIX;
}

bool sessionstat_create(const session_info &first)
{
    const char *dir = sessionstat_dir();
    const pid_t pid = getpid();
    char temp_path[sizeof entry_path];
    const int a = std::snprintf(entry_path, sizeof entry_path, "%s/%d%s", dir, int(pid),
                                ENTRY_SUFFIX);
    const int b = std::snprintf(temp_path, sizeof temp_path, "%s/.%d.new", dir, int(pid));
    if (a < 0 || b < 0 || size_t(a) >= sizeof entry_path || size_t(b) >= sizeof temp_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!make_dir(dir))
        return false;
    session_file start{};
    start.magic = SESSION_MAGIC;
    start.version = SESSION_LAYOUT_VERSION;
    start.info_size = sizeof(session_info);
    start.info = first;
    auto *f = static_cast<session_file *>(
        sharedpage_create(temp_path, entry_path, SESSION_FILE_SIZE, &start, sizeof start));
    if (!f)
        return false;
    mapped = f;
    owner = pid;
    return true;
}

void sessionstat_publish(const session_info &info)
{
    if (!mapped)
        return;
    sharedpage_store(mapped->seq, &mapped->info, &info, sizeof info);
}

void sessionstat_remove()
{
    if (!mapped || getpid() != owner)
        return;
    unlink(entry_path);
    munmap(mapped, SESSION_FILE_SIZE);
    // Turns later publish and remove calls into no-ops instead of accesses to unmapped memory.
    mapped = nullptr;
}

const void *sessionstat_mapping_for_test() { return mapped; }

entry_read sessionstat_read_mapping(const void *mapping, size_t size, session_info &out)
{
    return copy_consistent(static_cast<const session_file *>(mapping), size, out);
}

entry_read sessionstat_read_file(const char *path, session_info &out)
{
    // Non-blocking: a FIFO under an entry's name must not hang the reader.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return entry_read::gone;
    struct stat st;
    // A file shorter than the structure is refused before mapping, as reading beyond its last page
    // would fault.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(sizeof(session_file))) {
        close(fd);
        return entry_read::bad_layout;
    }
    const size_t size = std::min<size_t>(size_t(st.st_size), SESSION_FILE_SIZE);
    void *m = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED)
        return entry_read::gone;
    const entry_read r = copy_consistent(static_cast<const session_file *>(m), size, out);
    munmap(m, size);
    return r;
}

bool session_is_live(const session_info &s)
{
    // process_start_ticks returns 0 on failure, so a recorded 0 would otherwise match a process
    // that is gone.
    if (s.pid == 0 || s.start_ticks == 0)
        return false;
    return process_start_ticks(pid_t(s.pid)) == s.start_ticks;
}

bool sessionstat_list(const char *dir, session_listing &out)
{
    DIR *d = opendir(dir);
    if (!d)
        return false;
    while (const dirent *e = readdir(d)) {
        if (!is_entry_name(e->d_name))
            continue;
        const std::string path = std::string(dir) + "/" + e->d_name;
        // Left uninitialised: it is read only after ok or busy, and both mean at least one copy
        // was made.
        session_info s;
        switch (sessionstat_read_file(path.c_str(), s)) {
        case entry_read::ok:
            if (session_is_live(s))
                out.live.push_back(s);
            else
                ++out.stale;
            break;
        case entry_read::gone:
            break; // removed while we looked: that handler has just ended
        case entry_read::busy:
            if (!session_is_live(s)) {
                ++out.stale; // killed in the middle of an update
                break;
            }
            ++out.unreadable;
            break;
        case entry_read::bad_layout:
            ++out.unreadable;
            break;
        }
    }
    closedir(d);
    // readdir returns names in no particular order.
    std::sort(out.live.begin(), out.live.end(),
              [](const session_info &x, const session_info &y) { return x.pid < y.pid; });
    return true;
}
