// SPDX-License-Identifier: GPL-2.0-or-later
// The figures of this handler's session: published for vantistat while the
// connection lasts (common/sessionstat.h), and summed up in one log line
// when a call ends.  The event loop calls in at fixed places only: the
// connection's start, a call's start, each pass, each cause of an end, and
// the disconnect sequence.  Its times are read from the handler's one
// clock, the monotonic_ms of handlersys.h, so a test or a fuzz target that
// drives that clock drives these too.
#pragma once

// Why a call ended, as the summary line names it.  The first cause noted
// stands; later ones are consequences.
enum class call_end {
    none,
    call_clear,   // the client's Call-Clear-Request
    stop_control, // the client's Stop-Control-Connection-Request
    keepalive,    // no Echo-Reply in time
    sigterm,
    pppd_ended,   // the pseudo-terminal hung up
    data_path,    // a GRE read or write, or a pseudo-terminal write, failed
    control_lost, // the control connection failed or the client closed it
    loop_failure, // select failed
    new_call,     // an Outgoing-Call-Request while the call was open
    operator_end, // the operator's request (SIGUSR1, vantistat --end)
    auth_timeout, // the peer did not authenticate in time
    auth_tries,   // another call after too many that never authenticated
};

#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

struct pppd_facts;

// The session's entry appears: handler and client identity (tunnel_addrs:
// [0] the client socket's local address, [1] the client's; the PPP
// addresses of the settings), no call yet.
void callstat_connection_started(const in_addr tunnel_addrs[2], const char *ppp_local,
                                 const char *ppp_remote);
// A new Outgoing-Call-Request replaces the open call: it is summed up
// (new_call) before the new call's set-up resets the tunnel's figures.
void callstat_call_replaced();
// A call has started (after start_call): its Call IDs (as call_state keeps
// them), pppd's pid, and fresh counters.  A call still open is summed up
// first.
void callstat_call_started(uint32_t call_id_pair, pid_t pppd);
// What pppd has said about the call (its user, interface and addresses)
// goes into the entry.
void callstat_pppd_said(const pppd_facts &facts);
// Once per loop pass: the entry gets the current counters, and the rate
// mark moves when it is due.  Memory and a clock read from the vDSO, no
// system call (about 50 nanoseconds: bench/sessionstat_bench).
void callstat_pass();
// Notes the cause of the end; the first one noted is kept.  The operator's
// request is logged with its sender, from the signal pipe.
void callstat_ended(call_end why);
// The cause of a wait that a caught signal cut short: the operator's
// request once one arrived, else SIGTERM.
call_end callstat_interrupted_by();
// The end: the summary line of an open call (SIGTERM when sig is set and
// nothing else was noted) and the entry's removal.  Once; later calls do
// nothing.
void callstat_finish(int sig);
// Test support: back to the state before the connection started (the
// entry, if any, removed).
void callstat_reset_for_test();
// The text of a cause in the summary line.
const char *call_end_text(call_end why);
