// SPDX-License-Identifier: GPL-2.0-or-later
// vantidemux's loop: one raw GRE socket takes in every call's packets, and
// each goes to the handler that registered (client address, Call ID) on the
// unix socket, in batches both ways.
#include "demux.h"

#include "calltable.h"
#include "demuxio.h"
#include "demuxproto.h"
#include "fdpass.h"
#include "grefilter.h"
#include "gresock.h"
#include "log.h"
#include "monoclock.h"
#include "ownplaces.h"
#include "ratelimit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Packets taken with one recvmmsg, each with its IP header; and the rounds
// of batches (one from each receiving socket that has more) taken before
// registrations and ends are looked at again.
constexpr int RX_BATCH = 64;
constexpr int RX_ROUNDS = 16;
constexpr int RX_BUFFER = 8260; // a GRE packet of the largest frame, IP header in front
// Batches forwarded before a moving call's marker, at most: what the socket
// took in of that call before the filter left it out comes first.  More
// waiting than that is an overload that drops packets anyway.
constexpr int MOVE_DRAIN_ROUNDS = 64;
// Packets read away, at most, from a receiving socket just opened: what came
// before its filter was on.  A flood does not hold the start up.
constexpr int DISCARD_MAX = 4096;
// A receiving socket whose filter the kernel would not take is tried again
// this often.
constexpr int64_t REFILTER_RETRY_MS = 1000;
// The receive buffer of the raw sockets together, for every call: each of
// them has its share.
constexpr int RAW_RCVBUF = 32 << 20;
// A handler's backlog: what waits for it in its connection, as its own raw
// socket's receive buffer held before.
constexpr int HANDLER_SNDBUF = 1 << 20;
// The send sockets the handlers share, each handler one of them: a send
// holds its socket's lock down to the device, so one socket for all would
// make every handler's sends wait for the others'.  Each one's buffer is
// sized so that the device's queue, not the socket, is what fills first.
constexpr int SEND_SOCKETS = DEMUX_SEND_SOCKETS;
constexpr int SEND_SNDBUF = 8 << 20;

// What an event is for: the top byte its kind; a connection's id carries
// its place and the generation of that place's holder, so that an event
// reported for a connection that has since ended is not taken for the next
// one in its place.
constexpr uint64_t ID_KIND = uint64_t(0xFF) << 56;
constexpr uint64_t ID_LISTENER = uint64_t(1) << 56;
constexpr uint64_t ID_RAW = uint64_t(2) << 56;
constexpr uint64_t ID_SIGNAL = uint64_t(3) << 56;
constexpr uint64_t GENERATION_MASK = 0xFFFFFF;

struct connection {
    int fd = -1;
    bool registered = false;
    call_key key{};
    uint32_t local = 0; // the address the call's packets go to
    pid_t pid = 0;
    uint32_t generation = 0;
    bool place = false; // holds an own-socket place, left out of the filter
    bool own = false;   // the marker went: nothing more of it is forwarded
    // This batch's packets for it: a list through next_in_batch.
    uint32_t batch = 0;
    int first = -1;
    int last = -1;
    int next_free = -1;
};

connection conns[CALLTABLE_MAX];
int free_head = -1;
uint32_t generations = 0;
int epfd = -1;
int listen_fd = -1;
// The receiving sockets, one for each bucket of source addresses.
int raw_fds[GRE_FILTER_MAX_BUCKETS];
int raw_count = 0;
int send_fds[SEND_SOCKETS];
// A receiving socket whose filter could not be swapped runs with none
// (filter_off) until the kernel takes it again, tried at most once every
// REFILTER_RETRY_MS; while what it holds may have come unfiltered (sorting:
// until it is read empty with its filter on), its packets are sorted here as
// the filter would have.
bool filter_off[GRE_FILTER_MAX_BUCKETS];
bool sorting[GRE_FILTER_MAX_BUCKETS];
int64_t filter_tried_ms[GRE_FILTER_MAX_BUCKETS];
demux_counters counters{};
const demux_io *io = &demux_system_io;
int64_t (*clock_ms)() = monotonic_ms;

