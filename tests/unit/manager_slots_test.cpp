// SPDX-License-Identifier: GPL-2.0-or-later
#include "slots.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

struct SlotTable : ::testing::Test {
    // Also runs after a test that has already called slot_free, so freeing twice must be harmless.
    void TearDown() override { slot_free(); }
};

TEST_F(SlotTable, EmptyTableFindsNothing)
{
    slot_init(0);
    EXPECT_EQ(slot_table_count(), 0);
    EXPECT_EQ(slot_find_empty(), -1);
    EXPECT_EQ(slot_find_by_pid(0), -1);
    slot_free();
    EXPECT_EQ(slot_table_count(), 0);
}

TEST_F(SlotTable, NewTableIsFreeWithoutAddresses)
{
    slot_init(3);
    EXPECT_EQ(slot_table_count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slot_get_local(i), nullptr);
        EXPECT_EQ(slot_get_remote(i), nullptr);
    }
    EXPECT_EQ(slot_find_empty(), 0);
}

TEST_F(SlotTable, SearchesTakeLowestIndex)
{
    slot_init(3);
    slot_set_pid(1, 17);
    EXPECT_EQ(slot_find_empty(), 0);
    slot_set_pid(0, 23);
    EXPECT_EQ(slot_find_empty(), 2);
    EXPECT_EQ(slot_find_by_pid(17), 1);
    EXPECT_EQ(slot_find_by_pid(99), -1);
    // Pids are now {23, 17, 17}: the duplicate is found at its lower index, 1, and no slot is free
    // until slot 1 is set back to 0.
    slot_set_pid(2, 17);
    EXPECT_EQ(slot_find_by_pid(17), 1);
    EXPECT_EQ(slot_find_empty(), -1);
    slot_set_pid(1, 0);
    EXPECT_EQ(slot_find_empty(), 1);
}

TEST_F(SlotTable, SettersKeepTheirOwnCopies)
{
    slot_init(3);
    std::string text = "10.0.0.1";
    slot_set_local(0, text.c_str());
    slot_set_local(0, "10.0.0.2");
    slot_set_remote(0, text.c_str());
    text[0] = 'X'; // the caller's buffer changes; the table's copy does not
    EXPECT_STREQ(slot_get_local(0), "10.0.0.2");
    EXPECT_STREQ(slot_get_remote(0), "10.0.0.1");
    EXPECT_EQ(slot_get_local(1), nullptr);

    // The source here is the table's own string, and the pointer checks below require a separate
    // copy in each slot.
    for (int i = 1; i < 3; ++i)
        slot_set_local(i, slot_get_local(0));
    EXPECT_NE(slot_get_local(1), slot_get_local(0));
    EXPECT_NE(slot_get_local(2), slot_get_local(1));
    EXPECT_STREQ(slot_get_local(2), "10.0.0.2");
}

TEST_F(SlotTable, AddressesOutliveTheHandler)
{
    slot_init(1);
    slot_set_local(0, "10.1.0.1");
    slot_set_pid(0, 42);
    slot_set_pid(0, 0);
    EXPECT_EQ(slot_find_empty(), 0);
    EXPECT_STREQ(slot_get_local(0), "10.1.0.1");
}

TEST_F(SlotTable, FreeThenInitGivesFreshTable)
{
    slot_init(2);
    slot_set_pid(0, 5);
    slot_set_remote(1, "10.0.0.9");
    slot_free();
    EXPECT_EQ(slot_table_count(), 0);
    EXPECT_EQ(slot_find_empty(), -1);
    slot_init(2);
    EXPECT_EQ(slot_table_count(), 2);
    EXPECT_EQ(slot_find_empty(), 0);
    EXPECT_EQ(slot_get_remote(1), nullptr);
}

// A live handler's place over a new table: on the pool's slot with its
// remote address, else on a slot past the pool that is never handed out.
TEST_F(SlotTable, HeldPlacesGoBackOnTheirAddressOrPastThePool)
{
    slot_init(2);
    slot_set_remote(0, "10.0.0.1");
    slot_set_remote(1, "10.0.0.2");
    slot_set_pid(1, 42);
    held_place live[4];
    ASSERT_EQ(slot_live_places(live, 4), 1);
    EXPECT_EQ(live[0].pid, 42);
    EXPECT_STREQ(live[0].remote, "10.0.0.2");

    // The new pool keeps 10.0.0.2 at another slot and drops 10.0.0.9.
    slot_init(3);
    slot_set_remote(0, "10.0.0.3");
    slot_set_remote(1, "10.0.0.2");
    slot_set_remote(2, "10.0.0.4");
    ASSERT_TRUE(slot_hold(live[0]));
    const held_place gone{43, "10.1.0.1", "10.0.0.9"};
    ASSERT_TRUE(slot_hold(gone));
    EXPECT_EQ(slot_find_by_pid(42), 1);
    EXPECT_EQ(slot_find_by_pid(43), 3);
    EXPECT_EQ(slot_table_count(), 4);
    EXPECT_STREQ(slot_get_remote(3), "10.0.0.9");
    EXPECT_STREQ(slot_get_local(3), "10.1.0.1");
    // A place without an address (pppd chose it) needs no slot.
    const held_place delegated{44, "", ""};
    EXPECT_TRUE(slot_hold(delegated));
    EXPECT_EQ(slot_find_by_pid(44), -1);
    // Many held places past the pool: all kept.
    for (int p = 100; p < 200; ++p) {
        held_place h{p, "", ""};
        std::snprintf(h.remote, sizeof h.remote, "10.2.0.%d", p - 100);
        ASSERT_TRUE(slot_hold(h));
    }
    EXPECT_EQ(slot_find_by_pid(199), 103);
    EXPECT_EQ(slot_find_empty(), 0);
}

// Handlers come and go in any order over a large table: the free slot found
// is always the lowest, and each pid's slot is found, as a walk would say.
TEST_F(SlotTable, LowestFreeAndPidsHoldThroughChurn)
{
    constexpr int N = 3000;
    slot_init(N);
    std::vector<int> pid_at(N, 0);
    int next_pid = 100;
    uint32_t x = 12345;
    for (int step = 0; step < 20000; ++step) {
        x = x * 1103515245u + 12345u;
        const int i = int((x >> 8) % N);
        if (pid_at[size_t(i)] != 0 && (x & 1)) {
            slot_set_pid(i, 0);
            pid_at[size_t(i)] = 0;
        } else {
            const int free_slot = slot_find_empty();
            int want = -1;
            for (int k = 0; k < N && want < 0; ++k)
                if (pid_at[size_t(k)] == 0)
                    want = k;
            ASSERT_EQ(free_slot, want) << step;
            if (free_slot < 0)
                continue;
            slot_set_pid(free_slot, next_pid);
            pid_at[size_t(free_slot)] = next_pid++;
        }
        if (step % 97 != 0)
            continue;
        for (int k = 0; k < N; ++k) {
            if (pid_at[size_t(k)] != 0) {
                ASSERT_EQ(slot_find_by_pid(pid_at[size_t(k)]), k);
            }
        }
    }
    EXPECT_EQ(slot_find_by_pid(next_pid), -1);
}

} // namespace
