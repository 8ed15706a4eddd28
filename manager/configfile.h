// SPDX-License-Identifier: GPL-2.0-or-later
// The manager's configuration file: lines of a key, blanks or tabs, then a
// value running to the end of the line; "#" starts a comment.  The file is
// read whole into a structure; a line that cannot be read as written (too
// long, or holding a NUL byte) refuses the whole file, with its number.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Characters a line may hold before its newline.
constexpr int CONFIG_LINE_MAX = 4096;
// A value buffer that read_config_file fills must hold this many bytes:
// enough for any value a line can carry.
constexpr int CONFIG_VALUE_SIZE = CONFIG_LINE_MAX + 1;

// One key line: its key, its value (maybe empty), and its line number.
struct config_entry {
    std::string key;
    std::string value;
    int line;
};
struct config_text {
    std::vector<config_entry> entries; // in file order
};
// Why a file was refused: the line's number and what is wrong with it.
struct config_error {
    int line;
    std::string why;
};

enum class config_read { ok, unopenable, refused };
// Reads the whole file into out.  unopenable: complained about on stderr
// once per process, out empty (every key absent), errno says why.  refused: error says
// where and why, out empty.  A line that starts with a blank is logged and
// skipped; the last line needs no newline.
config_read config_parse(const char *path, config_text &out, config_error &error);
// The value of the key's first line, or nullptr.
const std::string *config_value(const config_text &c, const char *key);
// The values of every line of the key, in file order.
std::vector<const config_entry *> config_values(const config_text &c, const char *key);

// One key looked up in the file, read anew: 1: found, value holds it
// (maybe empty); 0: not in the file; -1: the file cannot be opened; -2: the
// file is refused (config_parse says why).  The value buffer is the empty
// text unless the key was found.
int read_config_file(const char *path, const char *key, char *value);

// Test seam: how the file is opened, fopen's signature and result; nullptr
// restores fopen.
using config_open_fn = FILE *(*)(const char *path, const char *mode);
void configfile_set_open_for_test(config_open_fn open);
