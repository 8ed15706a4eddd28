/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * vantid.so: the pppd plugin that vantilink loads into every pppd it starts,
 *
 *     plugin /usr/lib/vantid/vantid.so vantid-notify-fd FD
 *            [vantid-logwtmp vantid-original-ip ADDR]
 *
 * It tells its handler what only pppd knows, one datagram per event on the
 * socket FD that the handler left open for it (common/pppdmsg.h): the peer
 * authenticated (and its name), the peer was refused, IPCP came up (the
 * interface and the two addresses it agreed), IPCP went down.  The handler
 * ends a call whose peer does not authenticate in time, and shows the rest.
 * With vantid-logwtmp it also records the session in wtmp (wtmp.c).
 *
 * Sending never blocks pppd: a message the socket cannot take at once is
 * lost, and the handler then acts as if pppd had said nothing.
 *
 * Written in C: pppd's headers define their own "bool" and are not C++.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pppd/pppd.h>
#include <pppd/fsm.h>
#include <pppd/ipcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin.h"
#include "pppdmsg.h"

#define EXPORT __attribute__((visibility("default")))

/* pppd loads only plugins built against its own version. */
EXPORT char pppd_version[] = VERSION;

static int notify_fd = -1;     /* set by pppd when it parses the option */
static bool log_wtmp;          /* vantid-logwtmp */
static char *original_ip;      /* vantid-original-ip */
static int channel_checked;    /* notify_fd looked at once */
static int channel_ok;         /* and found to be a socket */
static int authenticated;      /* AUTH_UP sent */
static int refused;            /* AUTH_FAILED sent */

static option_t options[] = {
    {PPPD_NOTIFY_FD_OPTION, o_int, &notify_fd,
     "Descriptor of the socket on which vantilink hears this pppd",
     OPT_PRIV | OPT_LLIMIT, NULL, 0, 3, NULL, 0, 0},
    {"vantid-logwtmp", o_bool, &log_wtmp, "Record the session in wtmp", OPT_PRIV | 1, NULL, 0, 0,
     NULL, 0, 0},
    {"vantid-original-ip", o_string, &original_ip,
     "Original IP address of the PPTP client, recorded in wtmp", OPT_PRIV, NULL, 0, 0, NULL, 0,
     0},
    {NULL, 0, NULL, NULL, 0, NULL, 0, 0, NULL, 0, 0},
};

/* The socket, once it has been checked: 0-2 are pppd's terminal, and
   anything but a socket is not the handler's.  The programs pppd runs
   (ip-up and the like) do not inherit it. */
static int channel(void)
{
    struct stat st;
    if (!channel_checked) {
        channel_checked = 1;
        channel_ok = notify_fd > 2 && fstat(notify_fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
                     fcntl(notify_fd, F_SETFD, FD_CLOEXEC) == 0;
    }
    return channel_ok ? notify_fd : -1;
}

static void send_message(const unsigned char *msg, size_t len)
{
    int fd = channel();
    if (fd >= 0 && send(fd, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        warn("vantid: cannot tell the handler: %m");
}

/* Appends a length byte and up to max bytes of text; the new length. */
static size_t put_name(unsigned char *msg, size_t at, const char *text, size_t max)
{
    size_t n = strnlen(text, max);
    msg[at++] = (unsigned char)n;
    memcpy(msg + at, text, n);
    return at + n;
}

static void put_addr(unsigned char *msg, size_t at, u_int32_t addr)
{
    memcpy(msg + at, &addr, 4); /* already in network order */
}

static void auth_up(void *arg, int val)
{
    unsigned char msg[PPPD_MSG_MAX];
    (void)arg;
    (void)val;
    authenticated = 1;
    msg[0] = PPPD_MSG_AUTH_UP;
    send_message(msg, put_name(msg, 1, peer_authname, 255));
}

/* pppd has no notifier for a refused peer: it sets its exit status and
   takes the link down, which the phase change and the exit show. */
static void check_refused(void)
{
    unsigned char msg[1] = {PPPD_MSG_AUTH_FAILED};
    if (authenticated || refused || status != EXIT_PEER_AUTH_FAILED)
        return;
    refused = 1;
    send_message(msg, sizeof msg);
}

static void phase_changed(void *arg, int new_phase)
{
    (void)arg;
    channel(); /* early, before pppd runs any program */
    if (new_phase == PHASE_TERMINATE || new_phase == PHASE_DISCONNECT ||
        new_phase == PHASE_DEAD)
        check_refused();
}

static void ip_up(void *arg, int val)
{
    unsigned char msg[PPPD_MSG_MAX];
    (void)arg;
    (void)val;
    msg[0] = PPPD_MSG_IP_UP;
    put_addr(msg, 1, ipcp_gotoptions[0].ouraddr);
    put_addr(msg, 5, ipcp_hisoptions[0].hisaddr);
    send_message(msg, put_name(msg, 9, ifname, PPPD_MSG_IFNAME_MAX));
    if (log_wtmp)
        wtmp_ip_up(original_ip);
}

static void ip_down(void *arg, int val)
{
    unsigned char msg[1] = {PPPD_MSG_IP_DOWN};
    (void)arg;
    (void)val;
    send_message(msg, sizeof msg);
    if (log_wtmp)
        wtmp_ip_down();
}

static void pppd_exits(void *arg, int val)
{
    (void)arg;
    (void)val;
    check_refused();
    /* A pppd that ends without taking IPCP down still closes the login. */
    if (log_wtmp)
        wtmp_ip_down();
}

EXPORT void plugin_init(void)
{
    add_options(options);
    add_notifier(&auth_up_notifier, auth_up, NULL);
    add_notifier(&phasechange, phase_changed, NULL);
    add_notifier(&ip_up_notifier, ip_up, NULL);
    add_notifier(&ip_down_notifier, ip_down, NULL);
    add_notifier(&exitnotify, pppd_exits, NULL);
}
