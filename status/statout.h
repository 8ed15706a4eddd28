// SPDX-License-Identifier: GPL-2.0-or-later
// vantistat's output forms, each rendered from one reading of the status
// directory: the table for people (fits 120 columns), the wide table with
// every figure, JSON for scripts and the Prometheus text format for
// monitoring.
#pragma once

#include "managerstat.h"
#include "sessionstat.h"

#include <cstdint>
#include <string>

struct status_view {
    std::string dir;
    long manager_pid = 0;        // 0: no live manager
    bool have_manager = false;   // mgr holds the live manager's counters
    manager_stats mgr{};
    session_listing listing;
    int64_t now_ms = 0;          // CLOCK_MONOTONIC, as the entries' times
};

// The table's widest line for any entry, whatever its text fields hold.
constexpr size_t TABLE_MAX_WIDTH = 120;

// A header and one line per session; with no session, the line that says
// the server runs (or nothing when none does).
std::string render_table(const status_view &v);
std::string render_wide(const status_view &v);
std::string render_json(const status_view &v);
std::string render_metrics(const status_view &v);
