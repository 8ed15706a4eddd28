// SPDX-License-Identifier: GPL-2.0-or-later
#include "ratelimit.h"

#include "log.h"
#include "monoclock.h"

#include <cstdarg>
#include <cstdio>

namespace {

int64_t (*clock_ms)() = monotonic_ms;
uint64_t suppressed_total = 0;
log_limit *sites = nullptr;

void report_suppressed(log_limit &site)
{
    if (site.suppressed == 0)
        return;
    logmsg(site.level, "(%u similar lines suppressed: \"%s\")", site.suppressed, site.fmt);
    site.suppressed = 0;
}

} // namespace

void log_limited(log_limit &site, int level, const char *fmt, ...)
{
    const int64_t now = clock_ms();
    // A null fmt marks a site not yet linked; linking it twice would make the list loop.
    if (!site.fmt) {
        site.fmt = fmt;
        site.level = level;
        site.window_start_ms = now;
        site.next = sites;
        sites = &site;
    }
    if (now - site.window_start_ms >= RATELIMIT_INTERVAL_MS || now < site.window_start_ms) {
        site.window_start_ms = now;
        site.in_window = 0;
    }
    // With a burst of 5, the sixth line in a window is only counted.
    if (site.in_window >= RATELIMIT_BURST) {
        ++site.suppressed;
        ++suppressed_total;
        return;
    }
    ++site.in_window;
    report_suppressed(site);
    if (!log_wanted())
        return;

    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    logmsg(level, "%s", text);
}

uint64_t ratelimit_suppressed_total() { return suppressed_total; }

void ratelimit_flush()
{
    for (log_limit *s = sites; s; s = s->next)
        report_suppressed(*s);
}

void ratelimit_set_clock_for_test(int64_t (*c)()) { clock_ms = c ? c : monotonic_ms; }

void ratelimit_reset_for_test()
{
    for (log_limit *s = sites; s;) {
        // Clearing the site wipes its link, so that is saved first.
        log_limit *next = s->next;
        *s = {};
        s = next;
    }
    sites = nullptr;
    suppressed_total = 0;
}
