// SPDX-License-Identifier: GPL-2.0-or-later
// vantid-pathlimit: what the two halves of the handler's path carry on their
// own, with nothing but the system calls between them, for the system
// benchmarks' limits.
//
//   vantid-pathlimit pty --shm FILE --dir rx|tx --size N --duration S PROGRAM
//     A pseudo-terminal with PROGRAM (vantid-fastpeer) on its slave side.
//     rx: the peer writes frames of N bytes as fast as the pty takes them
//     and this end reads them (reads of 64 KiB, frames counted by their
//     flags); tx: this end writes frames to the peer, up to 64 (or 64 KiB)
//     per blocking write, and the peer counts what it reads.
//   vantid-pathlimit gre-sink --local A --peer B --duration S
//     A raw GRE socket bound to A and connected to B that counts the packets
//     it takes (recvmmsg, 64 at a time); prints "READY" once it listens.
//   vantid-pathlimit gre-blast --local A --peer B --size N --duration S
//     Sends Enhanced GRE data packets of N payload bytes to B (sendmmsg, 64
//     at a time) for S seconds and a little longer.
//
// The measuring side waits 0.3 s of warm-up after the first frame, counts
// for S seconds and prints one JSON object: frames and seconds.
#include "benchlib.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>

namespace {

using namespace bench;

constexpr double WARM_UP = 0.3;
constexpr unsigned BATCH = 64;

struct options {
    std::string mode, shm, dir = "rx", local, peer;
    unsigned size = 64;
    double duration = 2.0;
    char **program = nullptr;
};

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "pathlimit: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void print_result(uint64_t frames, double seconds)
{
    std::printf("{\"frames\":%llu,\"seconds\":%.4f}\n", (unsigned long long)frames, seconds);
    std::fflush(stdout);
}

int run_pty(const options &o)
{
    shared_state *shm = map_shared(o.shm.c_str(), false);
    if (!shm)
        die("map counters");
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        die("openpty");
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    const pid_t child = fork();
    if (child == 0) {
        dup2(slave, 0);
        dup2(slave, 1);
        close(slave);
        close(master);
        setenv("VANTID_BENCH_SHM", o.shm.c_str(), 1);
        execv(o.program[0], o.program);
        _exit(127);
    }
    close(slave);

    static uint8_t buf[1 << 16];
    static uint8_t frames[1 << 16];
    size_t frame_len = 0;
    unsigned per_write = 0;
    if (o.dir == "tx") {
        uint8_t payload[8192];
        traffic_payload(payload, o.size);
        const size_t one = hdlc_encode(payload, o.size, frames);
        per_write = unsigned(sizeof frames / one) < BATCH ? unsigned(sizeof frames / one) : BATCH;
        for (unsigned i = 1; i < per_write; ++i)
            std::memcpy(frames + i * one, frames, one);
        frame_len = one;
    } else {
        shm->peer_tx_size.store(o.size);
        shm->peer_tx_on.store(1);
    }

    uint64_t counted = 0, written = 0;
    double start = 0, end = 0;
    bool measuring = false;
    const uint64_t base_rx = shm->peer_rx.frames.load();
    uint64_t peer_at_start = 0;
    for (;;) {
        const double now = now_s();
        if (start == 0 && counted + (shm->peer_rx.frames.load() - base_rx) > 0)
            start = now + WARM_UP;
        if (start && !measuring && now >= start) {
            measuring = true;
            end = start + o.duration;
            counted = 0;
            peer_at_start = shm->peer_rx.frames.load();
        }
        if (measuring && now >= end)
            break;
        if (o.dir == "rx") {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                die("pty read");
            for (const uint8_t *q = buf, *e = buf + n;
                 (q = static_cast<const uint8_t *>(std::memchr(q, 0x7E, size_t(e - q)))); ++q)
                ++counted; // two flags a frame
        } else {
            // A blocking write: the pty holds back, it does not drop.
            const unsigned k = per_write;
            if (write(master, frames, k * frame_len) != ssize_t(k * frame_len))
                die("pty write");
            written += k;
            if (start == 0)
                start = now + WARM_UP;
        }
    }
    const uint64_t result = o.dir == "rx" ? counted / 2 : shm->peer_rx.frames.load() - peer_at_start;
    shm->peer_tx_on.store(0);
    print_result(result, o.duration);
    kill(child, SIGTERM);
    close(master);
    waitpid(child, nullptr, 0);
    return 0;
}

int gre_socket(const options &o)
{
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_GRE);
    if (s < 0)
        die("raw GRE socket");
    int big = 16 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in l{}, r{};
    l.sin_family = r.sin_family = AF_INET;
    if (inet_pton(AF_INET, o.local.c_str(), &l.sin_addr) != 1 ||
        inet_pton(AF_INET, o.peer.c_str(), &r.sin_addr) != 1) {
        std::fprintf(stderr, "pathlimit: bad address\n");
        std::exit(2);
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&l), sizeof l) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&r), sizeof r) != 0)
        die("bind/connect GRE");
    return s;
}

