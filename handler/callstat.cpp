// SPDX-License-Identifier: GPL-2.0-or-later
#include "callstat.h"

#include "compat.h"
#include "ctrlpacket.h"
#include "handlersys.h"
#include "log.h"
#include "pppdnotify.h"
#include "pptpgre.h"
#include "ratelimit.h"
#include "sessionrate.h"
#include "sessionstat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// The working copy of the session's entry. The functions below edit it in memory, and readers see
// a change only once sessionstat_create or sessionstat_publish is given it. While has_call is 0
// the call figures in it mean nothing.
session_info info{};
// stats when the call started: the call's figures are the difference (stats
// run on over a second call on the same connection).
gre_stats_t base{};
// Belongs to the open call: callstat_call_replaced sets it back to none, so that the next call can
// note a cause of its own.
call_end cause = call_end::none;
bool finished = false;
rate_marker next_mark;
// "the operator (uid 0, pid 123)": who asked, as the kernel told the signal pipe.
char operator_text[64] = "the operator";

// The suppressed-line total belongs to the process, so it is refreshed even with no call open. The
// rest are differences from base: with 1200 frames in base and 1500 in stats, this call has had
// 300.
void fill_counters(session_info &s)
{
    s.log_suppressed = ratelimit_suppressed_total();
    if (!s.has_call)
        return;
    s.frames_in = stats.frames_in - base.frames_in;
    s.bytes_in = stats.bytes_in - base.bytes_in;
    s.frames_out = stats.frames_out - base.frames_out;
    s.bytes_out = stats.bytes_out - base.bytes_out;
    // The 32-bit counters wrap alike in stats and base.
    s.lost = uint32_t(stats.lost_packets - base.lost_packets);
    // The cast keeps the difference right across a wrap: a counter that went from 4294967290 to 4
    // gives 10.
    s.reordered = uint32_t(stats.queued - base.queued);
    s.queue_overflow = uint32_t(stats.queue_overflow - base.queue_overflow);
    s.out_of_window = uint32_t(stats.out_of_window - base.out_of_window);
    s.header_rejects = uint32_t(stats.header_rejects - base.header_rejects);
    s.short_packets = uint32_t(stats.short_packets - base.short_packets);
    s.too_large_out = uint32_t(stats.too_large_out - base.too_large_out);
    s.too_large_in = uint32_t(stats.too_large_in - base.too_large_in);
    s.send_dropped = uint32_t(stats.send_dropped - base.send_dropped);
    s.stale_queued = uint32_t(stats.stale_queued - base.stale_queued);
    s.pty_dropped = uint32_t(stats.pty_dropped - base.pty_dropped);
    // A measurement, not a running count, so nothing is subtracted.
    s.round_trip_us = stats.round_trip_us;
}

// Callers check has_call first; without a call the start time and the counters would be stale or
// zero.
void summarise(call_end why)
{
    // Traffic since the last callstat_pass has to be in the line too.
    fill_counters(info);
    // Printed as seconds and a three-digit remainder: 83045 ms reads "83.045 s". The round trip is
    // split the same way, 12345 us giving "12.345 ms".
    const int64_t ms = hsys().monotonic_ms() - info.call_started_mono_ms;
    char client[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = info.client_addr;
    inet_ntop(AF_INET, &a, client, sizeof client);
    log_info("CTRL: Call summary: client %s, user %s, call %04X/%04X, ended by %s after "
             "%lld.%03lld s; from client %llu frames %llu bytes, to client %llu frames %llu bytes; "
             "lost %llu, reordered %llu, dropped %llu; round trip %llu.%03llu ms",
             client, info.user[0] ? info.user : "(none)", unsigned(info.peer_call_id),
             unsigned(info.own_call_id), call_end_text(why),
             (long long)(ms / 1000), (long long)(ms % 1000), (unsigned long long)info.frames_in,
             (unsigned long long)info.bytes_in, (unsigned long long)info.frames_out,
             (unsigned long long)info.bytes_out, (unsigned long long)info.lost,
             (unsigned long long)info.reordered, (unsigned long long)session_dropped(info),
             (unsigned long long)(info.round_trip_us / 1000),
             (unsigned long long)(info.round_trip_us % 1000));
}

// Removes the entry at every exit of the handler, std::exit included (the
// start-up failures); a handler killed outright leaves a stale one, which
// readers recognise.
void remove_at_exit() { sessionstat_remove(); }

} // namespace

const char *call_end_text(call_end why)
{
    switch (why) {
    case call_end::call_clear:
        return "the client's Call-Clear-Request";
    case call_end::stop_control:
        return "the client's Stop-Control-Connection-Request";
    case call_end::keepalive:
        return "keep-alive time-out";
    case call_end::sigterm:
        return "SIGTERM";
    case call_end::pppd_ended:
        return "pppd ending";
    case call_end::data_path:
        return "data-path failure";
    case call_end::control_lost:
        return "loss of the control connection";
    case call_end::loop_failure:
        return "select failure";
    case call_end::new_call:
        return "a new Outgoing-Call-Request";
    case call_end::operator_end:
        // Points at the static buffer, which holds the general wording until callstat_ended has
        // written the sender into it.
        return operator_text;
    case call_end::auth_timeout:
        return "no authentication in time";
    case call_end::auth_tries:
        return "too many calls without authentication";
    // Reached when callstat_finish runs with sig 0 and no cause was noted.
    case call_end::none:
        break;
    }
    return "unknown cause";
}

