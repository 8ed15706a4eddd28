// SPDX-License-Identifier: GPL-2.0-or-later
// Everything outside the handler's process, in memory: the client's control
// connection and GRE socket, pppd and its pseudo-terminal, the clock, the
// signal pipe and the process end.  The handler's seams all lead here.  The
// handler waits only in select: that is where the script's next events are
// applied, so the handler runs between two waits exactly as it would.
#include "whole.h"

#include "ctrlpacket.h"
#include "demuxlink.h"
#include "handlersys.h"
#include "log.h"
#include "netbytes.h"
#include "pppdlaunch.h"
#include "pppdnotify.h"
#include "hdlc.h"
#include "pptpgre.h"
#include "pqueue.h"
#include "ratelimit.h"
#include "compat.h"
#include "sysio.h"
#include "vantilink.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/wait.h>

// The harness is not the code under test: no coverage feedback from it.
#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

namespace whole {
namespace {

constexpr int MAX_FD = 64;
constexpr int MAX_PPPD = 4;
constexpr int MAX_GENERATIONS = 1024;
constexpr int64_t START_US = int64_t(1700000000) * 1000000;
// Waits per input: an idle minute at the 50 ms pace is 1,200 of them.
constexpr long MAX_WAITS = 20000;
// Waits that find a descriptor ready while the handler takes nothing from
// any: the loop would spin at full speed.
constexpr int MAX_IDLE_SPINS = 64;
constexpr int64_t KEEPALIVE_LIMIT_US = 125 * int64_t(1000000);
// The disconnect sequence waits for the client's answer at most 30 s in all.
constexpr int64_t DISCONNECT_LIMIT_US = 30 * int64_t(1000000);

enum class fd_kind : uint8_t { none, reserved, client, gre, pty };
struct fd_entry {
    fd_kind kind = fd_kind::none;
    int index = 0; // pppd slot of a pty, generation of a GRE socket
    bool was_open = false;
};

template <size_t N> struct byte_queue {
    uint8_t data[N];
    size_t start = 0, end = 0;
    size_t pending() const { return end - start; }
    void clear() { start = end = 0; }
    // Room for n more bytes at the end, moving what is pending to the front.
    size_t make_room(size_t n)
    {
        if (start == end)
            start = end = 0;
        if (N - end < n && start > 0) {
            std::memmove(data, data + start, end - start);
            end -= start;
            start = 0;
        }
        return N - end;
    }
    void push(const uint8_t *p, size_t n)
    {
        n = std::min(n, make_room(n)); // a full buffer drops the rest, as a peer would block
        std::memcpy(data + end, p, n);
        end += n;
    }
    // All n bytes, or none when they do not fit.
    bool push_whole(const uint8_t *p, size_t n)
    {
        if (make_room(n) < n)
            return false;
        std::memcpy(data + end, p, n);
        end += n;
        return true;
    }
    size_t take(uint8_t *dst, size_t n)
    {
        n = std::min(n, pending());
        std::memcpy(dst, data + start, n);
        start += n;
        return n;
    }
};

struct client_side {
    byte_queue<1 << 16> in;
    bool closed = false, reset = false;
    long window = -1;     // bytes it still takes; -1 reads everything
    bool refused = false; // a send found it not reading, since it last read
    bool queued_ever = false; // a send was cut short: messages waited in the handler
    int64_t reply_read_at = 0;
};

struct datagram {
    size_t len;
    int tag;
    uint8_t bytes[GRE_RECV_BUFFER + 64];
};
struct gre_side {
    datagram q[32];
    int head = 0, count = 0;
    int pending_error = 0;
    int fail_errno = 0, fail_count = 0;
    bool open_fails = false;
    int fd = -1; // the socket the client's packets reach
};

enum class proc_state : uint8_t { unused, alive, hung_up, gone };
struct pppd_proc {
    proc_state state = proc_state::unused;
    pid_t pid = 0;
    int pty_fd = -1;
    int generation = 0;
    int64_t exit_at = -1; // of a hung-up pppd; -1 never
    byte_queue<1 << 15> out; // what it wrote, waiting for the handler
    int64_t room = -1; // bytes it reads before it stops reading; -1 it reads all
};

struct generation_facts {
    uint16_t own, peer;
    bool gre_failed;
    int64_t started_at; // its pppd's start, on the world's clock
};

// What the handler took in the wait it last returned from: the causes it may end for.
struct pass_record {
    bool client_data; // read bytes, the end of the stream or an error from the client
    bool sigterm;
    bool pppd_gone;  // a pty read or write found pppd gone
    bool gre_error;  // a GRE read or send failed (ICMP report or a transient failure)
    bool gre_big;    // a datagram it read carried more than a frame may
};

struct world_state {
    options opt;
    fd_entry fds[MAX_FD];
    client_side client;
    gre_side gre;
    pppd_proc pppd[MAX_PPPD];
    int current_pppd = -1;
    generation_facts gens[MAX_GENERATIONS];
    int generation = 0;
    int64_t now = START_US;
    int64_t idle_left = 0;
    int64_t idle_since_echo = 0;
    uint64_t echo_attempts_seen = 0;
    int sig_pending = 0;
    bool sig_interrupts = false;
    long waits = 0;
    int spins = 0;
    pass_record pass{};
    pass_record final_pass{};
    bool final_permitted = false;
    bool took = false; // the handler took something since it last waited
    bool in_disconnect = false;
    int64_t disconnect_start = 0;
    bool ended = false;
    int debug = 0;
    pid_t next_pid = 31000;
};

world_state *w = nullptr;
bool (*next_event)() = nullptr;
jmp_buf driver;
int sig_fd = -1;

int fail(int err)
{
    errno = err;
    return -1;
}

[[noreturn]] void stop_input() { longjmp(driver, 1); }

fd_entry *entry_of(int fd) { return fd >= 0 && fd < MAX_FD ? &w->fds[fd] : nullptr; }

// The lowest free number, as the kernel hands them out; 0 stays the
// client's even once closed (nothing is opened after that in a real run).
int allocate_fd(fd_kind kind, int index)
{
    for (int fd = 1; fd < MAX_FD; ++fd) {
        fd_entry &e = w->fds[fd];
        if (e.kind == fd_kind::none) {
            e = {kind, index, true};
            return fd;
        }
    }
    return -1;
}

// A descriptor the handler passes to a call: -1 is its way of saying none
// (EBADF), any other number must be one it holds.
fd_entry *held(int fd, const char *call)
{
    if (fd < 0)
        return nullptr;
    fd_entry *e = entry_of(fd);
    if (!e || e->kind == fd_kind::none)
        violation("%s on descriptor %d, which the handler does not hold%s", call, fd,
                  e && e->was_open ? " (closed before)" : "");
    if (e->kind == fd_kind::reserved)
        violation("%s on descriptor %d, which is not the handler's to use", call, fd);
    return e;
}

void advance(int64_t us)
{
    w->now += us;
    for (pppd_proc &p : w->pppd)
        if (p.state == proc_state::hung_up && p.exit_at >= 0 && p.exit_at <= w->now)
            p.state = proc_state::gone;
}

int pppd_alive()
{
    int n = 0;
    for (const pppd_proc &p : w->pppd)
        n += p.state == proc_state::alive || p.state == proc_state::hung_up;
    return n;
}

pppd_proc *pppd_by_pid(pid_t pid)
{
    for (pppd_proc &p : w->pppd)
        if (p.state != proc_state::unused && p.pid == pid)
            return &p;
    return nullptr;
}

bool own_cause(const pass_record &r);

// The keep-alive may end the connection: an Echo-Request seen going out
// 60 s ago or more (on the handler's millisecond clock); or, once messages
// have had to wait in the handler's queue (where Echo-Requests are built
// unseen here), no answer to one the client received read for 60 s.
bool keepalive_due()
{
    const int64_t at = echo_sent_at();
    const int64_t ms = w->now / 1000;
    return (at >= 0 && ms - at / 1000 >= 60000) ||
           (w->client.queued_ever && ms - w->client.reply_read_at / 1000 >= 60000);
}

// --- The client's control connection (descriptor 0).

ssize_t client_read(void *buf, size_t n)
{
    client_side &c = w->client;
    if (c.in.pending()) {
        if (w->opt.client_read_cap)
            n = std::min(n, size_t(w->opt.client_read_cap));
        const size_t k = c.in.take(static_cast<uint8_t *>(buf), n);
        on_ctrl_read(static_cast<const uint8_t *>(buf), k);
        w->pass.client_data = w->took = true;
        return ssize_t(k);
    }
    if (c.reset) {
        w->pass.client_data = w->took = true;
        return fail(ECONNRESET);
    }
    if (c.closed) {
        w->pass.client_data = w->took = true;
        return 0;
    }
    return fail(EAGAIN);
}

ssize_t client_send(const void *buf, size_t n)
{
    client_side &c = w->client;
    const auto *p = static_cast<const uint8_t *>(buf);
    on_ctrl_attempt(p, n);
    w->took = true;
    if (c.closed || c.reset)
        return fail(EPIPE);
    size_t k = n;
    if (c.window >= 0) {
        k = std::min(n, size_t(c.window));
        c.window -= long(k);
    }
    if (k < n)
        c.refused = c.queued_ever = true;
    if (k == 0)
        return fail(EAGAIN);
    on_ctrl_accepted(p, k);
    return ssize_t(k);
}

// --- The GRE socket.

ssize_t gre_read(const fd_entry &e, void *buf, size_t n)
{
    gre_side &g = w->gre;
    if (g.fd < 0 || &w->fds[g.fd] != &e)
        return fail(EAGAIN); // an older socket: nothing arrives there any more
    if (g.pending_error) {
        const int err = g.pending_error;
        g.pending_error = 0;
        w->pass.gre_error = w->took = true;
        return fail(err);
    }
    if (!g.count)
        return fail(EAGAIN);
    datagram &d = g.q[g.head];
    g.head = (g.head + 1) % 32;
    --g.count;
    const size_t k = std::min(n, d.len);
    std::memcpy(buf, d.bytes, k);
    const size_t ip = w->opt.gre_ip_header ? 20 : 0;
    if (d.len > ip + 16 + GRE_MAX_PAYLOAD)
        w->pass.gre_big = true;
    w->took = true;
    on_gre_read(d.tag);
    return ssize_t(k);
}

ssize_t gre_send(const fd_entry &e, const uint8_t *p, size_t n)
{
    gre_side &g = w->gre;
    if (g.fd >= 0 && &w->fds[g.fd] == &e && g.pending_error) {
        const int err = g.pending_error;
        g.pending_error = 0;
        w->pass.gre_error = true;
        return fail(err);
    }
    if (g.fail_count > 0) {
        --g.fail_count;
        w->pass.gre_error = true;
        return fail(g.fail_errno);
    }
    on_gre_out(e.index, w->gens[e.index].peer, p, n);
    return ssize_t(n);
}

// --- The pseudo-terminal's master side.

ssize_t pty_read(const fd_entry &e, void *buf, size_t n)
{
    pppd_proc &p = w->pppd[e.index];
    if (p.out.pending()) {
        if (w->opt.pty_read_cap)
            n = std::min(n, size_t(w->opt.pty_read_cap));
        w->took = true;
        return ssize_t(p.out.take(static_cast<uint8_t *>(buf), n));
    }
    if (p.state == proc_state::gone) {
        // The slave side has no process left: the master reads EIO.
        w->pass.pppd_gone = w->took = true;
        return fail(EIO);
    }
    return fail(EAGAIN);
}

ssize_t pty_write(const fd_entry &e, const uint8_t *buf, size_t n)
{
    pppd_proc &p = w->pppd[e.index];
    if (p.state == proc_state::gone) {
        w->pass.pppd_gone = true;
        return fail(EIO);
    }
    // A pppd that does not read leaves the pty full: the write is refused.
    if (p.room == 0)
        return fail(EAGAIN);
    if (p.room > 0 && int64_t(n) > p.room)
        n = size_t(p.room);
    if (p.room > 0)
        p.room -= int64_t(n);
    on_pty_out(p.generation, buf, n);
    w->took = true;
    return ssize_t(n);
}

// --- The system call table the handler's modules use.

ssize_t w_read(int fd, void *buf, size_t n)
{
    fd_entry *e = held(fd, "read");
    if (!e)
        return fail(EBADF);
    switch (e->kind) {
    case fd_kind::client: return client_read(buf, n);
    case fd_kind::gre: return gre_read(*e, buf, n);
    case fd_kind::pty: return pty_read(*e, buf, n);
    default: return fail(EBADF);
    }
}

ssize_t w_write(int fd, const void *buf, size_t n)
{
    fd_entry *e = held(fd, "write");
    if (!e)
        return fail(EBADF);
    const auto *p = static_cast<const uint8_t *>(buf);
    switch (e->kind) {
    case fd_kind::client: return client_send(buf, n);
    case fd_kind::gre: return gre_send(*e, p, n);
    case fd_kind::pty: return pty_write(*e, p, n);
    default: return fail(EBADF);
    }
}

uint8_t gathered[GRE_RECV_BUFFER + 2 * HDLC_MAX_FRAME + 64];

size_t gather(const iovec *iov, int n)
{
    size_t len = 0;
    for (int i = 0; i < n; ++i) {
        const size_t k = std::min(iov[i].iov_len, sizeof gathered - len);
        std::memcpy(gathered + len, iov[i].iov_base, k);
        len += k;
    }
    return len;
}

ssize_t w_writev(int fd, const iovec *iov, int n) { return w_write(fd, gathered, gather(iov, n)); }

ssize_t w_readv(int fd, const iovec *iov, int n)
{
    uint8_t buf[GRE_RECV_BUFFER + 64];
    size_t room = 0;
    for (int i = 0; i < n; ++i)
        room += iov[i].iov_len;
    const ssize_t got = w_read(fd, buf, std::min(room, sizeof buf));
    size_t done = 0;
    for (int i = 0; got > 0 && i < n && done < size_t(got); ++i) {
        const size_t k = std::min(iov[i].iov_len, size_t(got) - done);
        std::memcpy(iov[i].iov_base, buf + done, k);
        done += k;
    }
    return got;
}

ssize_t w_recv(int fd, void *buf, size_t n, int) { return w_read(fd, buf, n); }

ssize_t w_send(int fd, const void *buf, size_t n, int)
{
    fd_entry *e = held(fd, "send");
    if (e && e->kind == fd_kind::pty)
        return fail(ENOTSOCK);
    return w_write(fd, buf, n);
}

int w_recvmmsg(int fd, mmsghdr *v, unsigned int vlen, int, timespec *)
{
    unsigned got = 0;
    for (; got < vlen; ++got) {
        const ssize_t k = w_readv(fd, v[got].msg_hdr.msg_iov, int(v[got].msg_hdr.msg_iovlen));
        if (k < 0)
            return got ? int(got) : -1;
        v[got].msg_len = unsigned(k);
    }
    return int(got);
}

int w_sendmmsg(int fd, mmsghdr *v, unsigned int vlen, int)
{
    unsigned sent = 0;
    for (; sent < vlen; ++sent) {
        const ssize_t k = w_writev(fd, v[sent].msg_hdr.msg_iov, int(v[sent].msg_hdr.msg_iovlen));
        if (k < 0)
            return sent ? int(sent) : -1;
        v[sent].msg_len = unsigned(k);
    }
    return int(sent);
}

int w_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    int *arg = va_arg(ap, int *);
    va_end(ap);
    fd_entry *e = held(fd, "ioctl");
    if (!e || request != FIONREAD)
        return fail(e ? EINVAL : EBADF);
    switch (e->kind) {
    case fd_kind::client: *arg = int(w->client.in.pending()); break;
    case fd_kind::pty: *arg = int(w->pppd[e->index].out.pending()); break;
    case fd_kind::gre:
        *arg = w->gre.count && w->gre.fd == fd ? int(w->gre.q[w->gre.head].len) : 0;
        break;
    default: return fail(EINVAL);
    }
    return 0;
}

const sys_io world_io = {w_read,  w_write,     w_readv,     w_writev, w_recv,
                         w_send,  w_recvmmsg, w_sendmmsg, w_ioctl};

// --- The loop's own seams.

bool ready(int fd)
{
    const fd_entry &e = w->fds[fd];
    switch (e.kind) {
    case fd_kind::client:
        return w->client.in.pending() || w->client.closed || w->client.reset;
    case fd_kind::gre:
        return w->gre.fd == fd && (w->gre.count || w->gre.pending_error);
    case fd_kind::pty: {
        const pppd_proc &p = w->pppd[e.index];
        return p.out.pending() || p.state == proc_state::gone;
    }
    default: return false;
    }
}

// After each event the handler has taken, before it waits again.
void check_after_event()
{
    if (pqueue_count() > GRE_QUEUE_MAX_PACKETS || pqueue_bytes() > GRE_QUEUE_MAX_BYTES)
        violation("reorder queue beyond its bounds: %d packets, %d bytes", int(pqueue_count()),
                  int(pqueue_bytes()));
    if (check_on(CHECK_PPPD) && pppd_alive() > 1)
        violation("%d pppd processes alive", pppd_alive());
}

// The client takes bytes (or a send would fail at once): its socket is
// writable; so is a pty whose pppd reads (or is gone: the write fails).
bool writable(int fd)
{
    const fd_entry &e = w->fds[fd];
    if (e.kind == fd_kind::pty) {
        const pppd_proc &p = w->pppd[e.index];
        return p.room != 0 || p.state == proc_state::gone;
    }
    return e.kind == fd_kind::client &&
           (w->client.window != 0 || w->client.closed || w->client.reset);
}

// A wait of the loop (or of the disconnect) with a time-out of us that timed
// out.  The keep-alive's account adds the time-outs asked for: the loop sends
// its Echo-Request after a whole wait of 60 s with no GRE timer running, and
// ends the connection after the next, however late the waits return.
int timed_out(bool loop, int64_t us)
{
    trace("%s wait of %lld ms times out", loop ? "loop" : "disconnect", (long long)(us / 1000));
    // A client that does not read gets its Echo-Requests queued, unseen here.
    const bool client_deaf = w->client.refused && w->client.window == 0;
    if (loop && !client_deaf) {
        w->idle_since_echo += us;
        if (w->idle_since_echo > KEEPALIVE_LIMIT_US && check_on(CHECK_KEEPALIVE))
            violation("idle for %lld s and neither a keep-alive sent nor the end",
                      (long long)(w->idle_since_echo / 1000000));
    }
    return 0;
}

int w_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *tv)
{
    fd_set no_writes;
    FD_ZERO(&no_writes);
    if (!wr)
        wr = &no_writes;
    if (ex)
        FD_ZERO(ex);
    const bool loop = sig_fd < nfds && FD_ISSET(sig_fd, rd);
    if (!loop && !w->in_disconnect) {
        // The loop has ended: what it took last is why the process ends.
        w->in_disconnect = true;
        w->disconnect_start = w->now;
        w->final_pass = w->pass;
        w->final_permitted = own_cause(w->pass);
    }
    check_after_event();
    if (w->in_disconnect && w->now - w->disconnect_start > DISCONNECT_LIMIT_US)
        violation("the disconnect sequence still waits after %lld s",
                  (long long)((w->now - w->disconnect_start) / 1000000));
    if (w->took)
        w->spins = 0;
    w->took = false;
    if (loop)
        w->pass = {};
    if (++w->waits > MAX_WAITS)
        stop_input();
    const fd_set want = *rd, want_write = *wr;
    for (int fd = 0; fd < nfds; ++fd) {
        if (FD_ISSET(fd, &want) && fd != sig_fd)
            held(fd, "select");
        if (FD_ISSET(fd, &want_write) && held(fd, "select")->kind != fd_kind::client &&
            w->fds[fd].kind != fd_kind::pty)
            violation("waits to write descriptor %d, neither the client's nor the pty", fd);
    }
    const int64_t timeout = tv ? int64_t(tv->tv_sec) * 1000000 + tv->tv_usec : -1;
    const int64_t wait_start = w->now;

    for (;;) {
        int n = 0;
        FD_ZERO(rd);
        FD_ZERO(wr);
        for (int fd = 0; fd < nfds; ++fd) {
            if (FD_ISSET(fd, &want) && (fd == sig_fd ? w->sig_pending > 0 : ready(fd))) {
                FD_SET(fd, rd);
                ++n;
            }
            if (FD_ISSET(fd, &want_write) && writable(fd)) {
                FD_SET(fd, wr);
                ++n;
            }
        }
        if (n) {
            if (++w->spins > MAX_IDLE_SPINS)
                violation("the loop spins: a descriptor stays ready and nothing is taken");
            w->idle_since_echo = 0;
            return n;
        }
        if (w->sig_interrupts) {
            // SIGTERM during the wait: select fails with EINTR, the pipe holds the record.
            w->sig_interrupts = false;
            w->idle_since_echo = 0;
            if (loop)
                w->pass.sigterm = true;
            return fail(EINTR);
        }
        // A wait ends when its time-out has passed, however the time went.
        const int64_t elapsed = w->now - wait_start;
        if (timeout >= 0 && elapsed >= timeout)
            return timed_out(loop, timeout);
        if (w->idle_left > 0) {
            const int64_t rest = timeout - elapsed;
            if (timeout >= 0 && rest <= w->idle_left) {
                w->idle_left -= rest;
                advance(rest);
                return timed_out(loop, timeout);
            }
            advance(w->idle_left); // the idle time runs out during this wait
            w->idle_left = 0;
            continue;
        }
        if (next_event())
            continue;
        if (w->in_disconnect && timeout >= 0) {
            advance(timeout - elapsed); // the client says nothing more
            return 0;
        }
        stop_input();
    }
}

