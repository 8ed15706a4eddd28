// SPDX-License-Identifier: GPL-2.0-or-later
#include "pqueue.h"

#include "log.h"
#include "ratelimit.h"

// The allocation invariant is checked in every build type.
#undef NDEBUG
#include <cassert>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

int32_t packet_timeout_usecs = 300000;

namespace {

pqueue_entry *pq_head = nullptr;
pqueue_entry *pq_tail = nullptr;
pqueue_entry *pq_freelist_head = nullptr;
int32_t pq_count = 0;
int32_t pq_bytes = 0;

constexpr int32_t min_buffer = 128; // small packets share one size class

// Deadlines are measured on the monotonic clock: a step of the time of day
// (NTP, an operator's date) must neither hold a packet for hours nor wrap
// the 32-bit microsecond difference that pqueue_expiry_time returns.
int system_clock(timeval *now)
{
    timespec ts{};
    const int status = clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = suseconds_t(ts.tv_nsec / 1000);
    return status;
}
pqueue_clock_fn clock_now = system_clock;

void freelist_push(pqueue_entry *entry)
{
    entry->prev = nullptr;
    entry->next = pq_freelist_head;
    if (pq_freelist_head)
        pq_freelist_head->prev = entry;
    pq_freelist_head = entry;
}

void freelist_unlink(pqueue_entry *entry)
{
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        pq_freelist_head = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    if (pq_freelist_head)
        pq_freelist_head->prev = nullptr;
}

// An entry whose buffer holds at least packlen bytes: a free one that fits,
// else the free list's head enlarged, else a new one.
pqueue_entry *pqueue_alloc(int32_t packlen)
{
    pqueue_entry *newent = nullptr;
    if (pq_freelist_head) {
        for (pqueue_entry *e = pq_freelist_head; e; e = e->next)
            if (e->capacity >= packlen) {
                newent = e;
                break;
            }
        if (newent) {
            freelist_unlink(newent);
        } else {
            newent = pq_freelist_head;
            // Every free entry holds at least 0 bytes, so packlen > 0 here.
            void *grown = std::realloc(newent->data, size_t(packlen));
            if (!grown) {
                logmsg(LOG_WARNING, "error reallocating packet: %s", std::strerror(errno));
                return nullptr;
            }
            freelist_unlink(newent);
            newent->data = static_cast<uint8_t *>(grown);
            newent->capacity = packlen;
        }
    } else {
        newent = static_cast<pqueue_entry *>(std::calloc(1, sizeof(pqueue_entry)));
        if (!newent) {
            logmsg(LOG_WARNING, "error allocating newent: %s", std::strerror(errno));
            return nullptr;
        }
        newent->capacity = 0;
    }
    if (newent->capacity == 0) {
        const int32_t size = packlen > min_buffer ? packlen : min_buffer;
        newent->data = static_cast<uint8_t *>(std::malloc(size_t(size)));
        if (!newent->data) {
            logmsg(LOG_WARNING, "error allocating packet: %s", std::strerror(errno));
            // The entry itself is kept for later use, with no buffer.
            freelist_push(newent);
            return nullptr;
        }
        newent->capacity = size;
    }
    assert(newent->capacity >= packlen);
    return newent;
}

} // namespace

int pqueue_add(int32_t seq, const uint8_t *packet, int32_t packlen)
{
    if (packlen < 0)
        return -1;
    pqueue_entry *newent = pqueue_alloc(packlen);
    if (!newent)
        return -1;

    if (packlen > 0)
        std::memcpy(newent->data, packet, size_t(packlen));
    newent->next = newent->prev = nullptr;
    newent->seq = seq;
    newent->length = packlen;

    timeval now{};
    clock_now(&now);
    const long usec = now.tv_usec + long(packet_timeout_usecs);
    newent->expiry.tv_sec = now.tv_sec + usec / 1000000;
    newent->expiry.tv_usec = usec % 1000000;

    pqueue_entry *point = pq_head;
    for (; point; point = point->next) {
        if (point->seq == seq) {
            // Repeats of a queued number cost a remote peer nothing to send.
            LOG_RATELIMITED(LOG_WARNING, "discarding duplicate packet %d", seq);
            freelist_push(newent);
            return -1;
        }
        if (seq < point->seq)
            break;
    }
    if (point) { // before point
        newent->next = point;
        newent->prev = point->prev;
        if (point->prev)
            point->prev->next = newent;
        else
            pq_head = newent;
        point->prev = newent;
    } else if (pq_tail) { // after the tail
        newent->prev = pq_tail;
        pq_tail->next = newent;
        pq_tail = newent;
    } else { // the only entry
        pq_head = pq_tail = newent;
    }
    ++pq_count;
    pq_bytes += packlen;
    return 0;
}

int pqueue_del(pqueue_entry *entry)
{
    if (pq_head == entry)
        pq_head = entry->next;
    if (pq_tail == entry)
        pq_tail = entry->prev;
    if (entry->prev)
        entry->prev->next = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    --pq_count;
    pq_bytes -= entry->length;
    freelist_push(entry);
    return 0;
}

pqueue_entry *pqueue_head() { return pq_head; }

int32_t pqueue_expiry_time(pqueue_entry *entry)
{
    timeval now{};
    clock_now(&now);
    // Modulo 2^32, as the deadline is defined in 32-bit arithmetic.
    const uint32_t secs = uint32_t(entry->expiry.tv_sec - now.tv_sec);
    const uint32_t usecs = uint32_t(entry->expiry.tv_usec - now.tv_usec);
    return int32_t(secs * 1000000u + usecs);
}

int64_t pqueue_now_us()
{
    timeval now{};
    clock_now(&now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
}

int32_t pqueue_count() { return pq_count; }
int32_t pqueue_bytes() { return pq_bytes; }

void pqueue_set_clock_for_test(pqueue_clock_fn clock) { clock_now = clock ? clock : system_clock; }

pqueue_entry *pqueue_freelist_for_test() { return pq_freelist_head; }

void pqueue_reset_for_test()
{
    for (pqueue_entry *lists[] = {pq_head, pq_freelist_head}; pqueue_entry * e : lists)
        while (e) {
            pqueue_entry *next = e->next;
            std::free(e->data);
            std::free(e);
            e = next;
        }
    pq_head = pq_tail = pq_freelist_head = nullptr;
    pq_count = pq_bytes = 0;
}
