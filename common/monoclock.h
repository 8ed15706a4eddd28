// SPDX-License-Identifier: GPL-2.0-or-later
// Milliseconds on the monotonic clock, for timers and durations: a step of
// the time of day (NTP, an operator's date) must not move them.
#pragma once

#include <cstdint>

int64_t monotonic_ms();
