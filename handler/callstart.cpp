// SPDX-License-Identifier: GPL-2.0-or-later
#include "callstart.h"

#include "compat.h"
#include "ctrlmsg.h"
#include "ctrlpacket.h"
#include "demuxlink.h"
#include "handlersys.h"
#include "log.h"
#include "loghold.h"
#include "netbytes.h"
#include "pppdlaunch.h"
#include "pptpgre.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>

namespace {

// How long pppd may take to end once its terminal has been hung up, and
// again once it has been killed.
constexpr int PPPD_HANGUP_MS = 2000;

// SIGCHLD is ignored, so the kernel reaps pppd as it ends: waitpid on its
// pid fails with ECHILD once it has gone.  True when it has within ms.
bool pppd_ends_within(pid_t pid, int ms)
{
    const timespec step{0, 5 * 1000 * 1000};
    for (int waited = 0;; waited += 5) {
        const pid_t r = hsys().waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (waited >= ms)
            return false;
        hsys().nanosleep(&step, nullptr);
    }
}

} // namespace

void reap_pppd(call_state &c)
{
    if (c.pppd <= 0)
        return;
    const pid_t pid = c.pppd;
    c.pppd = 0;
    if (pppd_ends_within(pid, PPPD_HANGUP_MS))
        return;
    log_warn("CTRL: pppd %d did not end after its terminal hung up, killing it", int(pid));
    hsys().kill(pid, SIGKILL);
    pppd_ends_within(pid, PPPD_HANGUP_MS);
}

bool start_call(call_state &c, const call_facts &facts, const uint8_t *reply, int reply_len)
{
    my_setproctitle(facts.title_argc, facts.title_argv, "vantid [%s:%04X - %04X]",
                    inet_ntoa(facts.tunnel_addrs[1]), get16(reply + out_call_rply::peer_call_id),
                    get16(reply + out_call_rply::call_id));
    // A real call: whatever a churning source's handler held back is written.
    log_hold_release();
    log_info("CTRL: Starting call (launching pppd, opening GRE)");

    c.pppd = hsys().spawn_pppd(pppd_launch{facts.settings, facts.tunnel_addrs[1]}, &c.pty_fd);
    if (c.pppd < 0) {
        c.pppd = 0;
        c.pty_fd = -1;
        return false;
    }
    c.gre_fd = pptp_gre_init(c.id_pair, c.pty_fd, facts.tunnel_addrs);
    send_pptp_packet(0, reply, reply_len);
    return true;
}