int w_timeval(timeval *tv)
{
    tv->tv_sec = time_t(w->now / 1000000);
    tv->tv_usec = suseconds_t(w->now % 1000000);
    return 0;
}

int64_t w_ms() { return w->now / 1000; }

int w_sigpipe_read()
{
    if (!w->sig_pending)
        return -1;
    --w->sig_pending;
    w->pass.sigterm = w->took = true;
    return SIGTERM;
}

int w_close(int fd)
{
    fd_entry *e = held(fd, "close");
    if (!e)
        return fail(EBADF);
    if (e->kind == fd_kind::pty) {
        pppd_proc &p = w->pppd[e->index];
        p.pty_fd = -1;
        if (p.state == proc_state::alive) {
            // The hang-up: pppd goes, in its own time.
            p.state = w->opt.pppd_exit_us == 0 ? proc_state::gone : proc_state::hung_up;
            p.exit_at = w->opt.pppd_exit_us < 0 ? -1 : w->now + w->opt.pppd_exit_us;
        }
    }
    if (e->kind == fd_kind::gre && w->gre.fd == fd) {
        w->gre.fd = -1;
        w->gre.count = 0;
        w->gre.pending_error = 0;
    }
    e->kind = fd_kind::none;
    return 0;
}

pid_t w_spawn(const pppd_launch &, int *pty_master)
{
    advance(0);
    if (check_on(CHECK_PPPD) && pppd_alive() > 0)
        violation("a new pppd starts while %d pppd still alive", pppd_alive());
    int slot = -1;
    for (int i = 0; i < MAX_PPPD && slot < 0; ++i)
        if (w->pppd[i].state == proc_state::unused ||
            (w->pppd[i].state == proc_state::gone && w->pppd[i].pty_fd < 0))
            slot = i;
    if (slot < 0 || w->generation + 1 >= MAX_GENERATIONS)
        stop_input(); // beyond what one input may use: not the handler's fault
    const int fd = allocate_fd(fd_kind::pty, slot);
    if (fd < 0)
        stop_input();
    pppd_proc &p = w->pppd[slot];
    p.state = proc_state::alive;
    p.pid = w->next_pid++;
    p.pty_fd = fd;
    p.generation = ++w->generation;
    p.exit_at = -1;
    p.out.clear();
    p.room = -1;
    w->current_pppd = slot;
    // The reader set the call's Call IDs from the reply before the call starts.
    const uint32_t pair = vantilink_call_for_test().id_pair;
    w->gens[p.generation] = {uint16_t(pair), uint16_t(pair >> 16), false, w->now};
    on_call_start(p.generation);
    *pty_master = fd;
    return p.pid;
}

