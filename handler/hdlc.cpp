// PPP in HDLC-like framing on the pseudo-terminal (RFC 1662 section 4):
// cutting pppd's byte stream into checked frames, and framing payloads from
// the tunnel for pppd.
#include "log.h"
#include "ppphdlc.h"
#include "pptpgre.h"
#include "sysio.h"
#include "ratelimit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESCAPE = 0x7D;
constexpr uint8_t HDLC_XOR = 0x20;

// The pseudo-terminal's system calls.
const sys_io *io = &system_io;

// The decoder's state survives between reads: a frame may be split over
// several, and a frame the tunnel refused is held until it is taken.
struct hdlc_decoder {
    uint8_t buffer[HDLC_MAX_FRAME]; // the last read
    int start = 0;                  // next byte of buffer to decode
    int end = 0;                    // bytes in buffer
    uint8_t copy[HDLC_MAX_FRAME];   // the frame being assembled, or the held one
    int len = 0;                    // bytes in copy; a held frame's length without FCS
    int escape = 0;
    uint16_t fcs = PPPINITFCS16;
    uint8_t err = 0; // a frame is held
    int resend_failures = 0; // of the held frame
};
hdlc_decoder d;

void drop_frame()
{
    d.fcs = PPPINITFCS16;
    d.len = 0;
    d.escape = 0;
}

// The next flag in buffer from index from, or -1.
int find_flag(int from)
{
    const void *p = std::memchr(d.buffer + from, HDLC_FLAG, size_t(d.end - from));
    return p ? int(static_cast<const uint8_t *>(p) - d.buffer) : -1;
}

// Word-at-a-time tests (flags and escapes are rare in frame data).
constexpr uint64_t BYTE_ONES = 0x0101010101010101ull;
constexpr uint64_t BYTE_LOW7 = 0x7F7F7F7F7F7F7F7Full;

// 0x80 in every byte of w that is zero, nothing elsewhere (no borrow
// crosses bytes, so the mask is exact).
constexpr uint64_t zero_bytes(uint64_t w)
{
    return ~(((w & BYTE_LOW7) + BYTE_LOW7) | w | BYTE_LOW7);
}
constexpr uint64_t bytes_equal(uint64_t w, uint8_t b) { return zero_bytes(w ^ (BYTE_ONES * b)); }
constexpr uint64_t flags_and_escapes(uint64_t w)
{
    return bytes_equal(w, HDLC_FLAG) | bytes_equal(w, HDLC_ESCAPE);
}
// Bytes below 0x20 are those whose top three bits are clear.
constexpr uint64_t bytes_to_escape(uint64_t w)
{
    return zero_bytes(w & (BYTE_ONES * 0xE0)) | flags_and_escapes(w);
}

