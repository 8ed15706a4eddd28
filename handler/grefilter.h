// SPDX-License-Identifier: GPL-2.0-or-later
// A kernel socket filter for the call's raw GRE socket: only Enhanced GRE
// (RFC 2637 section 4.1: version 1, protocol 0x880B) carrying the call's own
// Call ID is queued, so packets of other calls from the same address (users
// behind one NAT) never wake this handler.  User space still checks every
// header it is given.
#pragma once

#include <cstdint>

// Attaches the filter to fd; own_call_id in wire form, as kept in
// call_id_pair.  False when the kernel refused it: that is logged once per
// process, and the socket stays usable without it.
bool gre_filter_attach(int fd, uint16_t own_call_id);

// Test support: forget that the refusal was logged.
void gre_filter_reset_for_test();
