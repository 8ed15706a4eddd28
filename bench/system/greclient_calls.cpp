// SPDX-License-Identifier: GPL-2.0-or-later
// The modes with many calls: the set-up rate (--setup), idle calls held
// open (--hold), and busy calls timing probes (--busy).
#include "greclient.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace greclient {

namespace {

// Per call: the whole set-up and its three parts (connect to the
// Start-Control-Connection-Reply: the manager and the handler's start;
// to the Outgoing-Call-Reply: pppd's start; to the LCP echo reply: the
// tunnel's first frames), in milliseconds.
constexpr size_t PARTS = 4;

int setup_worker(const options &o, int index, int out_fd)
{
    std::string local = addr_plus(o.addr_base, index);
    int gre = gre_socket(local, o.server);
    std::vector<double> lat; // PARTS a call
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
            lat.insert(lat.end(), {(t1 - t0) * 1000.0, (c.control_at - t0) * 1000.0,
                                   (c.placed_at - c.control_at) * 1000.0,
                                   (t1 - c.placed_at) * 1000.0});
        else if (++failures <= 3)
            std::fprintf(stderr, "greclient: client %d call %d failed: %s (%s)\n", index, k, why,
                         std::strerror(errno));
    }
    int32_t hdr[2] = {int32_t(lat.size()), failures}; // doubles, calls failed
    if (write(out_fd, hdr, sizeof hdr) < 0 ||
        (!lat.empty() && write(out_fd, lat.data(), lat.size() * sizeof(double)) < 0))
        return 1;
    return 0;
}

} // namespace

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
    std::vector<double> all;
    long failures = 0;
    for (int fd : pipes) {
        int32_t hdr[2] = {0, 0};
        if (read_exact(fd, reinterpret_cast<uint8_t *>(hdr), sizeof hdr, now_s() + 600)) {
            std::vector<double> l(static_cast<size_t>(hdr[0]));
            if (hdr[0] > 0 &&
                !read_exact(fd, reinterpret_cast<uint8_t *>(l.data()), l.size() * sizeof(double), now_s() + 10))
                l.clear();
            all.insert(all.end(), l.begin(), l.end());
            failures += hdr[1];
        } else {
            failures += o.calls;
        }
        close(fd);
    }
    for (pid_t k : kids)
        waitpid(k, nullptr, 0);
    double secs = now_s() - t0;
    std::vector<double> part[PARTS];
    for (size_t k = 0; k + PARTS <= all.size(); k += PARTS)
        for (size_t j = 0; j < PARTS; ++j)
            part[j].push_back(all[k + j]);
    for (auto &v : part)
        std::sort(v.begin(), v.end());
    const std::vector<double> &lat = part[0];
    std::printf("{\"parallel\":%d,\"calls\":%zu,\"failures\":%ld,\"seconds\":%.3f,"
                "\"calls_per_s\":%.1f,\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f",
                o.parallel, lat.size(), failures, secs, double(lat.size()) / secs,
                percentile(lat, 0.5), percentile(lat, 0.99), lat.empty() ? -1.0 : lat.back());
    const char *names[PARTS] = {"", "control", "call", "tunnel"};
    for (size_t j = 1; j < PARTS; ++j)
        std::printf(",\"%s_p50_ms\":%.2f,\"%s_p99_ms\":%.2f", names[j], percentile(part[j], 0.5),
                    names[j], percentile(part[j], 0.99));
    std::printf("}\n");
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
                uint8_t r[16];
                send_all(calls[i].tcp, r, build_stop_ctrl_reply(r));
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

// The busy calls' probes for one round of `seconds`: prints "END " and the
// round's figures.
struct busy_calls {
    std::vector<call> calls;
    std::vector<int> gre;
    std::vector<uint32_t> seq;
    size_t turn = 0;
};

void busy_round(const options &o, busy_calls &b, double seconds)
{
    const size_t n = b.calls.size();
    std::vector<pollfd> fds;
    for (int g : b.gre)
        fds.push_back({g, POLLIN, 0});
    std::vector<double> rtt;
    rtt.reserve(size_t(o.rate * seconds * double(n)) + 16);
    const double gap = 1.0 / (o.rate * double(n));
    const double start = now_s(), end = start + seconds;
    double next_send = start;
    size_t sent = 0;
    uint8_t pkt[12 + PROBE_LEN];
    static uint8_t buf[9000];
    while (now_s() < end + 0.2) {
        double now = now_s();
        while (now >= next_send && next_send < end) {
            make_probe(pkt + 12);
            gre_data_header(pkt, b.calls[b.turn].server_call_id, uint16_t(PROBE_LEN), b.seq[b.turn]++);
            if (send(b.gre[b.turn], pkt, sizeof pkt, 0) == ssize_t(sizeof pkt))
                ++sent;
            b.turn = (b.turn + 1) % n;
            next_send += gap;
        }
        const double wait = next_send < end ? next_send - now : end + 0.2 - now;
        if (poll(fds.data(), fds.size(), std::max(0, int(wait * 1000))) <= 0)
            continue;
        for (size_t i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            for (;;) {
                const ssize_t r = recv(b.gre[i], buf, sizeof buf, MSG_DONTWAIT);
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
    std::printf("END {\"sent\":%zu,\"answered\":%zu,\"rtt_p50_us\":%.1f,\"rtt_p99_us\":%.1f,"
                "\"rtt_max_us\":%.1f}\n",
                sent, rtt.size(), percentile(rtt, 0.5), percentile(rtt, 0.99), rtt.empty() ? -1.0 : rtt.back());
    std::fflush(stdout);
}

int run_busy(const options &o)
{
    const size_t n = size_t(o.busy);
    busy_calls b;
    b.calls.resize(n);
    b.gre.resize(n);
    b.seq.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const std::string local = addr_plus(o.addr_base, int(i));
        b.gre[i] = gre_socket(local, o.server);
        const uint16_t id = uint16_t(0x3000 + i);
        if (!place_call(b.calls[i], local, o.server, o.port, id, 15) ||
            !wait_gre(b.gre[i], id, now_s() + 15, false)) {
            std::fprintf(stderr, "greclient: busy call %zu failed at %s\n", i, place_step);
            return 1;
        }
    }
    std::printf("READY %zu\n", n);
    std::fflush(stdout);
    // Each "go" line a round: "go T" of T seconds, "go" of --duration.  The
    // calls stay up until another line or the end of input.
    for (std::string go = read_line(); go.rfind("go", 0) == 0; go = read_line())
        busy_round(o, b, go.size() > 3 ? std::atof(go.c_str() + 3) : o.duration);
    for (auto &c : b.calls)
        clear_call(c, 10);
    return 0;
}

} // namespace greclient
