// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the HDLC decoder on pppd's side of the pseudo-terminal with any byte
// stream, cut into reads anywhere, with deliveries that fail; every frame it
// hands on goes back through the encoder, whose output is checked against
// an independent decoder.
//
// Input: byte 0 flags: bits 0-2 N: every Nth delivery fails (0 never), the
// first max_failures of them (max_give_backs of those that give frames back);
// bit 3 the re-send form is used while a frame is held (else the normal
// form); bit 4 frames are gathered and flushed together (the handler's
// loop), a flush failing at the frame where the Nth delivery falls.  Then
// chunks, each a 2-byte big-endian length and that many bytes (cut at the
// input's end), each written to an in-memory stand-in for the
// pseudo-terminal and decoded.
#include "log.h"
#include "memio.h"
#include "fcs16.h"
#include "hdlc.h"
#include "pptpgre.h"
#include "ratelimit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The harness is not the code under test: no coverage feedback from it.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

namespace {

// The decoder reads what pppd wrote from pty; the encoder writes to out.
constexpr int pty_fd = 3;
constexpr int out_fd = 4;
mem_stream pty, out;
bool ready = false;
unsigned fail_every = 0;
unsigned deliveries = 0;
// Each failure makes the decoder go over the rest of its read again: a few
// more than it takes to give a frame up are enough to reach every path, and
// bound what one input costs.
constexpr unsigned max_failures = HDLC_RESEND_LIMIT + 4;
unsigned failures = 0;

// A flush that fails before its last frame gives the frames after it back,
// and the decoder decodes them again (up to a batch, GRE_SEND_BATCH frames)
// once the held frame is sent: a few of those reach every path, where
// max_failures of them made an input of gathered frames cost its decoding
// many times over (three quarters of the target's time).
constexpr unsigned max_give_backs = 4;
unsigned give_backs = 0;

// Whether this delivery fails: every fail_every-th, up to max_failures;
// gives_back: frames after this one would be given back.
bool delivery_fails(bool gives_back = false)
{
    ++deliveries;
    if (!fail_every || deliveries % fail_every != 0 || failures >= max_failures)
        return false;
    if (gives_back && give_backs >= max_give_backs)
        return false;
    ++failures;
    give_backs += gives_back;
    return true;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Reads the encoder's frame back and un-escapes it independently.
void check_encoding(const uint8_t *payload, unsigned len, int written)
{
    const uint8_t *frame = out.out;
    const ssize_t n = ssize_t(out.out_len);
    out.out_len = 0;
    check(n == written && n >= 4, "encoder wrote one whole frame");
    check(frame[0] == 0x7E && frame[n - 1] == 0x7E, "encoder flags");
    static uint8_t plain[8196 + 2];
    unsigned m = 0;
    for (ssize_t i = 1; i < n - 1; ++i) {
        uint8_t c = frame[i];
        check(c != 0x7E && (c >= 0x20 || c == 0x7D), "encoder escaped its bytes");
        if (c == 0x7D) {
            check(i + 1 < n - 1, "escape inside the frame");
            c = uint8_t(frame[++i] ^ 0x20);
        }
        check(m < sizeof plain, "encoder frame length");
        plain[m++] = c;
    }
    check(m == len + 2 && std::memcmp(plain, payload, len) == 0, "encoder kept the payload");
    uint16_t fcs = PPPINITFCS16;
    for (unsigned i = 0; i < m; ++i)
        fcs = pppfcs16(fcs, plain[i]);
    check(fcs == PPPGOODFCS16, "encoder FCS");
}

int deliver(int fd, const void *data, unsigned len)
{
    check(fd == 7, "delivery descriptor");
    check(len >= 2 && len <= 8194, "frame length");
    if (delivery_fails())
        return -1;
    const int written = encaps_hdlc(out_fd, data, len);
    check_encoding(static_cast<const uint8_t *>(data), len, written);
    return 0;
}

// The gathering form: frames held (they must stay valid until the flush)
// and handed on, or failed part-way, by the flush.
struct held_frame {
    const uint8_t *data;
    unsigned len;
};
held_frame held[GRE_SEND_BATCH];
int held_count = 0;

int gather(int fd, const void *data, unsigned len)
{
    check(fd == 7, "delivery descriptor");
    check(len >= 2 && len <= 8194, "frame length");
    // The lockstep: the decoder has recorded what this holds, no more.
    batch_check_lockstep(hdlc_gathered(), held_count, "before a frame is gathered");
    check(held_count < GRE_SEND_BATCH, "at most a batch is gathered");
    held[held_count++] = {static_cast<const uint8_t *>(data), len};
    return 1;
}

int flush(int fd)
{
    check(fd == 7, "flush descriptor");
    batch_check_lockstep(hdlc_gathered(), held_count, "as a flush begins");
    const int count = held_count;
    held_count = 0;
    for (int i = 0; i < count; ++i) {
        if (delivery_fails(i + 1 < count)) {
            errno = ENOBUFS;
            return i;
        }
        const int written = encaps_hdlc(out_fd, held[i].data, held[i].len);
        check_encoding(held[i].data, held[i].len, written);
    }
    return count;
}

// The rate limiter's clock stands still and its sites start afresh with
// every input: an input takes the same path whenever it runs.
int64_t still_clock() { return 0; }

void setup()
{
    log_set_sink(log_sink_discard);
    ratelimit_set_clock_for_test(still_clock);
    memio_bind_stream(pty_fd, &pty);
    memio_bind_stream(out_fd, &out);
    hdlc_set_io_for_test(&memio_calls);
    ready = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ready)
        setup();
    if (size < 1)
        return 0;
    fail_every = data[0] & 7;
    const bool resend_form = data[0] & 8;
    const bool gathered = data[0] & 16;
    held_count = 0;
    deliveries = 0;
    failures = 0;
    give_backs = 0;
    ratelimit_reset_for_test();
    decaps_hdlc_reset_for_test();
    mem_stream_reset(pty);
    mem_stream_reset(out);

    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t len = size_t(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        if (mem_stream_feed(pty, data + pos, len) != len)
            std::abort();
        pos += len;
        // Decode until the pipe is empty and nothing is held; each call
        // reads at most once, so a bounded number of calls always suffices.
        for (int calls = 0; calls < 64 && (mem_stream_pending(pty) > 0 || hdlc_frame_held());
             ++calls) {
            if (hdlc_frame_held() && resend_form)
                hdlc_resend_held(deliver, 7);
            else if (gathered)
                decaps_hdlc(pty_fd, gather, 7, flush);
            else
                decaps_hdlc(pty_fd, deliver, 7);
            check(held_count == 0, "everything gathered is flushed");
        }
    }
    return 0;
}

#pragma clang attribute pop