int w_gre_open(uint32_t, const in_addr *)
{
    if (w->gre.open_fails) {
        w->gre.open_fails = false;
        w->gens[w->generation].gre_failed = true;
        return -1;
    }
    const int fd = allocate_fd(fd_kind::gre, w->generation);
    if (fd < 0)
        stop_input();
    w->gre.fd = fd;
    w->gre.count = w->gre.head = 0;
    w->gre.pending_error = 0;
    return fd;
}

pid_t w_waitpid(pid_t pid, int *status, int options)
{
    if (status)
        *status = 0;
    pppd_proc *p = pppd_by_pid(pid);
    if (!p || p->state == proc_state::gone || p->state == proc_state::unused)
        return fail(ECHILD); // SIGCHLD is ignored: an ended child is reaped at once
    if (options & WNOHANG)
        return 0;
    if (p->state == proc_state::alive)
        violation("waits for pppd %d, which was never hung up nor signalled", int(pid));
    if (p->exit_at < 0)
        stop_input(); // a pppd that ignores its hang-up keeps this wait for ever
    advance(std::max<int64_t>(0, p->exit_at - w->now));
    return fail(ECHILD);
}

int w_kill(pid_t pid, int sig)
{
    pppd_proc *p = pppd_by_pid(pid);
    if (!p || p->state == proc_state::gone)
        return fail(ESRCH);
    if (sig == SIGKILL) {
        p->state = proc_state::gone;
    } else if (sig != 0 && p->state == proc_state::alive) {
        p->state = proc_state::hung_up;
        p->exit_at = w->now + std::max<int64_t>(w->opt.pppd_exit_us, 1000000);
    }
    return 0;
}

