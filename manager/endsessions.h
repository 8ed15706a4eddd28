// SPDX-License-Identifier: GPL-2.0-or-later
// vantid --stop-sessions: every live handler of this server is told to end
// at once (SIGTERM: it clears its call with its client, then the control
// connection, and ends its pppd), and the command waits until they are gone.
#pragma once

#include <cstdint>

// How long the command waits for the handlers: their own disconnect
// sequence is bounded at 10 s; the rest is the time to signal and see them
// go.  Handlers still running then get SIGKILL.
constexpr int64_t END_SESSIONS_WAIT_MS = 14000;

// 0 when every handler ended in time, 1 when some had to be killed.
int end_sessions();
