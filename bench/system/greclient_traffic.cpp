// SPDX-License-Identifier: GPL-2.0-or-later
// The traffic mode: one call (or the baseline relay's tunnel), then its
// phases: rx, tx or both at one frame size, or lone latency probes.
#include "greclient.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <vector>

namespace greclient {

namespace {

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
    std::sort(tx.begin(), tx.end());
    std::sort(rx.begin(), rx.end());
    std::printf("END {\"dir\":\"lat\",\"probes\":%zu,\"lost\":%u,\"tx_p50_us\":%.1f,"
                "\"tx_p99_us\":%.1f,\"rx_p50_us\":%.1f,\"rx_p99_us\":%.1f}\n",
                tx.size(), lost, percentile(tx, 0.5), percentile(tx, 0.99), percentile(rx, 0.5),
                percentile(rx, 0.99));
    std::fflush(stdout);
}

} // namespace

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

} // namespace greclient