struct rx_batch {
    uint8_t buffers[RX_BATCH][RX_BUFFER];
    iovec iov[RX_BATCH];
    mmsghdr msgs[RX_BATCH];
    int slot[RX_BATCH];
    int next_in_batch[RX_BATCH];
    int order[RX_BATCH]; // slots in the order of their first packet
    iovec out_iov[RX_BATCH];
    mmsghdr out[RX_BATCH];
};
rx_batch rx;
uint32_t batch_number = 0;

void watch(int fd, uint64_t id)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    io->epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

int take_slot()
{
    const int s = free_head;
    if (s >= 0) {
        free_head = conns[s].next_free;
        conns[s].generation = ++generations & GENERATION_MASK;
    }
    return s;
}

gre_call call_of(const connection &c) { return {c.key.client, c.key.call_id}; }

int bucket_of(const connection &c) { return gre_filter_bucket(c.key.client, raw_count); }

// The filter of the receiving socket of bucket of buckets, leaving out the
// calls of that bucket that hold places: the kernel swaps the program in one
// step.
bool attach_filter(int fd, int bucket, int buckets)
{
    gre_call excluded[GRE_FILTER_MAX_EXCLUDED];
    int n = 0;
    for (int i = 0; i < own_places_count(); ++i)
        if (gre_filter_bucket(own_places_calls()[i].client, buckets) == bucket)
            excluded[n++] = own_places_calls()[i];
    static sock_filter code[GRE_FILTER_DEMUX_MAX_LEN];
    const int len = gre_filter_demux_program(bucket, buckets, excluded, n, code,
                                             GRE_FILTER_DEMUX_MAX_LEN);
    const sock_fprog program = {uint16_t(len), code};
    if (len > 0 &&
        io->setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0)
        return true;
    LOG_RATELIMITED(LOG_ERR, "DEMUX: kernel refused the socket filter: %s", std::strerror(errno));
    return false;
}

// Bucket r's filter for the places held now.  The kernel charges the old
// program and the new one together while it swaps them (against
// net.core.optmem_max), so a swap can be refused where either program alone
// would fit; the old one would then go on leaving out a call that gave its
// place back, and that call would hear nothing.  The filter is taken off
// instead (which frees the old program's charge), and put on again at once
// if the kernel takes it now; until it does, the socket is sorted here.
void refilter_bucket(int r)
{
    filter_tried_ms[r] = clock_ms();
    if (attach_filter(raw_fds[r], r, raw_count)) {
        if (filter_off[r])
            LOG_RATELIMITED(LOG_INFO, "DEMUX: receiving socket %d has its filter again", r);
        filter_off[r] = false;
        return;
    }
    if (filter_off[r])
        return;
    const int any = 0;
    if (io->setsockopt(raw_fds[r], SOL_SOCKET, SO_DETACH_FILTER, &any, sizeof any) < 0)
        LOG_RATELIMITED(LOG_ERR, "DEMUX: cannot take the filter off receiving socket %d: %s", r,
                        std::strerror(errno));
    filter_off[r] = sorting[r] = true;
    if (attach_filter(raw_fds[r], r, raw_count)) {
        filter_off[r] = false;
        return;
    }
    LOG_RATELIMITED(LOG_WARNING,
                    "DEMUX: receiving socket %d without its filter (net.core.optmem_max?): its "
                    "packets are sorted here until the kernel takes the filter again",
                    r);
}

// The call's packets reach only its bucket's socket: that one's filter is
// what its place changes.
void refilter(const connection &c) { refilter_bucket(bucket_of(c)); }

// The sockets still without their filters, tried again once their time has
// come.
bool retry_filters()
{
    bool off = false;
    for (int r = 0; r < raw_count; ++r) {
        if (filter_off[r] && clock_ms() - filter_tried_ms[r] >= REFILTER_RETRY_MS)
            refilter_bucket(r);
        off = off || filter_off[r];
    }
    return off;
}

