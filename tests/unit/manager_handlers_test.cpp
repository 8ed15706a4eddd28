// SPDX-License-Identifier: GPL-2.0-or-later
// The live-handler table's choice of Call ID bases: the first base from the
// counter on that no live handler holds; with every base held, one that no
// handler of the same client address holds.
#include "handlers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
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
    uint16_t next;
    const char *source;
    int want;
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

TEST(handlers, picks_a_base_no_live_handler_holds)
{
    std::vector<pick_case> cases = {
        {"nothing runs", {}, 256, "198.51.100.7", 256},
        {"the counter's base is held", {{256, "198.51.100.8"}}, 256, "198.51.100.7", 384},
        {"a run of held bases", {{0, "198.51.100.8"}, {128, "198.51.100.9"}, {256, "203.0.113.5"}},
         0, "198.51.100.7", 384},
        {"wraps past the last base", {{65408, "198.51.100.8"}}, 65408, "198.51.100.7", 0},
        {"every base held, by other addresses",
         all_bases_but({}, "198.51.100.8"), 1024, "198.51.100.7", 1024},
        {"one base left", all_bases_but({4096}, "198.51.100.8"), 1024, "198.51.100.7", 4096},
        {"every base held by this address", all_bases_but({}, "198.51.100.7"), 1024,
         "198.51.100.7", -1},
    };
    // With every base held, the one this address holds is skipped.
    {
        auto running = all_bases_but({}, "198.51.100.8");
        running.push_back({1024, "198.51.100.7"});
        cases.push_back({"every base held, this address at the counter", running, 1024,
                         "198.51.100.7", 1152});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(handlers_init(int(c.running.size()) + 1));
        pid_t pid = 100;
        for (const auto &h : c.running)
            ASSERT_TRUE(handlers_add(pid++, h.base, addr(h.source)));
        EXPECT_EQ(handlers_pick_base(c.next, addr(c.source)), c.want);
    }
}

TEST(handlers, a_reaped_handler_gives_its_base_back)
{
    ASSERT_TRUE(handlers_init(2));
    ASSERT_TRUE(handlers_add(10, 0, addr("198.51.100.7")));
    ASSERT_TRUE(handlers_add(11, 128, addr("198.51.100.7")));
    EXPECT_FALSE(handlers_add(12, 256, addr("198.51.100.7"))); // the table is full
    EXPECT_EQ(handlers_live(), 2);
    EXPECT_EQ(handlers_pick_base(0, addr("198.51.100.7")), 256);
    EXPECT_TRUE(handlers_remove(10));
    EXPECT_FALSE(handlers_remove(10));
    EXPECT_EQ(handlers_live(), 1);
    EXPECT_EQ(handlers_pick_base(0, addr("198.51.100.7")), 0);
}

} // namespace
