/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The wtmp part of vantid.so, on with the option vantid-logwtmp: each PPTP
 * session is recorded in wtmp.  When IPCP comes up a login record is
 * written (user = the peer's authenticated name, line = the ppp interface,
 * host = the client's address from the option vantid-original-ip, since the
 * pty that pppd runs on says nothing about the client); when IPCP goes down,
 * or pppd exits while the login is still open, the matching logout record.
 *
 * The records go to the system's wtmp.  VANTID_WTMP_FILE names another file
 * for tests; it is read with secure_getenv(), so a set-user-ID pppd started
 * by an ordinary user always writes the system's wtmp and nothing else.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <pppd/pppd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmp.h>

#include "plugin.h"

static int logged_in;          /* a login record is open */
static char login_line[UT_LINESIZE + 1];

static const char *wtmp_path(void)
{
    const char *p = secure_getenv("VANTID_WTMP_FILE");
    return p != NULL && p[0] != '\0' ? p : _PATH_WTMP;
}

/* Copies text into a fixed utmp field, cut to the field (no NUL needed). */
static void set_field(char *field, size_t size, const char *text)
{
    size_t n = text != NULL ? strnlen(text, size) : 0;
    memset(field, 0, size);
    if (n > 0)
        memcpy(field, text, n);
}

/* Returns 0 when the record was handed to the file, -1 when it could not be. */
static int write_record(short type, const char *user, const char *host)
{
    struct utmp ut;
    struct timeval now;
    struct in_addr addr;
    const char *path = wtmp_path();
    int fd;

    memset(&ut, 0, sizeof ut);
    ut.ut_type = type;
    ut.ut_pid = getpid();
    set_field(ut.ut_line, sizeof ut.ut_line, login_line);
    set_field(ut.ut_user, sizeof ut.ut_user, user);
    set_field(ut.ut_host, sizeof ut.ut_host, host);
    if (host != NULL && inet_pton(AF_INET, host, &addr) == 1)
        memcpy(&ut.ut_addr_v6[0], &addr, sizeof addr);
    gettimeofday(&now, NULL);
    ut.ut_tv.tv_sec = (int32_t)now.tv_sec;
    ut.ut_tv.tv_usec = (int32_t)now.tv_usec;

    /* updwtmp() reports nothing: check that the file can be written first,
       so that a lost record is at least logged. */
    fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        error("vantid: cannot write %s: %m", path);
        return -1;
    }
    close(fd);
    updwtmp(path, &ut);
    return 0;
}

void wtmp_ip_up(const char *host)
{
    if (logged_in)
        return;
    /* The interface names the link; a pppd without one yet (never seen on
       ip-up) falls back to its device, without the "/dev/" prefix. */
    if (ifname[0] != '\0')
        set_field(login_line, UT_LINESIZE, ifname);
    else
        set_field(login_line, UT_LINESIZE,
                  strncmp(devnam, "/dev/", 5) == 0 ? devnam + 5 : devnam);
    login_line[UT_LINESIZE] = '\0';
    /* A login that was not recorded gets no logout either. */
    logged_in = write_record(USER_PROCESS, peer_authname, host) == 0;
}

void wtmp_ip_down(void)
{
    if (!logged_in)
        return;
    write_record(DEAD_PROCESS, "", "");
    logged_in = 0;
}
