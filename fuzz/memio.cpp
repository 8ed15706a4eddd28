// SPDX-License-Identifier: GPL-2.0-or-later
// The stand-ins do what the kernel would for the calls the modules make, and
// nothing more.  They are built without coverage instrumentation: their
// branches say nothing about the code under test and would only steer the
// fuzzer.
#include "memio.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/ioctl.h>

namespace {

// Answers the modules' I/O calls from memory. A descriptor number indexes a table that binds it to
// a stream or a datagram object, and the plain, vectored and batched calls all pass through one
// read path and one write path that pick the kind. Reads take from an object's in side and writes
// append to its out side, which a harness fills and collects. A pending error is reported before
// any data moves. The table holds bare pointers, so an object must outlive its binding.
enum class kind { none, stream, dgram };
struct binding {
    kind k = kind::none;
    void *p = nullptr;
};
binding bound[MEMIO_MAX_FD];

long fail(int err)
{
    errno = err;
    return -1;
}

// The range test comes before the index, so a negative or too large descriptor gives null instead
// of a read outside the table. One bound to the other kind gives null too, which lets callers try
// both in turn.
mem_stream *stream_of(int fd)
{
    return fd >= 0 && fd < MEMIO_MAX_FD && bound[fd].k == kind::stream
               ? static_cast<mem_stream *>(bound[fd].p)
               : nullptr;
}

mem_dgram *dgram_of(int fd)
{
    return fd >= 0 && fd < MEMIO_MAX_FD && bound[fd].k == kind::dgram
               ? static_cast<mem_dgram *>(bound[fd].p)
               : nullptr;
}

// An error is reported once: it is cleared as it moves to errno, so the following call goes ahead
// normally.
bool take_error(int &pending)
{
    if (!pending)
        return false;
    errno = pending;
    pending = 0;
    return true;
}

size_t iov_total(const iovec *iov, int n)
{
    size_t total = 0;
    for (int i = 0; i < n; ++i)
        total += iov[i].iov_len;
    return total;
}

// Scatters len bytes from src over iov; the count placed.
size_t scatter(const iovec *iov, int n, const uint8_t *src, size_t len)
{
    size_t done = 0;
    for (int i = 0; i < n && done < len; ++i) {
        // Fills each buffer before the next: 6 bytes over buffers of 4 and 10 place 4, then 2, and
        // the rest of the second stays untouched.
        const size_t k = std::min(iov[i].iov_len, len - done);
        std::memcpy(iov[i].iov_base, src + done, k);
        done += k;
    }
    return done;
}

// Gathers up to size bytes of iov into dst; the count taken.
size_t gather(const iovec *iov, int n, uint8_t *dst, size_t size)
{
    size_t done = 0;
    for (int i = 0; i < n && done < size; ++i) {
        const size_t k = std::min(iov[i].iov_len, size - done);
        std::memcpy(dst + done, iov[i].iov_base, k);
        done += k;
    }
    return done;
}

// Stream reads and writes, on a scatter/gather list.
ssize_t stream_readv(mem_stream &s, const iovec *iov, int n, bool peek)
{
    if (take_error(s.pending_error))
        return -1;
    const size_t want = iov_total(iov, n);
    if (want == 0)
        return 0;
    const size_t avail = s.in_end - s.in_start;
    // peer_closed counts only once the buffer is empty, so bytes that came before the close are
    // still delivered ahead of end of file.
    if (avail == 0)
        return s.peer_closed ? 0 : fail(EAGAIN);
    size_t take = std::min(want, avail);
    // Zero means no cap. With 100 bytes wanted, 40 available and max_read 3, the caller gets a
    // short read of 3.
    if (s.max_read)
        take = std::min(take, s.max_read);
    scatter(iov, n, s.in + s.in_start, take);
    if (!peek)
        s.in_start += take;
    return ssize_t(take);
}

ssize_t stream_writev(mem_stream &s, const iovec *iov, int n)
{
    if (take_error(s.pending_error))
        return -1;
    if (s.peer_closed)
        return fail(EPIPE);
    const size_t want = iov_total(iov, n);
    if (want == 0)
        return 0;
    // Nothing here drains out, so room shrinks with each write until the owner lowers out_len; a
    // full buffer then gives EAGAIN.
    size_t room = sizeof s.out - s.out_len;
    if (s.max_write)
        room = std::min(room, s.max_write);
    if (room == 0)
        return fail(EAGAIN);
    const size_t put = gather(iov, n, s.out + s.out_len, room);
    s.out_len += put;
    return ssize_t(put);
}

// Datagram reads and writes: one datagram per call.
ssize_t dgram_readv(mem_dgram &d, const iovec *iov, int n, int flags, int *msg_flags)
{
    if (take_error(d.pending_error))
        return -1;
    mem_dgram::queue &q = d.in;
    if (q.count == 0)
        return fail(EAGAIN);
    const size_t len = q.len[q.head];
    const size_t placed = scatter(iov, n, q.bytes[q.head], len);
    if (msg_flags)
        *msg_flags = placed < len ? MSG_TRUNC : 0;
    // Without MSG_PEEK the whole datagram leaves the queue even when only part of it fitted; the
    // tail is lost, as on a real datagram socket.
    if (!(flags & MSG_PEEK)) {
        q.head = (q.head + 1) % MEMIO_DGRAM_SLOTS;
        --q.count;
    }
    // With MSG_TRUNC, a 100-byte datagram read into 60 bytes returns 100; without it, 60.
    return ssize_t((flags & MSG_TRUNC) ? len : placed);
}

ssize_t dgram_writev(mem_dgram &d, const iovec *iov, int n)
{
    if (take_error(d.pending_error))
        return -1;
    const size_t len = iov_total(iov, n);
    // This bound must precede the copy, because gather is given len, not the slot size, as its
    // limit.
    if (len > MEMIO_DGRAM_BYTES)
        return fail(EMSGSIZE);
    mem_dgram::queue &q = d.out;
    if (q.count == MEMIO_DGRAM_SLOTS)
        return fail(ENOBUFS);
    // The next free slot of the ring: were there 8 slots, head 6 and count 3 would give slot 1.
    const int slot = (q.head + q.count) % MEMIO_DGRAM_SLOTS;
    gather(iov, n, q.bytes[slot], len);
    q.len[slot] = len;
    ++q.count;
    return ssize_t(len);
}

ssize_t any_readv(int fd, const iovec *iov, int n, int flags, int *msg_flags)
{
    if (mem_stream *s = stream_of(fd))
        return stream_readv(*s, iov, n, flags & MSG_PEEK);
    if (mem_dgram *d = dgram_of(fd))
        return dgram_readv(*d, iov, n, flags, msg_flags);
    return fail(EBADF);
}

ssize_t any_writev(int fd, const iovec *iov, int n)
{
    if (mem_stream *s = stream_of(fd))
        return stream_writev(*s, iov, n);
    if (mem_dgram *d = dgram_of(fd))
        return dgram_writev(*d, iov, n);
    return fail(EBADF);
}

ssize_t mem_read(int fd, void *buf, size_t count)
{
    const iovec iov{buf, count};
    return any_readv(fd, &iov, 1, 0, nullptr);
}

ssize_t mem_write(int fd, const void *buf, size_t count)
{
    const iovec iov{const_cast<void *>(buf), count};
    return any_writev(fd, &iov, 1);
}

ssize_t mem_readv(int fd, const iovec *iov, int n) { return any_readv(fd, iov, n, 0, nullptr); }
ssize_t mem_writev(int fd, const iovec *iov, int n) { return any_writev(fd, iov, n); }

ssize_t mem_recv(int fd, void *buf, size_t len, int flags)
{
    const iovec iov{buf, len};
    return any_readv(fd, &iov, 1, flags, nullptr);
}

ssize_t mem_send(int fd, const void *buf, size_t len, int)
{
    return mem_write(fd, buf, len);
}

int mem_recvmmsg(int fd, mmsghdr *msgs, unsigned int vlen, int flags, timespec *)
{
    unsigned int got = 0;
    for (; got < vlen; ++got) {
        msghdr &h = msgs[got].msg_hdr;
        int msg_flags = 0;
        // MSG_WAITFORONE concerns the batch, not a single message, so it is removed before the
        // per-message read.
        const ssize_t n = any_readv(fd, h.msg_iov, int(h.msg_iovlen), flags & ~MSG_WAITFORONE, &msg_flags);
        if (n < 0) {
            if (got == 0)
                return -1;
            break; // the error waits for the next call, as the kernel does
        }
        msgs[got].msg_len = unsigned(n);
        h.msg_flags = msg_flags;
        h.msg_controllen = 0;
    }
    return int(got);
}

int mem_sendmmsg(int fd, mmsghdr *msgs, unsigned int vlen, int)
{
    unsigned int sent = 0;
    for (; sent < vlen; ++sent) {
        const msghdr &h = msgs[sent].msg_hdr;
        const ssize_t n = any_writev(fd, h.msg_iov, int(h.msg_iovlen));
        // A failure after the first message ends the batch with a short count. With 3 free slots
        // and 5 datagrams this returns 3, and a retry with the queue still full fails with
        // ENOBUFS.
        if (n < 0) {
            if (sent == 0)
                return -1;
            break;
        }
        msgs[sent].msg_len = unsigned(n);
    }
    return int(sent);
}

int mem_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    int *arg = va_arg(ap, int *);
    va_end(ap);
    mem_stream *s = stream_of(fd);
    mem_dgram *d = dgram_of(fd);
    if (!s && !d)
        return int(fail(EBADF));
    // A stream reports all unread bytes, a datagram socket only the size of its next datagram; 0
    // can mean an empty queue or an empty datagram.
    if (request == FIONREAD) {
        if (s)
            *arg = int(s->in_end - s->in_start);
        else
            *arg = d->in.count ? int(d->in.len[d->in.head]) : 0;
        return 0;
    }
    if (request == TIOCOUTQ) {
        *arg = 0; // the peer takes whatever is written at once
        return 0;
    }
    return int(fail(ENOTTY));
}

} // namespace

