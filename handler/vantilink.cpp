// SPDX-License-Identifier: GPL-2.0-or-later
// vantilink's entry and its single select loop: control messages, keep-alive,
// the call start, the data path between the pseudo-terminal and GRE, and
// SIGTERM through the signal pipe.
#include "vantilink.h"

#include "bail.h"
#include "callstart.h"
#include "callstat.h"
#include "compat.h"
#include "ctrlbudget.h"
#include "ctrlmsg.h"
#include "ctrlpacket.h"
#include "demuxlink.h"
#include "gretimers.h"
#include "handlerargs.h"
#include "handlersys.h"
#include "hdlc.h"
#include "log.h"
#include "loghold.h"
#include "pppdlaunch.h"
#include "pppdnotify.h"
#include "pptpgre.h"
#include "ratelimit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int CLIENT_FD = 0;
// The keep-alive follows the control connection alone, whatever the data
// path carries: after ECHO_SILENCE_MS without a control message from the
// client, an Echo-Request; ECHO_ANSWER_MS without its Echo-Reply, the end
// (a client behind a NAT that has forgotten the connection is found so).
constexpr int64_t ECHO_SILENCE_MS = 60000;
constexpr int64_t ECHO_ANSWER_MS = 60000;
// A pppd that ends this soon after its start has failed to start (no
// kernel PPP, bad options, authentication refused); one that ends later
// has ended a call that ran.
constexpr int64_t PPPD_EARLY_END_MS = 10000;

// Each call start forks and execs a pppd, which logs lines of its own: a
// client that asks for call after call gets one start per
// CALL_START_SPACING_MS at most, waited out here.  Only its own connection
// waits (its next messages stay in the socket).
constexpr int64_t CALL_START_SPACING_MS = 200;

// A control connection is there for a call: one that has placed none within
// its first minute holds its place (a pool address, a handler) for nothing,
// and is closed.  Clients place theirs right after the connection's start.
constexpr int64_t FIRST_CALL_WAIT_MS = 60000;

// The connection's own state, outside any call; times on the monotonic
// clock, so that a step of the time of day neither ends a live call nor
// keeps a dead one.
struct connection_state {
    // [0] the local address of the client socket, [1] the client's address.
    in_addr tunnel_addrs[2] = {};
    char peer_text[INET_ADDRSTRLEN] = ""; // the client's address
    int sig_fd = -1; // the signal pipe's read end
    int64_t started_ms = 0;
    // The keep-alive.
    int echo_id = 0;
    bool echo_outstanding = false;
    int64_t echo_sent_ms = 0;
    int64_t last_ctrl_ms = 0; // the client's last control bytes
    ctrl_budget budget{};
    // The spacing of call starts, and the first call's wait.
    bool call_started_before = false;
    int64_t last_call_start_ms = 0; // also the current call's start
    // Set once a pppd of this connection has written to its terminal; the
    // tunnel is read only from then on, and it stays set for later calls.
    bool pty_ready = false;
};
connection_state conn;
call_state call;
handler_settings settings;
// The process's argument vector, whose storage takes the process title.
int title_argc = 0;
char **title_argv = nullptr;

uint8_t echo_packet[PPTP_MAX_CTRL_PCKT_SIZE];

bool first_call_overdue()
{
    return !conn.call_started_before &&
           hsys().monotonic_ms() - conn.started_ms >= FIRST_CALL_WAIT_MS;
}

uint8_t ctrl_packet[PPTP_MAX_CTRL_PCKT_SIZE];
uint8_t reply_packet[PPTP_MAX_CTRL_PCKT_SIZE];
int reply_size = 0;

// Dropping the connection: the disconnect routine then sends nothing more.
void drop_connection()
{
    call.id_pair = NO_CALL;
    hsys().close(CLIENT_FD);
}

