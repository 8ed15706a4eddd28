// SPDX-License-Identifier: GPL-2.0-or-later
// Key lookup in the manager's configuration file: lines of a key, blanks or
// tabs, then a value running to the end of the line; "#" starts a comment.
#pragma once

#include <cstdio>

// The value buffer that read_config_file fills must hold this many bytes:
// enough for any value a usable line can carry.
constexpr int CONFIG_VALUE_SIZE = 512;

// 1: found, value holds it (maybe empty); 0: not in the file; -1: the file
// cannot be opened (complained about on stderr once per process).  The value
// buffer is the empty text unless the key was found.
int read_config_file(const char *path, const char *key, char *value);

// Test seam: how read_config_file opens its file, fopen's signature and
// result; nullptr restores fopen.
using config_open_fn = FILE *(*)(const char *path, const char *mode);
void configfile_set_open_for_test(config_open_fn open);
