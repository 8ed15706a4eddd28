// SPDX-License-Identifier: GPL-2.0-or-later
// Handing packets and frames on between the two halves of the data path:
// one at a time, or gathered and handed on together by a flush.
#pragma once

#include <cstdio>
#include <cstdlib>

// Hands a packet or frame on: (descriptor, bytes, length) -> negative on failure.
using delivery_fn = int (*)(int fd, const void *data, unsigned len);
// Batched hand-over.  A gathering delivery function takes an item as above
// but may hold it (returning 1; 0 when it refused the item for good) until
// its flush function hands on everything held, in order, with as few system
// calls as it can.  A flush returns how many it handed on: all, or fewer
// when the one at that index failed (errno set), and those after it are
// given back unsent.  At most GRE_SEND_BATCH items wait for one flush.
using flush_fn = int (*)(int fd);
constexpr int GRE_SEND_BATCH = 64;

// The lockstep.  A caller that gathers keeps a record of each item held (a
// gathering function returned 1), so that a flush handing on fewer than
// all tells it which item failed: decaps_hdlc records the frames of a read
// (hdlc.cpp, hdlc_gathered), and the GRE batch it gathers into holds the
// packets (pptpgre.cpp, gre_gathered).  The two counts move together: both
// are 0 between calls, each item held adds one to both, a flush takes both
// back to 0, and neither passes GRE_SEND_BATCH.  A count out of step would
// make a failed send hold the wrong frame, or re-send frames already sent.
//
// batch_check_lockstep ends the process, with a message on stderr, when
// the records and the items held differ or pass the bound.  It is compiled
// in debug builds and where VANTID_CHECK_BATCHING is defined (the fuzz and
// sanitizer builds); elsewhere it is nothing.
#if !defined(NDEBUG) || defined(VANTID_CHECK_BATCHING)
constexpr bool batch_checks = true;
#else
constexpr bool batch_checks = false;
#endif

inline void batch_check_lockstep(int recorded, int held, const char *where)
{
    if constexpr (batch_checks) {
        if (recorded != held || held < 0 || held > GRE_SEND_BATCH) {
            std::fprintf(stderr, "batching out of step %s: %d recorded, %d held\n", where,
                         recorded, held);
            std::abort();
        }
    }
}
