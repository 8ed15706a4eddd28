// SPDX-License-Identifier: GPL-2.0-or-later
// Random numbers for identifiers that an outsider must not guess (Call ID
// blocks and the IDs inside them).  Not for keys: the fallback taken when
// the kernel's generator cannot answer is merely hard to predict.
#pragma once

#include <cstdint>

// A uniformly distributed number in 0 .. n - 1; 0 when n is 0.
uint32_t random_below(uint32_t n);

// Test seam: the source of raw 32-bit numbers (nullptr restores the
// kernel's generator).
void random_set_source_for_test(uint32_t (*source)());
