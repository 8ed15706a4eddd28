// SPDX-License-Identifier: GPL-2.0-or-later
// vantidemux: the one receiver of every call's GRE packets.
#pragma once

#include <cstdint>

struct demux_counters {
    uint64_t forwarded;    // packets handed to their call's handler
    uint64_t unclaimed;    // packets for no registered call (or not Enhanced GRE)
    uint64_t dropped_full; // packets a handler's full backlog did not take
    uint64_t registered;   // registrations accepted
    uint64_t refused;      // registrations refused
};

// Listens on socket_path and forwards until SIGTERM, SIGINT or SIGHUP: the
// exit status.
int demux_run(const char *socket_path);
const demux_counters &demux_stats();
