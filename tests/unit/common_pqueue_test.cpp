// SPDX-License-Identifier: GPL-2.0-or-later
// The reorder queue: order, duplicates, signed numbers, recycling of entries
// and buffers, deadlines.
#include "logcapture.h"
#include "pqueue.h"

#include <gtest/gtest.h>

#include <ctime>

#include <cstring>
#include <syslog.h>
#include <vector>

namespace {

// Tests move this by hand, so deadlines can be checked to the microsecond without sleeping.
timeval fake_now{};
int fake_clock(timeval *now)
{
    *now = fake_now;
    return 0;
}

class PqueueTest : public ::testing::Test {
protected:
    log_capture log; // every message of the test, none to syslog
    void SetUp() override
    {
        // The queue is one global object, so entries and free buffers from an earlier test would
        // otherwise change what this one sees.
        pqueue_reset_for_test();
        fake_now = {1000, 0};
        pqueue_set_clock_for_test(fake_clock);
    }
    void TearDown() override
    {
        // Null puts the real clock back; without it, later users of the queue would go on reading
        // the frozen fake_now.
        pqueue_set_clock_for_test(nullptr);
        pqueue_reset_for_test();
    }

    // Adds len copies of fill from a temporary vector that is gone on return, so the queue must
    // not keep the pointer. len must not be negative here, as it becomes the vector's size; the
    // negative case calls pqueue_add directly.
    static int add(int32_t seq, int32_t len = 10, uint8_t fill = 0xAA)
    {
        std::vector<uint8_t> bytes(size_t(len), fill);
        return pqueue_add(seq, bytes.data(), len);
    }

    // The queue's numbers head to tail, checking the back links on the way.
    static std::vector<int32_t> numbers()
    {
        std::vector<int32_t> out;
        pqueue_entry *prev = nullptr;
        // prev trails e by one entry, so the head must have a null back link and each later entry
        // must point to the one just visited.
        for (pqueue_entry *e = pqueue_head(); e; prev = e, e = e->next) {
            EXPECT_EQ(e->prev, prev);
            out.push_back(e->seq);
        }
        return out;
    }

    // Searches from the head and gives null when the number is not queued; the tests that
    // dereference the result first make sure that it is.
    static pqueue_entry *find(int32_t seq)
    {
        for (pqueue_entry *e = pqueue_head(); e; e = e->next)
            if (e->seq == seq)
                return e;
        return nullptr;
    }
};

TEST_F(PqueueTest, KeepsAscendingOrderWhateverTheArrival)
{
    // Between them the arrivals hit each place of insertion. In {9, 7, 8, 1, 10}, 7 and 1 go in
    // before the head, 8 between two entries and 10 behind the tail.
    struct {
        std::vector<int32_t> added, queued;
    } const cases[] = {
        {{5, 3, 4}, {3, 4, 5}},
        {{1, 2, 3}, {1, 2, 3}},
        {{9, 7, 8, 1, 10}, {1, 7, 8, 9, 10}},
        // Signed order: 0x80000000 is the lowest, 0xFFFFFFFF (-1) before 0.
        {{0, -1, INT32_MIN}, {INT32_MIN, -1, 0}},
        {{int32_t(0x7FFFFFFF), int32_t(0x80000000u)}, {INT32_MIN, INT32_MAX}},
    };
    for (const auto &c : cases) {
        // Without this, numbers left from the case before would mix in: the 3 of {1, 2, 3} would
        // be refused as a duplicate of the first case's 3.
        pqueue_reset_for_test();
        for (int32_t seq : c.added)
            EXPECT_EQ(add(seq), 0);
        EXPECT_EQ(numbers(), c.queued);
        EXPECT_EQ(pqueue_head()->seq, c.queued.front());
        EXPECT_EQ(pqueue_count(), int32_t(c.queued.size()));
    }
}

TEST_F(PqueueTest, CopiesThePayload)
{
    uint8_t bytes[] = {1, 2, 3, 4};
    ASSERT_EQ(pqueue_add(7, bytes, 4), 0);
    // Changing the caller's buffer after the add shows that the entry holds its own copy.
    bytes[0] = 99;
    pqueue_entry *e = pqueue_head();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->length, 4);
    EXPECT_EQ(std::memcmp(e->data, "\x01\x02\x03\x04", 4), 0);
    // The total counts payload bytes, not buffer capacity, which is 128 for so short a payload.
    EXPECT_EQ(pqueue_bytes(), 4);
}

