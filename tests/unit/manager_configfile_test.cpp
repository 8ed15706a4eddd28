// SPDX-License-Identifier: GPL-2.0-or-later
#include "configfile.h"

#include "log.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Readable failure output for captured messages.
void PrintTo(const logged &m, std::ostream *os) { *os << "{" << m.level << ", \"" << m.text << "\"}"; }

namespace {

// Keeps a file with the given content on disk for as long as the object lives.
struct temp_config {
    std::string path;
    explicit temp_config(const std::string &content)
    {
        // mkstemp writes the final name over the X's, so this must be a writable array, and path
        // can be set only afterwards.
        char name[] = "/tmp/vantid-conf-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // Writes by size and not up to a terminator, so NUL bytes inside the content reach the
        // file. EXPECT is used because the ASSERT macros cannot return from a constructor.
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
        path = name;
    }
    // Also runs when an ASSERT leaves the test early, so no file stays behind in /tmp.
    ~temp_config() { unlink(path.c_str()); }
};

struct lookup_case {
    const char *name;
    std::string content;
    const char *key;
    // 1 means the key was found, 0 that it was not, and -2 that the file was refused.
    int result;
    // Empty for a key without a value as well as for a miss or a refusal; only the result tells
    // these apart.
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
    // The old text shows that a lookup without a match empties the buffer and does not leave it as
    // it was.
    std::snprintf(value, sizeof value, "stale");
    EXPECT_EQ(read_config_file(file.path.c_str(), c.key, value), c.result);
    EXPECT_EQ(std::string(value), c.value);
    EXPECT_EQ(logs.messages(), c.logs);
}

// Used to hit the length limit exactly: "k " plus pad.substr(2) is CONFIG_LINE_MAX characters and
// is read, while "k " plus pad.substr(1) is one more and refuses the file. The newline is not
// counted.
const std::string pad(CONFIG_LINE_MAX, 'x');

// The NUL case gives its length, 16, because a string built from the bare literal would end at the
// NUL. Its "speed 9" comes before the bad line and is still not used. A carriage return is no
// separator: "debug\r" is a different word from "debug", and "9600\r" keeps it in the value. A
// line of blanks alone is skipped silently, but an indented one with text is logged.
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
                    "# first\n debug 1\n",
                    "debug",
                    0,
                    "",
                    {{LOG_ERR, "Config file line 2 starts with a space: " + std::string(" debug 1")}}},
        lookup_case{"FirstOccurrenceWins", "speed 1\nspeed 2\n", "speed", 1, "1", {}},
        lookup_case{"LongestLineRead", "k " + pad.substr(2) + "\n", "k", 1, pad.substr(2), {}},
        lookup_case{"LongestLastLineWithoutNewlineRead", "k " + pad.substr(2), "k", 1, pad.substr(2), {}},
        // A line too long refuses the whole file: nothing of it is used,
        // not even the lines before it.
        lookup_case{"LineTooLongRefusesTheFile", "k short\nk " + pad.substr(1) + "\n", "k", -2, "", {}},
        lookup_case{"VeryLongLineRefusesTheFile", "k " + std::string(100000, 'y') + "\nk short\n", "k",
                    -2, "", {}},
        lookup_case{"LastLineWithoutNewlineRead", "other 1\ndebug", "debug", 1, "", {}},
        lookup_case{"LineWithNulRefusesTheFile", std::string("speed 9\ndebug\0x\n", 16), "speed", -2,
                    "", {}},
        lookup_case{"CrLfKeyAloneNotFound", "debug\r\n", "debug", 0, "", {}},
        lookup_case{"CrLfValueKeepsCarriageReturn", "speed 9600\r\n", "speed", 1, "9600\r", {}},
        lookup_case{"IndentedLineReportedBeforeARefusal",
                    "\tx\nlong" + std::string(5000, 'z') + "\n",
                    "missing",
                    -2,
                    "",
                    {{LOG_ERR, "Config file line 1 starts with a space: \tx"}}}),
    [](const auto &p) { return std::string(p.param.name); });

// The whole file as a structure: every key line in order with its number,
// and for a refused file the line and the reason.
TEST(ConfigFile, ParsesEveryKeyLineWithItsNumber)
{
    temp_config file("# pools\nremoteip 10.0.0.1-5\n\nspeed 9600\nremoteip 10.64.0.0/14\nremoteip\n");
    config_text text;
    config_error error{};
    ASSERT_EQ(config_parse(file.path.c_str(), text, error), config_read::ok);
    std::vector<std::string> seen;
    for (const config_entry &e : text.entries)
        seen.push_back(std::to_string(e.line) + " " + e.key + "=" + e.value);
    EXPECT_EQ(seen, (std::vector<std::string>{"2 remoteip=10.0.0.1-5", "4 speed=9600",
                                              "5 remoteip=10.64.0.0/14", "6 remoteip="}));
    std::vector<int> lines;
    for (const config_entry *e : config_values(text, "remoteip"))
        lines.push_back(e->line);
    EXPECT_EQ(lines, (std::vector<int>{2, 5, 6}));
    EXPECT_TRUE(config_values(text, "localip").empty());
    // A missing key gives null, so this must hold before the value is read through the pointer
    // below.
    ASSERT_NE(config_value(text, "speed"), nullptr);
    EXPECT_EQ(*config_value(text, "speed"), "9600");
    EXPECT_EQ(config_value(text, "listen"), nullptr);
}

