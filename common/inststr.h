// SPDX-License-Identifier: GPL-2.0-or-later
// Writes a process title over the process's own argument strings, so that
// ps(1) and /proc/PID/cmdline show it.
#pragma once

void inststr(int argc, char **argv, const char *title);