uint64_t load_word(const uint8_t *p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// One byte of un-escaping without a branch: an escape byte (not itself
// escaped) stores nothing lasting and marks the next byte, which is stored
// XORed with 0x20.  c is not a flag.
inline void unescape_byte(uint8_t c, uint8_t *dst, int &stored, unsigned &escape)
{
    dst[stored] = uint8_t(c ^ (escape << 5)); // overwritten next if c is an escape
    const unsigned marks_next = unsigned(c == HDLC_ESCAPE) & (escape ^ 1);
    stored += int(marks_next ^ 1);
    escape = marks_next;
}

// Un-escapes eight bytes that hold no flag.  When the word does not begin
// escaped and no 0x7D follows another, every 0x7D is an escape: the word is
// then done without branches, dropping the escapes and XORing the byte
// after each.  Otherwise (7D 7D is data 0x5D) byte by byte.
inline void unescape_word(const uint8_t *src, uint8_t *dst, int &stored, unsigned &escape)
{
    const uint64_t w = load_le64(src); // byte k in bits 8k to 8k+7
    const uint64_t escapes = bytes_equal(w, HDLC_ESCAPE);
    if (escape || (escapes & (escapes << 8)) != 0) {
        for (int k = 0; k < 8; ++k)
            unescape_byte(src[k], dst, stored, escape);
        return;
    }
    const uint64_t x = w ^ ((escapes >> 2) << 8); // 0x80 >> 2 is 0x20
    const uint64_t keep = ~escapes >> 7;          // bit 8k: byte k is stored
    uint8_t *out = dst + stored;
    uint8_t *const first = out;
    // Each byte goes to out, which moves on unless it was an escape.
    auto put = [&](int k) {
        *out = uint8_t(x >> (8 * k));
        out += (keep >> (8 * k)) & 1;
    };
    put(0), put(1), put(2), put(3), put(4), put(5), put(6), put(7);
    stored += int(out - first);
    escape = unsigned(escapes >> 63);
}

// Un-escapes the bytes at src into dst up to the first flag, taking at most
// n bytes (so at most n are stored).  Returns how many it took; stored and
// escape are updated.  Stretches with no flag or escape are copied sixteen
// or eight bytes at a time; the bytes before a flag, byte by byte.
int take_run(const uint8_t *src, int n, uint8_t *dst, int &stored, unsigned &escape)
{
    int i = 0;
    int out = stored;
    unsigned esc = escape;
    for (;;) {
        if (!esc) {
            for (; i + 16 <= n; i += 16) {
                const uint64_t w = load_word(src + i);
                const uint64_t w2 = load_word(src + i + 8);
                if ((flags_and_escapes(w) | flags_and_escapes(w2)) != 0)
                    break;
                std::memcpy(dst + out, &w, sizeof w);
                std::memcpy(dst + out + 8, &w2, sizeof w2);
                out += 16;
            }
        }
        if (i + 8 > n)
            break;
        const uint64_t w = load_word(src + i);
        if ((flags_and_escapes(w) | esc) == 0) {
            std::memcpy(dst + out, &w, sizeof w);
            out += 8;
        } else if (bytes_equal(w, HDLC_FLAG) == 0) {
            unescape_word(src + i, dst, out, esc);
        } else {
            break; // the bytes before the flag one by one, below
        }
        i += 8;
    }
    for (; i < n && src[i] != HDLC_FLAG; ++i)
        unescape_byte(src[i], dst, out, esc);
    stored = out;
    escape = esc;
    return i;
}

// Decodes buffer from start to end, working on local copies of the state
// that are written back whenever control leaves.  Ordinary bytes are copied
// in runs, and the FCS is brought up to date over the bytes stored since
// it last was (folded) only where it is needed: at a flag and on leaving.
int decode(delivery_fn cb, int cb_arg)
{
    const int end = d.end;
    int pos = d.start;
    int len = d.len;
    int escape = d.escape;
    uint16_t fcs = d.fcs;
    int folded = len;
    auto fold = [&] {
        fcs = pppfcs16_block(fcs, d.copy + folded, size_t(len - folded));
        folded = len;
    };
    auto save = [&] {
        fold();
        d.start = pos;
        d.len = len;
        d.escape = escape;
        d.fcs = fcs;
    };
    auto drop = [&] {
        fcs = PPPINITFCS16;
        len = folded = 0;
        escape = 0;
    };

    while (pos < end) {
        if (len < HDLC_MAX_FRAME) {
            // Each byte taken stores at most one: len stays within the frame.
            unsigned esc = unsigned(escape);
            pos += take_run(d.buffer + pos, std::min(end - pos, HDLC_MAX_FRAME - len), d.copy, len,
                            esc);
            escape = int(esc);
            if (pos == end)
                break;
        }
        const uint8_t c = d.buffer[pos++];
        if (c == HDLC_FLAG) {
            fold();
            if (len < 4 || escape) {
                if (len > 0 && len < 4)
                    log_err("GRE: Received too short packet from pppd.");
                if (escape)
                    log_err("GRE: Received bad packet from pppd.");
            } else if (fcs == PPPGOODFCS16) {
                len -= 2;
                folded = len;
                save();
                const int status = cb(cb_arg, d.copy, unsigned(len));
                if (status < 0) {
                    // A remote host can make every send fail (ICMP errors).
                    LOG_RATELIMITED(LOG_ERR, "GRE: xmit failed from decaps_hdlc: %s",
                                    std::strerror(errno));
                    d.err = 1;
                    return status;
                }
            } else {
                log_err("GRE: Bad checksum from pppd.");
            }
            drop();
        } else if (len == HDLC_MAX_FRAME) {
            log_err("GRE: Received too long packet from pppd.");
            const int flag = find_flag(pos);
            if (flag < 0) {
                pos = end; // the frame's state waits for the next read
                break;
            }
            drop();
            pos = flag; // ends an empty frame, silently
        } else if (c == HDLC_ESCAPE && !escape) {
            escape = 1;
        } else {
            d.copy[len++] = escape ? uint8_t(c ^ HDLC_XOR) : c;
            escape = 0;
        }
    }
    save();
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
        LOG_RATELIMITED(LOG_ERR, "GRE: re-xmit failed from decaps_hdlc: %s", std::strerror(errno));
        if (++d.resend_failures < HDLC_RESEND_LIMIT) {
            d.err = 1;
            return status;
        }
        // The path has failed for a second: pppd's later frames are worth
        // more than this one, and its own protocols resend what matters.
        LOG_RATELIMITED(LOG_WARNING, "GRE: dropping a frame from pppd after %d failed re-sends",
                        d.resend_failures);
        ++stats.send_dropped;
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

} // namespace

int decaps_hdlc(int fd, delivery_fn cb, int cb_arg)
{
    if (fd == -1 && !cb)
        return d.err ? -1 : 0;
    if (fd == -1 || d.err)
        return resend(cb, cb_arg);

    const ssize_t status = io->read(fd, d.buffer, sizeof d.buffer);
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
    // Two flags, every payload byte escaped, both FCS bytes escaped.
    static uint8_t dest[2 + 2 * HDLC_MAX_FRAME + 4];

    if (len > unsigned(HDLC_MAX_FRAME)) {
        LOG_RATELIMITED(LOG_ERR, "GRE: Asked to encapsulate too large packet (len = %d)", int(len));
        return -1;
    }
    const uint8_t *in = static_cast<const uint8_t *>(pack);
    uint8_t *out = dest;
    *out++ = HDLC_FLAG;
    uint16_t fcs = pppfcs16_block(PPPINITFCS16, in, len);
    unsigned i = 0;
    while (i < len) {
        // Words that need no escaping go out whole; the word holding a byte
        // that does, or the last few bytes, one byte at a time.
        for (; i + 8 <= len; i += 8) {
            const uint64_t w = load_word(in + i);
            if (bytes_to_escape(w))
                break;
            std::memcpy(out, &w, sizeof w);
            out += sizeof w;
        }
        for (const unsigned stop = std::min(len, i + 8); i < stop; ++i)
            out = put_escaped(out, in[i]);
    }
    fcs ^= 0xFFFF;
    out = put_escaped(out, uint8_t(fcs));
    out = put_escaped(out, uint8_t(fcs >> 8));
    *out++ = HDLC_FLAG;
    return int(io->write(fd, dest, size_t(out - dest)));
}

void decaps_hdlc_reset_for_test()
{
    d.start = d.end = 0;
    drop_frame();
    d.err = 0;
    d.resend_failures = 0;
}

void hdlc_set_io_for_test(const sys_io *calls) { io = calls ? calls : &system_io; }
