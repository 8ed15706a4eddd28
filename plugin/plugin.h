/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The parts of vantid.so, pppd's plugin for vantilink. */
#ifndef VANTID_PLUGIN_H
#define VANTID_PLUGIN_H

/* wtmp.c: a login record when IPCP comes up, its logout when IPCP goes down
   or pppd exits; host is the client's address as text, or NULL. */
void wtmp_ip_up(const char *host);
void wtmp_ip_down(void);

#endif
