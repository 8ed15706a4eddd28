// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the configuration reader: the input is the whole file, which
// read_config_file opens by path as an in-memory stream (fmemopen), and every
// key the manager looks up is searched, plus the first words of the file's
// first and last lines so that matches are common.
//
// Checks on every result: 0, 1 or -2 (the file exists), the value buffer
// the empty text unless the key was found, a found value without newline and
// without leading or trailing blanks, within the buffer.  A small model gives
// the exact expected answer: -2 for a file with a line longer than
// CONFIG_LINE_MAX characters or holding a NUL byte, else the lookup.
#include "configfile.h"
#include "log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The harness is not the code under test: no coverage feedback from it.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

namespace {

constexpr char file_path[] = "/nonexistent/vantid.conf";
const uint8_t *file_data = nullptr;
size_t file_size = 0;

// The file as the reader opens it: the input in memory, read through a
// buffer of our own so that opening it allocates as little as it can.
FILE *open_input(const char *path, const char *mode)
{
    static char stdio_buffer[BUFSIZ];
    if (std::strcmp(path, file_path) != 0 || std::strcmp(mode, "r") != 0)
        std::abort();
    FILE *f = fmemopen(const_cast<uint8_t *>(file_data), file_size, mode);
    if (!f || setvbuf(f, stdio_buffer, _IOFBF, sizeof stdio_buffer) != 0)
        std::abort();
    return f;
}

const char *const manager_keys[] = {"connections", "debug",   "stimeout", "noipparam", "listen",
                                    "speed",       "option",  "ppp",      "logwtmp",   "delegate",
                                    "pidfile",     "remoteip", "localip",  "authtimeout",
                                    "authtries"};

bool blank(char c) { return c == ' ' || c == '\t'; }

// The first word of the text from p: up to a blank, tab or newline.
std::string_view first_word(const char *p, const char *end)
{
    const char *q = p;
    while (q < end && !blank(*q) && *q != '\n')
        ++q;
    return std::string_view(p, size_t(q - p));
}

// Every line holds at most CONFIG_LINE_MAX characters and no NUL.
bool well_formed(const uint8_t *data, size_t size)
{
    size_t line = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            return false;
        if (data[i] == '\n')
            line = 0;
        else if (++line > size_t(CONFIG_LINE_MAX))
            return false;
    }
    return true;
}

// The lookup of a well-formed file: the first line whose first word is the
// key, with its value after the blanks that follow the word.  The last line
// may lack its newline.
int model_lookup(const uint8_t *data, size_t size, std::string_view key, std::string_view &value)
{
    const char *p = reinterpret_cast<const char *>(data), *end = p + size;
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl)
            nl = end;
        std::string_view line(p, size_t(nl - p));
        p = nl + 1;
        while (!line.empty() && blank(line.back()))
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#' || blank(line[0]))
            continue;
        std::string_view word = first_word(line.data(), line.data() + line.size());
        if (word != key)
            continue;
        size_t v = word.size();
        while (v < line.size() && blank(line[v]))
            ++v;
        value = line.substr(v);
        return 1;
    }
    return 0;
}

void check_key(const uint8_t *data, size_t size, bool simple, std::string_view key)
{
    char key_text[64];
    std::memcpy(key_text, key.data(), key.size());
    key_text[key.size()] = '\0';
    char value[CONFIG_VALUE_SIZE + 16];
    std::memset(value, 0x5A, sizeof value);
    int r = read_config_file(file_path, key_text, value);
    if (r != 0 && r != 1 && r != -2)
        std::abort();
    if (std::memchr(value, '\0', CONFIG_VALUE_SIZE) == nullptr)
        std::abort(); // not terminated within the buffer
    for (size_t i = CONFIG_VALUE_SIZE; i < sizeof value; ++i)
        if (uint8_t(value[i]) != 0x5A)
            std::abort(); // written past the buffer
    const size_t len = std::strlen(value);
    if (r == 0 && len != 0)
        std::abort();
    if (r == 1 && (std::memchr(value, '\n', len) || (len && (blank(value[0]) || blank(value[len - 1])))))
        std::abort();
    std::string_view expect;
    const int model = simple ? model_lookup(data, size, key, expect) : -2;
    if (model != r || (r == 1 && expect != std::string_view(value)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_set_sink(log_sink_discard); // nothing reaches the machine's syslog
    configfile_set_open_for_test(open_input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return -1;
    file_data = data;
    file_size = size;
    const bool simple = well_formed(data, size);
    for (const char *key : manager_keys)
        check_key(data, size, simple, key);

    const char *text = reinterpret_cast<const char *>(data), *end = text + size;
    std::string_view first = first_word(text, end);
    if (first.size() < 64 && first.find('\0') == std::string_view::npos)
        check_key(data, size, simple, first);
    const char *last = end;
    if (last > text && last[-1] == '\n')
        --last;
    while (last > text && last[-1] != '\n')
        --last;
    std::string_view final_word = first_word(last, end);
    if (final_word.size() < 64 && final_word.find('\0') == std::string_view::npos)
        check_key(data, size, simple, final_word);
    return 0;
}

#pragma clang attribute pop
