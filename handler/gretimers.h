// SPDX-License-Identifier: GPL-2.0-or-later
// A call's GRE timers (call_state::resend_at and ack_at): the re-send of the
// frame the tunnel refused and the acknowledgement no data packet carried,
// each GRE_WAIT_MS after it became due, and the reorder queue's next
// release.  The loop arms them, waits for the first, then runs those due.
#pragma once

#include "callstate.h"

#include <cstdint>

// Arms the timers whose cause has become due, and clears those whose cause
// has gone (all of them without a GRE socket).
void arm_gre_timers(call_state &c, int64_t now);
// The milliseconds until the first timer, or -1 when none runs.
int64_t gre_wait_ms(const call_state &c, int64_t now);
// Runs the timers that are due at now.
void run_gre_timers(call_state &c, int64_t now);
