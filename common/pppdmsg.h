/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The messages pppd's plugin (plugin/vantid.c) sends its handler, one per
 * datagram on a Unix socket pair the handler made before starting pppd.
 * Shared by the plugin (C) and the handler (C++), hence plain C.
 *
 *   byte 0       the kind, one of PPPD_MSG_*
 *   AUTH_UP:     byte 1 the length N of the peer's name (0-255), N bytes name
 *   AUTH_FAILED: nothing more
 *   IP_UP:       bytes 1-4 our address, 5-8 the peer's (network order, as
 *                IPCP agreed them), byte 9 the length N of the interface
 *                name (0-31), N bytes name
 *   IP_DOWN:     nothing more
 *
 * Names carry no NUL.  A reader takes a datagram field by field and drops
 * one that is short or of an unknown kind.
 */
#ifndef VANTID_PPPDMSG_H
#define VANTID_PPPDMSG_H

enum {
    PPPD_MSG_AUTH_UP = 1,
    PPPD_MSG_AUTH_FAILED = 2,
    PPPD_MSG_IP_UP = 3,
    PPPD_MSG_IP_DOWN = 4,
};

/* The longest message: IP_UP with its longest name is shorter. */
#define PPPD_MSG_MAX (2 + 255)
#define PPPD_MSG_IFNAME_MAX 31

/* The plugin's option that names the descriptor of the socket's other end. */
#define PPPD_NOTIFY_FD_OPTION "vantid-notify-fd"

#endif
