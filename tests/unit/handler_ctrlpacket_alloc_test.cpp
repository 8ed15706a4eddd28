// SPDX-License-Identifier: GPL-2.0-or-later
// The Call ID allocator: seeding from a random point of the Call ID base's
// block or from the time of day, consecutive IDs, the 0xFFFF wrap, and what
// each misuse logs.  The tables draw 0 (the base itself) unless they say
// otherwise, so that their IDs can be written down.
#include "ctrlpacket.h"
#include "log.h"
#include "logcapture.h"
#include "randomid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A Call ID in wire form, as the two bytes that travel: "A0 07".
std::string wire(uint16_t id)
{
    uint8_t b[2];
    std::memcpy(b, &id, 2);
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", b[0], b[1]);
    return text;
}

const std::string open_call = "CTRL: Asked to allocate call id when call open, not handled well";
const std::string none_free = "CTRL: No free Call IDs!";
const std::string no_call = "CTRL: Asked to free call when no call open, not handled well";

timeval clock_now{};
bool clock_fails = false;
int clock_reads = 0;
int test_clock(timeval *tv)
{
    ++clock_reads;
    if (clock_fails)
        return -1;
    *tv = clock_now;
    return 0;
}

uint32_t draw = 0;
uint32_t fixed_draw() { return draw; }

struct Alloc : ::testing::Test {
    log_capture log;
    const ctrlpacket_clock_fn system_clock = ctrlpacket_time_of_day;
    void SetUp() override
    {
        ctrlpacket_reset_for_test();
        ctrlpacket_time_of_day = test_clock;
        clock_fails = false;
        clock_reads = 0;
        draw = 0;
        random_set_source_for_test(fixed_draw);
    }
    void TearDown() override
    {
        ctrlpacket_reset_for_test();
        ctrlpacket_time_of_day = system_clock;
        random_set_source_for_test(nullptr);
    }
};

// 'a' is alloccall, 'f' freecall; each step's result and the errors it logs.
struct Step {
    char op;
    std::string result;
    std::vector<std::string> errors;
};
struct Sequence {
    const char *name;
    uint16_t base;
    timeval now;
    bool clock_fails;
    std::vector<Step> steps;
};

TEST_F(Alloc, Sequences)
{
    const std::vector<Sequence> cases = {
        {"base 256", 256, {}, false, {{'a', "01 00", {}}, {'f', "01 00", {}}, {'a', "01 01", {}}}},
        {"base 256, no release", 256, {}, false,
         {{'a', "01 00", {}}, {'a', "01 01", {open_call}}}},
        {"base 0", 0, {}, false, {{'a', "00 00", {}}, {'f', "00 00", {}}, {'a', "00 01", {}}}},
        // A base keeps the IDs inside its range of 128 (here FF80 to FFFE):
        // the all-ones value is skipped, and 0 belongs to another handler.
        {"base 0xFFFE, released each time", 0xFFFE, {}, false,
         {{'a', "FF FE", {}}, {'f', "FF FE", {}}, {'a', "FF 80", {}}, {'f', "FF 80", {}},
          {'a', "FF 81", {}}}},
        {"base 0xFFFE, never released", 0xFFFE, {}, false,
         {{'a', "FF FE", {}}, {'a', "FF 80", {open_call}}}},
        {"base 0x0180, end of its range", 0x0180, {}, false,
         {{'a', "01 80", {}}, {'f', "01 80", {}}, {'a', "01 81", {}}}},
        {"time of day", 0xFFFF, {1000000000, 500000}, false,
         {{'a', "A0 07", {}}, {'f', "A0 07", {}}, {'a', "A0 08", {}}}},
        {"time of day, microseconds just below 65536", 0xFFFF, {0x1001, 65535}, false,
         {{'a', "00 10", {}}}},
        // 0x1FFF * 16 + 15 is 0xFFFF, which is never handed out; each try
        // wraps to 0 and seeds again from the clock.
        {"time of day, seed 0xFFFF", 0xFFFF, {0x1FFF, 999999}, false,
         {{'a', "00 00", {none_free}}, {'a', "00 00", {none_free}}}},
        {"clock fails", 0xFFFF, {}, true, {{'a', "00 00", {}}, {'f', "00 00", {}}, {'a', "00 01", {}}}},
        {"release first", 5, {}, false,
         {{'f', "FF FF", {no_call}}, {'f', "FF FF", {no_call}}, {'a', "00 05", {}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ctrlpacket_reset_for_test();
        unique_call_id = c.base;
        clock_now = c.now;
        clock_fails = c.clock_fails;
        for (size_t k = 0; k < c.steps.size(); ++k) {
            const Step &s = c.steps[k];
            SCOPED_TRACE(k);
            log.clear();
            const uint16_t got = s.op == 'a' ? alloccall() : freecall();
            std::vector<std::string> errors;
            for (const auto &m : log.messages()) {
                EXPECT_EQ(m.level, LOG_ERR);
                errors.push_back(m.text);
            }
            EXPECT_EQ(wire(got), s.result);
            EXPECT_EQ(errors, s.errors);
        }
    }
}

// However many calls one connection places, its IDs never reach the next
// handler's range.
TEST_F(Alloc, IdsStayInsideTheRangeOfTheBase)
{
    struct {
        uint16_t base, first, last;
    } cases[] = {{0, 0x0000, 0x007F}, {0x0380, 0x0380, 0x03FF}, {0xFF80, 0xFF80, 0xFFFE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base);
        ctrlpacket_reset_for_test();
        unique_call_id = c.base;
        std::vector<uint16_t> seen;
        for (int k = 0; k < 300; ++k) {
            seen.push_back(ntohs(alloccall()));
            freecall();
        }
        EXPECT_EQ(seen.front(), c.first);
        EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), c.first);
        EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), c.last);
        // The range is used in order, then from its start again.
        const int width = c.last - c.first + 1;
        EXPECT_EQ(seen[size_t(width)], c.first);
        EXPECT_EQ(seen[size_t(width - 1)], c.last);
    }
}

