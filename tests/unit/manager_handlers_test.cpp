// SPDX-License-Identifier: GPL-2.0-or-later
// The live-handler table's choice of Call ID bases: drawn among the bases no
// live handler holds; with every base held, among those that no handler of
// the same client address holds.  And its count of live handlers per source.
#include "handlers.h"
#include "randomid.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <set>
#include <vector>

namespace {

in_addr addr(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

struct live {
    uint16_t base;
    const char *source;
};

struct pick_case {
    const char *name;
    std::vector<live> running;
    uint32_t draw; // what the random source gives
    const char *source;
    int want;
};

uint32_t draw = 0;
uint32_t fixed_draw() { return draw; }

struct handlers : ::testing::Test {
    void SetUp() override { random_set_source_for_test(fixed_draw); }
    void TearDown() override { random_set_source_for_test(nullptr); }
};

// Every base but those listed, held by a handler of source.
std::vector<live> all_bases_but(std::vector<uint16_t> free_bases, const char *source)
{
    std::vector<live> out;
    for (int b = 0; b < 65536; b += CALL_ID_STEP) {
        bool is_free = false;
        for (uint16_t f : free_bases)
            is_free = is_free || f == b;
        if (!is_free)
            out.push_back({uint16_t(b), source});
    }
    return out;
}

TEST_F(handlers, draws_among_the_bases_no_live_handler_holds)
{
    std::vector<pick_case> cases = {
        {"nothing runs, first draw", {}, 0, "198.51.100.7", 0},
        {"nothing runs, third draw", {}, 2, "198.51.100.7", 256},
        {"nothing runs, last base", {}, CALL_ID_BASES - 1, "198.51.100.7", 65408},
        {"the draw wraps over the free bases", {}, CALL_ID_BASES + 3, "198.51.100.7", 384},
        {"held bases are not counted", {{0, "198.51.100.8"}, {128, "198.51.100.9"}}, 0,
         "198.51.100.7", 256},
        {"a held base between", {{256, "203.0.113.5"}}, 2, "198.51.100.7", 384},
        {"one base left", all_bases_but({4096}, "198.51.100.8"), 77, "198.51.100.7", 4096},
        {"every base held, by other addresses", all_bases_but({}, "198.51.100.8"), 8,
         "198.51.100.7", 1024},
        {"every base held by this address", all_bases_but({}, "198.51.100.7"), 0,
         "198.51.100.7", -1},
    };
    // With every base held, the ones this address holds are skipped.
    {
        auto running = all_bases_but({}, "198.51.100.8");
        running.push_back({0, "198.51.100.7"});
        running.push_back({128, "198.51.100.7"});
        cases.push_back({"every base held, this address's are skipped", running, 0,
                         "198.51.100.7", 256});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(handlers_init(int(c.running.size()) + 1));
        pid_t pid = 100;
        for (const auto &h : c.running)
            ASSERT_TRUE(handlers_add(pid++, h.base, addr(h.source)));
        draw = c.draw;
        EXPECT_EQ(handlers_pick_base(addr(c.source)), c.want);
    }
}

TEST_F(handlers, a_reaped_handler_gives_its_base_back)
{
    ASSERT_TRUE(handlers_init(2));
    ASSERT_TRUE(handlers_add(10, 0, addr("198.51.100.7")));
    ASSERT_TRUE(handlers_add(11, 128, addr("198.51.100.7")));
    EXPECT_FALSE(handlers_add(12, 256, addr("198.51.100.7"))); // the table is full
    EXPECT_EQ(handlers_live(), 2);
    draw = 0;
    EXPECT_EQ(handlers_pick_base(addr("198.51.100.7")), 256);
    EXPECT_TRUE(handlers_remove(10));
    EXPECT_FALSE(handlers_remove(10));
    EXPECT_EQ(handlers_live(), 1);
    EXPECT_EQ(handlers_pick_base(addr("198.51.100.7")), 0);
}

// With the kernel's generator, bases come out spread over the whole space,
// and never one that a live handler holds.
TEST(handlers_random, bases_are_spread_and_never_held)
{
    random_set_source_for_test(nullptr);
    ASSERT_TRUE(handlers_init(400));
    std::set<int> seen;
    for (pid_t pid = 1; pid <= 400; ++pid) {
        const int base = handlers_pick_base(addr("198.51.100.7"));
        ASSERT_GE(base, 0);
        ASSERT_EQ(base % CALL_ID_STEP, 0);
        EXPECT_TRUE(seen.insert(base).second) << base;
        ASSERT_TRUE(handlers_add(pid, uint16_t(base), addr("198.51.100.7")));
    }
    // 400 of 512 in order from 0 would end at 51072; a random draw reaches
    // past it, and does not start at 0 every time.
    EXPECT_GT(*seen.rbegin(), 51072);
}

TEST(handlers_sources, live_handlers_are_counted_per_source)
{
    ASSERT_TRUE(handlers_init(64));
    const char *sources[] = {"198.51.100.7", "198.51.100.8", "203.0.113.9", "0.0.0.0"};
    pid_t pid = 1;
    // Many sources whose counts share probe runs, added and removed in turn.
    for (int round = 0; round < 3; ++round)
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k <= s; ++k)
                ASSERT_TRUE(handlers_add(pid++, 0, addr(sources[s])));
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(handlers_of_source(addr(sources[s])), 3 * (s + 1)) << sources[s];
    EXPECT_EQ(handlers_of_source(addr("198.51.100.99")), 0);
    // Remove the first round: every count drops by its share.
    for (pid_t p = 1; p <= 10; ++p)
        ASSERT_TRUE(handlers_remove(p));
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(handlers_of_source(addr(sources[s])), 2 * (s + 1)) << sources[s];
    for (pid_t p = 11; p < pid; ++p)
        ASSERT_TRUE(handlers_remove(p));
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(handlers_of_source(addr(sources[s])), 0) << sources[s];
}

// Counts survive the deletions of neighbours in a crowded probe table: many
// addresses, removed in an order unlike the one they came in.
TEST(handlers_sources, counts_hold_through_many_removals)
{
    constexpr int N = 500;
    ASSERT_TRUE(handlers_init(N));
    auto source = [](int i) {
        in_addr a{};
        a.s_addr = htonl(0xC6336400u + uint32_t(i % 97)); // 198.51.100.x, 97 of them
        return a;
    };
    std::vector<int> expect(97, 0);
    for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(handlers_add(pid_t(i + 1), 0, source(i)));
        ++expect[size_t(i % 97)];
    }
    for (int i = 0; i < N; i += 3) {
        ASSERT_TRUE(handlers_remove(pid_t(i + 1)));
        --expect[size_t(i % 97)];
    }
    for (int s = 0; s < 97; ++s)
        EXPECT_EQ(handlers_of_source(source(s)), expect[size_t(s)]) << s;
}

