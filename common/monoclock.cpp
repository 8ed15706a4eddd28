// SPDX-License-Identifier: GPL-2.0-or-later
#include "monoclock.h"

#include <time.h>

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down: 2 s plus 1999999 ns gives 2001.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
