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
//     largest in microseconds.  It clears every call at the next line or
//     the end of its input.
#include "benchlib.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace bench;

struct options {
    std::string server = "198.51.100.1";
    std::string local = "198.51.100.2";
    int port = 1723;
    std::string shm_path;
    bool baseline = false;
    uint16_t server_call_id = 0x4000;
    uint16_t call_id = 0x0101;
    unsigned window = 64;
    unsigned burst = 1;
    double duration = 3.0;
    std::string phases;
    bool setup = false;
    int parallel = 1;
    int calls = 10;
    std::string addr_base = "198.51.100.10";
    int hold = 0;
    int busy = 0;
    double rate = 250;
};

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

// A raw GRE socket bound to local and connected to the server, so that the
// client's host answers the server's GRE instead of refusing it.
int gre_socket(const std::string &local, const std::string &server)
{
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_GRE);
    if (s < 0)
        die("raw GRE socket");
    int big = 16 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in l = addr_of(local, 0), r = addr_of(server, 0);
    if (bind(s, reinterpret_cast<sockaddr *>(&l), sizeof l) != 0)
        die("bind GRE");
    if (connect(s, reinterpret_cast<sockaddr *>(&r), sizeof r) != 0)
        die("connect GRE");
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

// One whole control message; its type, or -1.
int read_ctrl(int fd, uint8_t *buf, double deadline)
{
    if (!read_exact(fd, buf, 12, deadline))
        return -1;
    uint16_t len = get16(buf);
    if (len < 12 || len > 220 || get32(buf + 4) != PPTP_MAGIC)
        return -1;
    if (!read_exact(fd, buf + 12, len - 12u, deadline))
        return -1;
    return get16(buf + 8);
}

bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Answers an Echo-Request from the server (the handler's keep-alive).
void answer_echo(int fd, const uint8_t *req)
{
    uint8_t m[20];
    ctrl_header(m, 20, 6);
    std::memcpy(m + 12, req + 12, 4);
    m[16] = 1;
    send_all(fd, m, sizeof m);
}

struct call {
    int tcp = -1;
    uint16_t call_id = 0;        // ours: carried in the server's GRE packets
    uint16_t server_call_id = 0; // the server's: carried in ours
};

// connect, Start-Control-Connection, Outgoing-Call.  False on any failure,
// with the step that failed in place_step.
const char *place_step = "";

bool place_call(call &c, const std::string &local, const std::string &server, int port,
                uint16_t call_id, double timeout)
{
    double deadline = now_s() + timeout;
    c.call_id = call_id;
    c.tcp = socket(AF_INET, SOCK_STREAM, 0);
    if (c.tcp < 0)
        return false;
    sockaddr_in l = addr_of(local, 0), r = addr_of(server, port);
    if (bind(c.tcp, reinterpret_cast<sockaddr *>(&l), sizeof l) != 0)
        return false;
    timeval tv{int(timeout), 0};
    setsockopt(c.tcp, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    place_step = "connect";
    if (connect(c.tcp, reinterpret_cast<sockaddr *>(&r), sizeof r) != 0)
        return false;
    uint8_t m[220];
    place_step = "Start-Control-Connection";
    if (!send_all(c.tcp, m, build_sccrq(m)))
        return false;
    if (read_ctrl(c.tcp, m, deadline) != 2 || m[14] != 1)
        return false;
    place_step = "Outgoing-Call";
    if (!send_all(c.tcp, m, build_ocrq(m, call_id, call_id)))
        return false;
    for (;;) {
        int type = read_ctrl(c.tcp, m, deadline);
        if (type == 5) {
            answer_echo(c.tcp, m);
            continue;
        }
        if (type != 8 || m[16] != 1 || get16(m + 14) != call_id)
            return false;
        c.server_call_id = get16(m + 12);
        return true;
    }
}

// Call-Clear-Request, then the end of the connection.
bool clear_call(call &c, double timeout)
{
    uint8_t m[220];
    bool ok = send_all(c.tcp, m, build_call_clear(m, c.call_id));
    double deadline = now_s() + timeout;
    while (ok) {
        if (!wait_readable(c.tcp, deadline)) {
            ok = false;
            break;
        }
        ssize_t r = recv(c.tcp, m, sizeof m, 0);
        if (r == 0)
            break;
        if (r < 0 && errno != EINTR)
            break; // a reset also ends it
    }
    close(c.tcp);
    c.tcp = -1;
    return ok;
}

// Waits for a GRE data packet of call_id; with lcp_reply, for one that holds
// an LCP Echo-Reply.
bool wait_gre(int gre, uint16_t call_id, double deadline, bool lcp_reply)
{
    static uint8_t buf[9000];
    while (wait_readable(gre, deadline)) {
        ssize_t n = recv(gre, buf, sizeof buf, 0);
        if (n <= 0)
            continue; // an ICMP error reported on the socket: keep waiting
        gre_view v = gre_parse(buf, size_t(n));
        if (!v.ok || !v.has_seq || v.call_id != call_id)
            continue;
        if (!lcp_reply || is_lcp(v.payload, v.payload_len, LCP_ECHO_REPLY))
            return true;
    }
    return false;
}

// ---- traffic phases ----

struct sender_args {
    int gre;
    shared_state *shm;
    const uint8_t *packet;
    size_t packet_len;
    unsigned window;
    std::atomic<bool> *stop;
    uint32_t *seq;
    unsigned burst;
};

constexpr unsigned MAX_BURST = 64;

// Up to burst packets at once, each numbered in turn, with one sendmmsg;
// how many left (a number counts as used only once its packet is out).
unsigned send_burst(sender_args *a, unsigned k)
{
    static uint8_t pkts[MAX_BURST][8200];
    static iovec iov[MAX_BURST];
    static mmsghdr msgs[MAX_BURST];
    for (unsigned i = 0; i < k; ++i) {
        std::memcpy(pkts[i], a->packet, a->packet_len);
        put32(pkts[i] + 8, *a->seq + i);
        iov[i] = {pkts[i], a->packet_len};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = sendmmsg(a->gre, msgs, k, 0);
    if (n < 0) {
        if (errno == ENOBUFS || errno == EINTR || errno == ENOPROTOOPT || errno == ECONNREFUSED)
            return 0;
        die("sendmmsg GRE");
    }
    return unsigned(n);
}

void *sender(void *p)
{
    auto *a = static_cast<sender_args *>(p);
    static uint8_t pkt[20000];
    std::memcpy(pkt, a->packet, a->packet_len);
    unsigned spins = 0;
    while (!a->stop->load(std::memory_order_relaxed)) {
        uint64_t sent = a->shm->cli_tx.frames.load(std::memory_order_relaxed);
        if (a->window && sent - a->shm->peer_rx.frames.load(std::memory_order_relaxed) >= a->window) {
            if (++spins > 200)
                sched_yield();
            continue;
        }
        spins = 0;
        if (a->burst > 1) {
            const uint64_t room =
                a->window ? a->window - (sent - a->shm->peer_rx.frames.load(std::memory_order_relaxed))
                          : a->burst;
            const unsigned n = send_burst(a, unsigned(std::min<uint64_t>(room, a->burst)));
            *a->seq += n;
            a->shm->cli_tx.frames.fetch_add(n, std::memory_order_relaxed);
            a->shm->cli_tx.bytes.fetch_add(n * (a->packet_len - 12), std::memory_order_relaxed);
            continue;
        }
        // A number counts as used only once its packet is out: a gap would
        // park everything after it in the handler's reorder queue.
        put32(pkt + 8, *a->seq);
        if (send(a->gre, pkt, a->packet_len, 0) < 0) {
            if (errno == ENOBUFS || errno == EINTR || errno == ENOPROTOOPT || errno == ECONNREFUSED)
                continue;
            die("send GRE");
        }
        ++*a->seq;
        a->shm->cli_tx.frames.fetch_add(1, std::memory_order_relaxed);
        a->shm->cli_tx.bytes.fetch_add(a->packet_len - 12, std::memory_order_relaxed);
    }
    return nullptr;
}

// User and system CPU seconds of pid so far.
struct cpu_time {
    double user = -1, sys = -1;
};

cpu_time cpu_seconds(int pid)
{
    char path[64], buf[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f)
        return {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *p = std::strrchr(buf, ')');
    if (!p)
        return {};
    // Fields after the command: state is field 3; utime and stime are 14, 15.
    unsigned long utime = 0, stime = 0;
    int field = 2;
    for (const char *q = p + 1; *q && field < 15; ++q) {
        if (*q == ' ') {
            ++field;
            if (field == 14)
                utime = std::strtoul(q + 1, nullptr, 10);
            else if (field == 15)
                stime = std::strtoul(q + 1, nullptr, 10);
        }
    }
    const double tick = double(sysconf(_SC_CLK_TCK));
    return {double(utime) / tick, double(stime) / tick};
}

// perf stat counting system call entries of pid; its stderr is read at the end.
struct perf_run {
    pid_t pid = -1;
    int err = -1;
};

perf_run start_perf(int target)
{
    perf_run r;
    int p[2];
    if (pipe(p) != 0)
        return r;
    r.pid = fork();
    if (r.pid == 0) {
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        char pidtext[16];
        std::snprintf(pidtext, sizeof pidtext, "%d", target);
        execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", pidtext,
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    r.err = p[0];
    return r;
}

long long stop_perf(perf_run &r)
{
    if (r.pid <= 0)
        return -1;
    kill(r.pid, SIGINT);
    std::string out;
    char buf[512];
    double deadline = now_s() + 5;
    while (wait_readable(r.err, deadline)) {
        ssize_t n = read(r.err, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(r.err);
    int status;
    waitpid(r.pid, &status, 0);
    // CSV: "count,,raw_syscalls:sys_enter,..."
    size_t at = out.find("raw_syscalls:sys_enter");
    if (at == std::string::npos)
        return -1;
    size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return std::atoll(out.c_str() + line);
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

void run_phase(const options &o, int gre, uint16_t server_call_id, uint16_t call_id,
               shared_state *shm, const std::string &dir, unsigned size, uint32_t &seq)
{
    std::printf("BEGIN %s %u\n", dir.c_str(), size);
    std::fflush(stdout);
    std::string go = read_line();
    if (go.rfind("go", 0) != 0)
        std::exit(0);
    std::vector<int> pids;
    bool perf = false;
    {
        size_t pos = 2;
        while (pos < go.size()) {
            while (pos < go.size() && go[pos] == ' ')
                ++pos;
            size_t end = go.find(' ', pos);
            std::string w = go.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (w == "perf")
                perf = true;
            else if (!w.empty())
                pids.push_back(std::atoi(w.c_str()));
            pos = end == std::string::npos ? go.size() : end;
        }
    }

    const bool do_rx = dir == "rx" || dir == "both";
    const bool do_tx = dir == "tx" || dir == "both";

    // The packet the client sends: the PPP frame, or for the baseline relay
    // that frame already in HDLC framing, behind a 12-byte header.
    static uint8_t packet[20000];
    uint8_t payload[8192];
    traffic_payload(payload, size);
    size_t plen = o.baseline ? hdlc_encode(payload, size, packet + 12) : size;
    if (!o.baseline)
        std::memcpy(packet + 12, payload, size);
    gre_data_header(packet, server_call_id, uint16_t(plen), 0);

    std::atomic<bool> stop{false};
    pthread_t th{};
    sender_args sa{gre, shm, packet, plen + 12, o.window, &stop, &seq, o.burst};
    if (do_tx && pthread_create(&th, nullptr, sender, &sa) != 0)
        die("pthread_create");
    if (do_rx) {
        shm->peer_tx_size.store(size);
        shm->peer_tx_on.store(1);
    }

    auto receive_until = [&](double until) {
        for (;;) {
            double left = until - now_s();
            if (left <= 0)
                return;
            pollfd p{gre, POLLIN, 0};
            if (poll(&p, 1, int(left * 1000) + 1) <= 0)
                continue;
            for (int round = 0; round < 8; ++round) {
                // Taken 16 at a time, so that the client is not what limits.
                static uint8_t bufs[16][9000];
                iovec iov[16];
                mmsghdr msgs[16];
                for (int k = 0; k < 16; ++k) {
                    iov[k] = {bufs[k], sizeof bufs[k]};
                    msgs[k] = {};
                    msgs[k].msg_hdr.msg_iov = &iov[k];
                    msgs[k].msg_hdr.msg_iovlen = 1;
                }
                const int got = recvmmsg(gre, msgs, 16, MSG_DONTWAIT, nullptr);
                for (int k = 0; k < got; ++k) {
                    gre_view v = gre_parse(bufs[k], msgs[k].msg_len);
                    if (!v.ok || !v.has_seq || v.call_id != call_id || v.payload_len == 0)
                        continue;
                    shm->cli_rx.frames.fetch_add(1, std::memory_order_relaxed);
                    shm->cli_rx.bytes.fetch_add(v.payload_len, std::memory_order_relaxed);
                }
                if (got < 16)
                    break;
            }
        }
    };

    struct snap {
        uint64_t tx, rx, rxb, prx, prxb, ptx;
    };
    auto take = [&] {
        return snap{shm->cli_tx.frames.load(), shm->cli_rx.frames.load(), shm->cli_rx.bytes.load(),
                    shm->peer_rx.frames.load(), shm->peer_rx.bytes.load(), shm->peer_tx.frames.load()};
    };
    // perf counts from before the warm-up (it takes a moment to attach) to
    // the end of the measured time; its frames are counted over the same span.
    perf_run pr;
    if (perf && !pids.empty())
        pr = start_perf(pids[0]);
    snap p0 = take();
    receive_until(now_s() + 0.3); // warm-up
    std::vector<cpu_time> cpu0;
    for (int pid : pids)
        cpu0.push_back(cpu_seconds(pid));
    double t1 = now_s();
    snap s1 = take();
    receive_until(t1 + o.duration);
    snap s2 = take();
    double t2 = now_s();
    std::vector<cpu_time> cpu1;
    for (int pid : pids)
        cpu1.push_back(cpu_seconds(pid));
    long long syscalls = perf ? stop_perf(pr) : -1;
    snap p1 = take();
    const uint64_t perf_frames = (do_rx ? p1.rx - p0.rx : 0) + (do_tx ? p1.prx - p0.prx : 0);

    stop.store(true);
    shm->peer_tx_on.store(0);
    if (do_tx)
        pthread_join(th, nullptr);
    receive_until(now_s() + 0.3); // drain what is in flight
    snap s3 = take();

    std::printf("END {\"dir\":\"%s\",\"size\":%u,\"seconds\":%.4f,"
                "\"client_tx\":%llu,\"peer_rx\":%llu,\"peer_rx_bytes\":%llu,"
                "\"peer_tx\":%llu,\"client_rx\":%llu,\"client_rx_bytes\":%llu,"
                "\"lost_to_peer\":%lld,\"lost_to_client\":%lld,\"peer_bad\":%llu,"
                "\"syscalls\":%lld,\"perf_frames\":%llu,\"cpu\":[",
                dir.c_str(), size, t2 - t1, (unsigned long long)(s2.tx - s1.tx),
                (unsigned long long)(s2.prx - s1.prx), (unsigned long long)(s2.prxb - s1.prxb),
                (unsigned long long)(s2.ptx - s1.ptx), (unsigned long long)(s2.rx - s1.rx),
                (unsigned long long)(s2.rxb - s1.rxb), (long long)(s3.tx - s3.prx),
                (long long)(s3.ptx - s3.rx), (unsigned long long)shm->peer_rx.bad.load(), syscalls,
                (unsigned long long)perf_frames);
    for (size_t i = 0; i < pids.size(); ++i)
        std::printf("%s%.4f", i ? "," : "", cpu1[i].user + cpu1[i].sys - cpu0[i].user - cpu0[i].sys);
    std::printf("],\"cpu_user\":[");
    for (size_t i = 0; i < pids.size(); ++i)
        std::printf("%s%.4f", i ? "," : "", cpu1[i].user - cpu0[i].user);
    std::printf("]}\n");
    std::fflush(stdout);
    // Later phases count from here.
    shm->cli_tx.frames.store(shm->peer_rx.frames.load());
    shm->cli_rx.frames.store(shm->peer_tx.frames.load());
}

// "lat:N": N lone frames, one at a time 2 ms apart, each answered by the
// peer: the one-way times client -> handler -> peer (tx) and peer ->
// handler -> client (rx), from the shared monotonic clock.
void run_latency(int gre, uint16_t server_call_id, uint16_t call_id, unsigned count, uint32_t &seq)
{
    std::printf("BEGIN lat %u\n", count);
    std::fflush(stdout);
    if (read_line().rfind("go", 0) != 0)
        std::exit(0);
    std::vector<double> tx, rx;
    uint8_t pkt[12 + PROBE_LEN];
    static uint8_t buf[9000];
    unsigned lost = 0;
    for (unsigned i = 0; i < count; ++i) {
        make_probe(pkt + 12);
        gre_data_header(pkt, server_call_id, uint16_t(PROBE_LEN), seq);
        if (send(gre, pkt, sizeof pkt, 0) != ssize_t(sizeof pkt)) {
            ++lost;
            continue;
        }
        ++seq;
        const double sent = probe_time(pkt + 12, 8);
        bool answered = false;
        while (!answered && wait_readable(gre, sent + 1.0)) {
            const ssize_t n = recv(gre, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            const double now = now_s();
            gre_view v = gre_parse(buf, size_t(n));
            if (!v.ok || !v.has_seq || v.call_id != call_id || !is_probe(v.payload, v.payload_len) ||
                probe_time(v.payload, 8) != sent)
                continue;
            tx.push_back((probe_time(v.payload, 16) - sent) * 1e6);
            rx.push_back((now - probe_time(v.payload, 24)) * 1e6);
            answered = true;
        }
        if (!answered)
            ++lost;
        const double next = now_s() + 0.002;
        while (now_s() < next) {
            pollfd p{gre, POLLIN, 0};
            if (poll(&p, 1, 1) > 0)
                (void)!recv(gre, buf, sizeof buf, MSG_DONTWAIT); // a late answer or an acknowledgement
        }
    }
    auto pct = [](std::vector<double> &v, double q) {
        if (v.empty())
            return -1.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
    };
    std::printf("END {\"dir\":\"lat\",\"probes\":%zu,\"lost\":%u,\"tx_p50_us\":%.1f,"
                "\"tx_p99_us\":%.1f,\"rx_p50_us\":%.1f,\"rx_p99_us\":%.1f}\n",
                tx.size(), lost, pct(tx, 0.5), pct(tx, 0.99), pct(rx, 0.5), pct(rx, 0.99));
    std::fflush(stdout);
}

int run_traffic(const options &o)
{
    shared_state *shm = map_shared(o.shm_path.c_str(), false);
    if (!shm)
        die("map counters");
    int gre = gre_socket(o.local, o.server);
    if (o.baseline) {
        // The relay may start now: its peer's first frame will find a socket.
        std::printf("OPEN\n");
        std::fflush(stdout);
    }
    call c;
    uint16_t server_call_id = o.server_call_id;
    if (!o.baseline) {
        if (!place_call(c, o.local, o.server, o.port, o.call_id, 10))
            die("placing the call");
        server_call_id = c.server_call_id;
    }
    if (!wait_gre(gre, o.call_id, now_s() + 10, false)) {
        std::fprintf(stderr, "greclient: no first frame from the peer\n");
        return 1;
    }
    std::printf("READY %u\n", unsigned(server_call_id));
    std::fflush(stdout);

    uint32_t seq = 0;
    size_t pos = 0;
    while (pos < o.phases.size()) {
        size_t end = o.phases.find(',', pos);
        std::string ph = o.phases.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? o.phases.size() : end + 1;
        size_t colon = ph.find(':');
        if (colon == std::string::npos)
            continue;
        unsigned size = unsigned(std::atoi(ph.c_str() + colon + 1));
        if (ph.substr(0, colon) == "lat") {
            run_latency(gre, server_call_id, o.call_id, size, seq);
            continue;
        }
        if (size < 4 || size > 8000)
            size = 64;
        run_phase(o, gre, server_call_id, o.call_id, shm, ph.substr(0, colon), size, seq);
    }
    if (!o.baseline)
        clear_call(c, 5);
    std::printf("DONE\n");
    std::fflush(stdout);
    return 0;
}

// ---- set-up rate ----

int setup_worker(const options &o, int index, int out_fd)
{
    std::string local = addr_plus(o.addr_base, index);
    int gre = gre_socket(local, o.server);
    std::vector<double> lat;
    int failures = 0;
    uint8_t frame[64];
    uint8_t pkt[128];
    for (int k = 0; k < o.calls; ++k) {
        uint16_t call_id = uint16_t(((index + 1) << 9) + k % 512);
        double t0 = now_s();
        call c;
        const char *why = nullptr;
        if (!place_call(c, local, o.server, o.port, call_id, 10))
            why = place_step;
        else if (!wait_gre(gre, call_id, now_s() + 10, false))
            why = "waiting for the peer's first frame";
        if (!why) {
            size_t n = lcp_echo(frame, LCP_ECHO_REQ, uint8_t(k));
            gre_data_header(pkt, c.server_call_id, uint16_t(n), 0);
            std::memcpy(pkt + 12, frame, n);
            if (send(gre, pkt, n + 12, 0) != ssize_t(n + 12))
                why = "sending the LCP echo";
            else if (!wait_gre(gre, call_id, now_s() + 10, true))
                why = "waiting for the LCP echo reply";
        }
        double t1 = now_s();
        if (c.tcp >= 0 && !clear_call(c, 10) && !why)
            why = "clearing the call";
        if (!why)
            lat.push_back((t1 - t0) * 1000.0);
        else if (++failures <= 3)
            std::fprintf(stderr, "greclient: client %d call %d failed: %s (%s)\n", index, k, why,
                         std::strerror(errno));
    }
    int32_t hdr[2] = {int32_t(lat.size()), failures};
    if (write(out_fd, hdr, sizeof hdr) < 0 ||
        (!lat.empty() && write(out_fd, lat.data(), lat.size() * sizeof(double)) < 0))
        return 1;
    return 0;
}

int run_setup(const options &o)
{
    std::vector<int> pipes;
    std::vector<pid_t> kids;
    double t0 = now_s();
    for (int i = 0; i < o.parallel; ++i) {
        int p[2];
        if (pipe(p) != 0)
            die("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            _exit(setup_worker(o, i, p[1]));
        }
        close(p[1]);
        pipes.push_back(p[0]);
        kids.push_back(pid);
    }
    std::vector<double> lat;
    long failures = 0;
    for (int fd : pipes) {
        int32_t hdr[2] = {0, 0};
        if (read_exact(fd, reinterpret_cast<uint8_t *>(hdr), sizeof hdr, now_s() + 600)) {
            std::vector<double> l(static_cast<size_t>(hdr[0]));
            if (hdr[0] > 0 &&
                !read_exact(fd, reinterpret_cast<uint8_t *>(l.data()), l.size() * sizeof(double), now_s() + 10))
                l.clear();
            lat.insert(lat.end(), l.begin(), l.end());
            failures += hdr[1];
        } else {
            failures += o.calls;
        }
        close(fd);
    }
    for (pid_t k : kids)
        waitpid(k, nullptr, 0);
    double secs = now_s() - t0;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) {
        if (lat.empty())
            return -1.0;
        size_t i = size_t(q * double(lat.size() - 1) + 0.5);
        return lat[std::min(i, lat.size() - 1)];
    };
    std::printf("{\"parallel\":%d,\"calls\":%zu,\"failures\":%ld,\"seconds\":%.3f,"
                "\"calls_per_s\":%.1f,\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f}\n",
                o.parallel, lat.size(), failures, secs, double(lat.size()) / secs, pct(0.5), pct(0.99),
                lat.empty() ? -1.0 : lat.back());
    return failures ? 1 : 0;
}

// ---- hold ----

int run_hold(const options &o)
{
    int gre = gre_socket(o.local, o.server);
    std::vector<call> calls(size_t(o.hold));
    for (int i = 0; i < o.hold; ++i) {
        uint16_t id = uint16_t(0x2000 + i);
        const char *why = nullptr;
        if (!place_call(calls[size_t(i)], o.local, o.server, o.port, id, 15))
            why = place_step;
        else if (!wait_gre(gre, id, now_s() + 15, false))
            why = "waiting for the peer's first frame";
        if (why) {
            std::fprintf(stderr, "greclient: %s: call %d failed: %s (%s)\n", o.local.c_str(), i, why,
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("READY %d\n", o.hold);
    std::fflush(stdout);
    std::vector<pollfd> fds;
    fds.push_back({0, POLLIN, 0});
    for (auto &c : calls)
        fds.push_back({c.tcp, POLLIN, 0});
    fds.push_back({gre, POLLIN, 0});
    static uint8_t buf[9000];
    size_t ended = 0;
    long disconnects = 0, stops = 0;
    while (ended < calls.size()) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                break;
        }
        for (size_t i = 0; i < calls.size(); ++i) {
            if (!fds[i + 1].revents)
                continue;
            uint8_t m[220];
            int type = read_ctrl(calls[i].tcp, m, now_s() + 2);
            if (type == 5) {
                answer_echo(calls[i].tcp, m);
            } else if (type == 13) {
                ++disconnects;
            } else if (type == 3) {
                ++stops;
                uint8_t r[16] = {};
                ctrl_header(r, 16, 4);
                r[12] = 1; // OK
                send_all(calls[i].tcp, r, sizeof r);
            } else if (type < 0) {
                fds[i + 1].fd = -1; // the server ended it
                ++ended;
            }
        }
        if (fds.back().revents)
            (void)!recv(gre, buf, sizeof buf, MSG_DONTWAIT);
    }
    if (ended == calls.size()) {
        std::printf("ENDED %zu disconnects %ld stops %ld at %.6f\n", ended, disconnects, stops,
                    now_s());
        return 0;
    }
    int failed = 0;
    for (size_t i = 0; i < calls.size(); ++i)
        if (fds[i + 1].fd >= 0 && !clear_call(calls[i], 10))
            ++failed;
    std::printf("CLEARED %zu failed %d\n", calls.size(), failed);
    return failed ? 1 : 0;
}

int run_busy(const options &o)
{
    const size_t n = size_t(o.busy);
    std::vector<call> calls(n);
    std::vector<int> gre(n);
    std::vector<uint32_t> seq(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const std::string local = addr_plus(o.addr_base, int(i));
        gre[i] = gre_socket(local, o.server);
        const uint16_t id = uint16_t(0x3000 + i);
        if (!place_call(calls[i], local, o.server, o.port, id, 15) ||
            !wait_gre(gre[i], id, now_s() + 15, false)) {
            std::fprintf(stderr, "greclient: busy call %zu failed at %s\n", i, place_step);
            return 1;
        }
    }
    std::printf("READY %zu\n", n);
    std::fflush(stdout);
    if (read_line().rfind("go", 0) != 0)
        return 0;
    std::vector<pollfd> fds;
    for (int g : gre)
        fds.push_back({g, POLLIN, 0});
    std::vector<double> rtt;
    rtt.reserve(size_t(o.rate * o.duration * double(n)) + 16);
    const double gap = 1.0 / (o.rate * double(n));
    const double start = now_s(), end = start + o.duration;
    double next_send = start;
    size_t turn = 0, sent = 0;
    uint8_t pkt[12 + PROBE_LEN];
    static uint8_t buf[9000];
    while (now_s() < end + 0.2) {
        double now = now_s();
        while (now >= next_send && next_send < end) {
            make_probe(pkt + 12);
            gre_data_header(pkt, calls[turn].server_call_id, uint16_t(PROBE_LEN), seq[turn]++);
            if (send(gre[turn], pkt, sizeof pkt, 0) == ssize_t(sizeof pkt))
                ++sent;
            turn = (turn + 1) % n;
            next_send += gap;
        }
        const double wait = next_send < end ? next_send - now : end + 0.2 - now;
        if (poll(fds.data(), fds.size(), std::max(0, int(wait * 1000))) <= 0)
            continue;
        for (size_t i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            for (;;) {
                const ssize_t r = recv(gre[i], buf, sizeof buf, MSG_DONTWAIT);
                if (r < 0 && errno == EAGAIN)
                    break;
                if (r <= 0)
                    continue; // an ICMP error reported on the socket
                gre_view v = gre_parse(buf, size_t(r));
                if (v.ok && v.has_seq && is_probe(v.payload, v.payload_len))
                    rtt.push_back((now_s() - probe_time(v.payload, 8)) * 1e6);
            }
        }
    }
    std::sort(rtt.begin(), rtt.end());
    auto pct = [&](double q) {
        return rtt.empty() ? -1.0 : rtt[std::min(rtt.size() - 1, size_t(q * double(rtt.size() - 1) + 0.5))];
    };
    std::printf("END {\"sent\":%zu,\"answered\":%zu,\"rtt_p50_us\":%.1f,\"rtt_p99_us\":%.1f,"
                "\"rtt_max_us\":%.1f}\n",
                sent, rtt.size(), pct(0.5), pct(0.99), rtt.empty() ? -1.0 : rtt.back());
    std::fflush(stdout);
    read_line(); // the calls stay up until told (a line or the end of input)
    for (auto &c : calls)
        clear_call(c, 10);
    return 0;
}

} // namespace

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