// A full table of many sources, every base held: handlers come and go in an
// order unlike their arrival, the freed entries are taken again, and each
// source's own bases and count stay exactly what a walk over the live
// handlers says.
TEST(handlers_sources, every_base_held_the_same_sources_bases_stay_known)
{
    constexpr int N = 1200;
    constexpr int SOURCES = 23;
    ASSERT_TRUE(handlers_init(N));
    struct entry {
        pid_t pid;
        uint16_t base;
        int source;
    };
    std::vector<entry> model;
    auto source = [](int i) {
        in_addr a{};
        a.s_addr = htonl(0xCB007100u + uint32_t(i)); // 203.0.113.x
        return a;
    };
    pid_t next_pid = 1;
    auto add_one = [&](int i) {
        // Refills take bases the removed ones held only in part: some rounds
        // leave a base free, others hold every one.
        const uint16_t base = uint16_t((i * 37 % CALL_ID_BASES) * CALL_ID_STEP);
        const int src = i % SOURCES;
        ASSERT_TRUE(handlers_add(next_pid, base, source(src)));
        model.push_back({next_pid++, base, src});
    };
    for (int i = 0; i < N; ++i)
        add_one(i);
    EXPECT_FALSE(handlers_add(next_pid, 0, source(0))); // full
    for (int round = 0; round < 4; ++round) {
        // Out go every fifth (shifted each round), in come as many.
        std::vector<entry> kept;
        std::vector<pid_t> gone;
        for (size_t k = 0; k < model.size(); ++k) {
            if ((k + size_t(round)) % 5 == 0) {
                ASSERT_TRUE(handlers_remove(model[k].pid));
                gone.push_back(model[k].pid);
            } else {
                kept.push_back(model[k]);
            }
        }
        EXPECT_FALSE(handlers_remove(gone.front())); // forgotten already
        EXPECT_FALSE(handlers_remove(next_pid));     // never recorded
        model = kept;
        for (int i = int(model.size()); i < N; ++i)
            add_one(i + round * N);
        ASSERT_EQ(handlers_live(), N);
        std::set<int> held;
        for (const entry &e : model)
            held.insert(e.base);
        for (int src = 0; src < SOURCES; ++src) {
            std::set<int> own;
            int count = 0;
            for (const entry &e : model)
                if (e.source == src) {
                    own.insert(e.base);
                    ++count;
                }
            EXPECT_EQ(handlers_of_source(source(src)), count);
            // Draw 0 gives the lowest base no live handler holds, or, with
            // every base held, the lowest this source does not hold.
            const std::set<int> &taken = held.size() < size_t(CALL_ID_BASES) ? held : own;
            draw = 0;
            random_set_source_for_test(fixed_draw);
            int lowest = 0;
            while (taken.count(lowest))
                lowest += CALL_ID_STEP;
            EXPECT_EQ(handlers_pick_base(source(src)), lowest) << "source " << src;
            random_set_source_for_test(nullptr);
        }
    }
}