// The first ID is the base moved on by the draw inside its block; the IDs
// after it count on from there and wrap inside the block.
TEST_F(Alloc, TheFirstIdIsDrawnInsideTheBlock)
{
    struct {
        uint16_t base;
        uint32_t draw;
        uint16_t first, second;
    } cases[] = {
        {0x0100, 5, 0x0105, 0x0106},
        {0x0100, 127, 0x017F, 0x0100},       // the last of the block, then its start
        {0x0100, 128 + 3, 0x0103, 0x0104},   // draws are taken modulo the block
        {0xFF80, 126, 0xFFFE, 0xFF80},       // the all-ones value is not in the block
        {0xFF80, 127, 0xFF80, 0xFF81},       // ... so the block holds 127
        {0xFFFE, 1, 0xFF80, 0xFF81},         // counted from the base as given
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base);
        SCOPED_TRACE(c.draw);
        ctrlpacket_reset_for_test();
        unique_call_id = c.base;
        draw = c.draw;
        EXPECT_EQ(ntohs(alloccall()), c.first);
        freecall();
        EXPECT_EQ(ntohs(alloccall()), c.second);
    }
}

// With the kernel's generator, handlers of one base start at many points of
// the block, never outside it.
TEST_F(Alloc, FirstIdsVaryAcrossHandlers)
{
    random_set_source_for_test(nullptr);
    std::set<uint16_t> firsts;
    for (int k = 0; k < 200; ++k) {
        ctrlpacket_reset_for_test();
        unique_call_id = 0x0380;
        const uint16_t id = ntohs(alloccall());
        ASSERT_GE(id, 0x0380);
        ASSERT_LE(id, 0x03FF);
        firsts.insert(id);
    }
    // 200 draws out of 128 values: a fixed start would give one.
    EXPECT_GT(firsts.size(), 60u);
}

TEST_F(Alloc, TheClockIsReadOnlyToSeedWithoutABase)
{
    unique_call_id = 0x0400;
    alloccall();
    EXPECT_EQ(clock_reads, 0);
    ctrlpacket_reset_for_test();
    clock_now = {1000000000, 500000};
    alloccall();
    freecall();
    alloccall();
    EXPECT_EQ(clock_reads, 1);
}

} // namespace