// Whether the process may end after the wait it last returned from: for the
// client's doing, SIGTERM, pppd gone, the keep-alive, a GRE socket that
// could not be opened here, or no call placed in the connection's first
// minute, or a call whose peer did not authenticate within its bound; never
// for what arrives over GRE.
bool own_cause(const pass_record &r)
{
    const bool gre_failed_locally = w->generation && w->gens[w->generation].gre_failed;
    const bool no_call_in_time = w->generation == 0 && w->now - START_US >= 60000000;
    // This world's pppd never says that the peer authenticated.
    const bool no_auth_in_time =
        w->generation && w->now - w->gens[w->generation].started_at >= authbound_wait_ms() * 1000;
    return r.client_data || r.sigterm || r.pppd_gone || keepalive_due() ||
           (w->client.refused && w->client.window == 0) || gre_failed_locally || no_call_in_time ||
           no_auth_in_time;
}

// pppd's reaping polls: its sleeps pass in the world's time.
int w_nanosleep(const timespec *request, timespec *remaining)
{
    if (remaining)
        *remaining = {};
    advance(int64_t(request->tv_sec) * 1000000 + request->tv_nsec / 1000);
    return 0;
}

void w_exit(int status)
{
    if (status != 1)
        violation("process ends with status %d", status);
    const pass_record &r = w->in_disconnect ? w->final_pass : w->pass;
    const bool permitted = w->in_disconnect ? w->final_permitted : own_cause(w->pass);
    trace("process ends: client data %d, SIGTERM %d, pppd gone %d, GRE error %d, keep-alive due %d",
          r.client_data, r.sigterm, r.pppd_gone, r.gre_error, keepalive_due());
    if (!permitted && check_on(CHECK_ENDS))
        violation("process ends without a cause of its own (last wait:%s%s%s)",
                  r.gre_error ? " a GRE read or send failed" : "",
                  r.gre_big ? " a datagram too large for a frame" : "",
                  r.client_data || r.gre_error || r.gre_big ? "" : " nothing that ends it");
    w->ended = true;
    longjmp(driver, 2);
}

