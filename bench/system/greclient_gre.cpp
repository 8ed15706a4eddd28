// SPDX-License-Identifier: GPL-2.0-or-later
// The GRE side of the tunnel: the raw socket, waiting for the peer's
// frames, and the sender of the tx phases.
#include "greclient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/socket.h>

namespace greclient {

namespace {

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

} // namespace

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

} // namespace greclient
