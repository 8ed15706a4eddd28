// SPDX-License-Identifier: GPL-2.0-or-later
#include "logcapture.h"

#include "log.h"
#include "ratelimit.h"

namespace {

std::vector<logged> captured;

void capture_sink(int level, const char *text) { captured.push_back({level, text}); }

} // namespace

log_capture::log_capture()
{
    captured.clear();
    // Each test starts with every message site's rate limit fresh.
    ratelimit_reset_for_test();
    log_set_sink(capture_sink);
}

log_capture::~log_capture() { log_set_sink(nullptr); }

const std::vector<logged> &log_capture::messages() const { return captured; }

std::vector<std::string> log_capture::texts() const
{
    std::vector<std::string> out;
    for (const auto &m : captured)
        out.push_back(m.text);
    return out;
}

bool log_capture::contains(int level, const std::string &text) const
{
    for (const auto &m : captured)
        if (m.level == level && m.text == text)
            return true;
    return false;
}

void log_capture::clear() { captured.clear(); }

std::string suppressed_line(long count, const std::string &format)
{
    // Built by appending: GCC 12 warns (-Wrestrict) about "literal" + string
    // in an optimised build.
    std::string line = "(";
    line += std::to_string(count);
    line += " similar lines suppressed: \"";
    line += format;
    line += "\")";
    return line;
}