// Room beyond the start-up capacity (handlers taken over from an earlier
// manager, a reload that raises the limit): the recorded handlers, their
// bases and their per-source counts stay, and the new room is usable.
TEST(handlers_sources, reserve_keeps_handlers_bases_and_counts)
{
    ASSERT_TRUE(handlers_init(4));
    for (pid_t p = 1; p <= 4; ++p)
        ASSERT_TRUE(handlers_add(p, uint16_t(p * CALL_ID_STEP), addr("198.51.100.7")));
    EXPECT_FALSE(handlers_add(5, 0, addr("198.51.100.7")));
    ASSERT_TRUE(handlers_reserve(300));
    EXPECT_EQ(handlers_capacity(), 300);
    EXPECT_EQ(handlers_live(), 4);
    EXPECT_EQ(handlers_of_source(addr("198.51.100.7")), 4);
    // 296 more from many sources: more than the old count table could hold.
    for (pid_t p = 5; p <= 300; ++p) {
        in_addr a{};
        a.s_addr = htonl(0xCB007100u + uint32_t(p)); // 203.0.113.x and on
        ASSERT_TRUE(handlers_add(p, 0, a)) << p;
    }
    EXPECT_FALSE(handlers_add(301, 0, addr("198.51.100.7")));
    EXPECT_EQ(handlers_of_source(addr("198.51.100.7")), 4);
    // The bases of the first four are still held: never drawn again.
    for (int k = 0; k < 2000; ++k) {
        const int base = handlers_pick_base(addr("198.51.100.9"));
        EXPECT_TRUE(base != 0 && (base < CALL_ID_STEP || base > 4 * CALL_ID_STEP)) << base;
    }
    ASSERT_TRUE(handlers_remove(2));
    EXPECT_EQ(handlers_of_source(addr("198.51.100.7")), 3);
    EXPECT_TRUE(handlers_reserve(10)); // never shrinks
    EXPECT_EQ(handlers_capacity(), 300);
}

} // namespace

// A taken-over handler whose base cannot be told might hold any block: no
// base is safe for another client behind its address until it ends, while
// other addresses are served as before.
TEST_F(handlers, an_unknown_base_keeps_its_address_from_any_new_base)
{
    ASSERT_TRUE(handlers_init(4));
    ASSERT_TRUE(handlers_add_unknown_base(10, addr("198.51.100.7")));
    ASSERT_TRUE(handlers_add(11, 256, addr("198.51.100.7")));
    draw = 0;
    EXPECT_EQ(handlers_pick_base(addr("198.51.100.7")), -1);
    // Base 0, the one its entry shows, counts as held for everyone.
    EXPECT_EQ(handlers_pick_base(addr("203.0.113.5")), 128);
    EXPECT_EQ(handlers_of_source(addr("198.51.100.7")), 2);
    EXPECT_TRUE(handlers_remove(10));
    EXPECT_EQ(handlers_pick_base(addr("198.51.100.7")), 0);
}

// The unknown mark survives a table that grows (a reload or a take-over).
TEST_F(handlers, an_unknown_base_stays_unknown_when_the_table_grows)
{
    ASSERT_TRUE(handlers_init(1));
    ASSERT_TRUE(handlers_add_unknown_base(10, addr("198.51.100.7")));
    ASSERT_TRUE(handlers_reserve(64));
    draw = 0;
    EXPECT_EQ(handlers_pick_base(addr("198.51.100.7")), -1);
    ASSERT_TRUE(handlers_init(1)); // a fresh table forgets it
    EXPECT_EQ(handlers_pick_base(addr("198.51.100.7")), 0);
}