const handler_sys world_calls = {w_select, w_ms,        w_sigpipe_read, w_close, w_spawn,
                                 w_waitpid, w_nanosleep, w_kill,         w_exit};

int fake_time_of_day(timeval *tv) { return w_timeval(tv); }

void trace_sink(int level, const char *text) { trace("log %d: %s", level, text); }

} // namespace

void world_setup()
{
    static world_state state;
    if (w)
        return;
    w = &state;
    // The signal pipe is the one real descriptor pair: its number marks the
    // loop's waits, and the handler only ever reads it through the seam.
    if (sigpipe_create() < 0)
        std::abort();
    sig_fd = sigpipe_fd();
    log_set_debug_flag(&w->debug);
    ctrlpacket_set_io_for_test(&world_io);
    pptp_gre_set_io_for_test(&world_io);
    hdlc_set_io_for_test(&world_io);
    ctrlpacket_time_of_day = fake_time_of_day;
    pqueue_set_clock_for_test(w_timeval);
    ratelimit_set_clock_for_test(w_ms);
    handler_sys_set_for_test(&world_calls);
    pptp_gre_open = w_gre_open;
    static char arg0[] = "vantilink";
    static char *argv[] = {arg0, nullptr};
    vantilink_title_for_test(1, argv);
}

void world_reset(const options &opt)
{
    world_state &s = *w;
    log_set_sink(tracing ? trace_sink : log_sink_discard);
    s.opt = opt;
    for (fd_entry &e : s.fds)
        e = {};
    s.fds[0] = {fd_kind::client, 0, true};
    s.fds[1] = s.fds[2] = {fd_kind::reserved, 0, true};
    const int sig_write = sig_fd + 1; // sigpipe_create's write end follows the read end
    if (sig_fd < MAX_FD)
        s.fds[sig_fd] = {fd_kind::reserved, 0, true};
    if (sig_write < MAX_FD)
        s.fds[sig_write] = {fd_kind::reserved, 0, true};
    s.client.in.clear();
    s.client.closed = s.client.reset = s.client.refused = false;
    s.client.window = -1;
    s.client.queued_ever = false;
    s.client.reply_read_at = START_US;
    s.gre.head = s.gre.count = 0;
    s.gre.pending_error = s.gre.fail_errno = s.gre.fail_count = 0;
    s.gre.open_fails = false;
    s.gre.fd = -1;
    for (pppd_proc &p : s.pppd) {
        p.state = proc_state::unused;
        p.pty_fd = -1;
        p.out.clear();
    }
    s.current_pppd = -1;
    s.generation = 0;
    s.now = START_US;
    s.idle_left = s.idle_since_echo = 0;
    s.echo_attempts_seen = 0;
    s.sig_pending = 0;
    s.sig_interrupts = false;
    s.waits = 0;
    s.spins = 0;
    s.pass = s.final_pass = {};
    s.took = false;
    s.in_disconnect = s.ended = false;
    s.next_pid = 31000;

    checks_reset();
    in_addr local{}, peer{};
    local.s_addr = htonl(0xC6336401); // 198.51.100.1
    peer.s_addr = htonl(0xCB007102);  // 203.0.113.2
    vantilink_reset_for_test(local, peer);
    ctrlpacket_reset_for_test();
    unique_call_id = opt.call_id_base;
    pptp_gre_reset_for_test(NO_CALL);
    decaps_hdlc_reset_for_test();
    ratelimit_reset_for_test();
}

