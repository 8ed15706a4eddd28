// SPDX-License-Identifier: GPL-2.0-or-later
// The disconnect sequence: a call still recorded is cleared with the client
// as RFC 2637 asks (Call-Disconnect-Notify, then Stop-Control-Connection-
// Request), the client's answer is awaited, and the process ends.  However
// the client answers, the whole wait ends within TOTAL_SECONDS, well inside
// the 15 s a service stop gives the handlers before it kills them.
#include "bail.h"

#include "callstat.h"
#include "ctrlmsg.h"
#include "ctrlpacket.h"
#include "handlersys.h"
#include "log.h"
#include "ratelimit.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sys/select.h>
#include <unistd.h>

namespace {

constexpr int CLIENT_FD = 0;
constexpr int WAIT_SECONDS = 5;
constexpr int TOTAL_SECONDS = 10;
constexpr int MAX_RETRIES = 101;

uint8_t bail_send[PPTP_MAX_CTRL_PCKT_SIZE];
uint8_t bail_recv[PPTP_MAX_CTRL_PCKT_SIZE];

// How the end is told to the client: the codes of the Call-Disconnect-Notify
// of a call still recorded, or the Outgoing-Call-Reply that refused a call;
// and the exit status.
uint8_t notify_result = CDN_ADMIN_SHUTDOWN;
uint8_t notify_error = 0;
uint8_t refusal[PPTP_MAX_CTRL_PCKT_SIZE];
int refusal_len = 0;
int exit_status = 1;

int64_t now_ms() { return hsys().monotonic_ms(); }

// Waits up to WAIT_SECONDS, and never past the deadline, for the client to
// send; queued output goes out as the client makes room for it meanwhile.
bool client_readable_before(int64_t deadline_ms)
{
    const int64_t wait_end = std::min(now_ms() + WAIT_SECONDS * 1000, deadline_ms);
    for (;;) {
        const int64_t left = wait_end - now_ms();
        if (left <= 0)
            return false;
        timeval tv{time_t(left / 1000), suseconds_t(left % 1000 * 1000)};
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(CLIENT_FD, &readable);
        if (ctrl_output_pending())
            FD_SET(CLIENT_FD, &writable);
        // A time-out, a failure and EINTR (SIGTERM during the wait) all end it.
        if (hsys().select(CLIENT_FD + 1, &readable, &writable, nullptr, &tv) <= 0)
            return false;
        if (FD_ISSET(CLIENT_FD, &writable))
            ctrl_output_flush(CLIENT_FD);
        if (FD_ISSET(CLIENT_FD, &readable))
            return true;
    }
}

// Waits for the client's answer to the Stop-Control-Connection-Request; each
// message read gives the client another wait, up to the deadline.
void await_client_answer()
{
    int len = 0;
    int retries = 0;
    const int64_t deadline = now_ms() + TOTAL_SECONDS * 1000;
    while (client_readable_before(deadline)) {
        const int type = read_pptp_packet(CLIENT_FD, bail_recv, bail_send, &len);
        switch (type) {
        case 0:
            log_warn("CTRL: Fatal error reading control message in disconnect sequence");
            return;
        case STOP_CTRL_CONN_RQST:
            send_pptp_packet(CLIENT_FD, bail_send, len);
            return;
        case STOP_CTRL_CONN_RPLY:
            return;
        case CALL_CLR_RQST:
            LOG_RATELIMITED(LOG_WARNING,
                            "CTRL: Got call clear request after call manually shutdown - buggy client");
            break;
        case -1:
            LOG_RATELIMITED(LOG_WARNING, "CTRL: Retryable error in disconnect sequence");
            ++retries;
            break;
        default:
            LOG_RATELIMITED(LOG_WARNING, "CTRL: Unexpected control message %d in disconnect sequence",
                            type);
            ++retries;
            break;
        }
        if (retries >= MAX_RETRIES) {
            log_warn("CTRL: Too many retries (%d) - giving up", retries);
            return;
        }
    }
    if (now_ms() >= deadline)
        log_warn("CTRL: Disconnect sequence not finished within %d seconds - giving up",
                 TOTAL_SECONDS);
}

} // namespace

void bail_clear_call_with(uint8_t result, uint8_t error)
{
    notify_result = result;
    notify_error = error;
}

void bail_refuse_call_with(const uint8_t *reply, int len)
{
    refusal_len = std::clamp(len, 0, PPTP_MAX_CTRL_PCKT_SIZE);
    std::copy(reply, reply + refusal_len, refusal);
}

void bail_exit_status(int status) { exit_status = status; }

void bail_reset_for_test()
{
    notify_result = CDN_ADMIN_SHUTDOWN;
    notify_error = 0;
    refusal_len = 0;
    exit_status = 1;
}

void bail(int sig, bool call_recorded)
{
    if (sig)
        log_info("CTRL: Exiting on signal %d", sig);
    callstat_finish(sig);
    if (call_recorded || refusal_len > 0) {
        int len = 0;
        if (call_recorded) {
            log_debug("CTRL: Exiting with active call");
            make_call_disconnect(bail_send, &len, notify_result, notify_error);
            send_pptp_packet(CLIENT_FD, bail_send, len);
        } else {
            send_pptp_packet(CLIENT_FD, refusal, refusal_len);
        }
        make_stop_ctrl_req(bail_send, &len);
        send_pptp_packet(CLIENT_FD, bail_send, len);
        await_client_answer();
        // Whatever the socket takes now of what is still queued.
        ctrl_output_flush(CLIENT_FD);
        hsys().close(CLIENT_FD);
    }
    ratelimit_flush();
    log_debug("CTRL: Exiting now");
    vantilink_end(exit_status);
}
