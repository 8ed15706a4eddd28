// SPDX-License-Identifier: GPL-2.0-or-later
#include "configfile.h"

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

config_open_fn open_file = std::fopen;

// The unopenable-file complaint is printed once in the life of the process.
bool complained = false;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line without its newline, up to CONFIG_LINE_MAX characters and one
// more (which says it is too long; the rest is left unread).  False at end
// of file with nothing read.
bool read_line(FILE *f, std::string &line, bool &has_nul)
{
    line.clear();
    has_nul = false;
    int c = 0;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (c == '\0')
            has_nul = true;
        line.push_back(char(c));
        if (line.size() > size_t(CONFIG_LINE_MAX))
            break;
    }
    return any;
}

// The entry a line holds, if any: false for blank lines and comments (and
// for a line that starts with a blank, which is logged).
bool take_line(std::string &line, int number, config_entry &entry)
{
    size_t n = line.size();
    while (n > 0 && is_blank(line[n - 1]))
        --n;
    line.resize(n);
    if (n == 0 || line[0] == '#')
        return false;
    if (is_blank(line[0])) {
        log_err("Config file line %d starts with a space: %s", number, line.c_str());
        return false;
    }
    size_t word = 0;
    while (word < n && !is_blank(line[word]))
        ++word;
    size_t v = word;
    while (v < n && is_blank(line[v]))
        ++v;
    entry = {line.substr(0, word), line.substr(v), number};
    return true;
}

// The complaint about a file that cannot be read, once; errno kept for the
// caller.
config_read cannot_read(const char *path)
{
    const int err = errno;
    if (!complained) {
        std::perror(path);
        complained = true;
    }
    errno = err;
    return config_read::unopenable;
}

} // namespace

config_read config_parse(const char *path, config_text &out, config_error &error)
{
    out.entries.clear();
    FILE *f = open_file(path, "r");
    if (!f)
        return cannot_read(path);
    std::string line;
    bool has_nul = false;
    config_entry entry;
    for (int number = 1; read_line(f, line, has_nul); ++number) {
        if (line.size() > size_t(CONFIG_LINE_MAX) || has_nul) {
            error = {number, has_nul ? "it holds a NUL byte"
                                     : "it is longer than " + std::to_string(CONFIG_LINE_MAX) +
                                           " characters"};
            out.entries.clear();
            std::fclose(f);
            return config_read::refused;
        }
        if (take_line(line, number, entry))
            out.entries.push_back(std::move(entry));
    }
    if (std::ferror(f)) {
        // Opened but not read (a directory, an I/O error): not an empty file.
        const int err = errno;
        std::fclose(f);
        out.entries.clear();
        errno = err;
        return cannot_read(path);
    }
    std::fclose(f);
    return config_read::ok;
}

const std::string *config_value(const config_text &c, const char *key)
{
    for (const config_entry &e : c.entries)
        if (e.key == key)
            return &e.value;
    return nullptr;
}

std::vector<const config_entry *> config_values(const config_text &c, const char *key)
{
    std::vector<const config_entry *> all;
    for (const config_entry &e : c.entries)
        if (e.key == key)
            all.push_back(&e);
    return all;
}

int read_config_file(const char *path, const char *key, char *value)
{
    value[0] = '\0';
    config_text text;
    config_error error;
    switch (config_parse(path, text, error)) {
    case config_read::unopenable:
        return -1;
    case config_read::refused:
        return -2;
    case config_read::ok:
        break;
    }
    const std::string *v = config_value(text, key);
    if (!v)
        return 0;
    // A line holds at most CONFIG_LINE_MAX characters: fits CONFIG_VALUE_SIZE.
    std::memcpy(value, v->c_str(), v->size() + 1);
    return 1;
}

void configfile_set_open_for_test(config_open_fn open) { open_file = open ? open : std::fopen; }
