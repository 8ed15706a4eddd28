// SPDX-License-Identifier: GPL-2.0-or-later
// Differential fuzzing of the HDLC decoder and encoder: the handler's word-
// at-a-time code against a reference kept here, the straightforward
// byte-by-byte decoder and encoder it replaced.  The reference keeps the
// single entry point the decoder had, whose descriptor -1 asked whether a
// frame is held (no callback) or re-sent it (a callback); the handler's
// named forms (hdlc_frame_held, hdlc_resend_held) are held to it.  Both get
// the same byte stream from in-memory streams of their own, cut into the
// same reads, with the same delivery failures and call forms; every call
// must give the same result, hand on the same frames and log the same
// messages in the same order, and every frame handed on (and some payloads
// from the input) must encode to the same bytes.
//
// Input: bytes 0-3 seed a generator that picks the chunk sizes (1 byte to
// over one read; now and then a chunk is a few input bytes repeated, so
// that short inputs make over-long frames too), the call forms (normal,
// re-send, query, a read of an empty stream), which deliveries fail, with
// which errno and result, and the payload lengths given to the encoders;
// the rest is the stream.  At most stream_budget bytes reach the decoders
// per input: enough for an over-long frame and what follows it, and no
// more, so that a short input cannot cost a long run.
//
// What each side did is kept as a running hash of its results, frames and
// messages, compared after every call.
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
#include <iterator>

// The harness and the reference are not the code under test: no coverage
// feedback from them.  The reference runs without the sanitizers too: it
// only touches its own buffers and bytes the handler's code has read first.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

