// SPDX-License-Identifier: GPL-2.0-or-later
// The disconnect sequence and the process's end.
#pragma once

#include "managerstat.h"

#include <cstdint>

// Exit statuses: every end, orderly or not, and an end because the machine
// ran out of pseudo-terminals, processes or descriptors (the manager counts
// those).
constexpr int VANTILINK_EXIT_END = 1;
constexpr int VANTILINK_EXIT_LIMIT = HANDLER_EXIT_LIMIT;

// Clears a call that is still recorded with the client (Call-Disconnect-Notify,
// Stop-Control-Connection-Request, waiting for the answer) and ends the
// process with status 1 unless bail_exit_status said otherwise.  sig: the
// signal that caused the end, or 0; call_recorded: the client has a call on
// record (callstate.h).
[[noreturn]] void bail(int sig, bool call_recorded);
// The result and error codes of the Call-Disconnect-Notify that bail sends
// for a call still recorded; Admin Shutdown unless set.
void bail_clear_call_with(uint8_t result, uint8_t error);
// An Outgoing-Call-Reply that refused the call: bail sends it, then the
// Stop-Control-Connection-Request.
void bail_refuse_call_with(const uint8_t *reply, int len);
void bail_exit_status(int status);
void bail_reset_for_test();