void give_place(connection &c)
{
    if (!c.place)
        return;
    own_places_give(call_of(c));
    c.place = false;
    c.own = false;
    refilter(c);
}

void close_connection(int slot)
{
    connection &c = conns[slot];
    give_place(c);
    if (c.registered) {
        calltable_remove(c.key);
        log_debug("DEMUX: call of %s Call ID %u ended (pid %d)",
                  inet_ntoa(in_addr{c.key.client}), unsigned(ntohs(c.key.call_id)), int(c.pid));
    }
    io->close(c.fd); // leaves the epoll set with it
    c = connection{};
    c.next_free = free_head;
    free_head = slot;
}

void reply(int fd, demux_result result, int pass_fd)
{
    const demux_reply r{DEMUX_MAGIC, result};
    send_with_fd_through(io->sendmsg, fd, &r, sizeof r, pass_fd, MSG_DONTWAIT | MSG_NOSIGNAL);
}

const char *result_text(demux_result r)
{
    switch (r) {
    case demux_accepted: return "accepted";
    case demux_malformed: return "malformed registration";
    case demux_not_allowed: return "peer not allowed";
    case demux_not_a_call: return "no control connection passed";
    case demux_taken: return "Call ID of that client registered by another handler";
    case demux_full: return "table full";
    }
    return "?";
}

// The client and local address of a passed control connection: a connected
// IPv4 TCP socket, or false.
bool control_connection_addresses(int fd, sockaddr_in &peer, sockaddr_in &local)
{
    int domain = 0, type = 0, protocol = 0;
    socklen_t len = sizeof(int);
    if (io->getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0 || domain != AF_INET)
        return false;
    len = sizeof(int);
    if (io->getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_STREAM)
        return false;
    len = sizeof(int);
    if (io->getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) < 0 || protocol != IPPROTO_TCP)
        return false;
    socklen_t plen = sizeof peer, llen = sizeof local;
    return io->getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) == 0 &&
           io->getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) == 0 &&
           peer.sin_family == AF_INET && local.sin_family == AF_INET;
}

// The registration's checks; passed is the descriptor that came with it.
demux_result judge(connection &c, ssize_t n, const demux_registration &reg, int passed,
                   int passed_count)
{
    if (n != ssize_t(sizeof reg) || reg.magic != DEMUX_MAGIC || passed_count != 1)
        return demux_malformed;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (io->getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || cred.uid != geteuid())
        return demux_not_allowed;
    c.pid = cred.pid;
    sockaddr_in peer{}, local{};
    if (!control_connection_addresses(passed, peer, local))
        return demux_not_a_call;
    const call_key key{peer.sin_addr.s_addr, reg.call_id};
    if (calltable_find(key) >= 0)
        return demux_taken;
    if (!calltable_add(key, int(&c - conns)))
        return demux_full;
    c.key = key;
    c.local = local.sin_addr.s_addr;
    c.registered = true;
    return demux_accepted;
}

