// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes vantidemux's loop in memory: handlers connecting and registering
// (well-formed, malformed, hostile, duplicate, from another user, with any
// descriptors passed, more than the places there are), handlers going away
// or not reading, and GRE packets of any header from any of a few sources
// to any of a few local addresses, on one to four receiving sockets (each
// source's packets on the socket of its bucket), through the loop's own
// event handling.
//
// The world keeps a model of its own: which connection holds which (client
// address, Call ID) and local address, and what each registration's reply
// must be.  It checks that every packet handed to a connection is Enhanced
// GRE for that connection's own key and local address, taken once from the
// network and in order; that a packet that has an owner with room is handed
// to it; that the receiving sockets are read in turn (none a batch ahead of
// another that still has packets); that the kernel filters the
// demultiplexer attaches (run here as the kernel would run them) queue each
// Enhanced GRE packet on exactly one socket, its source's bucket's, and none
// of a call that holds a place on a socket of its own; that a socket whose
// filter was taken off (a swap the kernel refused) is given every packet and
// sorted as its filter would have: none of another bucket handed over, and
// none of a call on its own socket; that a call's
// markers are the ones its requests must get, and nothing of it is handed
// over after it went to its own socket; that the replies and the table's
// count follow the model, and the
// counters add up; that every descriptor passed in is closed once, and that
// a connection is closed only when its peer ended it, said more after its
// registration, was refused or could take no more (EPIPE).
//
// Input: byte 0 bits 0-2 the places for connections (1 to 8), bit 3 debug
// logging, bits 4-5 the receiving sockets (1 to 4), bits 6-7 the places on
// sockets of their own (32, 0, 1, 2).  Then operations, each an opcode byte and its arguments:
//   0 a      1 + (a & 3) handlers connect
//   1 k f i d...  connection k sends a registration: f bits 0-1 its length
//            (8, 4, 12, 8), bit 2 a wrong magic, bits 3-5 the descriptors
//            passed (0 to 7), bit 6 from another user; i the Call ID (i & 3
//            of four); one byte d per descriptor: bits 0-1 what it is (TCP
//            over IPv4 connected, UDP, TCP over IPv6, TCP unconnected),
//            bits 2-3 the client address, bit 4 the local address
//   2 k      connection k's peer closes
//   3 n p... 1 + (n & 15) packets arrive on the raw socket, two bytes
//            each: source (p0 & 7: four clients, others), Call ID
//            (p0 >> 3 & 3), destination (p0 >> 5: two local addresses,
//            others); header form (p1 & 7: valid, version 0, another
//            protocol, acknowledgement flag set, IP options, cut short, not
//            IPv4, header length below 5), (p1 >> 3) & 15 extra payload
//            bytes, p1 & 0x80 it reaches the socket of its bucket
//            unfiltered (as when the kernel refused the filter)
//   4 k r    connection k takes r & 15 more packets (r & 16: any number,
//            r & 32: its peer reset the connection)
//   5 k r    connection k says more after its registration: r & 3 a
//            message of no meaning, a request for a place on a socket of
//            its own, one to give it back, a request of an unknown kind;
//            r & 4 with a wrong magic
//   6 o      one wait: the events of everything ready, rotated by o, and
//            with o & 0x80 in reverse order
//   7 m      from now on the kernel refuses the filters attached: m & 3
//            none, those attached while a call asks for a place (a longer
//            program), every swap (a socket with a filter on: old and new
//            charged together), every one
// At the end, waits follow until nothing is ready (at most 64).
#include "calltable.h"
#include "demux.h"
#include "demuxio.h"
#include "demuxproto.h"
#include "grefilter.h"
#include "log.h"
#include "ratelimit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <netinet/in.h>
#include <unistd.h>

// The harness is not the code under test: no coverage feedback from it.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

