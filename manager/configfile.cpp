// SPDX-License-Identifier: GPL-2.0-or-later
#include "configfile.h"

#include "log.h"

#include <cstdio>
#include <cstring>

namespace {

// One read takes at most LINE_READ - 1 characters, so a usable line holds
// at most 509 characters before its newline.
constexpr int LINE_READ = 511;

config_open_fn open_file = std::fopen;

// The unopenable-file complaint is printed once in the life of the process.
int first = 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Like fgets(buf, size, f), but also says how many bytes it took, so that a
// line holding a NUL byte is still known to have ended at its newline.
// Returns false at end of file with nothing read.
bool read_piece(FILE *f, char *buf, int size, size_t &len)
{
    len = 0;
    int c = 0;
    while (len + 1 < size_t(size) && (c = std::getc(f)) != EOF) {
        buf[len++] = char(c);
        if (c == '\n')
            break;
    }
    buf[len] = '\0';
    return len > 0;
}

bool ends_line(const char *buf, size_t len) { return len > 0 && buf[len - 1] == '\n'; }

} // namespace

int read_config_file(const char *path, const char *key, char *value)
{
    value[0] = '\0';
    const size_t keylen = std::strlen(key);

    FILE *f = open_file(path, "r");
    if (!f) {
        if (first) {
            std::perror(path);
            first = 0;
        }
        return -1;
    }

    char line[512];
    size_t len = 0;
    while (read_piece(f, line, LINE_READ, len)) {
        if (!ends_line(line, len)) {
            // Longer than one read, or the last line lacks its newline:
            // drop the rest of it.
            log_err("Long config file line ignored.");
            bool ended = false;
            while (!ended) {
                if (!read_piece(f, line, LINE_READ, len)) {
                    std::fclose(f);
                    return 0;
                }
                ended = ends_line(line, len);
            }
            continue;
        }
        if (std::memchr(line, '\0', len)) {
            // A NUL byte cuts the text short; the line itself ended here,
            // so only this line is dropped.
            log_err("Long config file line ignored.");
            continue;
        }

        size_t n = len - 1;
        line[n] = '\0';
        while (n > 0 && is_blank(line[n - 1]))
            line[--n] = '\0';
        if (n == 0 || line[0] == '#')
            continue;
        if (is_blank(line[0])) {
            log_err("Config file line starts with a space: %s", line);
            continue;
        }

        size_t word = 0;
        while (line[word] && !is_blank(line[word]))
            ++word;
        if (word != keylen || std::memcmp(line, key, keylen) != 0)
            continue;

        std::fclose(f);
        const char *v = line + word;
        while (is_blank(*v))
            ++v;
        // At most 509 characters: fits the caller's CONFIG_VALUE_SIZE bytes.
        std::memcpy(value, v, std::strlen(v) + 1);
        return 1;
    }
    std::fclose(f);
    return 0;
}

void configfile_set_open_for_test(config_open_fn open) { open_file = open ? open : std::fopen; }