void on_registration(int slot)
{
    connection &c = conns[slot];
    demux_registration reg{};
    iovec iov{&reg, sizeof reg};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = io->recvmsg(c.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Every descriptor that came is closed here, whatever the verdict.
    int passed[4];
    int passed_count = 0;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
            continue;
        const int k = int((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < k && passed_count < 4; ++i)
            std::memcpy(&passed[passed_count++], CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
    }
    if (n <= 0) {
        for (int i = 0; i < passed_count; ++i)
            io->close(passed[i]);
        close_connection(slot);
        return;
    }
    const demux_result verdict =
        (m.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) ? demux_malformed
                                                  : judge(c, n, reg, passed[0], passed_count);
    for (int i = 0; i < passed_count; ++i)
        io->close(passed[i]);
    if (verdict != demux_accepted) {
        ++counters.refused;
        LOG_RATELIMITED(LOG_WARNING, "DEMUX: registration from pid %d refused: %s", int(c.pid),
                        result_text(verdict));
        reply(c.fd, verdict, -1);
        close_connection(slot);
        return;
    }
    const int sndbuf = HANDLER_SNDBUF;
    io->setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ++counters.registered;
    log_debug("DEMUX: call of %s Call ID %u registered by pid %d",
              inet_ntoa(in_addr{c.key.client}), unsigned(ntohs(c.key.call_id)), int(c.pid));
    reply(c.fd, demux_accepted, send_fds[slot % SEND_SOCKETS]);
}

int forward_batch(int r);

// A marker in the call's stream of packets; a connection that cannot take
// it (its backlog full) is closed, and the handler opens its path anew.
bool send_marker(int slot, demux_mark mark)
{
    const demux_marker m{DEMUX_MARK_MAGIC, mark};
    iovec iov{const_cast<demux_marker *>(&m), sizeof m};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (io->sendmsg(conns[slot].fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof m))
        return true;
    close_connection(slot);
    return false;
}

const char *client_text(const connection &c) { return inet_ntoa(in_addr{c.key.client}); }

// The call has opened its own socket.  With a place free it is left out of
// the filter; the packets of it the socket took in before are forwarded
// first (up to MOVE_DRAIN_ROUNDS batches), and then the marker, behind
// which nothing more of it comes.  Packets that reached both sockets meanwhile the handler drops by
// their numbers.
void go_own(int slot)
{
    connection &c = conns[slot];
    if (c.place) {
        send_marker(slot, demux_marked_own);
        return;
    }
    if (!own_places_take(call_of(c))) {
        ++counters.own_refused;
        send_marker(slot, own_places_total() == 0 ? demux_marked_never : demux_marked_refused);
        return;
    }
    c.place = true;
    const int r = bucket_of(c);
    if (!attach_filter(raw_fds[r], r, raw_count)) {
        // The kernel keeps the program it had, which takes the call in (or
        // none, and the socket is sorted here).
        own_places_give(call_of(c));
        c.place = false;
        ++counters.own_refused;
        send_marker(slot, demux_marked_refused);
        return;
    }
    filter_off[r] = false;
    for (int round = 0; round < MOVE_DRAIN_ROUNDS && forward_batch(bucket_of(c)) == RX_BATCH;
         ++round) {
    }
    if (c.fd < 0)
        return; // its connection ended while forwarding
    c.own = true;
    ++counters.own_granted;
    log_debug("DEMUX: call of %s Call ID %u on its own socket (%d of %d places)", client_text(c),
              unsigned(ntohs(c.key.call_id)), own_places_count(), own_places_total());
    send_marker(slot, demux_marked_own);
}

void give_back(int slot)
{
    connection &c = conns[slot];
    give_place(c);
    log_debug("DEMUX: call of %s Call ID %u back from its own socket (%d of %d places)",
              client_text(c), unsigned(ntohs(c.key.call_id)), own_places_count(), own_places_total());
    send_marker(slot, demux_marked_back);
}

// What a registered handler says: a request for its own socket or to come
// back.  Anything else, or the end of its connection, ends the registration.
void on_request(int slot)
{
    demux_request r{};
    iovec iov{&r, sizeof r};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    const ssize_t n = io->recvmsg(conns[slot].fd, &m, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n != ssize_t(sizeof r) || (m.msg_flags & MSG_TRUNC) || r.magic != DEMUX_MAGIC) {
        close_connection(slot);
        return;
    }
    if (r.op == demux_go_own)
        go_own(slot);
    else if (r.op == demux_give_back)
        give_back(slot);
    else
        close_connection(slot);
}

void on_connection_event(int slot, uint32_t events)
{
    if (events & (EPOLLHUP | EPOLLERR)) {
        close_connection(slot);
        return;
    }
    if (!conns[slot].registered)
        on_registration(slot);
    else
        on_request(slot);
}

void on_listener()
{
    for (;;) {
        const int fd = io->accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
                LOG_RATELIMITED(LOG_ERR, "DEMUX: accept failed: %s", std::strerror(errno));
            return;
        }
        const int slot = take_slot();
        if (slot < 0) {
            reply(fd, demux_full, -1);
            io->close(fd);
            ++counters.refused;
            LOG_RATELIMITED(LOG_WARNING, "DEMUX: registration refused: %s",
                            result_text(demux_full));
            continue;
        }
        conns[slot].fd = fd;
        watch(fd, uint64_t(conns[slot].generation) << 32 | uint64_t(slot));
    }
}

// The registered handler a packet is for, or -1.  The same tests as a call's
// own socket made: Enhanced GRE for a registered Call ID, from that call's
// client, to the address its control connection came to.
int owner_of(const uint8_t *p, unsigned len)
{
    if (len < 20 || (p[0] >> 4) != 4)
        return -1;
    const unsigned ip_len = (p[0] & 0x0F) * 4u;
    if (ip_len < 20 || len < ip_len + 8)
        return -1;
    const uint8_t *gre = p + ip_len;
    if ((gre[1] & 0x7F) != 1 || gre[2] != 0x88 || gre[3] != 0x0B)
        return -1;
    call_key key{};
    std::memcpy(&key.client, p + 12, 4);
    std::memcpy(&key.call_id, gre + 6, 2);
    const int slot = calltable_find(key);
    if (slot < 0)
        return -1;
    uint32_t dst;
    std::memcpy(&dst, p + 16, 4);
    return dst == conns[slot].local ? slot : -1;
}

// Hands one connection its packets of this batch with one sendmmsg.  What
// its full backlog does not take is dropped, as a full socket buffer would.
void hand_over(int slot)
{
    connection &c = conns[slot];
    int n = 0;
    for (int i = c.first; i >= 0; i = rx.next_in_batch[i]) {
        rx.out_iov[n] = {rx.buffers[i], rx.msgs[i].msg_len};
        rx.out[n] = {};
        rx.out[n].msg_hdr.msg_iov = &rx.out_iov[n];
        rx.out[n].msg_hdr.msg_iovlen = 1;
        ++n;
    }
    int sent = 0;
    while (sent < n) {
        const int k = io->sendmmsg(c.fd, rx.out + sent, unsigned(n - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) {
            sent += k;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            counters.dropped_full += uint64_t(n - sent);
            close_connection(slot);
            return;
        }
        break;
    }
    counters.forwarded += uint64_t(sent);
    counters.dropped_full += uint64_t(n - sent);
}

// One batch from receiving socket r: its count, or -1 when nothing more
// waits.
int forward_batch(int r)
{
    for (int i = 0; i < RX_BATCH; ++i) {
        rx.iov[i] = {rx.buffers[i], RX_BUFFER};
        rx.msgs[i] = {};
        rx.msgs[i].msg_hdr.msg_iov = &rx.iov[i];
        rx.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int count = io->recvmmsg(raw_fds[r], rx.msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
    if (count <= 0) {
        if (count < 0 && errno != EAGAIN && errno != EINTR)
            LOG_RATELIMITED(LOG_ERR, "DEMUX: read from network failed: %s", std::strerror(errno));
        // Read empty with its filter on: whatever comes now came through it.
        if (count < 0 && errno == EAGAIN && !filter_off[r])
            sorting[r] = false;
        return -1;
    }
    ++batch_number;
    int slots = 0;
    for (int i = 0; i < count; ++i) {
        rx.next_in_batch[i] = -1;
        const int slot = owner_of(rx.buffers[i], rx.msgs[i].msg_len);
        if (slot < 0) {
            ++counters.unclaimed;
            continue;
        }
        connection &c = conns[slot];
        if (sorting[r] && bucket_of(c) != r) {
            // Unfiltered, the socket has every bucket's packets: this one
            // reached its own bucket's socket too.
            ++counters.other_bucket;
            continue;
        }
        if (c.own) {
            // Taken in before the filter left it out, after its own
            // socket took a copy.
            ++counters.on_own;
            continue;
        }
        if (c.batch != batch_number) {
            c.batch = batch_number;
            c.first = i;
            rx.order[slots++] = slot;
        } else {
            rx.next_in_batch[c.last] = i;
        }
        c.last = i;
    }
    for (int k = 0; k < slots; ++k)
        hand_over(rx.order[k]);
    return count;
}

// The receiving sockets that were ready, read fairly: each round takes at
// most one batch from each of them that still has more, so that a socket
// kept full by a flood is read no more often than any other.
void on_raw(const int *ready, int count)
{
    bool more[GRE_FILTER_MAX_BUCKETS];
    for (int i = 0; i < count; ++i)
        more[i] = true;
    for (int round = 0; round < RX_ROUNDS; ++round) {
        bool any = false;
        for (int i = 0; i < count; ++i) {
            if (!more[i])
                continue;
            more[i] = forward_batch(ready[i]) == RX_BATCH;
            any = any || more[i];
        }
        if (!any)
            return;
    }
}

void close_raw_receivers()
{
    for (int i = 0; i < raw_count; ++i)
        close(raw_fds[i]);
    raw_count = 0;
}

// Reads away what a socket holds, at most DISCARD_MAX packets: a flood
// arriving as fast as they are read would otherwise hold the caller here.
// The packets read.
int discard_queued(int fd)
{
    static uint8_t discard[RX_BATCH][64];
    iovec iov[RX_BATCH];
    mmsghdr msgs[RX_BATCH];
    int total = 0;
    while (total < DISCARD_MAX) {
        for (int i = 0; i < RX_BATCH; ++i) {
            iov[i] = {discard[i], sizeof discard[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = io->recvmmsg(fd, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            break;
        total += n;
    }
    return total;
}

// Bucket `bucket` of `buckets`: its filter, and nothing that came in before
// the filter was on.
int open_raw_receiver(int bucket, int buckets)
{
    const int s = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_GRE);
    if (s < 0)
        return -1;
    const int rcvbuf = RAW_RCVBUF / buckets;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (!attach_filter(s, bucket, buckets)) {
        close(s);
        return -1;
    }
    // No call is registered yet: what came unfiltered is no one's.
    discard_queued(s);
    return s;
}

// The receiving sockets, one for each bucket of source addresses.  Without
// their filters every socket would be given every packet and deliver it
// again, so when the kernel refuses one, the receive falls back to one
// socket, filtered if the kernel allows it.
bool open_raw_receivers(int buckets)
{
    for (raw_count = 0; raw_count < buckets; ++raw_count) {
        raw_fds[raw_count] = open_raw_receiver(raw_count, buckets);
        if (raw_fds[raw_count] < 0)
            break;
    }
    if (raw_count == buckets)
        return true;
    close_raw_receivers();
    if (buckets == 1)
        return false;
    log_err("DEMUX: receiving on one socket, without buckets of source addresses");
    raw_fds[0] = open_raw_receiver(0, 1);
    raw_count = raw_fds[0] >= 0 ? 1 : 0;
    return raw_count == 1;
}

// A socket registered handlers send on: it takes in nothing, so holding it
// gives no one else's packets.  Bound to the loopback address, it is not
// offered the packets that arrive (nor their copies made), and a locked
// filter that keeps no packet drops whatever would reach it; each send
// names its client and, with IP_PKTINFO, its source.
int open_shared_sender()
{
    const int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_GRE);
    if (s < 0)
        return -1;
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback) < 0 ||
        !gre_filter_drop_all_locked(s)) {
        close(s);
        return -1;
    }
    const int small = 0; // the kernel's least
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int sndbuf = SEND_SNDBUF;
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) < 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    gre_socket_sending_options(s);
    return s;
}

// The directory of the socket must be ours and closed to everyone else: the
// directory, not the socket's own mode, is what keeps others from connecting.
bool private_directory(const char *path)
{
    char dir[sizeof(sockaddr_un::sun_path)];
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (!slash || slash == dir)
        return false;
    *slash = '\0';
    for (char *p = dir + 1; (p = std::strchr(p, '/')); ++p) {
        *p = '\0';
        mkdir(dir, 0755);
        *p = '/';
    }
    mkdir(dir, 0700);
    struct stat st{};
    if (lstat(dir, &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        log_err("DEMUX: %s must be a directory of user %d with mode 0700", dir, int(geteuid()));
        return false;
    }
    return true;
}

int open_listener(const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        log_err("DEMUX: socket path too long: %s", path);
        return -1;
    }
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (!private_directory(path))
        return -1;
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // A socket left by a demultiplexer that is gone is taken over; a live one
    // is left alone.
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 || errno == EAGAIN) {
        log_err("DEMUX: another demultiplexer is listening on %s", path);
        close(s);
        return -1;
    }
    unlink(path);
    const int l = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    close(s);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        chmod(path, 0600) < 0 || listen(l, 4096) < 0) {
        log_err("DEMUX: cannot listen on %s: %s", path, std::strerror(errno));
        if (l >= 0)
            close(l);
        return -1;
    }
    return l;
}

int open_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Room for a descriptor per call.
void raise_descriptor_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// One wait's events: false once a signal asks the loop to stop.
bool handle_events(const epoll_event *events, int n)
{
    retry_filters();
    bool running = true;
    int ready[GRE_FILTER_MAX_BUCKETS];
    int ready_count = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if ((id & ID_KIND) == ID_RAW) {
            const uint32_t r = uint32_t(id);
            if (r < uint32_t(raw_count) && ready_count < GRE_FILTER_MAX_BUCKETS)
                ready[ready_count++] = int(r);
        } else if (id == ID_LISTENER)
            on_listener();
        else if (id == ID_SIGNAL)
            running = false;
        else if ((id & ID_KIND) == 0) {
            const uint32_t slot = uint32_t(id);
            if (slot < uint32_t(CALLTABLE_MAX) && conns[slot].fd >= 0 &&
                conns[slot].generation == uint32_t(id >> 32))
                on_connection_event(int(slot), events[i].events);
        }
    }
    // Packets after registrations and ends: a call registered in this wait
    // gets its packets of this wait.
    if (ready_count > 0)
        on_raw(ready, ready_count);
    return running;
}

