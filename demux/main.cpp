// SPDX-License-Identifier: GPL-2.0-or-later
#include "demux.h"

#include "demuxproto.h"
#include "log.h"
#include "ownplaces.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Turns the command line into a socket path, a number of places and a number of receivers, then
// sets up logging and hands all three to demux_run, whose return value becomes the exit status.
// Bad options end the program with status 2 before logging is opened.
int debug = 0;

void usage()
{
    std::fputs("usage: vantidemux [-d] [-s SOCKET] [-k PLACES] [-r RECEIVERS]\n", stderr);
}

// A count from lo to hi.
bool parse_count(const char *text, int lo, int hi, int &count)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would reject
    // a good number.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Text without digits leaves end at text, and "8x" leaves it at the x; count is unchanged on
    // failure.
    if (errno || end == text || *end || v < lo || v > hi)
        return false;
    count = int(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = demux_socket_path();
    int places = DEMUX_DEFAULT_OWN_PLACES;
    int receivers = DEMUX_RECEIVERS_DEFAULT;
    int opt;
    while ((opt = getopt(argc, argv, "ds:k:r:h")) != -1) {
        switch (opt) {
        case 'd': debug = 1; break;
        case 's': path = optarg; break;
        case 'k':
            if (!parse_count(optarg, 0, OWN_PLACES_MAX, places)) {
                usage();
                return 2;
            }
            break;
        case 'r':
            if (!parse_count(optarg, 1, DEMUX_RECEIVERS_MAX, receivers)) {
                std::fprintf(stderr, "vantidemux: -r takes 1 to %d receiving sockets\n",
                             DEMUX_RECEIVERS_MAX);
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
    return demux_run(path, places, receivers);
}
