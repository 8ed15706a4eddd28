// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the configuration again on SIGHUP: the command line and the file
// give the settings as at start-up, for the clients that come next.  The
// file is read once, its lines tried in a child process, so that a file
// that does not parse leaves the running settings as they are, and then
// those same lines applied; live handlers keep their
// addresses, which no new client gets while they run.
#pragma once

#include <string>

// Keeps the command line, and the configuration file start-up read, for
// the reloads to come.  A file that could be read then must be readable at
// every reload, or the reload is refused.
void reload_remember(int argc, char **argv, const std::string &config_file);
// True when the new settings are in force.
bool reload_configuration();
