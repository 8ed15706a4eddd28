// Differential fuzzing of the HDLC decoder and encoder: the handler's word-
// at-a-time code against a reference kept here, the straightforward
// byte-by-byte decoder and encoder it replaced.  Both get the same byte
// stream from pipes of their own, cut into the same reads, with the same
// delivery failures and call forms; every call must give the same result,
// hand on the same frames and log the same messages in the same order, and
// every frame handed on (and some payloads from the input) must encode to
// the same bytes.
//
// Input: bytes 0-3 seed a generator that picks the chunk sizes (1 byte to
// well over one read; now and then a chunk is a few input bytes repeated,
// so that short inputs make over-long frames too), the call forms (normal,
// re-send, query, a read of an empty pipe), which deliveries fail, with
// which errno and result, and the payload lengths given to the encoders;
// the rest is the stream.
#include "log.h"
#include "ppphdlc.h"
#include "pptpgre.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <utility>
#include <sys/ioctl.h>
#include <unistd.h>

namespace reference {

// The byte-by-byte decoder and encoder, as they were.
constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESCAPE = 0x7D;
constexpr uint8_t HDLC_XOR = 0x20;

struct hdlc_decoder {
    uint8_t buffer[HDLC_MAX_FRAME];
    int start = 0;
    int end = 0;
    uint8_t copy[HDLC_MAX_FRAME];
    int len = 0;
    int escape = 0;
    uint16_t fcs = PPPINITFCS16;
    uint8_t err = 0;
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
            d.fcs = pppfcs16(d.fcs, byte);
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
        d.err = 1;
        return status;
    }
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

    const ssize_t status = read(fd, d.buffer, sizeof d.buffer);
    if (status <= 0) {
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
    d.end = int(status);
    d.start = 0;
    return decode(cb, cb_arg);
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
        fcs = pppfcs16(fcs, in[i]);
        out = put_escaped(out, in[i]);
    }
    fcs ^= 0xFFFF;
    out = put_escaped(out, uint8_t(fcs));
    out = put_escaped(out, uint8_t(fcs >> 8));
    *out++ = HDLC_FLAG;
    return int(write(fd, dest, size_t(out - dest)));
}

void reset()
{
    d.start = d.end = 0;
    drop_frame();
    d.err = 0;
}

} // namespace reference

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

// One side of the comparison: its pipes and everything it did, in order.
struct side {
    int in[2] = {-1, -1};  // the stream: [1] written, [0] decoded
    int out[2] = {-1, -1}; // the encoder's frames
    std::string trace;
    // The planned outcome of each delivery attempt: 0 taken, else the
    // result, with the errno of the failure.
    struct plan {
        int result;
        int error;
    };
    plan plans[4096];
    unsigned planned = 0, attempts = 0;
};
side fast, ref;
side *logging_to = nullptr;

void record(side &s, char kind, const void *data, size_t len)
{
    s.trace += kind;
    s.trace += std::to_string(len);
    s.trace += ':';
    s.trace.append(static_cast<const char *>(data), len);
}

// The read failure names the descriptor and the buffer, which differ.
std::string without_read_details(const char *text)
{
    std::string t = text;
    const size_t from = t.find("read(fd=");
    const size_t to = t.find(",len=");
    if (from != std::string::npos && to != std::string::npos && to > from)
        t.erase(from, to - from);
    return t;
}

