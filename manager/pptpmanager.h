// SPDX-License-Identifier: GPL-2.0-or-later
// The accept loop: listens, screens each client's first packet and starts one
// handler per client.
#pragma once

// Where the handler program lives; defined once per built program, so that a
// test copy of the manager can start a handler from the build tree.
extern const char *const vantilink_path;

// Returns on SIGTERM only; fatal errors exit with status 255.
int pptp_manager(int argc, char **argv);
