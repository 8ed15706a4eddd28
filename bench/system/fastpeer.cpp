// SPDX-License-Identifier: GPL-2.0-or-later
// vantid-fastpeer: a fast stand-in for pppd on the handler's pseudo-terminal,
// for the system benchmarks.  The handler starts it as it starts pppd (the
// pty slave on standard input and output, pppd's arguments, which are
// ignored).  It
//   - puts its terminal in raw mode and writes one LCP frame at once, so the
//     handler starts reading its GRE socket;
//   - answers LCP Echo-Requests with Echo-Replies, and latency probes
//     (benchlib.h) with a copy that carries its receive and send times;
//   - counts every good frame it reads, and with VANTID_FASTPEER_ECHO=1 sends
//     every other frame back;
//   - with VANTID_BENCH_SHM=<file> (not empty) shares its counters with the client and,
//     while the client sets peer_tx_on, writes frames of peer_tx_size bytes
//     as fast as the pty takes them (at most peer_window frames ahead of what
//     the client has received, when that is set);
//   - exits when its terminal is hung up, as pppd does.
#include "benchlib.h"

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <termios.h>

namespace {

using namespace bench;

uint8_t out[1 << 16]; // bytes waiting to be written to the pty
size_t out_len = 0, out_off = 0;

bool queue_frame(const uint8_t *payload, size_t n)
{
    if (out_off > 0 && out_off == out_len)
        out_off = out_len = 0;
    if (sizeof out - out_len < 2 * n + 8) {
        if (out_off == 0)
            return false;
        std::memmove(out, out + out_off, out_len - out_off);
        out_len -= out_off;
        out_off = 0;
        if (sizeof out - out_len < 2 * n + 8)
            return false;
    }
    out_len += hdlc_encode(payload, n, out + out_len);
    return true;
}

// A run of pre-encoded traffic frames, appended whole while there is room.
uint8_t tx_frame[16400];
size_t tx_frame_len = 0;
uint32_t tx_frame_size = 0;

void prepare_tx(uint32_t size)
{
    static uint8_t payload[8192];
    if (size < 4 || size > sizeof payload)
        size = 64;
    traffic_payload(payload, size);
    tx_frame_len = hdlc_encode(payload, size, tx_frame);
    tx_frame_size = size;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    termios t;
    if (tcgetattr(0, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
    }
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);

    shared_state *shm = nullptr;
    // Without shared counters it waits for its terminal alone, as an idle
    // pppd does; with them it looks at the client's switches every 20 ms.
    if (const char *path = getenv("VANTID_BENCH_SHM"); path && *path)
        shm = map_shared(path, false);
    if (shm)
        shm->peer_pid.store(uint32_t(getpid()));
    const char *echo_env = getenv("VANTID_FASTPEER_ECHO");
    const bool echo_all = echo_env && *echo_env == '1';

    // LCP Configure-Request with no options: the first thing pppd would say.
    static const uint8_t hello[8] = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    queue_frame(hello, sizeof hello);

    static uint8_t in[1 << 16];
    static hdlc_decoder dec;
    uint64_t tx_frames = 0;
    for (;;) {
        bool tx_on = shm && shm->peer_tx_on.load(std::memory_order_relaxed);
        bool window_open = true;
        if (tx_on) {
            uint32_t size = shm->peer_tx_size.load(std::memory_order_relaxed);
            if (size != tx_frame_size)
                prepare_tx(size);
            uint32_t w = shm->peer_window.load(std::memory_order_relaxed);
            while (window_open && out_len - out_off < sizeof out / 2) {
                if (w && tx_frames - shm->cli_rx.frames.load(std::memory_order_relaxed) >= w) {
                    window_open = false;
                    break;
                }
                if (sizeof out - out_len < tx_frame_len) {
                    std::memmove(out, out + out_off, out_len - out_off);
                    out_len -= out_off;
                    out_off = 0;
                }
                std::memcpy(out + out_len, tx_frame, tx_frame_len);
                out_len += tx_frame_len;
                ++tx_frames;
                shm->peer_tx.frames.fetch_add(1, std::memory_order_relaxed);
                shm->peer_tx.bytes.fetch_add(tx_frame_size, std::memory_order_relaxed);
            }
        }

        pollfd p{0, POLLIN, 0};
        if (out_len > out_off)
            p.events |= POLLOUT;
        int timeout = -1;
        if (shm)
            timeout = tx_on && !window_open ? 1 : 20;
        int r = poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR)
            return 1;
        if (r <= 0)
            continue;
        if (p.revents & POLLOUT) {
            ssize_t n = write(1, out + out_off, out_len - out_off);
            if (n > 0)
                out_off += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return 0;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(0, in, sizeof in);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return 0; // hung up
            if (n < 0)
                continue;
            dec.feed(in, size_t(n), [&](const uint8_t *f, size_t len) {
                if (is_probe(f, len)) {
                    uint8_t reply[PROBE_LEN];
                    std::memcpy(reply, f, len);
                    const double received = now_s();
                    std::memcpy(reply + 16, &received, sizeof received);
                    const double sent = now_s();
                    std::memcpy(reply + 24, &sent, sizeof sent);
                    queue_frame(reply, len);
                    return;
                }
                if (is_lcp(f, len, LCP_ECHO_REQ)) {
                    uint8_t reply[16384];
                    std::memcpy(reply, f, len);
                    reply[4] = LCP_ECHO_REPLY;
                    queue_frame(reply, len);
                    return;
                }
                if (shm) {
                    shm->peer_rx.frames.fetch_add(1, std::memory_order_relaxed);
                    shm->peer_rx.bytes.fetch_add(len, std::memory_order_relaxed);
                }
                if (echo_all)
                    queue_frame(f, len);
            });
            if (shm)
                shm->peer_rx.bad.store(dec.bad, std::memory_order_relaxed);
        }
    }
}
