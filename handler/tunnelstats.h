// SPDX-License-Identifier: GPL-2.0-or-later
// The call's tunnel counters, kept by both halves of the data path (the
// GRE side and the pseudo-terminal side) and read by the session figures.
#pragma once

#include <cstdint>

// Tunnel counters; start at zero, never reset.
struct gre_stats_t {
    uint32_t delivered;
    uint32_t lost_packets;
    uint32_t queued;
    uint32_t read_errors;
    uint32_t short_packets;
    uint32_t header_rejects;
    uint32_t too_large_out;
    // Round-trip timing: one data packet at a time, the first one sent while
    // none is being timed, from its send to the acknowledgement of exactly
    // its number.  The call's first sample is its estimate; each later one
    // is averaged in (round_trip_us = (sample + round_trip_us) / 2).  An
    // acknowledgement beyond it ends that timing without a sample.
    uint32_t timed_seq;
    uint32_t timed_send_us;
    uint32_t round_trip_us;
    // Dropped by the reorder queue's bounds (packets or bytes held).
    uint32_t queue_overflow;
    // Data packets dropped for a number outside the window: already taken
    // (other than a repeat of the last) or far off and not followed.
    uint32_t out_of_window;
    // Times the count moved to another numbering: followed a run far off
    // after standing still, or went back to the numbering it had left (see
    // GRE_SEQ_WINDOW).
    uint32_t resyncs;
    // Reads and sends of the GRE socket that failed with an error an ICMP
    // message reported (unreachable, fragmentation needed, parameter
    // problem); the call went on.  Failed reads are in read_errors too.
    uint32_t icmp_errors;
    // Sends of the GRE socket that failed, whatever the error (a data
    // packet's frame is then held for a re-send; a lone acknowledgement is
    // not sent again); the call went on.
    uint32_t send_errors;
    // Held frames given up after HDLC_RESEND_LIMIT failed re-sends.
    uint32_t send_dropped;
    // Queued packets dropped at their deadline because the count had moved
    // in sequence within the last 0.3 s: numbers ahead of a live peer
    // (forged, or far out of order), whose gap the peer is still filling.
    uint32_t stale_queued;
    // In-sequence payloads longer than the HDLC encoder takes
    // (HDLC_MAX_FRAME): dropped, their number taken.
    uint32_t too_large_in;
    // Frames from the tunnel dropped because pppd did not read its input
    // and the pty output buffer had no room for them.
    uint32_t pty_dropped;
    // Payloads handed on in sequence (at once or from the reorder queue) and
    // data packets written, with their payload bytes: the call's traffic.
    uint64_t frames_in;
    uint64_t bytes_in;
    uint64_t frames_out;
    uint64_t bytes_out;
};
extern gre_stats_t stats;
