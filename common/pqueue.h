// SPDX-License-Identifier: GPL-2.0-or-later
// Reorder queue for GRE data packets that arrive ahead of sequence: numbered
// byte strings in ascending (signed) order, each with a deadline.  Entries
// and their buffers are recycled through a free list, never given back.
#pragma once

#include <cstdint>
#include <sys/time.h>

struct pqueue_entry {
    pqueue_entry *next;
    pqueue_entry *prev;
    int32_t seq;
    timeval expiry;
    uint8_t *data;
    int32_t length;
    int32_t capacity;
};

// How long a queued packet may wait, in microseconds (0.3 s).
extern int32_t packet_timeout_usecs;

// Copies the payload in; 0 when queued, -1 for a duplicate or no memory.
int pqueue_add(int32_t seq, const uint8_t *packet, int32_t packlen);
// Unlinks the entry and puts it on the free list; always 0.
int pqueue_del(pqueue_entry *entry);
// The entry with the lowest number, or nullptr.
pqueue_entry *pqueue_head();
// Microseconds until the entry's deadline; <= 0 once it has passed.
int32_t pqueue_expiry_time(pqueue_entry *entry);

// How many entries are queued, and their payload bytes in total: the GRE
// receiver bounds both.
int32_t pqueue_count();
int32_t pqueue_bytes();

// The clock for stamping and measuring deadlines: CLOCK_MONOTONIC as a
// timeval unless a test installs its own (nullptr restores it).  What is
// timed against the deadlines reads it too, in microseconds.
int64_t pqueue_now_us();
using pqueue_clock_fn = int (*)(timeval *now);
void pqueue_set_clock_for_test(pqueue_clock_fn clock);
// Test support: the free list's head, and a return to the empty start state
// (every entry and buffer given back to the allocator).
pqueue_entry *pqueue_freelist_for_test();
void pqueue_reset_for_test();
