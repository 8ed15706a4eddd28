// The disconnect sequence: a call still recorded is cleared with the client
// as RFC 2637 asks (Call-Disconnect-Notify, then Stop-Control-Connection-
// Request), the client's answer is awaited, and the process ends.
#include "vantilink.h"

#include "callstat.h"
#include "ctrlpacket.h"
#include "log.h"
#include "ctrlmsg.h"

#include <cstdlib>
#include <sys/select.h>
#include <unistd.h>

namespace {

constexpr int CLIENT_FD = 0;
constexpr int WAIT_SECONDS = 5;
constexpr int MAX_RETRIES = 101;

uint8_t bail_send[PPTP_MAX_CTRL_PCKT_SIZE];
uint8_t bail_recv[PPTP_MAX_CTRL_PCKT_SIZE];

bool client_readable_within(timeval &tv)
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(CLIENT_FD, &fds);
    // A time-out, a failure and EINTR (SIGTERM during the wait) all end it.
    return vantilink_select(CLIENT_FD + 1, &fds, nullptr, nullptr, &tv) == 1;
}

// Waits for the client's answer to the Stop-Control-Connection-Request; each
// message read gives the client another full wait.
void await_client_answer()
{
    int len = 0;
    int retries = 0;
    timeval tv = {WAIT_SECONDS, 0};
    while (client_readable_within(tv)) {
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
            log_warn("CTRL: Got call clear request after call manually shutdown - buggy client");
            break;
        case -1:
            log_warn("CTRL: Retryable error in disconnect sequence");
            ++retries;
            break;
        default:
            log_warn("CTRL: Unexpected control message %d in disconnect sequence", type);
            ++retries;
            break;
        }
        tv = {WAIT_SECONDS, 0};
        if (retries >= MAX_RETRIES) {
            log_warn("CTRL: Too many retries (%d) - giving up", retries);
            return;
        }
    }
}

} // namespace

void bail(int sig)
{
    if (sig)
        log_info("CTRL: Exiting on signal %d", sig);
    callstat_finish(sig);
    if ((call_id_pair & 0xFFFF) != 0xFFFF) {
        log_debug("CTRL: Exiting with active call");
        int len = 0;
        make_call_admin_shutdown(bail_send, &len);
        send_pptp_packet(CLIENT_FD, bail_send, len);
        make_stop_ctrl_req(bail_send, &len);
        send_pptp_packet(CLIENT_FD, bail_send, len);
        await_client_answer();
        vantilink_close(CLIENT_FD);
    }
    log_debug("CTRL: Exiting now");
    vantilink_end(1);
}