int run_gre_sink(const options &o)
{
    const int s = gre_socket(o);
    static uint8_t bufs[BATCH][2048];
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    std::printf("READY\n");
    std::fflush(stdout);
    uint64_t counted = 0;
    double start = 0, end = 0;
    const double give_up = now_s() + 30;
    for (;;) {
        for (unsigned i = 0; i < BATCH; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        pollfd p{s, POLLIN, 0};
        const double now = now_s();
        if ((end && now >= end) || now > give_up)
            break;
        if (poll(&p, 1, 100) <= 0)
            continue;
        const int n = recvmmsg(s, msgs, BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            continue;
        if (start == 0) {
            start = now_s() + WARM_UP;
        } else if (now_s() >= start) {
            if (end == 0) {
                end = start + o.duration;
                counted = 0;
            }
            counted += unsigned(n);
        }
    }
    print_result(counted, o.duration);
    return 0;
}

int run_gre_blast(const options &o)
{
    const int s = gre_socket(o);
    static uint8_t pkt[BATCH][9000];
    uint8_t payload[8192];
    traffic_payload(payload, o.size);
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    uint32_t seq = 0;
    const double stop = now_s() + WARM_UP + o.duration + 1.0;
    while (now_s() < stop) {
        for (unsigned i = 0; i < BATCH; ++i) {
            gre_data_header(pkt[i], 0x0101, uint16_t(o.size), seq++);
            std::memcpy(pkt[i] + 12, payload, o.size);
            iov[i] = {pkt[i], o.size + 12};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        if (sendmmsg(s, msgs, BATCH, 0) < 0 && errno != ENOBUFS && errno != EINTR &&
            errno != ECONNREFUSED)
            die("sendmmsg");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: see the comment at the top of pathlimit.cpp\n");
        return 2;
    }
    options o;
    o.mode = argv[1];
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            break;
        const char *v = argv[++i];
        if (a == "--shm")
            o.shm = v;
        else if (a == "--dir")
            o.dir = v;
        else if (a == "--local")
            o.local = v;
        else if (a == "--peer")
            o.peer = v;
        else if (a == "--size")
            o.size = unsigned(std::atoi(v));
        else if (a == "--duration")
            o.duration = std::atof(v);
        else {
            std::fprintf(stderr, "pathlimit: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (o.size < 4 || o.size > 8000)
        o.size = 64;
    o.program = argv + i;
    if (o.mode == "pty" && i < argc && !o.shm.empty())
        return run_pty(o);
    if (o.mode == "gre-sink" && !o.local.empty())
        return run_gre_sink(o);
    if (o.mode == "gre-blast" && !o.local.empty())
        return run_gre_blast(o);
    std::fprintf(stderr, "pathlimit: bad arguments\n");
    return 2;
}
