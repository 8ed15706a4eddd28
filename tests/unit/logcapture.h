// SPDX-License-Identifier: GPL-2.0-or-later
// Captures what the code under test logs, in place of syslog.
#pragma once

#include <string>
#include <vector>

struct logged {
    int level;
    std::string text;
    bool operator==(const logged &) const = default;
};

// Starts capturing (and clears what was captured); stops on destruction.
struct log_capture {
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    const std::vector<logged> &messages() const;
    std::vector<std::string> texts() const;
    bool contains(int level, const std::string &text) const;
    void clear();
};

// The line the rate limiter writes for COUNT repeats of FORMAT left out.
std::string suppressed_line(long count, const std::string &format);
