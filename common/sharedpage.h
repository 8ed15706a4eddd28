// SPDX-License-Identifier: GPL-2.0-or-later
// A file that one writer keeps mapped and readers copy: the session entries
// and the manager's counters.  The file appears whole (written under a
// temporary name, then renamed), and the writer updates it under a sequence
// counter that is odd while it writes, with memory stores only.
#pragma once
#include <cstddef>
#include <cstdint>

// Creates the file at temp_path with size bytes, the first of them a copy of
// first (first_size bytes), maps it shared and renames it to path.  The
// mapping, or nullptr with errno set (nothing is left behind then).
void *sharedpage_create(const char *temp_path, const char *path, size_t size, const void *first,
                        size_t first_size);

// Copies n bytes from src to dst under the sequence counter seq.
void sharedpage_store(uint32_t &seq, void *dst, const void *src, size_t n);
