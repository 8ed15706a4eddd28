// SPDX-License-Identifier: GPL-2.0-or-later
#include "demux.h"

#include "demuxproto.h"
#include "log.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

int debug = 0;

void usage()
{
    std::fputs("usage: vantidemux [-d] [-s SOCKET]\n", stderr);
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = demux_socket_path();
    int opt;
    while ((opt = getopt(argc, argv, "ds:h")) != -1) {
        switch (opt) {
        case 'd': debug = 1; break;
        case 's': path = optarg; break;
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
    return demux_run(path);
}
