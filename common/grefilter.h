// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel socket filters for raw GRE sockets.  The call's own: only Enhanced GRE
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
// The same for every Call ID: the demultiplexer's socket, which sorts the
// calls' packets itself.
bool gre_filter_attach_any_call(int fd);
// A filter that queues nothing, locked so that no holder of the descriptor
// can take it off: for a socket that only sends.  False when refused.
bool gre_filter_drop_all_locked(int fd);

// Test support: forget that the refusal was logged.
void gre_filter_reset_for_test();
