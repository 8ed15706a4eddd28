// SPDX-License-Identifier: GPL-2.0-or-later
// vantid-baseline-relay LOCAL PEER PEER_CALL_ID PROGRAM [ARG...]
//
// The yardstick for the handler's data path: it moves the same frames along
// the same path (a pseudo-terminal with PROGRAM on its slave side, and a raw
// GRE socket bound to LOCAL and connected to PEER) with as few system calls
// as a relay of single frames can make, and no protocol work: no HDLC
// decoding or encoding, no FCS, no sequence checks, no reorder queue.
//   pty -> GRE: one read of whatever the pty holds, then one send per frame,
//               found by its flag bytes and sent as it stands behind a fixed
//               12-byte header (only the sequence number counts up);
//   GRE -> pty: one read of one packet, its payload (the client sends frames
//               already framed) written to the pty with one write.
// One poll per pass over both descriptors.  Ends when PROGRAM hangs up or
// on SIGTERM.
#include "benchlib.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>

using namespace bench;

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s LOCAL PEER PEER_CALL_ID PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    sockaddr_in local{}, peer{};
    local.sin_family = peer.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[1], &local.sin_addr) != 1 ||
        inet_pton(AF_INET, argv[2], &peer.sin_addr) != 1) {
        std::fprintf(stderr, "bad address\n");
        return 2;
    }
    const uint16_t call_id = uint16_t(std::strtoul(argv[3], nullptr, 0));

    int gre = socket(AF_INET, SOCK_RAW, IPPROTO_GRE);
    if (gre < 0 || bind(gre, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(gre, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        std::perror("gre socket");
        return 1;
    }

    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios t;
    tcgetattr(slave, &t);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL);
    tcsetattr(slave, TCSAFLUSH, &t);
    signal(SIGCHLD, SIG_IGN);
    pid_t child = fork();
    if (child == 0) {
        dup2(slave, 0);
        dup2(slave, 1);
        if (slave > 1)
            close(slave);
        close(master);
        close(gre);
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    close(slave);
    std::printf("%d %d\n", getpid(), child);
    std::fflush(stdout);

    static uint8_t pbuf[1 << 16]; // pty bytes; a partial frame stays at the front
    size_t plen = 0;
    static uint8_t gbuf[9000];
    uint8_t hdr[12];
    uint32_t seq = 0;
    pollfd fds[2] = {{master, POLLIN, 0}, {gre, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (fds[0].revents) {
            ssize_t n = read(master, pbuf + plen, sizeof pbuf - plen);
            if (n <= 0)
                return 0; // the program hung up
            plen += size_t(n);
            // Send every complete frame, flags included.
            size_t start = 0;
            for (;;) {
                auto *open = static_cast<uint8_t *>(std::memchr(pbuf + start, 0x7E, plen - start));
                if (!open)
                    break;
                size_t o = size_t(open - pbuf);
                if (o + 1 >= plen)
                    break;
                auto *close_flag = static_cast<uint8_t *>(std::memchr(pbuf + o + 1, 0x7E, plen - o - 1));
                if (!close_flag) {
                    start = o;
                    break;
                }
                size_t c = size_t(close_flag - pbuf);
                if (c == o + 1) { // two flags in a row: the second opens the next frame
                    start = c;
                    continue;
                }
                size_t len = c - o + 1;
                gre_data_header(hdr, call_id, uint16_t(len), seq++);
                iovec iov[2] = {{hdr, sizeof hdr}, {pbuf + o, len}};
                writev(gre, iov, 2);
                start = c + 1;
            }
            if (start >= plen) {
                plen = 0;
            } else if (start > 0) {
                std::memmove(pbuf, pbuf + start, plen - start);
                plen -= start;
            } else if (plen == sizeof pbuf) {
                plen = 0; // no flag in 64 KiB: not framed traffic
            }
        }
        if (fds[1].revents) {
            ssize_t n = read(gre, gbuf, sizeof gbuf);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOPROTOOPT ||
                              errno == ECONNREFUSED))
                    continue;
                return 1;
            }
            size_t ihl = size_t(gbuf[0] & 0x0F) * 4;
            if (size_t(n) < ihl + 8)
                continue;
            const uint8_t *g = gbuf + ihl;
            size_t hl = 8 + ((g[0] & 0x10) ? 4 : 0) + ((g[1] & 0x80) ? 4 : 0);
            size_t plen_field = get16(g + 4);
            if (size_t(n) < ihl + hl + plen_field || plen_field == 0)
                continue;
            if (write(master, g + hl, plen_field) < 0 && errno != EINTR && errno != EAGAIN)
                return 1;
        }
    }
}