void world_set_debug(bool on) { w->debug = on || tracing; }

void world_run(bool (*next)())
{
    next_event = next;
    if (setjmp(driver) == 0)
        vantilink_serve();
    next_event = nullptr;
}

bool world_ended() { return w->ended; }

void client_sends(const uint8_t *bytes, size_t len) { w->client.in.push(bytes, len); }


void client_closes(bool reset)
{
    if (reset)
        w->client.reset = true;
    else
        w->client.closed = true;
}

void client_reads(int window)
{
    w->client.window = window;
    if (window != 0)
        w->client.refused = false;
}

void gre_arrives(const uint8_t *packet, size_t len, int tag)
{
    gre_side &g = w->gre;
    if (g.fd < 0 || g.count == 32)
        return; // no socket to take it, or its receive queue is full
    const size_t ip = w->opt.gre_ip_header ? 20 : 0;
    if (ip + len == 0)
        return; // a raw socket reads at least an IP header, never nothing
    datagram &d = g.q[(g.head + g.count) % 32];
    len = std::min(len, sizeof d.bytes - ip);
    if (ip) {
        // An IPv4 header as a raw socket reads it: version 4, 20 bytes.
        std::memset(d.bytes, 0, ip);
        d.bytes[0] = 0x45;
        put16(d.bytes + 2, uint16_t(ip + len));
        d.bytes[9] = 47;
    }
    std::memcpy(d.bytes + ip, packet, len);
    d.len = ip + len;
    d.tag = tag;
    ++g.count;
}