bool any_filter_off()
{
    for (int r = 0; r < raw_count; ++r)
        if (filter_off[r])
            return true;
    return false;
}

// Whether a program leaving out n calls, all of one bucket of buckets, can
// be swapped in on fd: attached on top of itself, so that the kernel
// charges two of them at once, as it does at every swap.
bool swap_fits(int fd, int n, int buckets)
{
    static gre_call calls[GRE_FILTER_MAX_EXCLUDED];
    for (int i = 0; i < n; ++i)
        calls[i] = {htonl(0xC0000200u + uint32_t(i)), htons(uint16_t(i + 1))};
    static sock_filter code[GRE_FILTER_DEMUX_MAX_LEN];
    const int len = gre_filter_demux_program(0, buckets, calls, n, code, GRE_FILTER_DEMUX_MAX_LEN);
    const sock_fprog program = {uint16_t(len), code};
    const int any = 0;
    io->setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &any, sizeof any);
    return len > 0 &&
           io->setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 &&
           io->setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The places of the first capacity connections, all free.
int places = 0;
void free_places(int capacity)
{
    free_head = -1;
    for (int i = capacity - 1; i >= 0; --i) {
        conns[i] = connection{};
        conns[i].next_free = free_head;
        free_head = i;
    }
    places = capacity;
}

} // namespace

