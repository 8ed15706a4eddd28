// SPDX-License-Identifier: GPL-2.0-or-later
#include "gretimers.h"

#include "hdlc.h"
#include "log.h"
#include "pptpgre.h"
#include "ratelimit.h"

#include <algorithm>

namespace {

// How long an acknowledgement may wait for a data packet to carry it, and
// a frame the tunnel refused waits before it is sent again.
constexpr int64_t GRE_WAIT_MS = 50;

// The call's GRE timers fire GRE_WAIT_MS after what they serve became due;
// the reorder queue's next release is a third.  Deadlines, not quiet
// periods, so that a steady stream of arrivals cannot starve them; and only
// while a GRE socket is open, since without one there is nothing to send
// them on.
int64_t armed(int64_t at, bool due, int64_t now) { return due ? (at ? at : now + GRE_WAIT_MS) : 0; }

} // namespace

void arm_gre_timers(call_state &c, int64_t now)
{
    if (c.gre_fd == -1) {
        c.resend_at = c.ack_at = 0;
        return;
    }
    c.resend_at = armed(c.resend_at, hdlc_frame_held(), now);
    c.ack_at = armed(c.ack_at, gre_ack_pending(), now);
}

int64_t gre_wait_ms(const call_state &c, int64_t now)
{
    if (c.gre_fd == -1)
        return -1;
    int64_t wait = -1;
    auto consider = [&](int64_t ms) {
        if (ms >= 0 && (wait < 0 || ms < wait))
            wait = ms;
    };
    if (c.resend_at)
        consider(std::max<int64_t>(0, c.resend_at - now));
    if (c.ack_at)
        consider(std::max<int64_t>(0, c.ack_at - now));
    const int32_t queue_us = gre_queue_wait_us();
    if (queue_us >= 0)
        consider((queue_us + 999) / 1000);
    return wait;
}

void run_gre_timers(call_state &c, int64_t now)
{
    if (c.gre_fd == -1)
        return;
    if (c.resend_at && now >= c.resend_at) {
        c.resend_at = 0;
        if (hdlc_resend_held(encaps_gre, c.gre_fd) != 0)
            LOG_RATELIMITED(LOG_ERR, "CTRL: GRE re-xmit failed");
    }
    if (c.ack_at && now >= c.ack_at) {
        c.ack_at = 0;
        gre_send_ack_only(c.gre_fd); // nothing when a data packet carried it
    }
    if (gre_queue_wait_us() == 0)
        gre_release_queue(encaps_hdlc, c.pty_fd);
}
