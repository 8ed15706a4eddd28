// SPDX-License-Identifier: GPL-2.0-or-later
// Rate limits for log lines that a remote peer can trigger once per packet or
// message.  Each message site has its own limit: at most RATELIMIT_BURST lines
// per RATELIMIT_INTERVAL_MS; later repeats are counted, not written.  When the
// site's next line passes, a companion line first says how many were
// suppressed, so the message texts themselves never change.
//
//     LOG_RATELIMITED(LOG_ERR, "GRE: Discarding packet by header check");
#pragma once

#include <cstdint>
#include <syslog.h>

constexpr unsigned RATELIMIT_BURST = 5;
constexpr int64_t RATELIMIT_INTERVAL_MS = 1000;

// One message site's state; zero-initialised, static at the site.
struct log_limit {
    const char *fmt;
    int level;
    int64_t window_start_ms;
    unsigned in_window;
    unsigned suppressed; // since the site's last written line
    log_limit *next;     // sites that have written, for ratelimit_flush
};

void log_limited(log_limit &site, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define LOG_RATELIMITED(level, ...)                                            \
    do {                                                                       \
        static log_limit vantid_site_limit_;                                   \
        log_limited(vantid_site_limit_, (level), __VA_ARGS__);                 \
    } while (0)

// Lines suppressed so far by every site of this process.
uint64_t ratelimit_suppressed_total();

// Writes the pending counts of every site (at the end of a call or process).
void ratelimit_flush();

// Test seam: the monotonic clock in milliseconds (nullptr restores it), and a
// reset of the total and the list of sites.
void ratelimit_set_clock_for_test(int64_t (*clock_ms)());
void ratelimit_reset_for_test();
