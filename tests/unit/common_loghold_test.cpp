// SPDX-License-Identifier: GPL-2.0-or-later
// Held lines: nothing written while holding, everything in order at the
// release, a count of what did not fit, and lines written at once after.
#include "log.h"
#include "loghold.h"
#include "logcapture.h"
#include "ratelimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> texts(const log_capture &log)
{
    std::vector<std::string> out;
    for (const auto &m : log.messages())
        out.push_back(std::to_string(m.level) + " " + m.text);
    return out;
}

TEST(loghold, lines_wait_for_the_release_and_keep_their_order)
{
    log_capture log;
    log_hold_start();
    EXPECT_TRUE(log_holding());
    log_info("CTRL: Client %s control connection started", "198.51.100.7");
    log_err("CTRL: CTRL read failed");
    LOG_RATELIMITED(LOG_WARNING, "CTRL: limited %d", 1);
    EXPECT_TRUE(log.messages().empty());
    log_hold_release();
    EXPECT_FALSE(log_holding());
    EXPECT_EQ(texts(log), (std::vector<std::string>{
                              "6 CTRL: Client 198.51.100.7 control connection started",
                              "3 CTRL: CTRL read failed", "4 CTRL: limited 1"}));
    log.clear();
    log_info("after");
    EXPECT_EQ(texts(log), (std::vector<std::string>{"6 after"}));
    log_hold_release(); // no hold: nothing happens
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(loghold, lines_beyond_the_room_are_dropped_and_counted)
{
    log_capture log;
    log_hold_start();
    for (int k = 0; k < LOG_HOLD_LINES + 3; ++k)
        log_info("line %d", k);
    EXPECT_TRUE(log.messages().empty());
    log_hold_release();
    const auto got = texts(log);
    ASSERT_EQ(got.size(), size_t(LOG_HOLD_LINES) + 1);
    EXPECT_EQ(got.front(), "6 line 0");
    EXPECT_EQ(got[size_t(LOG_HOLD_LINES) - 1], "6 line " + std::to_string(LOG_HOLD_LINES - 1));
    EXPECT_EQ(got.back(), "4 3 lines held back at the start were dropped");
}

} // namespace
