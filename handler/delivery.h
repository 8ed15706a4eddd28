// SPDX-License-Identifier: GPL-2.0-or-later
// Handing packets and frames on between the two halves of the data path:
// one at a time, or gathered and handed on together by a flush.
#pragma once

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