void close_call_fds()
{
    if (call.gre_fd != -1) {
        hsys().close(call.gre_fd);
        call.gre_fd = -1;
    }
    gre_route_release();
    gre_path_release();
    if (call.pty_fd != -1) {
        hsys().close(call.pty_fd);
        call.pty_fd = -1;
    }
    pppdnotify_close();
}

bool call_open() { return call.gre_fd != -1 || call.pty_fd != -1; }

// The state of the call an Outgoing-Call-Request asks for, once the one
// before it is closed and its pppd reaped, in one place for every module
// that keeps some: the loop's (fresh but for its Call IDs), the
// pseudo-terminal decoder's and the tunnel's.
void begin_call(uint32_t id_pair)
{
    call = call_state{};
    call.id_pair = id_pair;
    decaps_hdlc_restart();
    gre_tunnel_begin(id_pair);
}

// The two halves of call_state::id_pair straight from the prepared
// Outgoing-Call-Reply, without byte-order conversion.
uint32_t call_id_pair_from_reply(const uint8_t *reply)
{
    uint16_t own, peer;
    std::memcpy(&own, reply + out_call_rply::call_id, sizeof own);
    std::memcpy(&peer, reply + out_call_rply::peer_call_id, sizeof peer);
    return uint32_t(own) | uint32_t(peer) << 16;
}

