// SPDX-License-Identifier: GPL-2.0-or-later
// PPP in HDLC-like framing on the pseudo-terminal (RFC 1662 section 4):
// cutting pppd's byte stream into checked frames, and framing payloads from
// the tunnel for pppd.
#include "hdlc.h"

#include "fcs16.h"
#include "log.h"
#include "tunnelstats.h"
#include "sysio.h"
#include "ratelimit.h"

#include <algorithm>
#include <bit>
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
// several, and a frame the tunnel refused is held until it is taken.  Frames
// are assembled one after another in `frames`, so that those of one read
// can be handed on together; the frame being assembled (or held) starts at
// `cur`, which goes back to 0 whenever nothing before it waits to be sent.
struct hdlc_decoder {
    uint8_t buffer[HDLC_READ_BUFFER]; // the reads of the last call
    int start = 0;                    // next byte of buffer to decode
    int end = 0;                      // bytes in buffer
    // Room for the frames that the reads of one call complete (up to a
    // buffer's worth, and a frame begun before), and one being assembled;
    // when full, those gathered are flushed before decoding goes on.
    uint8_t frames[HDLC_READ_BUFFER + 2 * HDLC_MAX_FRAME];
    int cur = 0;
    int len = 0; // bytes of the current frame; a held frame's length without FCS
    int escape = 0;
    uint16_t fcs = PPPINITFCS16;
    uint8_t err = 0; // a frame is held
    int resend_failures = 0; // of the held frame
};
hdlc_decoder d;

// The frames of the current read handed to a gathering delivery function
// and not yet flushed: where each lies in `frames`, and the position in
// buffer just after its closing flag.
struct gathered_frame {
    int offset;
    int len;
    int end_pos;
};
gathered_frame gathered[GRE_SEND_BATCH];
int gathered_count = 0;

// The gatherer paired with this decoder (hdlc_pair_with): its flush and its
// count of the items it holds.
flush_fn paired_flush = nullptr;
int (*paired_held)() = nullptr;

// The lockstep of delivery.h: the records here against the items the
// paired gatherer holds, when it is the one gathering.  (A test's own
// gatherer checks its count against hdlc_gathered.)
void check_in_step(flush_fn flush, const char *where)
{
    if constexpr (batch_checks)
        if (flush != nullptr && flush == paired_flush)
            batch_check_lockstep(gathered_count, paired_held(), where);
}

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
            // A flag at byte k: when nothing before it is escaped, the k
            // bytes go as they are (the whole word is stored, within the
            // n bytes allowed, and the bytes after k are overwritten later).
            const uint64_t le = load_le64(src + i);
            const int k = std::countr_zero(bytes_equal(le, HDLC_FLAG)) / 8;
            const uint64_t before = (uint64_t(1) << (8 * k)) - 1;
            if (esc || (bytes_equal(le, HDLC_ESCAPE) & before) != 0)
                break; // one by one, below
            std::memcpy(dst + out, &w, sizeof w);
            stored = out + k;
            escape = 0;
            return i + k;
        }
        i += 8;
    }
    for (; i < n && src[i] != HDLC_FLAG; ++i)
        unescape_byte(src[i], dst, out, esc);
    stored = out;
    escape = esc;
    return i;
}

// Hands the frames gathered from the current read to flush in one go.  When
// the one at index k could not be sent, it is held as a failed delivery
// holds its frame, and decoding resumes after its closing flag: the frames
// after it were given back unsent and are decoded again on the re-send.
int flush_gathered(flush_fn flush, int fd)
{
    if (gathered_count == 0)
        return 0;
    check_in_step(flush, "before a flush");
    const int count = gathered_count;
    const int sent = flush(fd);
    gathered_count = 0;
    check_in_step(flush, "after a flush");
    if (sent >= count)
        return 0;
    const gathered_frame &failed = gathered[sent < 0 ? 0 : sent];
    // A remote host can make every send fail (ICMP errors).
    LOG_RATELIMITED(LOG_ERR, "GRE: xmit failed from decaps_hdlc: %s", std::strerror(errno));
    d.cur = failed.offset;
    d.len = failed.len;
    d.start = failed.end_pos;
    d.escape = 0;
    d.fcs = PPPINITFCS16;
    d.err = 1;
    return -1;
}

