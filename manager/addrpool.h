// SPDX-License-Identifier: GPL-2.0-or-later
// Address pools: "10.0.0.1-5,10.0.1.9,host,10.64.0.0/14" expanded into the
// slot table.
#pragma once

constexpr int POOL_REMOTE = 1;
constexpr int POOL_LOCAL = 0;

// Stores the pool's addresses slot by slot as remote (POOL_REMOTE) or local
// (POOL_LOCAL) addresses and may lower pptp_connections.  Alters text (each
// comma becomes a text end).  Ends the process with status 1 on a bad address.
void processIPStr(int selector, char *text);
