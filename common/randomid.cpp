// SPDX-License-Identifier: GPL-2.0-or-later
#include "randomid.h"

#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace {

// splitmix64 over the clock and the pid: used only when getrandom fails
// (a kernel without it, or a seccomp filter that refuses it).
uint64_t fallback_state = 0;

uint32_t fallback_u32()
{
    if (fallback_state == 0) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        fallback_state = uint64_t(ts.tv_sec) * 1000000007u ^ uint64_t(ts.tv_nsec) << 20 ^
                         uint64_t(getpid());
    }
    uint64_t z = (fallback_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 32);
}

uint32_t kernel_u32()
{
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == ssize_t(sizeof v))
        return v;
    return fallback_u32();
}

uint32_t (*source)() = kernel_u32;

} // namespace

uint32_t random_below(uint32_t n)
{
    if (n == 0)
        return 0;
    // Values in the top partial range of n are drawn again, so that every
    // result is equally likely.
    const uint32_t partial = uint32_t(-n) % n; // 2^32 mod n
    for (;;) {
        const uint32_t v = source();
        if (partial == 0 || v < uint32_t(0) - partial)
            return v % n;
    }
}

void random_set_source_for_test(uint32_t (*s)()) { source = s ? s : kernel_u32; }
