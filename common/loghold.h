// SPDX-License-Identifier: GPL-2.0-or-later
// Lines held back instead of written.  A handler whose source opens
// connections fast (the manager says so in CHURNING_SOURCE_ENV) holds the
// lines of its connection's start and end until the client places a call:
// a connection that never does, as in a connect-and-close flood, then
// writes nothing, and the manager's own rate-limited line counts them.
#pragma once

constexpr const char *CHURNING_SOURCE_ENV = "VANTID_SOURCE_CHURNING";

// Lines held at most; later ones are dropped and counted.
constexpr int LOG_HOLD_LINES = 16;

// From now on messages are held, not written.
void log_hold_start();
bool log_holding();
// Writes the held lines in order (and, when some were dropped, a line that
// says how many) and ends the holding.
void log_hold_release();