#pragma clang attribute push(__attribute__((no_sanitize("address", "undefined"))), apply_to = function)
namespace reference {

// The byte-by-byte decoder and encoder, as they were.
constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESCAPE = 0x7D;
constexpr uint8_t HDLC_XOR = 0x20;

// RFC 1662's table step, one byte at a time (a copy here, so that the
// header's inline function is not built with this file's instrumentation).
uint16_t fcs_step(uint16_t fcs, uint8_t byte) { return uint16_t((fcs >> 8) ^ fcstab[(fcs ^ byte) & 0xFF]); }

struct hdlc_decoder {
    uint8_t buffer[HDLC_READ_BUFFER];
    int start = 0;
    int end = 0;
    uint8_t copy[HDLC_MAX_FRAME];
    int len = 0;
    int escape = 0;
    uint16_t fcs = PPPINITFCS16;
    uint8_t err = 0;
    int resend_failures = 0; // of the held frame
};
hdlc_decoder d;

void drop_frame()
{
    d.fcs = PPPINITFCS16;
    d.len = 0;
    d.escape = 0;
}

int find_flag(int from)
{
    const void *p = std::memchr(d.buffer + from, HDLC_FLAG, size_t(d.end - from));
    return p ? int(static_cast<const uint8_t *>(p) - d.buffer) : -1;
}

int decode(delivery_fn cb, int cb_arg)
{
    while (d.start < d.end) {
        const uint8_t c = d.buffer[d.start++];
        if (c == HDLC_FLAG) {
            if (d.len < 4 || d.escape) {
                if (d.len > 0 && d.len < 4)
                    log_err("GRE: Received too short packet from pppd.");
                if (d.escape)
                    log_err("GRE: Received bad packet from pppd.");
            } else if (d.fcs == PPPGOODFCS16) {
                d.len -= 2;
                const int status = cb(cb_arg, d.copy, unsigned(d.len));
                if (status < 0) {
                    log_err("GRE: xmit failed from decaps_hdlc: %s", std::strerror(errno));
                    d.err = 1;
                    return status;
                }
            } else {
                log_err("GRE: Bad checksum from pppd.");
            }
            drop_frame();
        } else if (d.len == HDLC_MAX_FRAME) {
            log_err("GRE: Received too long packet from pppd.");
            const int flag = find_flag(d.start);
            if (flag < 0) {
                d.start = d.end;
                return 0;
            }
            drop_frame();
            d.start = flag;
        } else if (c == HDLC_ESCAPE && !d.escape) {
            d.escape = 1;
        } else {
            const uint8_t byte = d.escape ? uint8_t(c ^ HDLC_XOR) : c;
            d.copy[d.len++] = byte;
            d.fcs = fcs_step(d.fcs, byte);
            d.escape = 0;
        }
    }
    return 0;
}

int resend(delivery_fn cb, int cb_arg)
{
    if (!d.err) {
        log_err("GRE: Re-xmit called with nothing queued");
        return -1;
    }
    d.err = 0;
    const int status = cb(cb_arg, d.copy, unsigned(d.len));
    if (status < 0) {
        log_err("GRE: re-xmit failed from decaps_hdlc: %s", std::strerror(errno));
        if (++d.resend_failures < HDLC_RESEND_LIMIT) {
            d.err = 1;
            return status;
        }
        // Given up: the frame is dropped and decoding goes on.
        log_warn("GRE: dropping a frame from pppd after %d failed re-sends", d.resend_failures);
    }
    d.resend_failures = 0;
    drop_frame();
    return d.start < d.end ? decode(cb, cb_arg) : 0;
}

bool must_escape(uint8_t c) { return c < 0x20 || c == HDLC_ESCAPE || c == HDLC_FLAG; }

uint8_t *put_escaped(uint8_t *out, uint8_t c)
{
    if (must_escape(c)) {
        *out++ = HDLC_ESCAPE;
        *out++ = uint8_t(c ^ HDLC_XOR);
    } else {
        *out++ = c;
    }
    return out;
}

int decaps_hdlc(int fd, delivery_fn cb, int cb_arg)
{
    if (fd == -1 && !cb)
        return d.err ? -1 : 0;
    if (fd == -1 || d.err)
        return resend(cb, cb_arg);

    // The reads of one call as the handler's non-blocking pty takes them:
    // until nothing more, a bounded number, decoded together.
    d.start = d.end = 0;
    const int caller_errno = errno; // the last read's EAGAIN is no news
    ssize_t status = 0;
    for (int reads = 0; reads < HDLC_READS_PER_CALL; ++reads) {
        if (int(sizeof d.buffer) - d.end < HDLC_READ_MIN)
            break;
        status = memio_calls.read(fd, d.buffer + d.end, sizeof d.buffer - size_t(d.end));
        if (status <= 0)
            break;
        d.end += int(status);
    }
    if (d.end > 0) {
        errno = caller_errno;
        return decode(cb, cb_arg);
    }
    if (status < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    {
        const int e = errno;
        log_err("GRE: read(fd=%d,buffer=%lx,len=%d) from PTY failed: status = %d error = %s%s", fd,
                (unsigned long)d.buffer, HDLC_MAX_FRAME, int(status),
                status == 0 ? "No error" : std::strerror(e),
                status < 0 && e == EIO
                    ? ", usually caused by unexpected termination of pppd, check option syntax "
                      "and pppd logs"
                    : "");
        return -1;
    }
}

int encaps_hdlc(int fd, const void *pack, unsigned len)
{
    static uint8_t dest[2 + 2 * HDLC_MAX_FRAME + 4];

    if (len > unsigned(HDLC_MAX_FRAME)) {
        log_err("GRE: Asked to encapsulate too large packet (len = %d)", int(len));
        return -1;
    }
    const uint8_t *in = static_cast<const uint8_t *>(pack);
    uint8_t *out = dest;
    *out++ = HDLC_FLAG;
    uint16_t fcs = PPPINITFCS16;
    for (unsigned i = 0; i < len; ++i) {
        fcs = fcs_step(fcs, in[i]);
        out = put_escaped(out, in[i]);
    }
    fcs ^= 0xFFFF;
    out = put_escaped(out, uint8_t(fcs));
    out = put_escaped(out, uint8_t(fcs >> 8));
    *out++ = HDLC_FLAG;
    return int(memio_calls.write(fd, dest, size_t(out - dest)));
}

void reset()
{
    d.start = d.end = 0;
    drop_frame();
    d.err = 0;
    d.resend_failures = 0;
}

} // namespace reference
#pragma clang attribute pop

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "the decoders differ: %s\n", what);
        std::abort();
    }
}

// The control decisions, from the input's first bytes.
struct generator {
    uint32_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    unsigned below(unsigned n) { return next() % n; }
};
generator gen{1};

// A running hash of everything one side did, in order: FNV-1a's step over
// 8-byte words, the length mixed in so that where the words were cut
// counts too.
struct trace_hash {
    uint64_t h = 0xcbf29ce484222325ull;
    void mix(uint64_t w)
    {
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    void add(const void *data, size_t len)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        mix(len);
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            mix(w);
        }
        uint64_t w = 0;
        std::memcpy(&w, p + i, len - i);
        mix(w);
    }
    bool operator==(const trace_hash &) const = default;
};

// Fills len bytes of dst with src's n bytes over and over.
void repeat(uint8_t *dst, size_t len, const uint8_t *src, size_t n)
{
    for (size_t k = 0; k < len; k += n)
        std::memcpy(dst + k, src, len - k < n ? len - k : n);
}

constexpr size_t stream_budget = 4 * HDLC_MAX_FRAME;

