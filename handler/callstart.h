// SPDX-License-Identifier: GPL-2.0-or-later
// A call's start and the end of its pppd.
#pragma once

#include "callstate.h"

#include <cstdint>
#include <netinet/in.h>

struct handler_settings;

// What a call's start takes from its connection.
struct call_facts {
    const handler_settings *settings;
    const in_addr *tunnel_addrs; // [0] the client socket's local address, [1] the client's
    // The process title's storage (the process's own argument vector).
    int title_argc;
    char **title_argv;
};

// Starts call c (its Call IDs set) for an Outgoing-Call-Request whose
// Outgoing-Call-Reply the reader prepared: pseudo-terminal, pppd, GRE
// socket, then the reply is sent.  False, with errno set and nothing sent,
// when pppd could not be started.
bool start_call(call_state &c, const call_facts &facts, const uint8_t *reply, int reply_len);

// Waits, bounded, for the pppd of the call just closed (its pty master is
// shut, which hangs up its terminal) to end, and kills it if it does not:
// a handler never has more than one pppd alive.  c.pppd is 0 afterwards.
void reap_pppd(call_state &c);
