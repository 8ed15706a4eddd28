// SPDX-License-Identifier: GPL-2.0-or-later
// The own-socket places: their total bound, one client's share of them, and
// a place given back when its call ends.
#include "ownplaces.h"

#include <gtest/gtest.h>

namespace {

// Exercises the own-socket places only through their public functions, with a call named by its
// client and Call ID together. The places are state shared by the whole process, so a test that
// takes any starts with own_places_init(total, per client). That must also empty the table: the
// first test ends with three places held, and the second counts just its own.
gre_call call(uint32_t client, uint16_t id) { return {client, id}; }

TEST(OwnPlaces, TheTotalIsABoundAndAPlaceGivenBackIsFreeAgain)
{
    own_places_init(3, 3);
    EXPECT_TRUE(own_places_take(call(1, 1)));
    EXPECT_TRUE(own_places_take(call(2, 1)));
    EXPECT_TRUE(own_places_take(call(3, 1)));
    EXPECT_FALSE(own_places_take(call(4, 1)));
    EXPECT_EQ(own_places_count(), 3);
    own_places_give(call(2, 1));
    EXPECT_FALSE(own_places_held(call(2, 1)));
    EXPECT_TRUE(own_places_take(call(4, 1)));
    EXPECT_TRUE(own_places_held(call(1, 1)) && own_places_held(call(3, 1)) && own_places_held(call(4, 1)));
    EXPECT_EQ(own_places_count(), 3);
}

TEST(OwnPlaces, OneClientTakesOnlyItsShareAndOthersStillGetTheirs)
{
    own_places_init(8, 2);
    EXPECT_TRUE(own_places_take(call(7, 1)));
    EXPECT_TRUE(own_places_take(call(7, 2)));
    EXPECT_FALSE(own_places_take(call(7, 3))); // its share is taken
    EXPECT_TRUE(own_places_take(call(8, 3)));  // another address, the same Call ID
    own_places_give(call(7, 1));
    EXPECT_TRUE(own_places_take(call(7, 3)));
    EXPECT_EQ(own_places_count(), 3);
}

TEST(OwnPlaces, ACallHoldsOnePlaceAndGivingWhatIsNotHeldChangesNothing)
{
    own_places_init(4, 4);
    EXPECT_TRUE(own_places_take(call(1, 5)));
    EXPECT_FALSE(own_places_take(call(1, 5)));
    // Each of these two differs from the held call in one field, so a give that matched on the
    // Call ID or the client alone would drop the count to 0.
    own_places_give(call(1, 6));
    own_places_give(call(2, 5));
    EXPECT_EQ(own_places_count(), 1);
    own_places_give(call(1, 5));
    own_places_give(call(1, 5));
    EXPECT_EQ(own_places_count(), 0);
}

TEST(OwnPlaces, NoneMeansNoneAndTheTotalIsClamped)
{
    own_places_init(0, own_places_default_per_client(0));
    EXPECT_FALSE(own_places_take(call(1, 1)));
    own_places_init(OWN_PLACES_MAX + 100, OWN_PLACES_MAX);
    EXPECT_EQ(own_places_total(), OWN_PLACES_MAX);
    for (int i = 0; i < OWN_PLACES_MAX; ++i)
        ASSERT_TRUE(own_places_take(call(uint32_t(i), 1)));
    // This client holds nothing yet, so only the total can refuse it.
    EXPECT_FALSE(own_places_take(call(uint32_t(OWN_PLACES_MAX), 1)));
}

TEST(OwnPlaces, TheDefaultShareIsAnEighthAndAtLeastOne)
{
    EXPECT_EQ(own_places_default_per_client(32), 4);
    // 7 / 8 rounds down to 0, which is raised to 1.
    EXPECT_EQ(own_places_default_per_client(7), 1);
    EXPECT_EQ(own_places_default_per_client(1), 1);
}

TEST(OwnPlaces, TheListIsWhatIsHeld)
{
    own_places_init(4, 4);
    own_places_take(call(1, 1));
    own_places_take(call(2, 2));
    own_places_take(call(3, 3));
    own_places_give(call(1, 1));
    ASSERT_EQ(own_places_count(), 2);
    // One bit per client makes the check independent of the list's order: clients 2 and 3 give 4 |
    // 8 = 12, and a stale client 1 would add 2. Client numbers must stay below 32 for the shift.
    uint32_t clients = 0;
    for (int i = 0; i < own_places_count(); ++i)
        clients |= 1u << own_places_calls()[i].client;
    EXPECT_EQ(clients, (1u << 2) | (1u << 3));
}

} // namespace
