// PPP in HDLC-like framing on the pseudo-terminal (RFC 1662 section 4):
// cutting pppd's byte stream into checked frames, and framing payloads from
// the tunnel for pppd.
#include "log.h"
#include "ppphdlc.h"
#include "pptpgre.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESCAPE = 0x7D;
constexpr uint8_t HDLC_XOR = 0x20;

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
                d.start = d.end; // the frame's state waits for the next read
                return 0;
            }
            drop_frame();
            d.start = flag; // ends an empty frame, silently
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

} // namespace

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
    // Two flags, every payload byte escaped, both FCS bytes escaped.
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

void decaps_hdlc_reset_for_test()
{
    d.start = d.end = 0;
    drop_frame();
    d.err = 0;
}