TEST(ConfigFile, RefusalNamesTheLineAndWhy)
{
    struct {
        std::string content;
        int line;
        std::string why;
    } const rows[] = {
        {"speed 1\nremoteip " + std::string(5000, '1') + "\nlocalip 10.0.0.1\n", 2,
         "it is longer than 4096 characters"},
        {"k " + std::string(CONFIG_LINE_MAX - 1, 'x'), 1, "it is longer than 4096 characters"},
        {"a\nb\n\n# c\n" + std::string("d\0", 2) + "\n", 5, "it holds a NUL byte"},
    };
    for (const auto &r : rows) {
        temp_config file(r.content);
        config_text text;
        // An entry from before the call must be gone after a refusal, so a caller cannot go on
        // with old settings.
        text.entries.push_back({"stale", "", 0});
        config_error error{};
        ASSERT_EQ(config_parse(file.path.c_str(), text, error), config_read::refused) << r.line;
        EXPECT_EQ(error.line, r.line);
        EXPECT_EQ(error.why, r.why);
        EXPECT_TRUE(text.entries.empty());
    }
}

TEST(ConfigFile, UnopenableFileComplainsOnceOnStderr)
{
    char value[CONFIG_VALUE_SIZE] = "stale";
    const char *path = "/nonexistent-dir/vantid.conf";
    ::testing::internal::CaptureStderr();
    // Both calls fail with -1, but the captured text holds a single complaint, so the second
    // failure is silent even though it asks for another key.
    EXPECT_EQ(read_config_file(path, "debug", value), -1);
    EXPECT_EQ(std::string(value), "");
    EXPECT_EQ(read_config_file(path, "speed", value), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(path) + ": No such file or directory\n");
}

// Opened but not readable: a directory is no empty file, and errno says why
// (its complaint, if any, goes to stderr as for a missing file).
TEST(ConfigFile, ADirectoryCannotBeRead)
{
    config_text text;
    text.entries.push_back({"stale", "", 1});
    config_error error{};
    // Cleared first, so that the EISDIR below can only come from this call.
    errno = 0;
    // The same result as for a file that cannot be opened; errno tells the two apart and must
    // still be set when config_parse returns.
    EXPECT_EQ(config_parse("/", text, error), config_read::unopenable);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(text.entries.empty());
}

TEST(ConfigFile, EachCallRereadsTheFile)
{
    temp_config file("speed 1\n");
    char value[CONFIG_VALUE_SIZE];
    ASSERT_EQ(read_config_file(file.path.c_str(), "speed", value), 1);
    // Mode "w" empties the file under the same path. The new text may sit in the stream's buffer
    // until fclose, so the second lookup has to come after it.
    FILE *f = std::fopen(file.path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("speed 2\n", f);
    std::fclose(f);
    ASSERT_EQ(read_config_file(file.path.c_str(), "speed", value), 1);
    EXPECT_EQ(std::string(value), "2");
}


const char memory_text[] = "# comment\nspeed 115200\nlisten 198.51.100.7\n";
// The replacement opener is a plain function, so it leaves the path it was given here for the test
// to check.
std::string opened_path;
FILE *open_memory_text(const char *path, const char *mode)
{
    opened_path = path;
    // The size leaves out the literal's closing NUL, which would otherwise be read as file
    // content, and a NUL byte refuses the file. The cast is needed because fmemopen takes a
    // non-const buffer; the array must not be written to, so mode has to be a reading one.
    return fmemopen(const_cast<char *>(memory_text), sizeof memory_text - 1, mode);
}

TEST(ConfigFile, OpensThroughItsSeam)
{
    configfile_set_open_for_test(open_memory_text);
    char value[CONFIG_VALUE_SIZE];
    // No such path exists on disk, so a result of 1 shows that the text came from memory.
    EXPECT_EQ(read_config_file("/nonexistent/vantid.conf", "listen", value), 1);
    EXPECT_STREQ(value, "198.51.100.7");
    EXPECT_EQ(opened_path, "/nonexistent/vantid.conf");
    // Null brings back the normal opener, which the lookup in a real file below confirms. Left in
    // place, the replacement would serve its fixed text to later tests in the same process.
    configfile_set_open_for_test(nullptr);
    temp_config file("listen 203.0.113.9\n");
    EXPECT_EQ(read_config_file(file.path.c_str(), "listen", value), 1);
    EXPECT_STREQ(value, "203.0.113.9");
}

} // namespace