// Hands on the complete frame (d.len bytes at d.cur) whose closing flag
// ends before buffer position end_pos: at once, or gathered for flush.
int hand_on(delivery_fn cb, int cb_arg, flush_fn flush, int end_pos)
{
    const int status = cb(cb_arg, d.frames + d.cur, unsigned(d.len));
    if (status < 0) {
        // The frames gathered before this one go first, or one of them is
        // held in its place.
        const int err = errno;
        if (flush && flush_gathered(flush, cb_arg) < 0)
            return -1;
        errno = err;
        // A remote host can make every send fail (ICMP errors).
        LOG_RATELIMITED(LOG_ERR, "GRE: xmit failed from decaps_hdlc: %s", std::strerror(errno));
        d.err = 1;
        return status;
    }
    if (!flush || status == 0) // sent, or refused for good
        return 0;
    gathered[gathered_count++] = {d.cur, d.len, end_pos};
    check_in_step(flush, "after a frame was gathered");
    d.cur += d.len;
    if (gathered_count < GRE_SEND_BATCH && d.cur + HDLC_MAX_FRAME <= int(sizeof d.frames))
        return 0;
    if (flush_gathered(flush, cb_arg) < 0)
        return -1;
    d.cur = 0;
    return 0;
}

// Decodes buffer from start to end, working on local copies of the state
// that are written back whenever control leaves.  Ordinary bytes are copied
// in runs, and the FCS is brought up to date over the bytes stored since
// it last was (folded) only where it is needed: at a flag and on leaving.
// With flush, good frames are gathered and flushed together at the end.
int decode(delivery_fn cb, int cb_arg, flush_fn flush)
{
    const int end = d.end;
    int pos = d.start;
    int len = d.len;
    int escape = d.escape;
    uint16_t fcs = d.fcs;
    int folded = len;
    uint8_t *frame = d.frames + d.cur;
    auto fold = [&] {
        fcs = pppfcs16_block(fcs, frame + folded, size_t(len - folded));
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
            pos += take_run(d.buffer + pos, std::min(end - pos, HDLC_MAX_FRAME - len), frame, len,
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
                const int status = hand_on(cb, cb_arg, flush, pos);
                if (status < 0)
                    return status;
                frame = d.frames + d.cur;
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
            frame[len++] = escape ? uint8_t(c ^ HDLC_XOR) : c;
            escape = 0;
        }
    }
    save();
    if (!flush || gathered_count == 0)
        return 0;
    if (flush_gathered(flush, cb_arg) < 0)
        return -1;
    // The frame begun in this read moves to the front, for the next.
    std::memmove(d.frames, d.frames + d.cur, size_t(d.len));
    d.cur = 0;
    return 0;
}

// The held frame, handed on alone (gathered, recorded as any gathered
// frame is, and flushed at once with flush).
int send_held(delivery_fn cb, int cb_arg, flush_fn flush)
{
    const int status = cb(cb_arg, d.frames + d.cur, unsigned(d.len));
    if (!flush || status <= 0)
        return status;
    gathered[0] = {d.cur, d.len, d.start};
    gathered_count = 1;
    check_in_step(flush, "after the held frame was gathered");
    const int sent = flush(cb_arg);
    gathered_count = 0;
    check_in_step(flush, "after the held frame's flush");
    return sent < 1 ? -1 : status;
}

int resend(delivery_fn cb, int cb_arg, flush_fn flush)
{
    if (!d.err) {
        log_err("GRE: Re-xmit called with nothing queued");
        return -1;
    }
    d.err = 0;
    const int status = send_held(cb, cb_arg, flush);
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
    return d.start < d.end ? decode(cb, cb_arg, flush) : 0;
}

// Frames framed for the pseudo-terminal and not yet written: room for two
// of the largest, fully escaped.
struct framed_out {
    uint8_t bytes[2 * (2 + 2 * HDLC_MAX_FRAME + 4)];
    size_t len = 0;
    int frames = 0;
    ssize_t last_write = 0; // what the last write returned
    bool congested = false; // the last write left bytes behind
};
framed_out pty_out;

// Two flags, every payload byte escaped, both FCS bytes escaped.
size_t max_framed(unsigned len) { return 2 + 2 * size_t(len) + 4; }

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

bool hdlc_frame_held() { return d.err != 0; }

int hdlc_resend_held(delivery_fn cb, int cb_arg) { return resend(cb, cb_arg, nullptr); }

