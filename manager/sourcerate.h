// SPDX-License-Identifier: GPL-2.0-or-later
// The rate of new connections from each source address, bounded by a token
// bucket before the manager forks anything for them: a source may open a
// burst of connections at once, then so many per second.  The buckets live
// in a table of fixed size; when a new source finds it full, an idle entry
// (a bucket that has filled up again) makes room, or else the one that has
// gone unused longest.
#pragma once

#include <cstdint>
#include <netinet/in.h>

constexpr int SOURCE_RATE_TABLE_SIZE = 1024;

// per_second 0 turns the bound off; burst is at least 1.
void sourcerate_configure(int per_second, int burst);

enum class source_admit {
    pass,     // a token taken
    churning, // a token taken, but the source has spent more than half its burst
    refused,  // no token left
};
source_admit sourcerate_admit(in_addr source, int64_t now_ms);

// Entries in use, and an empty table (for tests and a fresh start).
int sourcerate_tracked();
void sourcerate_reset();
