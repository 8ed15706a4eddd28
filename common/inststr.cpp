// SPDX-License-Identifier: GPL-2.0-or-later
#include "inststr.h"

#include <cstring>

// The title is written over the argument strings in place; the pointers in
// argv are never changed, so every argument outside the title reads as its
// own (possibly emptied) string afterwards.
void inststr(int argc, char **argv, const char *title)
{
    char *const start = argv[0];
    const size_t n = std::strlen(title);
    const size_t m = std::strlen(start);

    if (m >= n) {
        std::memset(start, 0, m);
        std::memcpy(start, title, n + 1);
        for (char **arg = argv + 1; *arg; ++arg)
            std::memset(*arg, 0, std::strlen(*arg));
        return;
    }

    // The writable area: the first argument and every argument stored
    // directly behind the area's end so far.
    char *end = start + m;
    for (int i = 1; i < argc; ++i)
        if (argv[i] == end + 1)
            end = argv[i] + std::strlen(argv[i]);
    std::memset(start, 0, size_t(end - start) + 1);
    const size_t fit = n < size_t(end - start) ? n : size_t(end - start);
    std::memcpy(start, title, fit);
    start[fit] = '\0';
}