const demux_counters &demux_stats() { return counters; }

int demux_places_that_fit(int scratch_fd, int wanted, int buckets)
{
    int fit = std::min(wanted, GRE_FILTER_MAX_EXCLUDED);
    while (fit > 0 && !swap_fits(scratch_fd, fit, buckets))
        --fit;
    if (fit < wanted)
        log_warn("DEMUX: %d places on sockets of their own, not %d: the kernel swaps no larger "
                 "socket filter (net.core.optmem_max)",
                 fit, wanted);
    return fit;
}

int demux_run(const char *socket_path, int own_places, int receivers)
{
    if (own_places > 0) {
        // Every place's call may be of one bucket: that bucket's program,
        // the largest there can be, must be one the kernel swaps in.
        const int scratch = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_GRE);
        if (scratch >= 0) {
            own_places = demux_places_that_fit(scratch, own_places, receivers);
            close(scratch);
        }
    }
    own_places_init(own_places, own_places_default_per_client(own_places));
    raise_descriptor_limit();
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed))
        seed = uint64_t(getpid()) * 0x9E3779B97F4A7C15ull;
    calltable_init(seed);
    gre_filter_set_bucket_key(uint32_t(seed >> 32)); // before the first program
    free_places(CALLTABLE_MAX);
    const int sig_fd = open_signals();
    const bool receiving = open_raw_receivers(receivers);
    bool senders = true;
    for (int &fd : send_fds)
        senders = (fd = open_shared_sender()) >= 0 && senders;
    if (!receiving || !senders) {
        log_err("DEMUX: cannot open raw GRE sockets: %s", std::strerror(errno));
        return 1;
    }
    listen_fd = open_listener(socket_path);
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (listen_fd < 0 || epfd < 0 || sig_fd < 0)
        return 1;
    watch(listen_fd, ID_LISTENER);
    for (int i = 0; i < raw_count; ++i)
        watch(raw_fds[i], ID_RAW | uint64_t(i));
    watch(sig_fd, ID_SIGNAL);
    log_info("DEMUX: %d receiving sockets, one for each bucket of source addresses", raw_count);
    log_info("DEMUX: receiving GRE for the calls registered on %s", socket_path);

    epoll_event events[256];
    for (bool running = true; running;) {
        const int n = epoll_wait(epfd, events, 256, any_filter_off() ? int(REFILTER_RETRY_MS) : -1);
        if (n < 0 && errno != EINTR) {
            log_err("DEMUX: epoll_wait failed: %s", std::strerror(errno));
            break;
        }
        running = handle_events(events, n);
    }
    // The handlers see their connections end and receive on sockets of
    // their own from then on.
    unlink(socket_path);
    log_info("DEMUX: stopping with %d calls registered (forwarded %llu, unclaimed %llu, "
             "dropped %llu, refused %llu; own sockets granted %llu, refused %llu)",
             calltable_count(), (unsigned long long)counters.forwarded,
             (unsigned long long)counters.unclaimed, (unsigned long long)counters.dropped_full,
             (unsigned long long)counters.refused, (unsigned long long)counters.own_granted,
             (unsigned long long)counters.own_refused);
    if (counters.other_bucket > 0)
        log_info("DEMUX: %llu packets of other buckets dropped while a socket was without its filter",
                 (unsigned long long)counters.other_bucket);
    ratelimit_flush();
    return 0;
}