// One side of the comparison: its streams and everything it did, in order.
struct side {
    int in_fd, out_fd;
    mem_stream in;  // the stream the decoder reads
    mem_stream out; // the encoder's frames
    trace_hash trace;
    // The planned outcome of each delivery attempt: 0 taken, else the
    // result, with the errno of the failure.
    struct plan {
        int result;
        int error;
    };
    plan plans[4096];
    unsigned planned = 0, attempts = 0;
};
side fast{10, 11, {}, {}, {}, {}, 0, 0}, ref{12, 13, {}, {}, {}, {}, 0, 0};
side *logging_to = nullptr;

void record(side &s, char kind, const void *data, size_t len)
{
    s.trace.add(&kind, 1);
    s.trace.add(&len, sizeof len);
    s.trace.add(data, len);
}

// The read failure names the descriptor and the buffer, which differ: that
// part of its text is left out.  Plain loops: the library's string functions
// cost more under the sanitizers than the whole comparison.
void sink(int level, const char *text)
{
    check(logging_to != nullptr, "a message outside a call");
    static const char read_failure[] = "GRE: read(fd=";
    size_t len = 0, cut_from = 0, cut_to = 0;
    bool prefix = true;
    for (; text[len]; ++len) {
        if (prefix && len < sizeof read_failure - 1 && text[len] != read_failure[len])
            prefix = false;
        if (prefix && !cut_to && len >= sizeof read_failure - 1 && text[len] == ',' &&
            text[len + 1] == 'l' && text[len + 2] == 'e' && text[len + 3] == 'n' && text[len + 4] == '=') {
            cut_from = 5; // keeps "GRE: "
            cut_to = len;
        }
    }
    side &s = *logging_to;
    const char kind = char('0' + level);
    s.trace.add(&kind, 1);
    s.trace.add(text, cut_to ? cut_from : len);
    if (cut_to)
        s.trace.add(text + cut_to, len - cut_to);
}

int deliver(side &s, int fd, const void *data, unsigned len)
{
    check(fd == 9, "delivery descriptor");
    record(s, 'F', data, len);
    const side::plan p = s.attempts < s.planned ? s.plans[s.attempts] : side::plan{0, 0};
    ++s.attempts;
    if (p.result < 0) {
        errno = p.error;
        return p.result;
    }
    return 0;
}
void encode_both(const uint8_t *payload, unsigned len);
// Every frame handed on is also framed again by both encoders, as a payload
// from the tunnel would be.
int deliver_fast(int fd, const void *data, unsigned len)
{
    encode_both(static_cast<const uint8_t *>(data), len); // before errno is planted
    return deliver(fast, fd, data, len);
}
int deliver_ref(int fd, const void *data, unsigned len) { return deliver(ref, fd, data, len); }

bool ready = false;

// The handler rate-limits some of these messages, the reference does not:
// a clock that moves a whole interval at every look never lets the limit
// hold back a line, so both sides log the same.
int64_t rate_clock_ms = 0;
int64_t moving_clock() { return rate_clock_ms += RATELIMIT_INTERVAL_MS; }

void setup()
{
    log_set_sink(sink);
    ratelimit_set_clock_for_test(moving_clock);
    for (side *s : {&fast, &ref}) {
        memio_bind_stream(s->in_fd, &s->in);
        memio_bind_stream(s->out_fd, &s->out);
    }
    hdlc_set_io_for_test(&memio_calls);
    ready = true;
}

// Runs one call on both sides and compares what each did.
template <class Fast, class Ref> void both(Fast &&call_fast, Ref &&call_ref)
{
    fast.trace = {};
    ref.trace = {};
    logging_to = &fast;
    const int rf = call_fast();
    logging_to = &ref;
    const int rr = call_ref();
    logging_to = nullptr;
    record(fast, 'R', &rf, sizeof rf);
    record(ref, 'R', &rr, sizeof rr);
    check(fast.trace == ref.trace, "results, frames or messages");
    check(fast.attempts == ref.attempts, "delivery attempts");
}

// Both encoders frame the same payload: the same result and messages, and
// the same bytes.
void encode_both(const uint8_t *payload, unsigned len)
{
    side *const caller = logging_to;
    const trace_hash fast_calls = fast.trace, ref_calls = ref.trace;
    fast.trace = ref.trace = {};
    logging_to = &fast;
    const int rf = encaps_hdlc(fast.out_fd, payload, len);
    logging_to = &ref;
    const int rr = reference::encaps_hdlc(ref.out_fd, payload, len);
    check(rf == rr && fast.trace == ref.trace, "encoder results or messages");
    fast.trace = fast_calls;
    ref.trace = ref_calls;
    logging_to = caller;
    check(fast.out.out_len == ref.out.out_len &&
              std::memcmp(fast.out.out, ref.out.out, fast.out.out_len) == 0,
          "encoded frames");
    fast.out.out_len = ref.out.out_len = 0;
}