TEST_F(PqueueTest, DuplicateIsRefusedAndItsEntryRecycled)
{
    log.clear();
    ASSERT_EQ(add(3, 10, 0x11), 0);
    ASSERT_EQ(add(5, 10, 0x22), 0);
    // The second 5 differs in length and fill, so the checks below can tell an untouched entry
    // from an overwritten one. The byte total stays at 10 + 10.
    EXPECT_EQ(add(5, 20, 0x33), -1);
    EXPECT_TRUE(log.contains(LOG_WARNING, "discarding duplicate packet 5"));
    EXPECT_EQ(numbers(), (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(find(5)->length, 10);
    EXPECT_EQ(find(5)->data[0], 0x22);
    EXPECT_EQ(pqueue_bytes(), 20);

    // The refused entry waits on the free list and the next add takes it.
    pqueue_entry *spare = pqueue_freelist_for_test();
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(spare->next, nullptr);
    ASSERT_EQ(add(4), 0);
    EXPECT_EQ(find(4), spare);
    // The spare was the sole free entry, so an empty list shows that it was unlinked when taken
    // and not just copied from.
    EXPECT_EQ(pqueue_freelist_for_test(), nullptr);
    EXPECT_EQ(numbers(), (std::vector<int32_t>{3, 4, 5}));
}

TEST_F(PqueueTest, EmptyPayloadGetsTheSmallestBuffer)
{
    // Null data is accepted together with length 0. The capacity is at least 128 and beyond that
    // exactly the length, so 129 bytes get 129; a negative length is refused.
    ASSERT_EQ(pqueue_add(1, nullptr, 0), 0);
    EXPECT_EQ(pqueue_head()->length, 0);
    EXPECT_EQ(pqueue_head()->capacity, 128);
    ASSERT_EQ(add(2, 129), 0);
    EXPECT_EQ(find(2)->capacity, 129);
    EXPECT_EQ(pqueue_add(3, nullptr, -1), -1);
}

TEST_F(PqueueTest, FreedEntryIsReusedOrEnlargedExactly)
{
    ASSERT_EQ(add(1, 50), 0);
    pqueue_entry *e = pqueue_head();
    // Remembered to show that the next add, 100 bytes into a capacity of 128, keeps the same
    // buffer and not just the same entry.
    uint8_t *buf = e->data;
    ASSERT_EQ(e->capacity, 128);
    pqueue_del(e);

    ASSERT_EQ(add(2, 100, 0x5A), 0);
    EXPECT_EQ(pqueue_head(), e);
    EXPECT_EQ(e->data, buf);
    EXPECT_EQ(e->capacity, 128);
    pqueue_del(e);

    // 300 bytes do not fit in 128, and no other entry is free, so this one's buffer grows to
    // exactly 300. Its address is not compared, since growing may move it; the first and last
    // bytes show that the whole payload arrived.
    ASSERT_EQ(add(3, 300, 0x6B), 0);
    EXPECT_EQ(pqueue_head(), e);
    EXPECT_EQ(e->capacity, 300);
    EXPECT_EQ(e->length, 300);
    EXPECT_EQ(e->data[0], 0x6B);
    EXPECT_EQ(e->data[299], 0x6B);
    EXPECT_EQ(pqueue_freelist_for_test(), nullptr);
}

TEST_F(PqueueTest, FirstFreeEntryThatFitsIsTaken)
{
    ASSERT_EQ(add(1, 50), 0);  // capacity 128
    ASSERT_EQ(add(2, 600), 0); // capacity 600
    pqueue_entry *small = find(1), *large = find(2);
    pqueue_del(large);
    pqueue_del(small); // free list: 128, then 600

    // The entry at the front holds only 128 bytes. The search must go on to the one with 600
    // instead of enlarging the first it meets.
    ASSERT_EQ(add(3, 500), 0);
    EXPECT_EQ(pqueue_head(), large);
    EXPECT_EQ(large->capacity, 600);
    EXPECT_EQ(pqueue_freelist_for_test(), small);
    EXPECT_EQ(small->prev, nullptr);
    // large stood behind small on the free list, so taking it must clear this link, or the list
    // would lead into a queued entry.
    EXPECT_EQ(small->next, nullptr);
    EXPECT_EQ(small->capacity, 128);
}

TEST_F(PqueueTest, DeletingKeepsBothEndsRight)
{
    ASSERT_EQ(add(1), 0);
    pqueue_del(pqueue_head());
    EXPECT_EQ(pqueue_head(), nullptr);
    EXPECT_EQ(pqueue_count(), 0);
    EXPECT_EQ(pqueue_bytes(), 0);
    // A stale tail would hang the next entry off a freed one.
    ASSERT_EQ(add(5), 0);
    ASSERT_EQ(add(6), 0);
    EXPECT_EQ(numbers(), (std::vector<int32_t>{5, 6}));

    ASSERT_EQ(add(7), 0);
    pqueue_del(find(7)); // the tail
    ASSERT_EQ(add(8), 0);
    EXPECT_EQ(numbers(), (std::vector<int32_t>{5, 6, 8}));
    pqueue_del(find(6)); // the middle
    EXPECT_EQ(numbers(), (std::vector<int32_t>{5, 8}));
    pqueue_del(find(5)); // the head
    EXPECT_EQ(numbers(), (std::vector<int32_t>{8}));
    EXPECT_EQ(pqueue_count(), 1);

    // Everything freed is on the free list, most recent first, links sound.
    int free_entries = 0;
    pqueue_entry *prev = nullptr;
    for (pqueue_entry *e = pqueue_freelist_for_test(); e; prev = e, e = e->next) {
        EXPECT_EQ(e->prev, prev);
        ++free_entries;
    }
    EXPECT_EQ(free_entries, 2); // the earlier ones were taken again by 5 and 8
    // 5 was freed after 6 and so stands in front. A freed entry keeps its number until it is used
    // again, which is what lets the list be checked this way.
    EXPECT_EQ(pqueue_freelist_for_test()->seq, 5);
    EXPECT_EQ(pqueue_freelist_for_test()->next->seq, 6);
}

TEST_F(PqueueTest, DeadlineIsThreeTenthsOfASecondAndCarries)
{
    // The values lie around the carry: 699999 + 300000 = 999999 still fits in the same second,
    // while 700000 gives 1000000 and must become second 1001, microsecond 0.
    const long start_usecs[] = {0, 123456, 699999, 700000, 999999};
    for (long usec : start_usecs) {
        pqueue_reset_for_test();
        fake_now = {1000, usec};
        ASSERT_EQ(add(1), 0);
        pqueue_entry *e = pqueue_head();
        EXPECT_GE(e->expiry.tv_usec, 0);
        EXPECT_LE(e->expiry.tv_usec, 999999);
        EXPECT_EQ(e->expiry.tv_sec * 1000000 + e->expiry.tv_usec, 1000L * 1000000 + usec + 300000);
        EXPECT_EQ(pqueue_expiry_time(e), 300000) << usec;

        // The fake clock needs the same carry: from 999999 the sum is 1299998, which becomes one
        // more second and 299998.
        fake_now.tv_usec += 299999;
        fake_now.tv_sec += fake_now.tv_usec / 1000000;
        fake_now.tv_usec %= 1000000;
        EXPECT_EQ(pqueue_expiry_time(e), 1) << usec;
        fake_now.tv_usec += 1;
        fake_now.tv_sec += fake_now.tv_usec / 1000000;
        fake_now.tv_usec %= 1000000;
        EXPECT_EQ(pqueue_expiry_time(e), 0) << usec;
        fake_now.tv_sec += 2;
        // An overdue entry reports how late it is as a negative number and is not held at zero.
        EXPECT_EQ(pqueue_expiry_time(e), -2000000) << usec;
    }
}

TEST_F(PqueueTest, RealClockStampsAboutThreeTenths)
{
    pqueue_set_clock_for_test(nullptr);
    ASSERT_EQ(add(1), 0);
    const int32_t left = pqueue_expiry_time(pqueue_head());
    EXPECT_LE(left, 300000);
    // The 50 ms of slack covers the time that passes between the add and the query.
    EXPECT_GT(left, 250000);
    // Stamped on the monotonic clock, not the time of day, so that a step of
    // the system clock cannot move a queued packet's deadline.
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Adding 0.3 s can carry into the next second, and the clock is read a little after the stamp,
    // so the seconds need not be equal.
    EXPECT_NEAR(double(pqueue_head()->expiry.tv_sec), double(mono.tv_sec), 2.0);
}

} // namespace