void demux_set_io_for_test(const demux_io *calls) { io = calls ? calls : &demux_system_io; }

void demux_set_clock_for_test(int64_t (*clock)()) { clock_ms = clock ? clock : monotonic_ms; }

int demux_discard_queued_for_test(int fd) { return discard_queued(fd); }

void demux_reset_for_test(int listener, const int *raws, int raws_count, const int *senders,
                          int capacity, int own_places)
{
    // What the previous test left open ends first: the table is then empty
    // without being cleared whole, and only the places used are reset.
    static bool seeded = false;
    if (!seeded)
        calltable_init(1);
    seeded = true;
    for (int i = 0; i < places; ++i)
        if (conns[i].fd >= 0)
            close_connection(i);
    free_places(capacity);
    own_places_init(own_places, own_places_default_per_client(own_places));
    counters = {};
    batch_number = 0;
    for (int r = 0; r < GRE_FILTER_MAX_BUCKETS; ++r)
        filter_off[r] = sorting[r] = false;
    listen_fd = listener;
    raw_count = raws_count;
    for (int i = 0; i < raw_count; ++i)
        raw_fds[i] = raws[i];
    for (int i = 0; i < SEND_SOCKETS; ++i)
        send_fds[i] = senders[i];
    watch(listen_fd, ID_LISTENER);
    for (int i = 0; i < raw_count; ++i)
        watch(raw_fds[i], ID_RAW | uint64_t(i));
}

bool demux_handle_events_for_test(const epoll_event *events, int n) { return handle_events(events, n); }
