// SPDX-License-Identifier: GPL-2.0-or-later
// What pppd tells its handler through the plugin it loads (plugin/vantid.c,
// messages in common/pppdmsg.h), and the bound it serves: a call whose peer
// has not authenticated within the wait of its start is ended, and a
// connection that has started the tries' number of calls without one
// authenticating may place no further call.
#pragma once

#include <cstddef>
#include <cstdint>

// The defaults; the manager's settings come in the argument vector.
constexpr int64_t AUTH_WAIT_MS = 30000;
constexpr int AUTH_TRIES = 3;

// What pppd has said about the current call.
struct pppd_facts {
    bool authenticated = false; // the peer authenticated
    bool refused = false;       // pppd refused the peer
    bool ip_up = false;         // IPCP is up (addresses below)
    char user[64] = "";         // the peer's name, printable ASCII only
    char ifname[16] = "";       // the PPP interface
    uint32_t tunnel_local = 0;  // network order
    uint32_t tunnel_remote = 0;
};

// Takes one message into facts; false (facts untouched) when it is short,
// overlong or of an unknown kind.
bool pppd_message_apply(const uint8_t *msg, size_t len, pppd_facts &facts);

// ---- The channel to the pppd of the current call ----

// Before pppd's fork: a fresh socket pair (an earlier one is closed) and
// facts cleared.  The end for pppd, or -1 when no pair could be made (the
// call then goes on unheard, and the bound ends it).
int pppdnotify_open();
// The end pppd inherits, -1 without one: named in pppd's arguments.
int pppdnotify_child_fd();
// In the handler after the fork: its copy of pppd's end is closed.
void pppdnotify_forked();
// The handler's end, to watch for reading; -1 without one.
int pppdnotify_fd();
// Reads what waits, a bounded number of messages per call.  A failed read
// closes the handler's end: pppd is heard no more for this call.
void pppdnotify_read();
// Closes both ends (the call's end).
void pppdnotify_close();
const pppd_facts &pppdnotify_facts();

// ---- The bound ----

// The bound's wait and tries, from the argument vector; a value out of its
// range (5 s to an hour, 1 to 100 tries) leaves the default.  Returns false
// when one was refused.
bool authbound_configure(const char *wait_seconds, const char *tries);
int64_t authbound_wait_ms();
int authbound_tries();

// A call has started now: its time runs, and it counts as a try until it
// authenticates.
void authbound_call_started(int64_t now_ms);
// The peer of the current call has passed (authenticated, or IPCP came up
// where pppd asks for no authentication).
bool authbound_passed();
// A call runs, has not passed, and its time is out.
bool authbound_overdue(int64_t now_ms);
// wait_ms cut to the time left until the current call's bound.
int64_t authbound_clamp_wait(int64_t now_ms, int64_t wait_ms);
// AUTH_TRIES calls have started since a call last authenticated.
bool authbound_tries_spent();
// Test support: the state of a connection that has just started.
void pppdnotify_reset_for_test();
// The defaults back (reset_handler_args).
void authbound_reset_settings();