// getsockname or getpeername of the client socket; only IPv4 will do, since
// the address goes into the GRE socket and pppd's command line.
bool client_ipv4_name(int (*get)(int, sockaddr *, socklen_t *), in_addr &addr)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (get(CLIENT_FD, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
        return false;
    if (ss.ss_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return false;
    }
    addr = reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr;
    return true;
}

// A start-up failure: no call is recorded yet, so bail only ends the process.
[[noreturn]] void startup_failed(const char *message, const char *step)
{
    const int err = errno; // the first message may pass through syslog's own calls
    log_err("%s", message);
    errno = err;
    log_syserr(step);
    hsys().close(CLIENT_FD);
    bail(0, call_recorded(call));
}

// Start-up steps that need the client socket.
void learn_client_socket()
{
    if (!client_ipv4_name(getsockname, conn.tunnel_addrs[0]))
        startup_failed("CTRL: getsockname() failed", "getsockname");
    if (!client_ipv4_name(getpeername, conn.tunnel_addrs[1]))
        startup_failed("CTRL: getpeername() failed", "getpeername");
    std::snprintf(conn.peer_text, sizeof conn.peer_text, "%s", inet_ntoa(conn.tunnel_addrs[1]));

    const int flags = fcntl(CLIENT_FD, F_GETFL);
    if (flags < 0 || fcntl(CLIENT_FD, F_SETFL, flags | O_NONBLOCK) < 0)
        startup_failed("CTRL: Failed to set client socket non-blocking", "fcntl");
}

// Without its signal pipe the loop could not hear SIGTERM: a handler that
// cannot be stopped is worse than one that does not start.
void route_sigterm()
{
    if (sigpipe_create() < 0)
        startup_failed("CTRL: unable to setup sigterm pipe!", "sigpipe_create");
    sigpipe_assign(SIGTERM);
    // The operator's request to end this session (vantistat --end).
    sigpipe_assign_keeping_sender(SIGUSR1);
}

void send_reply() { send_pptp_packet(CLIENT_FD, reply_packet, reply_size); }

// A call replaced by the client's next Outgoing-Call-Request is told it has
// ended: the handler carries one call at a time.
void notify_replaced_call(uint16_t own_call_id)
{
    uint8_t notice[PPTP_MAX_CTRL_PCKT_SIZE];
    int len = 0;
    make_call_disconnect_for(notice, &len, own_call_id, CDN_GENERAL_ERROR, PPTP_ERR_NO_RESOURCE);
    send_pptp_packet(CLIENT_FD, notice, len);
}

// pppd could not be started: the prepared Outgoing-Call-Reply goes out as a
// refusal, then the control connection is stopped.  A limit of the machine
// is the manager's to count, through the exit status.
void refuse_call(int err)
{
    const bool limit = explain_start_failure(err, settings.ppp_binary.c_str());
    refuse_out_call_rply(reply_packet, OCRP_GENERAL_ERROR,
                         limit ? PPTP_ERR_NO_RESOURCE : PPTP_ERR_PAC_ERROR);
    call.id_pair = NO_CALL;
    bail_refuse_call_with(reply_packet, reply_size);
    if (limit)
        bail_exit_status(VANTILINK_EXIT_LIMIT);
}

// pppd has let go of its terminal: the call is over, and the client is told
// why in its Call-Disconnect-Notify.
void report_pppd_end()
{
    const int64_t ran = hsys().monotonic_ms() - conn.last_call_start_ms;
    if (ran < PPPD_EARLY_END_MS) {
        log_err("CTRL: Call failed: pppd ended %lld.%03lld s after it started "
                "(its own messages say why); the client is told General Error",
                (long long)(ran / 1000), (long long)(ran % 1000));
        bail_clear_call_with(CDN_GENERAL_ERROR, PPTP_ERR_PAC_ERROR);
    } else {
        log_info("CTRL: Call ended: pppd ended after %lld s; the client is told Lost Carrier",
                 (long long)(ran / 1000));
        bail_clear_call_with(CDN_LOST_CARRIER, 0);
    }
}

// The data path failed for good: the call ends, and the client hears of it.
void end_on_data_path()
{
    callstat_ended(call_end::data_path);
    bail_clear_call_with(CDN_GENERAL_ERROR, PPTP_ERR_PAC_ERROR);
}

void on_echo_reply()
{
    int id;
    std::memcpy(&id, ctrl_packet + echo_rply::identifier, sizeof id);
    if (conn.echo_outstanding && id == conn.echo_id)
        conn.echo_outstanding = false;
    else
        LOG_RATELIMITED(LOG_WARNING, "CTRL: Unexpected ECHO REPLY packet");
}

// Waits out the rest of CALL_START_SPACING_MS since the last call start.
void space_call_starts()
{
    if (conn.call_started_before) {
        const int64_t left =
            conn.last_call_start_ms + CALL_START_SPACING_MS - hsys().monotonic_ms();
        if (left > 0) {
            const timespec wait{time_t(left / 1000), long(left % 1000) * 1000000};
            hsys().nanosleep(&wait, nullptr); // SIGTERM cuts it short: the loop sees it next
        }
    }
    conn.call_started_before = true;
    conn.last_call_start_ms = hsys().monotonic_ms();
}

// Acts on one result of read_pptp_packet; false ends the loop.
bool dispatch(int type)
{
    switch (type) {
    case 0:
        log_err("CTRL: CTRL read failed");
        callstat_ended(call_end::control_lost);
        drop_connection();
        return false;
    case -1:
        return true;
    case STOP_CTRL_CONN_RQST:
        log_debug("CTRL: Received STOP CTRL CONN request (disconnecting)");
        if (call_open())
            log_warn("CTRL: Request to close control connection when call is open, closing");
        callstat_ended(call_end::stop_control);
        send_reply();
        drop_connection();
        return false;
    case STOP_CTRL_CONN_RPLY:
    case CALL_DISCONN_NTFY:
        LOG_RATELIMITED(LOG_WARNING, "CTRL: Got a reply to a packet we didn't send");
        return true;
    case ECHO_RPLY:
        on_echo_reply();
        return true;
    case OUT_CALL_RQST: {
        // Each call restarts pppd and its own time-outs: a client whose
        // calls never authenticate gets a few, then the goodbye.
        if (authbound_tries_spent()) {
            log_info("CTRL: %d calls without authentication, closing", authbound_tries());
            callstat_ended(call_end::auth_tries);
            return false;
        }
        callstat_call_replaced();
        if (call_open()) {
            LOG_RATELIMITED(LOG_WARNING,
                            "CTRL: Request to open call when call is already open, closing");
            notify_replaced_call(uint16_t(call.id_pair & 0xFFFF));
            close_call_fds();
        }
        // The previous call's pppd is gone before the next one starts.
        reap_pppd(call);
        begin_call(call_id_pair_from_reply(reply_packet));
        space_call_starts();
        const call_facts facts{&settings, conn.tunnel_addrs, title_argc, title_argv};
        if (!start_call(call, facts, reply_packet, reply_size)) {
            refuse_call(errno);
            return false;
        }
        callstat_call_started(call.id_pair, call.pppd);
        authbound_call_started(hsys().monotonic_ms());
        return true;
    }
    case CALL_CLR_RQST:
        log_debug("CTRL: Received CALL CLR request (closing call)");
        if (call.gre_fd == -1 || call.pty_fd == -1)
            log_warn("CTRL: Request to close call but call not open");
        callstat_ended(call_end::call_clear);
        close_call_fds();
        // The Call-Disconnect-Notify the reader prepared is not sent.
        drop_connection();
        return false;
    case SET_LINK_INFO:
        return true;
    default:
        send_reply();
        return true;
    }
}

// Without a GRE socket pppd's frames have nowhere to go: they are dropped,
// whatever the tunnel's acknowledgement state from an earlier call.
int discard_frame(int, const void *, unsigned) { return 0; }
delivery_fn frame_sink() { return call.gre_fd != -1 ? encaps_gre_gather : discard_frame; }
flush_fn frame_flush() { return call.gre_fd != -1 ? gre_flush : nullptr; }

// The milliseconds until the keep-alive has something to do: send its
// Echo-Request, or give up on its answer.
int64_t keepalive_wait_ms(const connection_state &cs, int64_t now)
{
    const int64_t at = cs.echo_outstanding ? cs.echo_sent_ms + ECHO_ANSWER_MS
                                           : cs.last_ctrl_ms + ECHO_SILENCE_MS;
    return std::max<int64_t>(0, at - now);
}

// The control connection has been silent for ECHO_SILENCE_MS: the
// keep-alive Echo-Request, unless one is outstanding.
void send_echo_request(int64_t now)
{
    ++conn.echo_id;
    log_debug("CTRL: Sending ECHO REQ id %d", conn.echo_id);
    conn.echo_sent_ms = now;
    int len = 0;
    make_echo_req_packet(echo_packet, &len, conn.echo_id);
    conn.echo_outstanding = true;
    send_pptp_packet(CLIENT_FD, echo_packet, len);
}

// A signal the loop found in the pipe: SIGTERM and the operator's request
// both end the session at once, a call cleared with the client.
void on_signal(int sig)
{
    if (sig == SIGUSR1)
        callstat_ended(call_end::operator_end);
    if (sig == SIGTERM || sig == SIGUSR1)
        bail(sig, call_recorded(call));
}

void log_gre_failure()
{
    if (call.gre_fd == 6 && call.pty_fd == 5)
        log_err("CTRL: GRE-tunnel has collapsed (GRE read or PTY write failed (gre,pty)=(%d,%d))",
                call.gre_fd, call.pty_fd);
    else
        log_err("CTRL: GRE read or PTY write failed (gre,pty)=(%d,%d)", call.gre_fd, call.pty_fd);
}

// The demultiplexer let go of the call (it stopped or failed): the call goes
// on, on a path opened anew (a demultiplexer started since, else a socket
// of its own), with its numbering kept.  False when none could be opened.
bool reopen_gre_path()
{
    hsys().close(call.gre_fd);
    gre_route_release();
    call.gre_fd = pptp_gre_open(call.id_pair, conn.tunnel_addrs);
    // Logged once the new path is open: from here on packets reach the call.
    LOG_RATELIMITED(LOG_WARNING, "GRE: the demultiplexer let go of the call, opening its GRE path anew");
    return call.gre_fd != -1;
}

// What one pass of the loop waits for, and for how long at most.
struct loop_wait {
    fd_set readable;
    fd_set writable;
    int nfds;
    timeval timeout;
    bool pty_output;  // the pty is watched for room: frames wait for pppd
    bool gre_watched; // the tunnel's socket is read this pass
    int notify_fd;    // the plugin's socket, or -1
};

// The watch set and the wait of one pass, from the call's and the
// connection's state at now (the GRE timers armed).
loop_wait loop_watch(const call_state &c, const connection_state &cs, int64_t now)
{
    loop_wait w;
    FD_ZERO(&w.readable);
    FD_ZERO(&w.writable);
    int maxfd = CLIENT_FD;
    auto watch = [&](fd_set &set, int fd) {
        FD_SET(fd, &set);
        maxfd = std::max(maxfd, fd);
    };
    watch(w.readable, cs.sig_fd);
    // A client whose read budget is spent waits for its next read.
    const int64_t budget_wait_ms = ctrl_budget_wait_ms(cs.budget, now);
    if (budget_wait_ms == 0)
        watch(w.readable, CLIENT_FD);
    // Writability matters only while control output waits for the client,
    if (ctrl_output_pending())
        watch(w.writable, CLIENT_FD);
    // and for the pty only while frames wait for pppd to read.
    w.pty_output = c.pty_fd != -1 && hdlc_output_pending();
    if (w.pty_output)
        watch(w.writable, c.pty_fd);
    // While the tunnel holds a refused frame, pppd's next ones wait in
    // the pty: the re-send timer takes the held one first.
    if (c.pty_fd != -1 && !(c.gre_fd != -1 && hdlc_frame_held()))
        watch(w.readable, c.pty_fd);
    // While frames wait for pppd, the tunnel's next packets wait in the
    // socket's buffer: a pppd slower than the link is not flooded past
    // the pty's buffer, and one that reads nothing costs only that.
    w.gre_watched = c.gre_fd != -1 && cs.pty_ready && !w.pty_output;
    if (w.gre_watched)
        watch(w.readable, c.gre_fd);
    w.notify_fd = pppdnotify_fd();
    if (w.notify_fd != -1)
        watch(w.readable, w.notify_fd);
    w.nfds = maxfd + 1;

    int64_t wait_ms = keepalive_wait_ms(cs, now);
    const int64_t gre_ms = gre_wait_ms(c, now);
    if (gre_ms >= 0)
        wait_ms = std::min(wait_ms, gre_ms);
    const int64_t path_ms = gre_path_wait_ms(now);
    if (path_ms >= 0)
        wait_ms = std::min(wait_ms, path_ms);
    if (budget_wait_ms > 0)
        wait_ms = std::min(wait_ms, budget_wait_ms);
    if (!cs.call_started_before)
        wait_ms = std::clamp<int64_t>(cs.started_ms + FIRST_CALL_WAIT_MS - now, 0, wait_ms);
    wait_ms = authbound_clamp_wait(now, wait_ms);
    w.timeout = {time_t(wait_ms / 1000), suseconds_t(wait_ms % 1000 * 1000)};
    return w;
}

// The steps of one pass after its wait, in this order; each but the first
// is false when the loop ends.

// Time-driven work: the GRE timers, and the keep-alive's Echo-Request once
// the control connection has been silent long enough (not while an end for
// a missing call or authentication is due).
void run_timers()
{
    run_gre_timers(call, hsys().monotonic_ms());
    if (!conn.echo_outstanding && !first_call_overdue() &&
        !authbound_overdue(hsys().monotonic_ms()) &&
        hsys().monotonic_ms() - conn.last_ctrl_ms >= ECHO_SILENCE_MS)
        send_echo_request(hsys().monotonic_ms());
}

// What pppd's plugin said, and a signal that arrived (which may end the
// process here).
void serve_notices(const loop_wait &w)
{
    if (w.notify_fd != -1 && FD_ISSET(w.notify_fd, &w.readable)) {
        pppdnotify_read();
        callstat_pppd_said(pppdnotify_facts());
    }
    if (FD_ISSET(conn.sig_fd, &w.readable))
        on_signal(hsys().sigpipe_read());
}

// pppd's frames into the tunnel, and the tunnel's frames waiting for pppd.
bool serve_pty(const loop_wait &w)
{
    if (call.pty_fd != -1 && FD_ISSET(call.pty_fd, &w.readable)) {
        conn.pty_ready = true;
        // A failed send leaves the frame held for its re-send: only a
        // failure of the pty itself ends the call.
        if (decaps_hdlc(call.pty_fd, frame_sink(), call.gre_fd, frame_flush()) < 0 &&
            !(call.gre_fd != -1 && hdlc_frame_held())) {
            // Held with no tunnel socket to re-send on, else the read
            // failed: pppd has let go of the terminal.
            if (hdlc_frame_held()) {
                log_err("CTRL: PTY read or GRE write failed (pty,gre)=(%d,%d)", call.pty_fd,
                        call.gre_fd);
                end_on_data_path();
            } else {
                callstat_ended(call_end::pppd_ended);
                report_pppd_end();
            }
            return false;
        }
    }
    if (w.pty_output && call.pty_fd != -1 && FD_ISSET(call.pty_fd, &w.writable) &&
        hdlc_flush(call.pty_fd) < 0) {
        log_gre_failure();
        end_on_data_path();
        return false;
    }
    return true;
}

// The tunnel's packets towards pppd.
bool serve_gre(const loop_wait &w)
{
    if (w.gre_watched && call.gre_fd != -1 && FD_ISSET(call.gre_fd, &w.readable)) {
        const int got = decaps_gre(call.gre_fd, encaps_hdlc_gather, call.pty_fd, hdlc_flush);
        if (got < 0 && !(got == GRE_RX_CLOSED && reopen_gre_path())) {
            log_gre_failure();
            end_on_data_path();
            return false;
        }
    }
    // A busy call moves to a socket of its own, an idle one back.
    if (w.gre_watched && call.gre_fd != -1)
        call.gre_fd = gre_path_pass(call.gre_fd, hsys().monotonic_ms());
    return true;
}

// Control output that waited for room, and the client's next message.
bool serve_client(const loop_wait &w)
{
    if (FD_ISSET(CLIENT_FD, &w.writable))
        ctrl_output_flush(CLIENT_FD);
    if (FD_ISSET(CLIENT_FD, &w.readable)) {
        ctrl_budget_spend(conn.budget, hsys().monotonic_ms());
        const int type = read_pptp_packet(CLIENT_FD, ctrl_packet, reply_packet, &reply_size);
        if (type != 0)
            conn.last_ctrl_ms = hsys().monotonic_ms();
        if (!dispatch(type))
            return false;
    }
    return true;
}

// The ends that no event brings but the lack of one: a client that does
// not read, no Echo-Reply, no authentication, no call.
bool connection_goes_on()
{
    // The client sends but does not read: its replies have nowhere to go.
    if (ctrl_output_overflowed()) {
        callstat_ended(call_end::control_lost);
        drop_connection();
        return false;
    }
    if (conn.echo_outstanding && hsys().monotonic_ms() - conn.echo_sent_ms >= ECHO_ANSWER_MS) {
        log_info("CTRL: Session timed out, ending call");
        callstat_ended(call_end::keepalive);
        return false;
    }
    if (authbound_overdue(hsys().monotonic_ms())) {
        log_info("CTRL: Call not authenticated within %d seconds, ending it",
                 int(authbound_wait_ms() / 1000));
        callstat_ended(call_end::auth_timeout);
        return false;
    }
    if (first_call_overdue()) {
        log_info("CTRL: No call placed within %d seconds, closing",
                 int(FIRST_CALL_WAIT_MS / 1000));
        return false;
    }
    return true;
}

void event_loop()
{
    conn.sig_fd = sigpipe_fd();
    conn.started_ms = conn.last_ctrl_ms = hsys().monotonic_ms();
    conn.budget = ctrl_budget_full(conn.started_ms);
    for (;;) {
        arm_gre_timers(call, hsys().monotonic_ms());
        loop_wait w = loop_watch(call, conn, hsys().monotonic_ms());

        callstat_pass();
        if (hsys().select(w.nfds, &w.readable, &w.writable, nullptr, &w.timeout) < 0) {
            // Only SIGTERM and SIGUSR1 are caught: an interrupted wait is
            // the arrival of one of them.
            callstat_ended(errno == EINTR ? callstat_interrupted_by() : call_end::loop_failure);
            if (errno != EINTR)
                log_err("CTRL: Error with select(), quitting");
            return;
        }
        run_timers();
        serve_notices(w);
        if (!serve_pty(w) || !serve_gre(w) || !serve_client(w) || !connection_goes_on())
            return;
    }
}

} // namespace

