// SPDX-License-Identifier: GPL-2.0-or-later
// In-memory stand-ins for the descriptors the handler's modules read and
// write, so that a fuzz target runs without a system call per input: a byte
// stream (the control connection, the pseudo-terminal) and a datagram socket
// (the GRE tunnel).  A test binds a small descriptor number to a stand-in and
// installs memio_calls through a module's ..._set_io_for_test; every call on
// that number then reaches the stand-in, with the C library's signatures and
// errno conventions.  Calls on a number bound to nothing fail with EBADF.
#pragma once

#include "sysio.h"

#include <cstddef>
#include <cstdint>

constexpr int MEMIO_MAX_FD = 64;
constexpr size_t MEMIO_STREAM_BYTES = 1 << 17;
constexpr int MEMIO_DGRAM_SLOTS = 32;
constexpr size_t MEMIO_DGRAM_BYTES = 16384;

// A connected byte stream seen from the module's end.  Bytes the peer sent
// wait in `in`; a read takes at most max_read of them (0: no limit), fails
// with EAGAIN while none wait and returns 0 once they are gone and the peer
// has closed.  What the module writes collects in `out`, at most max_write
// bytes a call (0: no limit); a full `out` takes nothing (EAGAIN), a closed
// peer takes nothing either (EPIPE).  A non-zero pending_error fails the
// next read or write with that errno, once, as a socket error would.
struct mem_stream {
    uint8_t in[MEMIO_STREAM_BYTES];
    size_t in_start = 0, in_end = 0;
    uint8_t out[MEMIO_STREAM_BYTES];
    size_t out_len = 0;
    size_t max_read = 0;
    size_t max_write = 0;
    bool peer_closed = false;
    int pending_error = 0;
};

// A connected datagram socket seen from the module's end.  Datagrams the
// peer sent wait in order; a read takes one, cut to the reader's buffer (the
// rest is lost, as with a real datagram socket).  Datagrams the module sends
// are kept in order up to MEMIO_DGRAM_SLOTS (then ENOBUFS); a datagram
// longer than MEMIO_DGRAM_BYTES fails with EMSGSIZE.  pending_error as for
// the stream (the report of an ICMP error on a connected socket).
struct mem_dgram {
    struct queue {
        uint8_t bytes[MEMIO_DGRAM_SLOTS][MEMIO_DGRAM_BYTES];
        size_t len[MEMIO_DGRAM_SLOTS];
        int head = 0, count = 0;
    };
    queue in, out;
    int pending_error = 0;
};

// The table to install; each entry dispatches on the descriptor number.
extern const sys_io memio_calls;

// Binds fd (0 to MEMIO_MAX_FD - 1) to a stand-in, or to nothing (nullptr).
void memio_bind_stream(int fd, mem_stream *s);
void memio_bind_dgram(int fd, mem_dgram *d);
void memio_unbind(int fd);

// The peer's side of a stream: appends bytes (as many as fit; the count
// taken), and the bytes waiting to be read.
size_t mem_stream_feed(mem_stream &s, const void *data, size_t len);
size_t mem_stream_pending(const mem_stream &s);
// Empties both directions and clears the flags, limits and error.
void mem_stream_reset(mem_stream &s);

// The peer's side of a datagram socket: queues one datagram (false when the
// queue is full or it is too long); takes the oldest datagram the module
// sent into buf (cut to size; its full length, or -1 when none).
bool mem_dgram_feed(mem_dgram &d, const void *data, size_t len);
long mem_dgram_take(mem_dgram &d, void *buf, size_t size);
void mem_dgram_reset(mem_dgram &d);
