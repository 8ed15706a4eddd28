// SPDX-License-Identifier: GPL-2.0-or-later
#include "managerstat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct managerstat_test : ::testing::Test {
    std::string dir;
    char path[512];
    void SetUp() override
    {
        char tmpl[] = "/tmp/managerstat-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("VANTID_STATUS_DIR", dir.c_str(), 1);
        managerstat_path(dir.c_str(), path, sizeof path);
    }
    void TearDown() override
    {
        managerstat_remove();
        unsetenv("VANTID_STATUS_DIR");
        std::filesystem::remove_all(dir);
    }
};

TEST_F(managerstat_test, counts_reach_a_reader_and_the_file_goes_with_its_writer)
{
    ASSERT_TRUE(managerstat_create());
    managerstat_add(MGR_ACCEPTED, 3);
    managerstat_add(MGR_REFUSED_RATE);
    managerstat_add(mgr_count_kinds); // out of range: ignored
    managerstat_set_live(7);
    manager_stats got{};
    ASSERT_TRUE(managerstat_read(path, got));
    EXPECT_EQ(got.pid, uint32_t(getpid()));
    EXPECT_NE(got.start_ticks, 0u);
    EXPECT_EQ(got.counts[MGR_ACCEPTED], 3u);
    EXPECT_EQ(got.counts[MGR_REFUSED_RATE], 1u);
    EXPECT_EQ(got.counts[MGR_REFUSED_NO_SLOT], 0u);
    EXPECT_EQ(got.live_handlers, 7u);
    managerstat_remove();
    EXPECT_FALSE(managerstat_read(path, got));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(managerstat_test, a_file_of_another_kind_is_refused)
{
    std::ofstream(path) << std::string(4096, 'x');
    manager_stats got{};
    EXPECT_FALSE(managerstat_read(path, got));
    EXPECT_EQ(errno, EPROTO);
    std::ofstream(path, std::ios::trunc) << "short";
    EXPECT_FALSE(managerstat_read(path, got));
    EXPECT_EQ(errno, EPROTO);
}

TEST(managerstat_names, every_count_has_a_distinct_name)
{
    for (uint32_t k = 0; k < mgr_count_kinds; ++k) {
        ASSERT_NE(mgr_count_name(k), nullptr) << k;
        for (uint32_t j = 0; j < k; ++j)
            EXPECT_STRNE(mgr_count_name(k), mgr_count_name(j));
    }
    EXPECT_EQ(mgr_count_name(mgr_count_kinds), nullptr);
}

} // namespace