// The manager marks a source that opens connections fast: this handler's
// lines wait until its client places a call, so that a connect-and-close
// flood writes none of them.  pppd does not inherit the mark.
namespace {
void hold_lines_of_a_churning_source()
{
    const char *mark = std::getenv(CHURNING_SOURCE_ENV);
    if (!mark)
        return;
    if (std::strcmp(mark, "1") == 0)
        log_hold_start();
    unsetenv(CHURNING_SOURCE_ENV);
}
} // namespace

int vantilink_main(int argc, char **argv)
{
    title_argc = argc;
    title_argv = argv;
    if (argc < 7) {
        std::fputs("vantilink: insufficient arguments, see man vantilink\n", stderr);
        std::exit(2);
    }
    log_open();
    log_set_debug_flag(&settings.debug);
    hold_lines_of_a_churning_source();
    signal(SIGCHLD, SIG_IGN);

    if (!read_handler_args(argc, argv, settings))
        log_warn("CTRL: argument vector ends before the entries its flags announce; "
                 "missing entries taken as absent");
    if (settings.local_address[0])
        log_debug("CTRL: local address = %s", settings.local_address);
    if (settings.remote_address[0])
        log_debug("CTRL: remote address = %s", settings.remote_address);
    if (settings.speed[0])
        log_debug("CTRL: pppd speed = %s", settings.speed);
    if (settings.pppdxfig[0])
        log_debug("CTRL: pppd options file = %s", settings.pppdxfig);

    learn_client_socket();
    my_setproctitle(title_argc, title_argv, "vantid [%s]%20c", conn.peer_text, ' ');
    route_sigterm();
    log_info("CTRL: Client %s control connection started", conn.peer_text);
    callstat_connection_started(conn.tunnel_addrs, settings.local_address, settings.remote_address);
    vantilink_serve();
}

void vantilink_serve()
{
    hdlc_pair_with(gre_flush, gre_gathered); // the halves the loop joins
    event_loop();

    close_call_fds();
    logmsg(LOG_DEBUG, "CTRL: Reaping child PPP[%i]", int(call.pppd));
    reap_pppd(call);
    log_info("CTRL: Client %s control connection finished", conn.peer_text);
    bail(0, call_recorded(call));
}

void vantilink_reset_for_test(in_addr local, in_addr peer)
{
    call = call_state{};
    conn = connection_state{};
    conn.tunnel_addrs[0] = local;
    conn.tunnel_addrs[1] = peer;
    std::snprintf(conn.peer_text, sizeof conn.peer_text, "%s", inet_ntoa(peer));
    reply_size = 0;
    std::memset(ctrl_packet, 0, sizeof ctrl_packet);
    std::memset(reply_packet, 0, sizeof reply_packet);
    pppdnotify_reset_for_test();
    callstat_reset_for_test();
    bail_reset_for_test();
}

void vantilink_title_for_test(int argc, char **argv)
{
    title_argc = argc;
    title_argv = argv;
}

const call_state &vantilink_call_for_test() { return call; }
