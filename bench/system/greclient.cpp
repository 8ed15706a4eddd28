// SPDX-License-Identifier: GPL-2.0-or-later
// vantid-greclient: the client side of the system benchmarks, run in the
// client's network namespace.  It speaks just enough PPTP (RFC 2637) to place
// a call and moves Enhanced GRE traffic as fast as the path takes it.
//
//   traffic:  vantid-greclient --server A --local B --shm FILE
//                 [--baseline --server-call-id N] [--window W] [--burst B]
//                 [--duration S]
//                 --phases DIR:SIZE[,DIR:SIZE...]     (DIR rx, tx, both or lat)
//     Places one call (or, with --baseline, prints "OPEN" once its GRE
//     socket exists and then talks to the baseline relay without a control
//     connection), waits for the peer's first frame and prints "READY".
//     Then for each phase it prints "BEGIN DIR SIZE", waits for a line
//     "go [PID...] [perf]" on standard input, runs the phase
//     (0.3 s of warm-up, then S seconds measured) and prints "END " and one
//     JSON object: frames and bytes each way, the CPU seconds of each PID
//     over the measured time and, with "perf", the system calls they made.
//     rx is server to client (peer -> pty -> handler -> GRE), tx the other
//     way (window W: at most W frames ahead of what the peer has read; with
//     --burst B, up to B of them leave together in one sendmmsg).
//     lat:N sends N lone latency probes and prints their one-way times.
//
//   set-up:   vantid-greclient --server A --setup --parallel P --calls N
//                 --addr-base B
//     P processes, process i from address B+i, each doing N calls in turn:
//     connect, Start-Control-Connection, Outgoing-Call, the peer's first
//     frame, an LCP echo through the tunnel, then Call-Clear and the end of
//     the connection.  Prints one JSON object: calls, failures, seconds and
//     the set-up latencies (connect to echo reply) in milliseconds.
//
//   hold:     vantid-greclient --server A --local B --hold N
//     Places N calls in turn, prints "READY N", answers the server's
//     Echo-Requests until standard input ends, then clears every call.
//     When the server ends them all instead, it answers each
//     Stop-Control-Connection-Request and prints, once the last connection
//     has closed, "ENDED N disconnects D stops S at T": the Call-Disconnect-
//     Notify and Stop-Control-Connection-Request messages received, T the
//     moment (CLOCK_MONOTONIC seconds) the last connection closed.
//
//   busy:     vantid-greclient --server A --busy N --rate R --duration S
//                 --addr-base B
//     Places N calls, call i from address B+i with a GRE socket of its own,
//     prints "READY N" and waits for a line "go".  For S seconds each call
//     then sends R latency probes a second, the calls' sends spread evenly,
//     and times each answer of the peer from its send; prints "END " and one
//     JSON object: probes sent and answered, round-trip p50, p99 and the
//     largest in microseconds.  A line "go T" runs a round of T seconds
//     instead; after each round another "go" line starts the next.  It
//     clears every call at any other line or the end of its input.
//
// The parts are listed in greclient.h.
#include "greclient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace greclient {

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "greclient: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in addr_of(const std::string &text, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "greclient: bad address %s\n", text.c_str());
        std::exit(2);
    }
    return a;
}

std::string addr_plus(const std::string &base, int i)
{
    in_addr a;
    inet_pton(AF_INET, base.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + uint32_t(i));
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string read_line()
{
    std::string s;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n')
        s += char(c);
    if (c == EOF && s.empty())
        return "\x04";
    return s;
}

bool wait_readable(int fd, double deadline)
{
    for (;;) {
        double left = deadline - now_s();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left * 1000) + 1);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

bool read_exact(int fd, uint8_t *buf, size_t n, double deadline)
{
    size_t got = 0;
    while (got < n) {
        if (!wait_readable(fd, deadline))
            return false;
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

double percentile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return -1.0;
    return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size() - 1) + 0.5))];
}

} // namespace greclient

using namespace greclient;

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "greclient: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--server")
            o.server = next();
        else if (a == "--local")
            o.local = next();
        else if (a == "--port")
            o.port = std::atoi(next().c_str());
        else if (a == "--shm")
            o.shm_path = next();
        else if (a == "--baseline")
            o.baseline = true;
        else if (a == "--server-call-id")
            o.server_call_id = uint16_t(std::strtoul(next().c_str(), nullptr, 0));
        else if (a == "--call-id")
            o.call_id = uint16_t(std::strtoul(next().c_str(), nullptr, 0));
        else if (a == "--window")
            o.window = unsigned(std::atoi(next().c_str()));
        else if (a == "--burst")
            o.burst = std::clamp(unsigned(std::atoi(next().c_str())), 1u, MAX_BURST);
        else if (a == "--duration")
            o.duration = std::atof(next().c_str());
        else if (a == "--phases")
            o.phases = next();
        else if (a == "--setup")
            o.setup = true;
        else if (a == "--parallel")
            o.parallel = std::max(1, std::atoi(next().c_str()));
        else if (a == "--calls")
            o.calls = std::max(1, std::atoi(next().c_str()));
        else if (a == "--addr-base")
            o.addr_base = next();
        else if (a == "--hold")
            o.hold = std::max(1, std::atoi(next().c_str()));
        else if (a == "--busy")
            o.busy = std::max(1, std::atoi(next().c_str()));
        else if (a == "--rate")
            o.rate = std::max(1.0, std::atof(next().c_str()));
        else {
            std::fprintf(stderr, "greclient: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (o.setup)
        return run_setup(o);
    if (o.hold)
        return run_hold(o);
    if (o.busy)
        return run_busy(o);
    if (o.shm_path.empty()) {
        std::fprintf(stderr, "greclient: --shm is needed for traffic\n");
        return 2;
    }
    return run_traffic(o);
}
