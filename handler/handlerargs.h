// SPDX-License-Identifier: GPL-2.0-or-later
// The handler's settings, from the argument vector that vantid builds
// (handler/vantilink.8 lists its entries).
#pragma once

#include <string>

struct handler_settings {
    int debug = 0;
    int noipparam = 0;
    char pppdxfig[256] = ""; // pppd's options file
    char speed[32] = "";
    char local_address[16] = "";
    char remote_address[16] = "";
    std::string ppp_binary = "/usr/sbin/pppd";
    int pptp_logwtmp = 0;
};

// Fills s from argv[1..argc-1] (argc at least 7); the Call ID base and the
// authentication bound go to their modules (ctrlpacket.h, pppdnotify.h).
// Entries that the flags announce but the vector lacks are taken as absent;
// the result is false when that happened.
bool read_handler_args(int argc, char **argv, handler_settings &s);
// Puts s and those modules' settings back to their values before
// read_handler_args.
void reset_handler_args(handler_settings &s);
