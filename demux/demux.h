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
    uint64_t own_granted;  // calls moved to sockets of their own
    uint64_t own_refused;  // requests for an own socket refused (no place)
    uint64_t on_own;       // packets of calls on their own sockets, not forwarded
    uint64_t other_bucket; // copies a socket without its filter had of another bucket's packets
};

// How many busy calls may receive on sockets of their own (0: none).
constexpr int DEMUX_DEFAULT_OWN_PLACES = 32;
// Receiving sockets, one for each bucket of source addresses: the default
// and the most.
constexpr int DEMUX_RECEIVERS_DEFAULT = 4;
constexpr int DEMUX_RECEIVERS_MAX = 16;

// Receives on `receivers` raw sockets, listens on socket_path and forwards
// until SIGTERM, SIGINT or SIGHUP: the exit status.
int demux_run(const char *socket_path, int own_places, int receivers);
const demux_counters &demux_stats();
// The most of `places` calls on sockets of their own that the kernel lets
// the filters leave out: the program leaving them all out (every one in one
// of `buckets` buckets) is attached twice on scratch_fd, a raw GRE socket,
// since a swap charges the old program and the new one together.  Logs the
// lower number when it is lower.
int demux_places_that_fit(int scratch_fd, int places, int buckets);

// Test support: the loop's work on descriptors a test provides.  The calls
// go through io (nullptr: the C library's); reset ends every connection
// left, takes the listening socket, the raws_count receiving sockets (at
// most DEMUX_RECEIVERS_MAX) and the DEMUX_SEND_SOCKETS send sockets to
// pass out, and allows capacity connections (at most CALLTABLE_MAX) and
// own_places calls on sockets of their own; handle_events does what the
// loop does with one wait's events (false: stop).
struct demux_io;
struct epoll_event;
constexpr int DEMUX_SEND_SOCKETS = 16;
void demux_set_io_for_test(const demux_io *io);
void demux_reset_for_test(int listener, const int *raws, int raws_count, const int *senders,
                          int capacity, int own_places);
bool demux_handle_events_for_test(const epoll_event *events, int n);
// The clock the retries of a receiving socket's filter go by (nullptr: the
// monotonic clock); and the read-away of what a socket just opened holds
// (the packets read).
void demux_set_clock_for_test(int64_t (*clock_ms)());
int demux_discard_queued_for_test(int fd);
