// SPDX-License-Identifier: GPL-2.0-or-later
#include "sharedpage.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Publishes a file-backed shared mapping by rename, so a reader opening path finds it already
// filled; later updates bracket their copy with two counter steps.
void *sharedpage_create(const char *temp_path, const char *path, size_t size, const void *first,
                        size_t first_size)
{
    const int fd = open(temp_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return nullptr;
    void *m = MAP_FAILED;
    if (ftruncate(fd, off_t(size)) == 0)
        m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved because close and unlink may overwrite errno.
    const int err = errno;
    close(fd); // the mapping keeps the file
    if (m == MAP_FAILED) {
        unlink(temp_path);
        errno = err;
        return nullptr;
    }
    std::memcpy(m, first, first_size);
    if (rename(temp_path, path) < 0) {
        const int e = errno;
        munmap(m, size);
        unlink(temp_path);
        errno = e;
        return nullptr;
    }
    return m;
}

void sharedpage_store(uint32_t &seq, void *dst, const void *src, size_t n)
{
    std::atomic_ref<uint32_t> s(seq);
    // A separate load and store, not an atomic increment: two writers at once could lose a step.
    const uint32_t before = s.load(std::memory_order_relaxed);
    s.store(before + 1, std::memory_order_relaxed);
    // Orders the odd value before the copied bytes: seq goes from 4 to 5 before the copy, then to
    // 6 after it.
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(dst, src, n);
    s.store(before + 2, std::memory_order_release);
}
