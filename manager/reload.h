// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the configuration again on SIGHUP: the command line and the file
// give the settings as at start-up, for the clients that come next.  The
// file is tried first in a child process, so that a file that does not
// parse leaves the running settings as they are; live handlers keep their
// addresses, which no new client gets while they run.
#pragma once

// Keeps the command line for the reloads to come.
void reload_remember(int argc, char **argv);
// True when the new settings are in force.
bool reload_configuration();
