// SPDX-License-Identifier: GPL-2.0-or-later
// vantilink: one PPTP control connection, from its first control message to
// its end.  The client socket is descriptor 0; the settings come from the
// argument vector that vantid builds (handlerargs.h).
#pragma once

#include "callstate.h"

#include <netinet/in.h>

// Entry of the program: never returns normally; exit status 2 for a short
// vector, 1 at every other end.
int vantilink_main(int argc, char **argv);

// The loop and its end, on a client socket whose start-up is done (the last
// step of vantilink_main); ends the process through bail.
[[noreturn]] void vantilink_serve();

// Test support for driving the handler in memory (its system calls through
// handler_sys_set_for_test): the loop's state back to that of a connection
// that has just started between local and peer (the other modules have
// resets of their own); the argument vector whose storage takes the
// process title; the call as the loop holds it.
void vantilink_reset_for_test(in_addr local, in_addr peer);
void vantilink_title_for_test(int argc, char **argv);
const call_state &vantilink_call_for_test();
