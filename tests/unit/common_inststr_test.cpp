// SPDX-License-Identifier: GPL-2.0-or-later
// The process title writer: the title goes over the argument strings in
// place, within the contiguous argument area and never beyond it.
#include "compat.h"
#include "inststr.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// An argument area laid out as the kernel does: the strings back to back,
// each with its NUL, followed by guard bytes that must never change.
struct arg_area {
    std::vector<char> bytes;
    std::vector<char *> argv;
    size_t used = 0;

    explicit arg_area(std::initializer_list<std::string> args, size_t gap_after_first = 0)
    {
        size_t total = gap_after_first + 16;
        for (const auto &a : args)
            total += a.size() + 1;
        bytes.assign(total, '#');
        size_t at = 0;
        bool first = true;
        for (const auto &a : args) {
            argv.push_back(bytes.data() + at);
            std::copy(a.begin(), a.end(), bytes.begin() + long(at));
            bytes[at + a.size()] = '\0';
            at += a.size() + 1;
            if (first)
                at += gap_after_first;
            first = false;
        }
        used = at;
        argv.push_back(nullptr);
    }
    int argc() const { return int(argv.size()) - 1; }
    char **v() { return argv.data(); }
    std::string arg(int i) const { return argv[size_t(i)]; }
    bool guard_intact() const
    {
        for (size_t i = used; i < bytes.size(); ++i)
            if (bytes[i] != '#')
                return false;
        return true;
    }
};

TEST(inststr, title_within_first_argument_empties_the_others)
{
    arg_area a({"/path/to/vantilink      ", "1", "0", "0"});
    inststr(a.argc(), a.v(), "vantid [1.2.3.4]");
    EXPECT_EQ(a.arg(0), "vantid [1.2.3.4]");
    for (int i = 1; i < a.argc(); ++i)
        EXPECT_EQ(a.arg(i), "") << i;
    // The rest of the first argument's characters are NUL, not left-overs.
    for (size_t i = 16; i < 24; ++i)
        EXPECT_EQ(a.argv[0][i], '\0') << i;
    EXPECT_TRUE(a.guard_intact());
}

TEST(inststr, count_is_not_used_when_the_title_fits)
{
    arg_area a({"abcdefgh", "one", "two"});
    inststr(1, a.v(), "xy");
    EXPECT_EQ(a.arg(0), "xy");
    EXPECT_EQ(a.arg(1), "");
    EXPECT_EQ(a.arg(2), "");
}

TEST(inststr, longer_title_runs_into_the_contiguous_arguments)
{
    arg_area a({"abc", "de", "fgh"});
    inststr(a.argc(), a.v(), "0123456");
    // Area: "abc\0de\0fgh\0" -- 10 usable characters.
    EXPECT_EQ(std::string(a.argv[0]), "0123456");
    EXPECT_EQ(a.arg(1), "456"); // the second pointer now lies in the title's tail
    EXPECT_EQ(a.arg(2), "");
    EXPECT_TRUE(a.guard_intact());
}

TEST(inststr, title_longer_than_the_area_is_cut_and_ends_in_nul)
{
    arg_area a({"abc", "de"});
    inststr(a.argc(), a.v(), "0123456789ABCDEF");
    // Area "abc\0de\0": 7 bytes, so 6 characters and the NUL.
    EXPECT_EQ(a.arg(0), "012345");
    EXPECT_EQ(a.bytes[6], '\0');
    EXPECT_TRUE(a.guard_intact());
}

TEST(inststr, single_argument_cuts_the_title_to_its_length)
{
    arg_area a({"abcd"});
    inststr(1, a.v(), "0123456789");
    EXPECT_EQ(a.arg(0), "0123");
    EXPECT_TRUE(a.guard_intact());
}

TEST(inststr, only_arguments_right_behind_the_area_join_it)
{
    // argv[1] lies elsewhere; argv[2] lies right behind argv[0] and joins the
    // area although the one before it did not.
    char area[] = "abcd\0gh\0####";
    char other[] = "ef";
    char *argv[] = {area, other, area + 5, nullptr};
    inststr(3, argv, "0123456789");
    EXPECT_STREQ(argv[0], "0123456");
    EXPECT_STREQ(argv[1], "ef");
    EXPECT_STREQ(argv[2], "56");
    EXPECT_EQ(std::string(area + 8, 4), "####");
}

TEST(inststr, shorter_second_title_leaves_nuls_behind)
{
    arg_area a({"abc", "defghij"});
    inststr(a.argc(), a.v(), "0123456789");
    inststr(a.argc(), a.v(), "xy");
    EXPECT_EQ(a.arg(0), "xy");
    for (size_t i = 2; i < a.used; ++i)
        EXPECT_EQ(a.bytes[i], '\0') << i;
    EXPECT_TRUE(a.guard_intact());
}

TEST(my_setproctitle, formats_and_keeps_at_most_63_characters)
{
    const std::string blanks(80, ' ');
    struct {
        std::string expect;
        int width;
    } cases[] = {{std::string(63, 'x'), 63}, {std::string(63, 'x'), 70}};
    for (const auto &c : cases) {
        arg_area a({"vantilink" + blanks});
        my_setproctitle(a.argc(), a.v(), "%s", std::string(size_t(c.width), 'x').c_str());
        EXPECT_EQ(a.arg(0), c.expect) << c.width;
    }
}

TEST(my_setproctitle, start_and_call_titles)
{
    const std::string path = "/etc/orvek/apps/vantid/bin/vantilink" + std::string(32, ' ');
    arg_area a({path, "0", "0", "0", "0", "0", "0"});
    my_setproctitle(a.argc(), a.v(), "vantid [%s]%20c", "198.51.100.7", ' ');
    EXPECT_EQ(a.arg(0), "vantid [198.51.100.7]" + std::string(20, ' '));
    my_setproctitle(a.argc(), a.v(), "vantid [%s:%04X - %04X]", "198.51.100.7", 0xab, 0x100);
    EXPECT_EQ(a.arg(0), "vantid [198.51.100.7:00AB - 0100]");
    EXPECT_TRUE(a.guard_intact());
}

} // namespace
