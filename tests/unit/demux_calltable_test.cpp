// SPDX-License-Identifier: GPL-2.0-or-later
#include "calltable.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

// Tests a table that maps a client address and Call ID to a slot number, first with small fixed
// cases, then filled to its limit, then against a std::map under random changes. The table is
// global state, so each test starts with calltable_init, which takes a seed and leaves the table
// empty.
call_key key(uint32_t client, uint16_t id) { return {client, id}; }

TEST(CallTable, FindsWhatWasAddedAndNothingElse)
{
    calltable_init(1);
    EXPECT_TRUE(calltable_add(key(0x0A000001, 7), 3));
    EXPECT_TRUE(calltable_add(key(0x0A000001, 8), 4));   // same client, another call
    EXPECT_TRUE(calltable_add(key(0x0A000002, 7), 5));   // same Call ID, another client
    EXPECT_EQ(calltable_find(key(0x0A000001, 7)), 3);
    EXPECT_EQ(calltable_find(key(0x0A000001, 8)), 4);
    EXPECT_EQ(calltable_find(key(0x0A000002, 7)), 5);
    EXPECT_EQ(calltable_find(key(0x0A000003, 7)), -1);
    EXPECT_EQ(calltable_count(), 3);
}

TEST(CallTable, AKeyHeldIsNotTakenAgain)
{
    calltable_init(2);
    ASSERT_TRUE(calltable_add(key(1, 1), 0));
    EXPECT_FALSE(calltable_add(key(1, 1), 9));
    EXPECT_EQ(calltable_find(key(1, 1)), 0);
    calltable_remove(key(1, 1));
    EXPECT_EQ(calltable_find(key(1, 1)), -1);
    EXPECT_TRUE(calltable_add(key(1, 1), 9));
    EXPECT_EQ(calltable_find(key(1, 1)), 9);
}

TEST(CallTable, RefusesSlotsOutsideAndBeyondItsSize)
{
    calltable_init(3);
    // -1 is what calltable_find returns for a missing key, so it cannot be a slot; CALLTABLE_MAX
    // is the first number past the range.
    EXPECT_FALSE(calltable_add(key(1, 1), -1));
    EXPECT_FALSE(calltable_add(key(1, 1), CALLTABLE_MAX));
    // Each key can be worked out from its slot: 3075 >> 8 is 12, so slot 3075 belongs to client
    // 12, Call ID 3075, looked up below.
    for (int i = 0; i < CALLTABLE_MAX; ++i)
        ASSERT_TRUE(calltable_add(key(uint32_t(i) >> 8, uint16_t(i)), i));
    // Key is new and slot 0 is in range, so only the full table can cause the refusal.
    EXPECT_FALSE(calltable_add(key(0xFFFFFFFF, 1), 0));
    EXPECT_EQ(calltable_count(), CALLTABLE_MAX);
    EXPECT_EQ(calltable_find(key(0xFFFFFFFF, 1)), -1);
    EXPECT_EQ(calltable_find(key(12, 3075)), 3075);
}

// Adds and removals in random order against a std::map: every removal keeps
// the rest findable (the moves back into a gap), at a high fill.
TEST(CallTable, StaysRightThroughChurn)
{
    for (uint64_t seed : {1ull, 0xDEADBEEFull}) {
        calltable_init(seed);
        std::map<uint64_t, int> model;
        std::mt19937 rng{uint32_t(seed)};
        // Few clients and Call IDs: many keys share a home and its cluster.
        for (int step = 0; step < 400000; ++step) {
            const call_key k = key(rng() % 64, uint16_t(rng() % 1400));
            // The client sits above the 16 bits of the Call ID: client 2, call 5 gives 0x20005.
            // The sweep below splits it again.
            const uint64_t m = uint64_t(k.client) << 16 | k.call_id;
            // Two steps in three try to add. The model stays below CALLTABLE_MAX, so a held key is
            // the one reason for a refusal.
            if (rng() % 3 != 0 && model.size() < CALLTABLE_MAX - 1) {
                const int slot = int(rng() % CALLTABLE_MAX);
                const bool added = calltable_add(k, slot);
                ASSERT_EQ(added, !model.count(m));
                if (added)
                    model[m] = slot;
            } else {
                // The key is often absent; removing it must then change nothing.
                calltable_remove(k);
                model.erase(m);
            }
            if (step % 4096 == 0) {
                for (const auto &[mk, slot] : model)
                    ASSERT_EQ(calltable_find(key(uint32_t(mk >> 16), uint16_t(mk))), slot);
            }
        }
        EXPECT_EQ(calltable_count(), int(model.size()));
    }
}

} // namespace