// Plans the next few delivery attempts of both sides alike.
void plan_deliveries()
{
    const unsigned n = 1 + gen.below(8);
    const unsigned odds = gen.below(4); // none, 1 in 2, 1 in 4, 1 in 8 fail
    static const int errors[] = {EAGAIN, ENOBUFS, EPIPE, 0};
    for (unsigned i = 0; i < n && fast.planned < std::size(fast.plans); ++i) {
        side::plan p{0, 0};
        if (odds && gen.below(1u << odds) == 0)
            p = {-1 - int(gen.below(3)), errors[gen.below(4)]};
        fast.plans[fast.planned++] = p;
        ref.plans[ref.planned++] = p;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ready)
        setup();
    if (size < 4)
        return 0;
    gen.state = (uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]) | 1;
    const uint8_t *stream = data + 4;
    const size_t total = size - 4;

    decaps_hdlc_reset_for_test();
    reference::reset();
    for (side *s : {&fast, &ref}) {
        s->planned = s->attempts = 0;
        mem_stream_reset(s->in);
        mem_stream_reset(s->out);
    }

    size_t pos = 0, fed = 0;
    for (int chunks = 0; pos < total && chunks < 256 && fed < stream_budget; ++chunks) {
        static const unsigned sizes[] = {1, 8, 64, 2000, HDLC_MAX_FRAME + 800};
        static uint8_t chunk[HDLC_MAX_FRAME + 800];
        size_t len = 1 + gen.below(sizes[gen.below(5)]);
        size_t used;
        if (gen.below(8) == 0) {
            // A long stretch from a short input: a few bytes over and over
            // (frames beyond the limit, long runs without a flag).
            const size_t want = 1 + gen.below(16);
            const size_t cycle = want < total - pos ? want : total - pos;
            repeat(chunk, len, stream + pos, cycle);
            used = cycle;
        } else {
            len = len < total - pos ? len : total - pos;
            std::memcpy(chunk, stream + pos, len);
            used = len;
        }
        for (side *s : {&fast, &ref})
            if (mem_stream_feed(s->in, chunk, len) != len)
                std::abort();
        pos += used;
        fed += len;

        // Calls until the streams are empty and nothing is held, a bounded
        // number: every delivery may be planned to fail.
        for (int calls = 0; calls < 64; ++calls) {
            const bool held = hdlc_frame_held();
            check(held == (reference::decaps_hdlc(-1, nullptr, 0) != 0), "held frame");
            const size_t left = mem_stream_pending(fast.in);
            check(left == mem_stream_pending(ref.in), "bytes left to read");
            if (!held && left == 0)
                break;
            plan_deliveries();
            switch (gen.below(8)) {
            case 0: // the re-send form, held frame or not
                both([] { return hdlc_resend_held(deliver_fast, 9); },
                     [] { return reference::decaps_hdlc(-1, deliver_ref, 9); });
                break;
            case 1: // the query form
                both([] { return hdlc_frame_held() ? -1 : 0; },
                     [] { return reference::decaps_hdlc(-1, nullptr, 0); });
                break;
            default:
                both([] { return decaps_hdlc(fast.in_fd, deliver_fast, 9); },
                     [] { return reference::decaps_hdlc(ref.in_fd, deliver_ref, 9); });
                break;
            }
        }
        // Now and then a read of an empty stream (EAGAIN), when nothing is held.
        if (gen.below(16) == 0 && mem_stream_pending(fast.in) == 0 && !hdlc_frame_held())
            both([] { return decaps_hdlc(fast.in_fd, deliver_fast, 9); },
                 [] { return reference::decaps_hdlc(ref.in_fd, deliver_ref, 9); });
    }

    // The encoders, on payloads cut from the input: every length up to one
    // past the largest frame, the bytes repeated as needed.  Short ones
    // most often, where the word-at-a-time code has its edges; the long
    // ones cost the most and differ only in how many words they hold.
    static uint8_t payload[HDLC_MAX_FRAME + 1];
    for (int i = 0; i < 4 && total > 0; ++i) {
        static const unsigned limits[] = {16, 16, 16, 1500, 1500, HDLC_MAX_FRAME + 2};
        const unsigned len = gen.below(limits[gen.below(6)]);
        // From pos to the end of the input, then the whole input over and over.
        const size_t head = pos < total ? total - pos : 0;
        const size_t first = len < head ? len : head;
        std::memcpy(payload, stream + pos, first);
        repeat(payload + first, len - first, stream, total);
        encode_both(payload, len);
    }

    return 0;
}

#pragma clang attribute pop
