// SPDX-License-Identifier: GPL-2.0-or-later
#include "configfile.h"

#include "log.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Readable failure output for captured messages.
void PrintTo(const logged &m, std::ostream *os) { *os << "{" << m.level << ", \"" << m.text << "\"}"; }

namespace {

constexpr const char *LONG_LINE = "Long config file line ignored.";

struct temp_config {
    std::string path;
    explicit temp_config(const std::string &content)
    {
        char name[] = "/tmp/vantid-conf-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
        path = name;
    }
    ~temp_config() { unlink(path.c_str()); }
};

struct lookup_case {
    const char *name;
    std::string content;
    const char *key;
    int result;
    std::string value;
    std::vector<logged> logs;
};

class ConfigLookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(ConfigLookup, FindsValueAndReportsBadLines)
{
    const lookup_case &c = GetParam();
    temp_config file(c.content);
    log_capture logs;
    char value[CONFIG_VALUE_SIZE];
    std::snprintf(value, sizeof value, "stale");
    EXPECT_EQ(read_config_file(file.path.c_str(), c.key, value), c.result);
    EXPECT_EQ(std::string(value), c.value);
    EXPECT_EQ(logs.messages(), c.logs);
}

const std::string pad509(509, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLookup,
    ::testing::Values(
        lookup_case{"KeyWithValue", "speed 115200\n", "speed", 1, "115200", {}},
        lookup_case{"KeyAlone", "debug\n", "debug", 1, "", {}},
        lookup_case{"KeyWithTrailingBlanks", "debug \t \n", "debug", 1, "", {}},
        lookup_case{"MixedSeparatorsInnerBlanksKept", "option \t\t /etc/ppp/my options \t\n", "option",
                    1, "/etc/ppp/my options", {}},
        lookup_case{"TabAfterKey", "listen\t10.0.0.1\n", "listen", 1, "10.0.0.1", {}},
        lookup_case{"LongerWordIsNoMatch", "connections 20\n", "connection", 0, "", {}},
        lookup_case{"ShorterWordIsNoMatch", "connection 20\n", "connections", 0, "", {}},
        lookup_case{"CaseSensitive", "Debug\n", "debug", 0, "", {}},
        lookup_case{"Comment", "# debug\n#debug\n", "debug", 0, "", {}},
        lookup_case{"EmptyAndBlankLinesSkipped", "\n \t \nppp /bin/true\n", "ppp", 1, "/bin/true", {}},
        lookup_case{"IndentedLineNeverMatches",
                    " debug 1\n",
                    "debug",
                    0,
                    "",
                    {{LOG_ERR, "Config file line starts with a space: " + std::string(" debug 1")}}},
        lookup_case{"FirstOccurrenceWins", "speed 1\nspeed 2\n", "speed", 1, "1", {}},
        lookup_case{"LaterLinesNotRead", "speed 1\n bad line\n", "speed", 1, "1", {}},
        lookup_case{"Line509Read", "k " + pad509.substr(2) + "\n", "k", 1, pad509.substr(2), {}},
        lookup_case{"Line510SkippedNextRead",
                    "k " + pad509.substr(1) + "\nk short\n",
                    "k",
                    1,
                    "short",
                    {{LOG_ERR, LONG_LINE}}},
        lookup_case{"VeryLongLineSkippedWhole",
                    "k " + std::string(2000, 'y') + "\nk short\n",
                    "k",
                    1,
                    "short",
                    {{LOG_ERR, LONG_LINE}}},
        lookup_case{"LastLineWithoutNewline", "other 1\ndebug", "debug", 0, "", {{LOG_ERR, LONG_LINE}}},
        lookup_case{"LongLineAtEndOfFile", "k " + std::string(600, 'y'), "k", 0, "",
                    {{LOG_ERR, LONG_LINE}}},
        lookup_case{"LineWithNulSkippedAlone",
                    std::string("debug\0x\nspeed 9\n", 16),
                    "speed",
                    1,
                    "9",
                    {{LOG_ERR, LONG_LINE}}},
        lookup_case{"CrLfKeyAloneNotFound", "debug\r\n", "debug", 0, "", {}},
        lookup_case{"CrLfValueKeepsCarriageReturn", "speed 9600\r\n", "speed", 1, "9600\r", {}},
        lookup_case{"BadLineReportedOnEachPass",
                    "\tx\nlong" + std::string(600, 'z') + "\n",
                    "missing",
                    0,
                    "",
                    {{LOG_ERR, "Config file line starts with a space: \tx"}, {LOG_ERR, LONG_LINE}}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(ConfigFile, UnopenableFileComplainsOnceOnStderr)
{
    char value[CONFIG_VALUE_SIZE] = "stale";
    const char *path = "/nonexistent-dir/vantid.conf";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_config_file(path, "debug", value), -1);
    EXPECT_EQ(std::string(value), "");
    EXPECT_EQ(read_config_file(path, "speed", value), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(path) + ": No such file or directory\n");
}

TEST(ConfigFile, EachCallRereadsTheFile)
{
    temp_config file("speed 1\n");
    char value[CONFIG_VALUE_SIZE];
    ASSERT_EQ(read_config_file(file.path.c_str(), "speed", value), 1);
    FILE *f = std::fopen(file.path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("speed 2\n", f);
    std::fclose(f);
    ASSERT_EQ(read_config_file(file.path.c_str(), "speed", value), 1);
    EXPECT_EQ(std::string(value), "2");
}


const char memory_text[] = "# comment\nspeed 115200\nlisten 198.51.100.7\n";
std::string opened_path;
FILE *open_memory_text(const char *path, const char *mode)
{
    opened_path = path;
    return fmemopen(const_cast<char *>(memory_text), sizeof memory_text - 1, mode);
}

TEST(ConfigFile, OpensThroughItsSeam)
{
    configfile_set_open_for_test(open_memory_text);
    char value[CONFIG_VALUE_SIZE];
    EXPECT_EQ(read_config_file("/nonexistent/vantid.conf", "listen", value), 1);
    EXPECT_STREQ(value, "198.51.100.7");
    EXPECT_EQ(opened_path, "/nonexistent/vantid.conf");
    configfile_set_open_for_test(nullptr);
    temp_config file("listen 203.0.113.9\n");
    EXPECT_EQ(read_config_file(file.path.c_str(), "listen", value), 1);
    EXPECT_STREQ(value, "203.0.113.9");
}

} // namespace
