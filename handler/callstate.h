// SPDX-License-Identifier: GPL-2.0-or-later
// One call, from its Outgoing-Call-Request to its end.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Own Call ID in bits 0-15, the peer's in bits 16-31, each in wire form;
// all bits set means no call.
constexpr uint32_t NO_CALL = 0xFFFFFFFF;

// A new call starts from a fresh one: nothing of the call before it
// carries over.
struct call_state {
    uint32_t id_pair = NO_CALL; // NO_CALL once nothing is recorded with the client
    pid_t pppd = 0;             // 0 when none runs
    int pty_fd = -1;            // the master side of pppd's terminal
    int gre_fd = -1;            // the tunnel's socket
    // The GRE timers, each a monotonic deadline or 0: the re-send of the
    // frame the tunnel refused, and the acknowledgement that no data packet
    // has carried yet.
    int64_t resend_at = 0;
    int64_t ack_at = 0;
};

// The client still has this call on record (its own Call ID is set): the
// disconnect sequence clears it.
inline bool call_recorded(const call_state &c) { return (c.id_pair & 0xFFFF) != 0xFFFF; }