namespace {

int debug_flag = 0;
const bool trace = std::getenv("DEMUX_FUZZ_TRACE") != nullptr;
int64_t now_ms = 0;
int64_t fake_clock_ms() { return now_ms; }

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

constexpr int FD_BASE = 1000; // far above what the process has open
constexpr int MAX_OBJECTS = 512;
constexpr int LISTENER = FD_BASE;
constexpr int MAX_RAW = 4;
constexpr int RAW0 = FD_BASE + 1;
constexpr int SENDER0 = RAW0 + MAX_RAW;
constexpr int FIRST_FREE = SENDER0 + DEMUX_SEND_SOCKETS;
constexpr int MAX_PACKETS = 1024;
constexpr int MAX_QUEUED = 8;
constexpr int MAX_PASSED = 7;

const uint32_t clients[4] = {0xC6336401, 0xC6336402, 0xCB007101, 0xCB007102};
const uint32_t locals[2] = {0xC6336464, 0xC6336465};
const uint16_t call_ids[4] = {0x0001, 0x3412, 0xFFFF, 0x0100};

enum kind : uint8_t { k_none, k_listener, k_raw, k_sender, k_conn, k_passed };
enum passed_kind : uint8_t { p_tcp4, p_udp, p_tcp6, p_unconnected };

struct message {
    uint8_t bytes[12];
    unsigned len;
    int fds[MAX_PASSED];
    int nfds;
};

struct object {
    kind what = k_none;
    bool open = false;
    uint64_t id = 0;      // what epoll_ctl was given
    bool watched = false;
    bool ready = false; // in this wait's events
    // A handler's connection.
    bool other_user = false;
    message queue[MAX_QUEUED];
    int queued = 0;
    bool peer_closed = false;
    bool peer_reset = false;
    int room = -1; // packets it still takes; -1 any number
    bool replied = false;
    bool registered = false; // in the model
    uint32_t client = 0, local = 0;
    uint16_t call_id = 0;
    int last_serial = -1;
    bool place = false;     // holds a place on a socket of its own
    bool own = false;       // its packets come on that socket
    uint32_t expected_mark = 0; // the marker its last request must get
    bool bad_request = false;
    // A passed descriptor.
    passed_kind pk = p_tcp4;
    uint32_t peer_addr = 0, local_addr = 0;
};

object objects[MAX_OBJECTS];
int next_fd = FIRST_FREE;
int pending_accepts = 0;
int capacity = 1;
int held = 0; // connections the demultiplexer holds open

// Packets on the raw socket and what became of them.
struct packet {
    uint8_t bytes[64];
    unsigned len;
    unsigned on; // the receiving sockets it is queued on, one bit each
    int owner;        // the model's owner when it was taken from its bucket's, or -1
    bool taken;
    bool delivered;
    bool checked; // looked at after the wait that took it
};
packet packets[MAX_PACKETS];
int packet_count = 0;
int raw_count = 1;
// What the demultiplexer attached to each receiving socket (none yet: the
// filter it was opened with, bucket and Enhanced GRE).
sock_filter programs[MAX_RAW][GRE_FILTER_DEMUX_MAX_LEN];
int program_len[MAX_RAW];
bool detached[MAX_RAW]; // its filter taken off: it is given every packet
enum refusal : uint8_t { refuse_none, refuse_asking, refuse_swaps, refuse_every };
refusal refusing = refuse_none;
bool asking = false; // a request for a place is being answered
int places_total = 32;
uint64_t model_on_own = 0, model_other_bucket = 0;
int raw_next[MAX_RAW]; // each socket's first packet not yet taken
int raw_reads[MAX_RAW]; // reads of each in this wait
void raw_reads_reset()
{
    for (int &k : raw_reads)
        k = 0;
}
int taken_count = 0;

bool raw_has_more(int r)
{
    for (int i = raw_next[r]; i < packet_count; ++i)
        if (packets[i].on >> r & 1)
            return true;
    return false;
}
uint64_t model_forwarded = 0, model_unclaimed = 0, model_registered = 0, model_refused = 0;
int model_count = 0;

object *obj(int fd)
{
    if (fd < FD_BASE || fd >= FD_BASE + MAX_OBJECTS)
        return nullptr;
    object *o = &objects[fd - FD_BASE];
    return o->what != k_none && o->open ? o : nullptr;
}

object &used(int fd, const char *what)
{
    object *o = obj(fd);
    check(o != nullptr, what);
    return *o;
}

int new_object(kind what)
{
    if (next_fd >= FD_BASE + MAX_OBJECTS)
        return -1;
    const int fd = next_fd++;
    objects[fd - FD_BASE] = object{};
    objects[fd - FD_BASE].what = what;
    objects[fd - FD_BASE].open = true;
    return fd;
}

// Runs a classic BPF program on a packet as the kernel does (the
// instructions the demultiplexer's programs use): what it keeps, 0 for none.
uint32_t run_filter(const sock_filter *code, int len, const uint8_t *p, unsigned plen)
{
    uint32_t a = 0, x = 0, mem[16] = {};
    auto load = [&](uint32_t at, unsigned size, uint32_t &out) {
        if (at + size > plen || at + size < at)
            return false;
        out = 0;
        for (unsigned i = 0; i < size; ++i)
            out = out << 8 | p[at + i];
        return true;
    };
    for (int pc = 0; pc < len; ++pc) {
        const sock_filter &f = code[pc];
        switch (f.code) {
        case BPF_LDX | BPF_B | BPF_MSH:
            if (f.k >= plen)
                return 0;
            x = (p[f.k] & 0x0F) * 4u;
            break;
        case BPF_LD | BPF_H | BPF_IND:
            if (!load(x + f.k, 2, a))
                return 0;
            break;
        case BPF_LD | BPF_B | BPF_IND:
            if (!load(x + f.k, 1, a))
                return 0;
            break;
        case BPF_LD | BPF_W | BPF_ABS:
            if (!load(f.k, 4, a))
                return 0;
            break;
        case BPF_ST: check(f.k < 16, "scratch memory"); mem[f.k] = a; break;
        case BPF_LD | BPF_MEM: check(f.k < 16, "scratch memory"); a = mem[f.k]; break;
        case BPF_ALU | BPF_AND | BPF_K: a &= f.k; break;
        case BPF_ALU | BPF_MUL | BPF_K: a *= f.k; break;
        case BPF_ALU | BPF_RSH | BPF_K: a >>= f.k; break;
        case BPF_ALU | BPF_XOR | BPF_X: a ^= x; break;
        case BPF_ALU | BPF_XOR | BPF_K: a ^= f.k; break;
        case BPF_ALU | BPF_MOD | BPF_K: check(f.k != 0, "no division by zero"); a %= f.k; break;
        case BPF_MISC | BPF_TAX: x = a; break;
        case BPF_JMP | BPF_JEQ | BPF_K: pc += a == f.k ? f.jt : f.jf; break;
        case BPF_RET | BPF_K: return f.k;
        default: check(false, "an instruction the kernel takes");
        }
        check(pc + 1 <= len, "no jump beyond the program");
    }
    check(false, "the program ends with a return");
    return 0;
}

// The model's owner of a packet: a registered connection with its key and
// local address, for a header the demultiplexer keeps.
bool enhanced_gre(const uint8_t *p, unsigned len)
{
    if (len < 20 || (p[0] >> 4) != 4)
        return false;
    const unsigned ihl = (p[0] & 0x0F) * 4u;
    if (ihl < 20 || len < ihl + 8)
        return false;
    const uint8_t *g = p + ihl;
    return (g[1] & 0x7F) == 1 && g[2] == 0x88 && g[3] == 0x0B;
}

int model_owner(const uint8_t *p, unsigned len)
{
    if (!enhanced_gre(p, len))
        return -1;
    const uint8_t *g = p + (p[0] & 0x0F) * 4u;
    uint32_t src, dst;
    uint16_t cid;
    std::memcpy(&src, p + 12, 4);
    std::memcpy(&dst, p + 16, 4);
    std::memcpy(&cid, g + 6, 2);
    for (int fd = FIRST_FREE; fd < next_fd; ++fd) {
        const object *o = obj(fd);
        if (o && o->what == k_conn && o->registered && o->client == src && o->call_id == cid)
            return o->local == dst ? fd : -1;
    }
    return -1;
}

int serial_of(const uint8_t *p, unsigned len)
{
    const unsigned ihl = (p[0] & 0x0F) * 4u;
    check(len >= ihl + 12, "a delivered packet carries its serial");
    return p[ihl + 8] << 8 | p[ihl + 9];
}

// The model's verdict on one registration.
demux_result verdict_of(const object &c, const message &m, bool cut, int passed_seen)
{
    uint32_t magic;
    std::memcpy(&magic, m.bytes, 4);
    if (cut || m.len != sizeof(demux_registration) || magic != DEMUX_MAGIC || passed_seen != 1)
        return demux_malformed;
    if (c.other_user)
        return demux_not_allowed;
    const object &p = objects[m.fds[0] - FD_BASE];
    if (p.pk != p_tcp4)
        return demux_not_a_call;
    uint16_t cid;
    std::memcpy(&cid, m.bytes + 4, 2);
    for (int fd = FIRST_FREE; fd < next_fd; ++fd) {
        const object *o = obj(fd);
        if (o && o->what == k_conn && o->registered && o->client == p.peer_addr && o->call_id == cid)
            return demux_taken;
    }
    return demux_accepted;
}

// What the demultiplexer is to reply to the connection it reads now.
struct expectation {
    int fd = -1;
    demux_result result = demux_accepted;
    uint32_t client = 0, local = 0;
    uint16_t call_id = 0;
} expected;

// The system calls.

int w_accept4(int fd, sockaddr *, socklen_t *, int)
{
    check(fd == LISTENER, "accept on the listener");
    if (pending_accepts == 0) {
        errno = EAGAIN;
        return -1;
    }
    const int c = new_object(k_conn);
    if (c < 0) {
        errno = EMFILE;
        return -1;
    }
    --pending_accepts;
    ++held;
    return c;
}

// Whether the kernel refuses a filter on receiving socket r now, while a
// call asks for a place.
bool refused_now(int r)
{
    return refusing == refuse_every || refusing == refuse_asking ||
           (refusing == refuse_swaps && !detached[r]);
}

ssize_t w_recvmsg(int fd, msghdr *m, int)
{
    object &c = used(fd, "recvmsg on an open connection");
    check(c.what == k_conn, "recvmsg on a connection");
    check(!c.replied || c.registered, "nothing read from a refused connection");
    m->msg_flags = 0;
    if (c.queued == 0) {
        if (c.peer_closed) {
            m->msg_controllen = 0;
            return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    message msg = c.queue[0];
    std::memmove(c.queue, c.queue + 1, sizeof(message) * size_t(--c.queued));
    // The bytes, cut to the buffer as a seqpacket socket cuts them.
    check(m->msg_iovlen == 1, "one buffer");
    const size_t room = m->msg_iov[0].iov_len;
    const size_t n = msg.len < room ? msg.len : room;
    std::memcpy(m->msg_iov[0].iov_base, msg.bytes, n);
    if (msg.len > room)
        m->msg_flags |= MSG_TRUNC;
    // The descriptors that fit; the kernel closes the rest.
    int fit = 0;
    if (m->msg_controllen >= CMSG_LEN(sizeof(int)))
        fit = int((m->msg_controllen - CMSG_LEN(0)) / sizeof(int));
    const int given = msg.nfds < fit ? msg.nfds : fit;
    if (given < msg.nfds)
        m->msg_flags |= MSG_CTRUNC;
    for (int i = given; i < msg.nfds; ++i)
        objects[msg.fds[i] - FD_BASE].open = false;
    if (given > 0) {
        cmsghdr *cm = CMSG_FIRSTHDR(m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * size_t(given));
        std::memcpy(CMSG_DATA(cm), msg.fds, sizeof(int) * size_t(given));
        m->msg_controllen = CMSG_SPACE(sizeof(int) * size_t(given));
    } else {
        m->msg_controllen = 0;
    }
    if (c.registered) {
        // A request: exactly eight bytes; a longer message, cut to them by
        // the read, is none.
        demux_request q{};
        std::memcpy(&q, msg.bytes, n < sizeof q ? n : sizeof q);
        raw_reads_reset();
        if (n != sizeof q || msg.len != sizeof q || q.magic != DEMUX_MAGIC ||
            (q.op != demux_go_own && q.op != demux_give_back)) {
            c.bad_request = true;
            return ssize_t(n);
        }
        check(c.expected_mark == 0, "every request answered before the next is read");
        if (q.op == demux_give_back) {
            c.expected_mark = demux_marked_back;
        } else if (c.place) {
            c.expected_mark = demux_marked_own;
        } else {
            int taken = 0, by_client = 0;
            for (int fd2 = FIRST_FREE; fd2 < next_fd; ++fd2)
                if (const object *o = obj(fd2); o && o->what == k_conn && o->place) {
                    ++taken;
                    by_client += o->client == c.client;
                }
            const int share = places_total / 8 > 1 ? places_total / 8 : 1;
            if (taken >= places_total || by_client >= share)
                c.expected_mark = places_total == 0 ? demux_marked_never : demux_marked_refused;
            else
                c.expected_mark = refused_now(gre_filter_bucket(c.client, raw_count))
                                      ? demux_marked_refused
                                      : demux_marked_own;
            asking = true;
        }
        return ssize_t(n);
    }
    const demux_result r =
        verdict_of(c, msg, (m->msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0, given);
    expected = {fd, r, 0, 0, 0};
    if (r == demux_accepted) {
        const object &p = objects[msg.fds[0] - FD_BASE];
        expected.client = p.peer_addr;
        expected.local = p.local_addr;
        std::memcpy(&expected.call_id, msg.bytes + 4, 2);
    }
    if (n == 0) // an empty message reads as the end
        expected.fd = -1;
    return ssize_t(n);
}

ssize_t w_sendmsg(int fd, const msghdr *m, int)
{
    object &c = used(fd, "reply on an open connection");
    check(c.what == k_conn, "replies on connections");
    check(m->msg_iovlen == 1 && m->msg_iov[0].iov_len == sizeof(demux_reply), "a reply");
    demux_reply r;
    std::memcpy(&r, m->msg_iov[0].iov_base, sizeof r);
    if (r.magic == DEMUX_MARK_MAGIC) {
        check(c.registered && c.expected_mark != 0, "a marker answers a request");
        check(r.result == c.expected_mark, "the marker the model expects");
        check(CMSG_FIRSTHDR(m) == nullptr, "nothing passed with a marker");
        if (trace)
            std::fprintf(stderr, "marker %u to %d\n", r.result, fd);
        if (r.result == demux_marked_own)
            c.place = c.own = true;
        else if (r.result == demux_marked_back)
            c.place = c.own = false;
        c.expected_mark = 0;
        asking = false;
        raw_reads_reset();
        if (c.peer_closed || c.peer_reset) {
            errno = EPIPE;
            return -1;
        }
        return ssize_t(sizeof r);
    }
    check(r.magic == DEMUX_MAGIC && !c.replied, "the reply's magic, once");
    c.replied = true;
    int passed = -1;
    if (const cmsghdr *cm = CMSG_FIRSTHDR(m)) {
        check(cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len == CMSG_LEN(sizeof(int)), "one descriptor");
        std::memcpy(&passed, CMSG_DATA(cm), sizeof passed);
    }
    if (r.result == demux_full && expected.fd != fd) {
        // Refused at the door: no place was left.
        check(held > capacity, "refused as full with a place free");
        check(passed == -1, "nothing passed with a refusal");
        ++model_refused;
        return ssize_t(sizeof r);
    }
    check(expected.fd == fd, "a reply to the registration read");
    check(r.result == expected.result, "the reply the model expects");
    if (r.result == demux_accepted) {
        check(passed >= SENDER0 && passed < SENDER0 + DEMUX_SEND_SOCKETS, "a send socket passed");
        c.registered = true;
        c.client = expected.client;
        c.local = expected.local;
        c.call_id = expected.call_id;
        ++model_registered;
        ++model_count;
    } else {
        check(passed == -1, "nothing passed with a refusal");
        ++model_refused;
    }
    expected.fd = -1;
    if (c.peer_closed || c.peer_reset) {
        errno = EPIPE;
        return -1;
    }
    return ssize_t(sizeof r);
}

int w_recvmmsg(int fd, mmsghdr *v, unsigned int vlen, int, timespec *)
{
    check(fd >= RAW0 && fd < RAW0 + raw_count, "recvmmsg on a receiving socket");
    const int r = fd - RAW0;
    // In turn: no socket is read again while another that has more has not
    // been read as often.
    ++raw_reads[r];
    for (int j = 0; j < raw_count && !asking; ++j)
        if (j != r && raw_has_more(j) && objects[RAW0 + j - FD_BASE].ready)
            check(raw_reads[j] >= raw_reads[r] - 1, "the receiving sockets read in turn");
    unsigned n = 0;
    for (int &i = raw_next[r]; n < vlen && i < packet_count; ++i) {
        packet &p = packets[i];
        if (!(p.on >> r & 1))
            continue;
        ++taken_count;
        const size_t room = v[n].msg_hdr.msg_iov[0].iov_len;
        const size_t len = p.len < room ? p.len : room;
        std::memcpy(v[n].msg_hdr.msg_iov[0].iov_base, p.bytes, len);
        v[n].msg_len = unsigned(len);
        const int owner = model_owner(p.bytes, p.len);
        uint32_t src;
        std::memcpy(&src, p.bytes + 12, 4);
        if (owner >= 0 && gre_filter_bucket(src, raw_count) != r) {
            // A copy on a socket without its filter: its bucket's socket
            // has it too, and only that one's is handed over.
            ++model_other_bucket;
            ++n;
            continue;
        }
        if (owner < 0 && gre_filter_bucket(src, raw_count) != r) {
            ++model_unclaimed;
            ++n;
            continue;
        }
        p.taken = true;
        p.owner = owner;
        if (p.owner < 0) {
            ++model_unclaimed;
        } else if (objects[p.owner - FD_BASE].own) {
            ++model_on_own; // taken in before its filter left it out
            p.owner = -1;
        }
        ++n;
    }
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    return int(n);
}

int w_sendmmsg(int fd, mmsghdr *v, unsigned int vlen, int)
{
    object &c = used(fd, "sendmmsg on an open connection");
    check(c.what == k_conn && c.registered && !c.own,
          "packets only for a registered connection not on its own socket");
    if (c.peer_reset || c.peer_closed) {
        errno = EPIPE;
        return -1;
    }
    unsigned n = 0;
    for (; n < vlen && c.room != 0; ++n) {
        check(v[n].msg_hdr.msg_iovlen == 1, "one buffer a packet");
        const auto *p = static_cast<const uint8_t *>(v[n].msg_hdr.msg_iov[0].iov_base);
        const unsigned len = unsigned(v[n].msg_hdr.msg_iov[0].iov_len);
        check(model_owner(p, len) == fd, "a packet only for its own registration");
        const int serial = serial_of(p, len);
        check(serial > c.last_serial && serial < packet_count, "packets in order, each once");
        packet &pk = packets[serial];
        check(pk.taken && !pk.delivered && pk.owner == fd, "a packet taken and owned");
        check(pk.len == len && std::memcmp(pk.bytes, p, len) == 0, "the packet as it came");
        pk.delivered = true;
        c.last_serial = serial;
        ++model_forwarded;
        if (c.room > 0)
            --c.room;
    }
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    return int(n);
}

int w_getsockopt(int fd, int level, int name, void *value, socklen_t *len)
{
    object &o = used(fd, "getsockopt on an open descriptor");
    check(level == SOL_SOCKET, "socket options");
    if (o.what == k_conn) {
        check(name == SO_PEERCRED && *len == sizeof(ucred), "the peer's credentials");
        ucred cred{};
        cred.pid = 4000 + (fd - FD_BASE);
        cred.uid = o.other_user ? geteuid() + 1 : geteuid();
        std::memcpy(value, &cred, sizeof cred);
        return 0;
    }
    check(o.what == k_passed && *len == sizeof(int), "an option of a passed descriptor");
    int v = 0;
    if (name == SO_DOMAIN)
        v = o.pk == p_tcp6 ? AF_INET6 : AF_INET;
    else if (name == SO_TYPE)
        v = o.pk == p_udp ? SOCK_DGRAM : SOCK_STREAM;
    else if (name == SO_PROTOCOL)
        v = o.pk == p_udp ? IPPROTO_UDP : IPPROTO_TCP;
    else
        check(false, "a known option");
    std::memcpy(value, &v, sizeof v);
    return 0;
}

int w_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    object &o = used(fd, "setsockopt on an open descriptor");
    if (o.what != k_raw)
        return 0;
    const int r = fd - RAW0;
    if (level == SOL_SOCKET && name == SO_DETACH_FILTER) {
        if (detached[r]) { // the kernel's answer for a socket without a filter
            errno = ENOENT;
            return -1;
        }
        if (trace)
            std::fprintf(stderr, "detach %d\n", r);
        detached[r] = true;
        return 0;
    }
    check(level == SOL_SOCKET && name == SO_ATTACH_FILTER && len == sizeof(sock_fprog),
          "a filter on a receiving socket");
    const sock_fprog *f = static_cast<const sock_fprog *>(value);
    check(f->len >= 1 && f->len <= GRE_FILTER_DEMUX_MAX_LEN, "a program the kernel takes");
    if (refusing == refuse_every || (refusing == refuse_asking && asking) ||
        (refusing == refuse_swaps && !detached[r])) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(programs[r], f->filter, sizeof(sock_filter) * f->len);
    program_len[r] = f->len;
    detached[r] = false;
    return 0;
}

int address_of(int fd, sockaddr *addr, socklen_t *len, bool peer)
{
    object &o = used(fd, "an address of an open descriptor");
    check(o.what == k_passed && *len >= sizeof(sockaddr_in), "an address of a passed socket");
    if (o.pk == p_unconnected && peer) {
        errno = ENOTCONN;
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = o.pk == p_tcp6 ? AF_INET6 : AF_INET;
    a.sin_addr.s_addr = peer ? o.peer_addr : o.local_addr;
    std::memcpy(addr, &a, sizeof a);
    *len = sizeof a;
    return 0;
}
int w_getpeername(int fd, sockaddr *addr, socklen_t *len) { return address_of(fd, addr, len, true); }
int w_getsockname(int fd, sockaddr *addr, socklen_t *len) { return address_of(fd, addr, len, false); }

bool resetting = false;

int w_close(int fd)
{
    if (resetting) // the previous input's
        return 0;
    object &o = used(fd, "close of an open descriptor, once");
    o.open = false;
    if (o.what != k_conn)
        return 0;
    --held;
    const bool said_more = o.registered && o.queued > 0;
    // What waited unread goes with the connection.
    for (int q = 0; q < o.queued; ++q)
        for (int j = 0; j < o.queue[q].nfds; ++j)
            objects[o.queue[q].fds[j] - FD_BASE].open = false;
    o.queued = 0;
    const bool refused = o.replied && !o.registered;
    const bool ended = o.peer_closed || said_more || o.peer_reset || o.bad_request;
    if (o.expected_mark)
        asking = false;
    if (trace)
        std::fprintf(stderr, "close %d (replied %d registered %d closed %d reset %d more %d)\n", fd,
                     o.replied, o.registered, o.peer_closed, o.peer_reset, said_more);
    check(refused || ended, "a connection closed only for a cause");
    if (o.registered)
        --model_count;
    return 0;
}

int w_epoll_ctl(int, int op, int fd, epoll_event *ev)
{
    object &o = used(fd, "epoll_ctl on an open descriptor");
    check(op == EPOLL_CTL_ADD && !o.watched, "added once");
    o.watched = true;
    o.id = ev->data.u64;
    return 0;
}

const demux_io world_io = {w_accept4,    w_recvmsg,    w_sendmsg,    w_recvmmsg,
                           w_sendmmsg,   w_getsockopt, w_setsockopt, w_getpeername,
                           w_getsockname, w_close,     w_epoll_ctl};

// One epoll_wait: everything ready, level-triggered, in the order chosen.
bool one_wait(uint8_t order)
{
    epoll_event events[MAX_OBJECTS];
    int n = 0;
    for (int fd = FD_BASE; fd < next_fd; ++fd) {
        object *o = obj(fd);
        if (!o || !o->watched)
            continue;
        uint32_t ev = 0;
        if (o->what == k_listener && pending_accepts > 0)
            ev = EPOLLIN;
        else if (o->what == k_raw && raw_has_more(fd - RAW0))
            ev = EPOLLIN;
        else if (o->what == k_conn) {
            if (o->queued > 0)
                ev |= EPOLLIN;
            if (o->peer_closed)
                ev |= EPOLLIN | EPOLLHUP;
            else if (o->peer_reset)
                ev |= EPOLLERR | EPOLLHUP;
        }
        o->ready = ev != 0;
        if (ev)
            events[n++] = {ev, {.u64 = o->id}};
    }
    if (n == 0)
        return false;
    epoll_event ordered[MAX_OBJECTS];
    for (int i = 0; i < n; ++i) {
        const int j = (i + order % n) % n;
        ordered[(order & 0x80) ? n - 1 - i : i] = events[j];
    }
    raw_reads_reset();
    if (trace) {
        std::fprintf(stderr, "wait:");
        for (int i = 0; i < n; ++i)
            std::fprintf(stderr, " %llx/%x", (unsigned long long)ordered[i].data.u64, ordered[i].events);
        std::fprintf(stderr, "\n");
    }
    demux_handle_events_for_test(ordered, n);
    // Checks after every wait.
    check(expected.fd == -1, "every registration read was answered");
    check(calltable_count() == model_count, "the table holds the registered calls");
    check(held >= 0 && held <= capacity, "no more connections than places");
    const demux_counters &k = demux_stats();
    check(k.registered == model_registered && k.refused == model_refused, "registration counts");
    check(k.forwarded == model_forwarded && k.unclaimed == model_unclaimed, "packet counts");
    const uint64_t taken = uint64_t(taken_count);
    for (int i = 0; i < packet_count; ++i) {
        packet &p = packets[i];
        if (p.taken && !p.checked && p.owner >= 0 && !p.delivered) {
            const object &o = objects[p.owner - FD_BASE];
            check(o.room == 0 || o.peer_reset || o.peer_closed, "a packet with an owner with room is handed over");
        }
        p.checked = p.taken;
    }
    check(k.on_own == model_on_own, "packets of calls on their own sockets");
    check(k.other_bucket == model_other_bucket, "copies of other buckets' packets dropped");
    check(k.forwarded + k.unclaimed + k.dropped_full + k.on_own + k.other_bucket == taken,
          "every packet taken is counted once");
    for (int fd = FIRST_FREE; fd < next_fd; ++fd)
        if (const object *o = obj(fd); o && o->what == k_conn)
            check(o->expected_mark == 0, "every request answered");
    int places = 0;
    for (int fd = FIRST_FREE; fd < next_fd; ++fd)
        if (const object *o = obj(fd); o && o->what == k_conn)
            places += o->place;
    check(places <= places_total, "no more calls on sockets of their own than places");
    return true;
}

int queue_of(const uint8_t *bytes, unsigned len);

// The packet a two-byte description asks for; its serial in the payload.
void add_packet(uint8_t a, uint8_t b)
{
    if (packet_count >= MAX_PACKETS)
        return;
    packet &p = packets[packet_count];
    p = packet{};
    const uint8_t src = a & 7, cid = (a >> 3) & 3, dst = a >> 5, form = b & 7;
    const unsigned extra = (b >> 3) & 15;
    const bool unfiltered = (b & 0x80) || form >= 6; // the kernel gives no raw IPv4 socket those
    const unsigned ihl = form == 4 ? 24 : 20;
    uint8_t *q = p.bytes;
    q[0] = uint8_t(0x40 | ihl / 4);
    if (form == 6)
        q[0] = 0x60 | 5;
    if (form == 7)
        q[0] = 0x44;
    q[9] = 47;
    const uint32_t s = src < 4 ? clients[src] : clients[src & 3] ^ 0x01000000;
    const uint32_t d = dst < 2 ? locals[dst] : locals[dst & 1] ^ 0x00000100;
    std::memcpy(q + 12, &s, 4);
    std::memcpy(q + 16, &d, 4);
    uint8_t *g = q + ihl;
    g[0] = 0x30;
    g[1] = form == 1 ? 0x00 : form == 3 ? 0x81 : 0x01;
    g[2] = 0x88;
    g[3] = form == 2 ? 0x0C : 0x0B;
    g[4] = 0;
    g[5] = uint8_t(4 + extra);
    std::memcpy(g + 6, &call_ids[cid], 2);
    g[8] = uint8_t(packet_count >> 8);
    g[9] = uint8_t(packet_count);
    unsigned len = ihl + 12 + extra;
    if (len > sizeof p.bytes)
        len = sizeof p.bytes;
    if (form == 5)
        len = ihl + 6;
    p.len = len;
    const int where = unfiltered ? gre_filter_bucket(s, raw_count) : queue_of(p.bytes, p.len);
    p.on = where >= 0 ? 1u << where : 0;
    // A socket without its filter is given everything.
    for (int r = 0; r < raw_count; ++r)
        if (detached[r])
            p.on |= 1u << r;
    ++packet_count;
}

// The receiving socket whose filter keeps a packet, or -1: at most one, and
// exactly one for Enhanced GRE of a call that holds no place of its own,
// unless its bucket's socket has no filter (then that one is given it, as
// every socket without one is).
int queue_of(const uint8_t *bytes, unsigned len)
{
    int where = -1, keepers = 0;
    uint32_t src;
    std::memcpy(&src, bytes + 12, 4);
    for (int r = 0; r < raw_count; ++r) {
        if (detached[r])
            continue;
        const bool keeps = program_len[r]
                               ? run_filter(programs[r], program_len[r], bytes, len) != 0
                               : enhanced_gre(bytes, len) && gre_filter_bucket(src, raw_count) == r;
        if (keeps) {
            where = r;
            ++keepers;
        }
    }
    check(keepers <= 1, "a packet is queued on one receiving socket at most");
    if (!enhanced_gre(bytes, len)) {
        check(keepers == 0, "the filters keep Enhanced GRE only");
        return -1;
    }
    bool on_own = false;
    const unsigned ihl = (bytes[0] & 0x0F) * 4u;
    uint16_t cid;
    std::memcpy(&cid, bytes + ihl + 6, 2);
    for (int fd = FIRST_FREE; fd < next_fd; ++fd)
        if (const object *o = obj(fd); o && o->what == k_conn && o->place && o->client == src &&
                                        o->call_id == cid)
            on_own = true;
    if (detached[gre_filter_bucket(src, raw_count)])
        check(keepers == 0, "no other bucket's filter keeps it");
    else
        check(keepers == (on_own ? 0 : 1),
              "Enhanced GRE queued once, none of a call on its own socket");
    check(where < 0 || where == gre_filter_bucket(src, raw_count), "queued in its source's bucket");
    return where;
}

object *conn_at(uint8_t k)
{
    int live[MAX_OBJECTS], n = 0;
    for (int fd = FIRST_FREE; fd < next_fd; ++fd) {
        object *o = obj(fd);
        if (o && o->what == k_conn && !o->peer_closed)
            live[n++] = fd;
    }
    return n ? obj(live[k % n]) : nullptr;
}

void setup()
{
    log_set_sink(log_sink_discard);
    log_set_debug_flag(&debug_flag);
    ratelimit_set_clock_for_test(fake_clock_ms);
    demux_set_clock_for_test(fake_clock_ms);
    demux_set_io_for_test(&world_io);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready)
        setup();
    ready = true;
    if (size < 1)
        return 0;
    for (int fd = FD_BASE; fd < next_fd; ++fd)
        objects[fd - FD_BASE] = object{};
    next_fd = FD_BASE;
    new_object(k_listener);
    int raws[MAX_RAW];
    for (int &r : raws)
        r = new_object(k_raw);
    raw_count = 1 + ((data[0] >> 4) & 3);
    int senders[DEMUX_SEND_SOCKETS];
    for (int i = 0; i < DEMUX_SEND_SOCKETS; ++i)
        senders[i] = new_object(k_sender);
    capacity = 1 + (data[0] & 7);
    debug_flag = (data[0] >> 3) & 1;
    // The previous input's connections end without the checks; the new
    // world's sockets are watched.
    resetting = true;
    const int totals[4] = {32, 0, 1, 2};
    places_total = totals[data[0] >> 6];
    // The buckets' key, which a start draws at random: none, or one (the
    // model asks the same hash, so every key must keep its checks).
    gre_filter_set_bucket_key(data[0] & 8 ? 0x9E3779B9u : 0);
    demux_reset_for_test(LISTENER, raws, raw_count, senders, capacity, places_total);
    resetting = false;
    pending_accepts = 0;
    held = 0;
    packet_count = taken_count = 0;
    for (int &n : program_len)
        n = 0;
    for (bool &d : detached)
        d = false;
    refusing = refuse_none;
    asking = false;
    model_on_own = model_other_bucket = 0;
    for (int &i : raw_next)
        i = 0;
    model_forwarded = model_unclaimed = model_registered = model_refused = 0;
    model_count = 0;
    expected = {};
    now_ms = 1000000;
    ratelimit_reset_for_test();

    size_t pos = 1;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    while (pos < size) {
        const uint8_t op = next() % 8;
        if (trace)
            std::fprintf(stderr, "op %d\n", op);
        now_ms += 100;
        switch (op) {
        case 0: {
            const int more = 1 + (next() & 3);
            if (pending_accepts < 64)
                pending_accepts += more;
            break;
        }
        case 1: {
            object *c = conn_at(next());
            const uint8_t f = next(), i = next();
            const int nfds = (f >> 3) & 7;
            message m{};
            const unsigned lens[4] = {8, 4, 12, 8};
            m.len = lens[f & 3];
            const uint32_t magic = (f & 4) ? DEMUX_MAGIC ^ 0x100 : DEMUX_MAGIC;
            std::memcpy(m.bytes, &magic, 4);
            std::memcpy(m.bytes + 4, &call_ids[i & 3], 2);
            for (int k = 0; k < nfds; ++k) {
                const uint8_t d = next();
                const int fd = new_object(k_passed);
                if (fd < 0)
                    break;
                object &p = objects[fd - FD_BASE];
                p.pk = passed_kind(d & 3);
                p.peer_addr = clients[(d >> 2) & 3];
                p.local_addr = locals[(d >> 4) & 1];
                m.fds[m.nfds++] = fd;
            }
            if (c && c->queued < MAX_QUEUED) {
                c->other_user = f & 0x40;
                c->queue[c->queued++] = m;
            } else {
                for (int k = 0; k < m.nfds; ++k) // the sender keeps them: gone with it
                    objects[m.fds[k] - FD_BASE].open = false;
            }
            break;
        }
        case 2:
            if (object *c = conn_at(next()))
                c->peer_closed = true;
            break;
        case 3: {
            const int n = 1 + (next() & 15);
            for (int k = 0; k < n; ++k) {
                const uint8_t a = next(), b = next();
                add_packet(a, b);
            }
            break;
        }
        case 4: {
            object *c = conn_at(next());
            const uint8_t r = next();
            if (c) {
                c->room = (r & 16) ? -1 : (c->room < 0 ? 0 : c->room) + (r & 15);
                c->peer_reset = c->peer_reset || (r & 32);
            }
            break;
        }
        case 5: {
            object *c = conn_at(next());
            const uint8_t r = next();
            if (c && c->replied && c->queued < MAX_QUEUED) {
                message m{{1, 2, 3}, 3, {}, 0};
                if (r & 3) {
                    const uint32_t ops[4] = {0, demux_go_own, demux_give_back, 7};
                    const demux_request q{(r & 4) ? DEMUX_MAGIC ^ 1 : DEMUX_MAGIC, ops[r & 3]};
                    std::memcpy(m.bytes, &q, sizeof q);
                    m.len = sizeof q;
                }
                c->queue[c->queued++] = m;
            }
            break;
        }
        case 7:
            refusing = refusal(next() & 3);
            break;
        case 6:
            one_wait(next());
            break;
        }
    }
    for (int i = 0; i < 64 && one_wait(uint8_t(i)); ++i) {
    }
    if (trace) {
        const demux_counters &k = demux_stats();
        std::fprintf(stderr,
                     "forwarded %llu unclaimed %llu dropped %llu registered %llu refused %llu "
                     "own %llu refused %llu on own %llu\n",
                     (unsigned long long)k.forwarded, (unsigned long long)k.unclaimed,
                     (unsigned long long)k.dropped_full, (unsigned long long)k.registered,
                     (unsigned long long)k.refused, (unsigned long long)k.own_granted,
                     (unsigned long long)k.own_refused, (unsigned long long)k.on_own);
    }
    // Whatever was passed in and read has been closed.
    for (int fd = FIRST_FREE; fd < next_fd; ++fd) {
        const object &o = objects[fd - FD_BASE];
        if (o.what != k_passed || !o.open)
            continue;
        bool waiting = false;
        for (int c = FIRST_FREE; c < next_fd; ++c) {
            const object &k = objects[c - FD_BASE];
            for (int q = 0; q < k.queued; ++q)
                for (int j = 0; j < k.queue[q].nfds; ++j)
                    waiting = waiting || k.queue[q].fds[j] == fd;
        }
        check(waiting, "every descriptor passed in is closed");
    }
    return 0;
}

#pragma clang attribute pop