// The initializers are positional, so their order must match the members of sys_io.
const sys_io memio_calls = {
    mem_read, mem_write, mem_readv, mem_writev, mem_recv, mem_send, mem_recvmmsg, mem_sendmmsg, mem_ioctl,
};

// A null object unbinds the descriptor. The index is not checked, so fd must lie from 0 to
// MEMIO_MAX_FD - 1.
void memio_bind_stream(int fd, mem_stream *s) { bound[fd] = {s ? kind::stream : kind::none, s}; }
void memio_bind_dgram(int fd, mem_dgram *d) { bound[fd] = {d ? kind::dgram : kind::none, d}; }
void memio_unbind(int fd) { bound[fd] = {}; }

size_t mem_stream_feed(mem_stream &s, const void *data, size_t len)
{
    if (s.in_start == s.in_end)
        s.in_start = s.in_end = 0;
    // Moves unread bytes to the front only when the tail is too short. In a 100-byte buffer with
    // unread bytes at 60 to 90, feeding 20 moves 30 bytes down and leaves room for 70.
    if (sizeof s.in - s.in_end < len && s.in_start > 0) {
        std::memmove(s.in, s.in + s.in_start, s.in_end - s.in_start);
        s.in_end -= s.in_start;
        s.in_start = 0;
    }
    // Takes what fits and returns that count, so a caller must compare it with len to notice a
    // partial feed.
    const size_t put = std::min(len, sizeof s.in - s.in_end);
    std::memcpy(s.in + s.in_end, data, put);
    s.in_end += put;
    return put;
}