void sink(int level, const char *text)
{
    check(logging_to != nullptr, "a message outside a call");
    const std::string t = without_read_details(text);
    record(*logging_to, char('0' + level), t.data(), t.size());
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

int pending(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

void drain(int fd)
{
    static uint8_t sink_buf[65536];
    while (read(fd, sink_buf, sizeof sink_buf) > 0) {
    }
}

void open_side(side &s)
{
    if (pipe(s.in) != 0 || pipe(s.out) != 0)
        std::abort();
    for (int fd : {s.in[0], s.out[0]})
        fcntl(fd, F_SETFL, O_NONBLOCK);
    for (int fd : {s.in[1], s.out[1]})
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

void setup()
{
    log_set_sink(sink);
    open_side(fast);
    open_side(ref);
}

// Runs one call on both sides and compares what each did.
template <class Fast, class Ref> void both(Fast &&call_fast, Ref &&call_ref)
{
    fast.trace.clear();
    ref.trace.clear();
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
    std::string fast_log, ref_log;
    logging_to = &fast;
    std::swap(fast.trace, fast_log);
    const int rf = encaps_hdlc(fast.out[1], payload, len);
    logging_to = &ref;
    std::swap(ref.trace, ref_log);
    const int rr = reference::encaps_hdlc(ref.out[1], payload, len);
    check(rf == rr && fast.trace == ref.trace, "encoder results or messages");
    std::swap(fast.trace, fast_log);
    std::swap(ref.trace, ref_log);
    logging_to = caller;
    static uint8_t a[2 + 2 * HDLC_MAX_FRAME + 4], b[sizeof a];
    const ssize_t na = read(fast.out[0], a, sizeof a);
    const ssize_t nb = read(ref.out[0], b, sizeof b);
    check(na == nb && (na <= 0 || std::memcmp(a, b, size_t(na)) == 0), "encoded frames");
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
    if (fast.in[0] < 0)
        setup();
    if (size < 4)
        return 0;
    gen.state = (uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]) | 1;
    const uint8_t *stream = data + 4;
    const size_t total = size - 4;

    decaps_hdlc_reset_for_test();
    reference::reset();
    for (side *s : {&fast, &ref})
        s->planned = s->attempts = 0;

    size_t pos = 0;
    for (int chunks = 0; pos < total && chunks < 256; ++chunks) {
        static const unsigned sizes[] = {1, 8, 64, 2000, 9000, 20000};
        static uint8_t chunk[20000];
        size_t len = 1 + gen.below(sizes[gen.below(6)]);
        size_t used;
        if (gen.below(8) == 0) {
            // A long stretch from a short input: a few bytes over and over
            // (frames beyond the limit, long runs without a flag).
            const size_t cycle = std::min<size_t>(1 + gen.below(16), total - pos);
            for (size_t k = 0; k < len; ++k)
                chunk[k] = stream[pos + k % cycle];
            used = cycle;
        } else {
            len = std::min(len, total - pos);
            std::memcpy(chunk, stream + pos, len);
            used = len;
        }
        for (side *s : {&fast, &ref})
            if (write(s->in[1], chunk, len) != ssize_t(len))
                std::abort();
        pos += used;

        // Calls until the pipes are empty and nothing is held, a bounded
        // number: every delivery may be planned to fail.
        for (int calls = 0; calls < 64; ++calls) {
            const bool held = decaps_hdlc(-1, nullptr, 0) != 0;
            check(held == (reference::decaps_hdlc(-1, nullptr, 0) != 0), "held frame");
            const int left = pending(fast.in[0]);
            check(left == pending(ref.in[0]), "bytes left to read");
            if (!held && left == 0)
                break;
            plan_deliveries();
            switch (gen.below(8)) {
            case 0: // the re-send form, held frame or not
                both([] { return decaps_hdlc(-1, deliver_fast, 9); },
                     [] { return reference::decaps_hdlc(-1, deliver_ref, 9); });
                break;
            case 1: // the query form
                both([] { return decaps_hdlc(-1, nullptr, 0); },
                     [] { return reference::decaps_hdlc(-1, nullptr, 0); });
                break;
            default:
                both([] { return decaps_hdlc(fast.in[0], deliver_fast, 9); },
                     [] { return reference::decaps_hdlc(ref.in[0], deliver_ref, 9); });
                break;
            }
        }
        // Now and then a read of an empty pipe (EAGAIN), when nothing is held.
        if (gen.below(16) == 0 && pending(fast.in[0]) == 0 && !decaps_hdlc(-1, nullptr, 0))
            both([] { return decaps_hdlc(fast.in[0], deliver_fast, 9); },
                 [] { return reference::decaps_hdlc(ref.in[0], deliver_ref, 9); });
    }

    // The encoders, on payloads cut from the input: every length up to one
    // past the largest frame, the bytes repeated as needed.
    static uint8_t payload[HDLC_MAX_FRAME + 1];
    for (int i = 0; i < 4 && total > 0; ++i) {
        static const unsigned limits[] = {16, 1500, HDLC_MAX_FRAME + 2};
        const unsigned len = gen.below(limits[gen.below(3)]);
        for (unsigned k = 0; k < len; ++k)
            payload[k] = stream[(pos + k) % total];
        encode_both(payload, len);
    }

    for (side *s : {&fast, &ref}) {
        drain(s->in[0]);
        drain(s->out[0]);
    }
    return 0;
}