void callstat_connection_started(const in_addr tunnel_addrs[2], const char *ppp_local,
                                 const char *ppp_remote)
{
    info = {};
    info.pid = uint32_t(getpid());
    info.start_ticks = process_start_ticks(getpid());
    info.server_addr = tunnel_addrs[0].s_addr;
    info.client_addr = tunnel_addrs[1].s_addr;
    info.call_id_base = unique_call_id;
    std::snprintf(info.ppp_local, sizeof info.ppp_local, "%s", ppp_local);
    std::snprintf(info.ppp_remote, sizeof info.ppp_remote, "%s", ppp_remote);
    info.connected_unix = std::time(nullptr);
    info.connected_mono_ms = hsys().monotonic_ms();
    info.log_suppressed = ratelimit_suppressed_total();
    // A failure costs only the entry: info is already filled, so calls are still counted and
    // summed up in the log.
    if (!sessionstat_create(info)) {
        log_warn("CTRL: Session not shown to vantistat: cannot create its entry in %s: %s",
                 sessionstat_dir(), std::strerror(errno));
        return;
    }
    // atexit runs a function once per registration, so one is enough for the process. If
    // registering fails the flag stays false and a later connection tries again.
    static bool registered = false;
    if (!registered)
        registered = std::atexit(remove_at_exit) == 0;
}

// Clearing has_call makes a second call harmless: callstat_call_started can call this again
// without a second summary.
void callstat_call_replaced()
{
    if (!info.has_call)
        return;
    summarise(call_end::new_call);
    cause = call_end::none;
    info.has_call = 0;
}

void callstat_call_started(uint32_t call_id_pair, pid_t pppd)
{
    // Must come before base is overwritten, or the old call's figures would be lost.
    callstat_call_replaced();
    base = stats;
    info.has_call = 1;
    // Each half is in wire form. On a little-endian machine the pair 0x02010080 gives own ID
    // 0x8000 and peer ID 0x0102.
    info.own_call_id = ntohs(uint16_t(call_id_pair));
    info.peer_call_id = ntohs(uint16_t(call_id_pair >> 16));
    info.pppd_pid = pppd > 0 ? uint32_t(pppd) : 0;
    info.call_started_unix = std::time(nullptr);
    info.call_started_mono_ms = hsys().monotonic_ms();
    callstat_pppd_said(pppd_facts{}); // nothing heard yet from this call's pppd
    // With base just set equal to stats, this zeroes the previous call's counters before the entry
    // is published.
    fill_counters(info);
    rate_mark_start(info, next_mark, info.call_started_mono_ms);
    sessionstat_publish(info);
}

// Changes memory only; the next sessionstat_publish shows it.
void callstat_pppd_said(const pppd_facts &f)
{
    // Authentication outranks a refusal when both flags are set.
    info.auth_state = f.authenticated ? SESSION_AUTH_OK
                      : f.refused     ? SESSION_AUTH_FAILED
                                      : SESSION_AUTH_NONE;
    std::snprintf(info.user, sizeof info.user, "%s", f.user);
    std::snprintf(info.ifname, sizeof info.ifname, "%s", f.ifname);
    info.tunnel_local = f.tunnel_local;
    info.tunnel_remote = f.tunnel_remote;
}

// Cheaper every pass than finding out first whether anything moved.  The
// clock is read from the vDSO: no system call.
void callstat_pass()
{
    fill_counters(info);
    if (info.has_call)
        rate_mark_advance(info, next_mark, hsys().monotonic_ms());
    sessionstat_publish(info);
}

// Only notes the cause; the summary is written later by callstat_finish.
void callstat_ended(call_end why)
{
    if (cause != call_end::none)
        return;
    // Set before the sender is looked up, so the operator's request stands as the cause even when
    // no sender is known.
    cause = why;
    pid_t pid = 0;
    uid_t uid = 0;
    if (why != call_end::operator_end || !sigpipe_first_sender(pid, uid))
        return;
    std::snprintf(operator_text, sizeof operator_text, "the operator (uid %u, pid %d)",
                  unsigned(uid), int(pid));
    log_info("CTRL: Session ended at the request of %s", operator_text);
}

// The sender's ids are discarded here; only whether there was one decides.
call_end callstat_interrupted_by()
{
    pid_t pid;
    uid_t uid;
    return sigpipe_first_sender(pid, uid) ? call_end::operator_end : call_end::sigterm;
}

void callstat_reset_for_test()
{
    // The atexit registration is not undone, as its static flag also remains set.
    sessionstat_remove();
    info = {};
    base = {};
    cause = call_end::none;
    finished = false;
    next_mark = {};
    std::snprintf(operator_text, sizeof operator_text, "the operator");
}

void callstat_finish(int sig)
{
    if (finished)
        return;
    finished = true;
    // A signal fills in only for a missing cause: after a keep-alive time-out the summary still
    // names the time-out.
    if (sig && cause == call_end::none)
        cause = call_end::sigterm;
    if (info.has_call)
        summarise(cause);
    sessionstat_remove();
}
