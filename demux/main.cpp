// SPDX-License-Identifier: GPL-2.0-or-later
#include "demux.h"

#include "demuxproto.h"
#include "log.h"
#include "ownplaces.h"

#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

int debug = 0;

void usage()
{
    std::fputs("usage: vantidemux [-d] [-s SOCKET] [-k PLACES]\n", stderr);
}

// A count of places: 0 to OWN_PLACES_MAX.
bool parse_places(const char *text, int &places)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0 || v > OWN_PLACES_MAX)
        return false;
    places = int(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = demux_socket_path();
    int places = DEMUX_DEFAULT_OWN_PLACES;
    int opt;
    while ((opt = getopt(argc, argv, "ds:k:h")) != -1) {
        switch (opt) {
        case 'd': debug = 1; break;
        case 's': path = optarg; break;
        case 'k':
            if (!parse_places(optarg, places)) {
                usage();
                return 2;
            }
            break;
        default: usage(); return opt == 'h' ? 0 : 2;
        }
    }
    if (optind != argc) {
        usage();
        return 2;
    }
    log_open();
    log_copy_to_terminal();
    log_set_debug_flag(&debug);
    return demux_run(path, places);
}