size_t mem_stream_pending(const mem_stream &s) { return s.in_end - s.in_start; }

void mem_stream_reset(mem_stream &s)
{
    s.in_start = s.in_end = 0;
    s.out_len = 0;
    s.max_read = s.max_write = 0;
    s.peer_closed = false;
    s.pending_error = 0;
}

bool mem_dgram_feed(mem_dgram &d, const void *data, size_t len)
{
    mem_dgram::queue &q = d.in;
    // All or nothing, unlike the stream feed: a datagram is never cut to fit.
    if (q.count == MEMIO_DGRAM_SLOTS || len > MEMIO_DGRAM_BYTES)
        return false;
    const int slot = (q.head + q.count) % MEMIO_DGRAM_SLOTS;
    std::memcpy(q.bytes[slot], data, len);
    q.len[slot] = len;
    ++q.count;
    return true;
}

// Returns the datagram's full length, which can exceed size although at most size bytes are
// copied. An empty queue gives -1, distinct from 0 for an empty datagram.
long mem_dgram_take(mem_dgram &d, void *buf, size_t size)
{
    mem_dgram::queue &q = d.out;
    if (q.count == 0)
        return -1;
    const size_t len = q.len[q.head];
    std::memcpy(buf, q.bytes[q.head], std::min(len, size));
    q.head = (q.head + 1) % MEMIO_DGRAM_SLOTS;
    --q.count;
    return long(len);
}

// Zero counts are enough to drop the queued datagrams; stale bytes and lengths are overwritten
// before they can be read again.
void mem_dgram_reset(mem_dgram &d)
{
    d.in.head = d.in.count = 0;
    d.out.head = d.out.count = 0;
    d.pending_error = 0;
}