int decaps_hdlc(int fd, delivery_fn cb, int cb_arg, flush_fn flush)
{
    check_in_step(flush, "as a read began");
    if (d.err)
        return resend(cb, cb_arg, flush);

    // The master is non-blocking: while pppd has written more, up to
    // HDLC_READS_PER_CALL reads fill the buffer and are decoded together,
    // so that their frames leave in one batch without a select between.
    d.start = d.end = 0;
    const int caller_errno = errno; // the last read's EAGAIN is no news
    ssize_t status = 0;
    for (int reads = 0; reads < HDLC_READS_PER_CALL; ++reads) {
        const int room = int(sizeof d.buffer) - d.end;
        if (room < HDLC_READ_MIN)
            break;
        status = io->read(fd, d.buffer + d.end, size_t(room));
        if (status <= 0)
            break;
        d.end += int(status);
    }
    if (d.end > 0) {
        errno = caller_errno;
        return decode(cb, cb_arg, flush); // a failure after data shows on the next read
    }
    if (status < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0; // woken with nothing to read
    // The loop says in its own line what the end of the call means.
    log_debug("GRE: pppd's terminal has closed (%s)",
              status == 0 ? "end of file" : std::strerror(errno));
    return -1;
}

int encaps_hdlc_gather(int fd, const void *pack, unsigned len)
{
    if (len > unsigned(HDLC_MAX_FRAME)) {
        LOG_RATELIMITED(LOG_ERR, "GRE: Asked to encapsulate too large packet (len = %d)", int(len));
        return -1;
    }
    if (sizeof pty_out.bytes - pty_out.len < max_framed(len) && hdlc_flush(fd) < 0)
        return -1;
    if (sizeof pty_out.bytes - pty_out.len < max_framed(len)) {
        // pppd does not read its input: as a congested link would, the
        // frame is dropped whole; PPP resends what matters.
        ++stats.pty_dropped;
        LOG_RATELIMITED(LOG_WARNING, "GRE: pppd is not reading, dropped a frame for it (%u so far)",
                        unsigned(stats.pty_dropped));
        return 0;
    }
    const uint8_t *in = static_cast<const uint8_t *>(pack);
    uint8_t *const dest = pty_out.bytes + pty_out.len;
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
    pty_out.len += size_t(out - dest);
    ++pty_out.frames;
    return 1;
}

// The frames gathered since the last flush are all handed on: what the
// non-blocking pty does not take now stays, in order, for the next flush
// (the loop watches the pty for room while any does).
int hdlc_flush(int fd)
{
    const int frames = pty_out.frames;
    pty_out.frames = 0;
    pty_out.last_write = 0;
    if (pty_out.len == 0)
        return frames;
    const ssize_t n = io->write(fd, pty_out.bytes, pty_out.len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            pty_out.congested = true;
            return frames;
        }
        pty_out.len = 0;
        pty_out.last_write = n;
        return -1;
    }
    pty_out.last_write = n;
    pty_out.len -= size_t(n);
    pty_out.congested = pty_out.len > 0;
    if (pty_out.len > 0)
        std::memmove(pty_out.bytes, pty_out.bytes + n, pty_out.len);
    return frames;
}

int hdlc_gathered() { return gathered_count; }

bool hdlc_output_pending() { return pty_out.len > 0; }

// Past half the buffer, a batch of frames of the usual sizes might not fit.
bool hdlc_output_congested()
{
    return pty_out.len > 0 && (pty_out.congested || pty_out.len > sizeof pty_out.bytes / 2);
}

int encaps_hdlc(int fd, const void *pack, unsigned len)
{
    const int status = encaps_hdlc_gather(fd, pack, len);
    if (status <= 0)
        return status;
    return hdlc_flush(fd) < 0 ? -1 : int(pty_out.last_write);
}

void decaps_hdlc_restart()
{
    d.start = d.end = 0;
    drop_frame();
    d.err = 0;
    d.resend_failures = 0;
    d.cur = 0;
    gathered_count = 0;
    pty_out.len = 0;
    pty_out.frames = 0;
    pty_out.congested = false;
}

void decaps_hdlc_reset_for_test() { decaps_hdlc_restart(); }

void hdlc_set_io_for_test(const sys_io *calls) { io = calls ? calls : &system_io; }

void hdlc_pair_with(flush_fn flush, int (*held)())
{
    paired_flush = flush;
    paired_held = held;
}