void gre_icmp_error(int err)
{
    if (w->gre.fd >= 0)
        w->gre.pending_error = err;
}

void gre_send_failures(int err, int count)
{
    w->gre.fail_errno = err;
    w->gre.fail_count = count;
}

void gre_open_fails() { w->gre.open_fails = true; }

// The pppd that can write to its terminal now, or none.
static pppd_proc *writing_pppd()
{
    if (w->current_pppd < 0)
        return nullptr;
    pppd_proc &p = w->pppd[w->current_pppd];
    return p.state == proc_state::alive ? &p : nullptr;
}

void pppd_sends(const uint8_t *bytes, size_t len)
{
    if (pppd_proc *p = writing_pppd())
        p->out.push(bytes, len);
}

// A real pppd blocks on a full terminal and writes the rest of a frame
// later; cutting the frame instead would hand the handler a frame that ends
// early, which it passes on whenever its FCS happens to match (one in 65,536).
// A frame that does not fit whole is therefore not written: to the handler,
// one that pppd never sent.
void pppd_sends_frame(const uint8_t *bytes, size_t len)
{
    if (pppd_proc *p = writing_pppd())
        p->out.push_whole(bytes, len);
}

void pppd_ends()
{
    if (w->current_pppd < 0)
        return;
    pppd_proc &p = w->pppd[w->current_pppd];
    if (p.state == proc_state::alive || p.state == proc_state::hung_up)
        p.state = proc_state::gone;
}

void pppd_reads(int64_t room)
{
    if (w->current_pppd >= 0)
        w->pppd[w->current_pppd].room = room;
}

void time_idle(int64_t us) { w->idle_left += us; }

void time_jump(int64_t us) { advance(us); }

void sigterm(bool while_waiting)
{
    ++w->sig_pending;
    if (while_waiting)
        w->sig_interrupts = true;
}

void on_echo_attempt() { w->idle_since_echo = 0; }
void on_echo_answered() { w->client.reply_read_at = w->now; }

int64_t world_now() { return w->now; }

call_facts current_call()
{
    const generation_facts &g = w->gens[w->generation];
    return {w->generation, g.own, g.peer, last_out_seq_seen()};
}

} // namespace whole

#ifdef __clang__
#pragma clang attribute pop
#endif
