// SPDX-License-Identifier: GPL-2.0-or-later
#include "gresock.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

void gre_socket_sending_options(int s)
{
    // The packets of a 1500-byte PPP frame exceed a 1500-byte path once
    // wrapped.  Sent without DF, the routers on a narrower path fragment
    // them.  The socket also takes no path MTU: a fragmentation-needed
    // message, which anyone who knows the client's address can forge with
    // the smallest MTU, would otherwise make the kernel fragment every large
    // packet to that address for minutes.  Only the interface's MTU splits
    // a packet here (IP_PMTUDISC_INTERFACE would refuse to send those).
    const int pmtu = IP_PMTUDISC_OMIT;
    if (setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) < 0)
        log_warn("GRE: setsockopt(IP_MTU_DISCOVER) failed: %s", std::strerror(errno));
}
