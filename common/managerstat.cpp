// SPDX-License-Identifier: GPL-2.0-or-later
#include "managerstat.h"

#include "sessionstat.h"
#include "sharedpage.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// seq: odd while the writer updates, as in the session entries.
struct stats_file {
    uint32_t magic;
    uint32_t version;
    // Size of the stats part; the reader refuses a value smaller than its own struct and accepts a
    // larger one.
    uint32_t size;
    uint32_t seq;
    manager_stats stats;
};
constexpr size_t STATS_FILE_SIZE = 4096;
static_assert(sizeof(stats_file) <= STATS_FILE_SIZE);
constexpr int READ_TRIES = 1000;

// Indexed by mgr_count, so the order must follow the enum; the assertion below checks only the
// number of entries.
const char *const NAMES[] = {
    "accepted",           "refused_per_source",    "refused_rate",
    "refused_no_slot",    "refused_bad_first",     "refused_first_timeout",
    "handlers_launched",  "handlers_adopted",      "handlers_failed_limit",
};
static_assert(sizeof NAMES / sizeof NAMES[0] == mgr_count_kinds);

// The working copy: changes are made here first and the whole struct is then copied to the page,
// so counting goes on when no page is mapped.
manager_stats local{};
stats_file *mapped = nullptr;
pid_t owner = 0;
char file_path[512];

std::atomic_ref<uint32_t> seq_of(stats_file *f) { return std::atomic_ref<uint32_t>(f->seq); }

void publish()
{
    if (!mapped)
        return;
    sharedpage_store(mapped->seq, &mapped->stats, &local, sizeof local);
}

} // namespace

const char *mgr_count_name(uint32_t kind)
{
    return kind < mgr_count_kinds ? NAMES[kind] : nullptr;
}

const char *managerstat_path(const char *dir, char *buf, unsigned size)
{
    std::snprintf(buf, size, "%s/manager.stats", dir);
    return buf;
}

bool managerstat_create()
{
    const char *dir = sessionstat_dir();
    char temp_path[sizeof file_path];
    managerstat_path(dir, file_path, sizeof file_path);
    const int n = std::snprintf(temp_path, sizeof temp_path, "%s/.manager.new", dir);
    // managerstat_path returns no length, so a file_path that fills its buffer counts as cut off:
    // 511 characters plus the terminator make 512, which is refused.
    if (n < 0 || size_t(n) >= sizeof temp_path || std::strlen(file_path) + 1 >= sizeof file_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (mkdir(dir, 0755) < 0 && errno != EEXIST)
        return false;
    // Set before the page is made, so its first content already carries the process's identity and
    // any counts added earlier.
    local.pid = uint32_t(getpid());
    local.start_ticks = process_start_ticks(getpid());
    local.started_unix = int64_t(time(nullptr));
    stats_file start{};
    start.magic = MANAGER_STATS_MAGIC;
    start.version = MANAGER_STATS_VERSION;
    start.size = sizeof(manager_stats);
    start.stats = local;
    auto *f = static_cast<stats_file *>(
        sharedpage_create(temp_path, file_path, STATS_FILE_SIZE, &start, sizeof start));
    if (!f)
        return false;
    mapped = f;
    owner = getpid();
    return true;
}

void managerstat_add(mgr_count kind, uint64_t n)
{
    if (kind >= mgr_count_kinds)
        return;
    local.counts[kind] += n;
    publish();
}

void managerstat_set_live(uint64_t live)
{
    local.live_handlers = live;
    publish();
}

void managerstat_remove()
{
    // A forked child inherits mapped and owner but has another pid, so its call leaves the file in
    // place.
    if (!mapped || getpid() != owner)
        return;
    unlink(file_path);
    munmap(mapped, STATS_FILE_SIZE);
    mapped = nullptr;
}

const manager_stats &managerstat_current() { return local; }

bool managerstat_read(const char *path, manager_stats &out)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st{};
    // Checked before mapping, since reading a mapped page that lies beyond the end of the file
    // raises SIGBUS.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) < sizeof(stats_file)) {
        close(fd);
        errno = EPROTO;
        return false;
    }
    void *m = mmap(nullptr, sizeof(stats_file), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED)
        return false;
    auto *f = static_cast<stats_file *>(m);
    bool ok = false;
    // The error left when all tries run out; a header that does not match replaces it with EPROTO.
    errno = EBUSY;
    for (int i = 0; i < READ_TRIES && !ok; ++i) {
        const uint32_t before = seq_of(f).load(std::memory_order_acquire);
        if (f->magic != MANAGER_STATS_MAGIC || f->version != MANAGER_STATS_VERSION ||
            f->size < sizeof(manager_stats)) {
            errno = EPROTO;
            break;
        }
        std::memcpy(&out, &f->stats, sizeof out);
        // An odd number means the copy was taken during an update, so it is thrown away and the
        // writer gets a chance to finish.
        if (before & 1) {
            sched_yield();
            continue;
        }
        // Keeps the reads of the copy ahead of the second read of seq. If seq was 6 before and is
        // 8 now, an update came in between and the copy is taken again; out is meaningful only
        // when true is returned.
        std::atomic_thread_fence(std::memory_order_acquire);
        ok = seq_of(f).load(std::memory_order_relaxed) == before;
    }
    munmap(m, sizeof(stats_file));
    return ok;
}
