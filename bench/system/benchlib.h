// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the system benchmark's traffic tools: the counters that
// the PPP-side peer and the client share through a mapped file, HDLC-like
// framing (RFC 1662), the Enhanced GRE header (RFC 2637 section 4.1) and the
// few PPTP control messages the client sends.  Written from the RFCs, apart
// from the system's own code, so the tools check the system rather than
// repeat it.
#pragma once

#include "netbytes.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace bench {

// Counters and switches shared by the peer (on the pseudo-terminal) and the
// client (on the GRE side).  Each writer owns its own cache line.
struct alignas(64) line_counters {
    std::atomic<uint64_t> frames;
    std::atomic<uint64_t> bytes;
    std::atomic<uint64_t> bad;
};

struct shared_state {
    uint64_t magic;
    // Written by the peer.
    alignas(64) line_counters peer_rx; // good frames read from the pty
    alignas(64) line_counters peer_tx; // frames written to the pty
    // Written by the client.
    alignas(64) line_counters cli_rx;  // data packets from the server
    alignas(64) line_counters cli_tx;  // data packets sent to the server
    // Switches, written by the client: the peer polls them.
    alignas(64) std::atomic<uint32_t> peer_tx_on;   // 1: write frames as fast as the pty takes them
    std::atomic<uint32_t> peer_tx_size;             // PPP frame size in bytes
    std::atomic<uint32_t> peer_window;              // 0: no limit; else frames ahead of cli_rx
    std::atomic<uint32_t> peer_pid;
};
constexpr uint64_t SHARED_MAGIC = 0x76616e7469626e63ull;

// Maps the counters file, creating and sizing it when create is set.
inline shared_state *map_shared(const char *path, bool create)
{
    int fd = open(path, create ? O_RDWR | O_CREAT : O_RDWR, 0600);
    if (fd < 0)
        return nullptr;
    if (create && ftruncate(fd, 4096) != 0) {
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    auto *s = static_cast<shared_state *>(p);
    if (create) {
        std::memset(p, 0, 4096);
        s->magic = SHARED_MAGIC;
    }
    return s;
}

inline double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---- HDLC-like framing (RFC 1662 section 4, default ACCM) ----

struct fcs_table {
    uint16_t t[256];
    constexpr fcs_table() : t{}
    {
        for (unsigned b = 0; b < 256; ++b) {
            unsigned v = b;
            for (int i = 0; i < 8; ++i)
                v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
            t[b] = uint16_t(v);
        }
    }
};
inline constexpr fcs_table FCS{};
constexpr uint16_t FCS_INIT = 0xFFFF;
constexpr uint16_t FCS_GOOD = 0xF0B8;

inline uint16_t fcs16(uint16_t fcs, const uint8_t *p, size_t n)
{
    while (n--)
        fcs = uint16_t((fcs >> 8) ^ FCS.t[(fcs ^ *p++) & 0xFF]);
    return fcs;
}

inline bool needs_escape(uint8_t b) { return b < 0x20 || b == 0x7D || b == 0x7E; }

// Frames payload into out (room for 2 * n + 6 bytes); returns the length.
inline size_t hdlc_encode(const uint8_t *payload, size_t n, uint8_t *out)
{
    size_t o = 0;
    out[o++] = 0x7E;
    auto put = [&](uint8_t b) {
        if (needs_escape(b)) {
            out[o++] = 0x7D;
            out[o++] = uint8_t(b ^ 0x20);
        } else {
            out[o++] = b;
        }
    };
    for (size_t i = 0; i < n; ++i)
        put(payload[i]);
    uint16_t fcs = uint16_t(~fcs16(FCS_INIT, payload, n));
    put(uint8_t(fcs & 0xFF));
    put(uint8_t(fcs >> 8));
    out[o++] = 0x7E;
    return o;
}

// Streaming decoder: feed() calls on_frame(bytes, len) for every good frame
// (FCS stripped) and counts the bad ones.
struct hdlc_decoder {
    uint8_t frame[16384];
    size_t len = 0;
    bool esc = false;
    bool overflow = false;
    uint64_t bad = 0;

    template <class F> void feed(const uint8_t *p, size_t n, F &&on_frame)
    {
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = p[i];
            if (b == 0x7E) {
                if (len > 0 || esc) {
                    if (!overflow && !esc && len >= 4 && fcs16(FCS_INIT, frame, len) == FCS_GOOD)
                        on_frame(frame, len - 2);
                    else
                        ++bad;
                }
                len = 0;
                esc = false;
                overflow = false;
                continue;
            }
            if (b == 0x7D && !esc) {
                esc = true;
                continue;
            }
            if (len == sizeof frame) {
                overflow = true;
                continue;
            }
            frame[len++] = esc ? uint8_t(b ^ 0x20) : b;
            esc = false;
        }
    }
};

// A PPP frame of size bytes (address, control, protocol, then filler that
// needs no escaping), as a traffic source would send it.
inline void traffic_payload(uint8_t *p, size_t size)
{
    static const uint8_t head[4] = {0xFF, 0x03, 0x00, 0x21};
    for (size_t i = 0; i < size; ++i)
        p[i] = i < 4 ? head[i] : uint8_t(0x40 + i % 61);
}

// LCP (RFC 1661): protocol 0xC021 after FF 03; Echo-Request 9, Echo-Reply 10.
constexpr uint8_t LCP_ECHO_REQ = 9;
constexpr uint8_t LCP_ECHO_REPLY = 10;
inline bool is_lcp(const uint8_t *f, size_t n, uint8_t code)
{
    return n >= 8 && f[0] == 0xFF && f[1] == 0x03 && f[2] == 0xC0 && f[3] == 0x21 && f[4] == code;
}
// An LCP Echo-Request (or reply) with identifier id and a zero magic number;
// returns its length (12).
inline size_t lcp_echo(uint8_t *p, uint8_t code, uint8_t id)
{
    const uint8_t m[12] = {0xFF, 0x03, 0xC0, 0x21, code, id, 0x00, 0x08, 0, 0, 0, 0};
    std::memcpy(p, m, sizeof m);
    return sizeof m;
}


// A latency probe: a PPP frame the peer answers at once with a copy that
// carries its own receive and send times.  Bytes 8-15 the sender's clock,
// 16-23 the peer's receive time, 24-31 its send time (now_s(), host order).
constexpr size_t PROBE_LEN = 32;
inline bool is_probe(const uint8_t *f, size_t n)
{
    static const uint8_t head[8] = {0xFF, 0x03, 0x00, 0x21, 'P', 'R', 'O', 'B'};
    return n == PROBE_LEN && std::memcmp(f, head, sizeof head) == 0;
}
inline void make_probe(uint8_t *f)
{
    static const uint8_t head[8] = {0xFF, 0x03, 0x00, 0x21, 'P', 'R', 'O', 'B'};
    std::memset(f, 0, PROBE_LEN);
    std::memcpy(f, head, sizeof head);
    const double t = now_s();
    std::memcpy(f + 8, &t, sizeof t);
}
inline double probe_time(const uint8_t *f, size_t at)
{
    double t;
    std::memcpy(&t, f + at, sizeof t);
    return t;
}

// ---- Enhanced GRE (RFC 2637 section 4.1) ----

// A data packet header without acknowledgement: 12 bytes.
inline void gre_data_header(uint8_t *h, uint16_t call_id, uint16_t payload_len, uint32_t seq)
{
    h[0] = 0x30;
    h[1] = 0x01;
    put16(h + 2, 0x880B);
    put16(h + 4, payload_len);
    put16(h + 6, call_id);
    put32(h + 8, seq);
}

struct gre_view {
    bool ok = false;
    bool has_seq = false;
    uint16_t call_id = 0;
    uint32_t seq = 0;
    const uint8_t *payload = nullptr;
    uint16_t payload_len = 0;
};

// Parses a packet as a raw socket returns it (with its IPv4 header).
inline gre_view gre_parse(const uint8_t *p, size_t n)
{
    gre_view v;
    if (n < 20 || (p[0] >> 4) != 4)
        return v;
    size_t ihl = size_t(p[0] & 0x0F) * 4;
    if (n < ihl + 8)
        return v;
    p += ihl;
    n -= ihl;
    if ((p[1] & 0x7F) != 1 || get16(p + 2) != 0x880B)
        return v;
    v.call_id = get16(p + 6);
    v.has_seq = p[0] & 0x10;
    bool has_ack = p[1] & 0x80;
    size_t hl = 8 + (v.has_seq ? 4 : 0) + (has_ack ? 4 : 0);
    if (n < hl)
        return v;
    if (v.has_seq)
        v.seq = get32(p + 8);
    v.payload_len = get16(p + 4);
    if (n < hl + v.payload_len)
        return v;
    v.payload = p + hl;
    v.ok = true;
    return v;
}

// ---- PPTP control messages (RFC 2637 section 2) ----
constexpr uint32_t PPTP_MAGIC = 0x1A2B3C4D;

inline void ctrl_header(uint8_t *m, uint16_t len, uint16_t type)
{
    std::memset(m, 0, len);
    put16(m, len);
    put16(m + 2, 1);
    put32(m + 4, PPTP_MAGIC);
    put16(m + 8, type);
}

inline size_t build_sccrq(uint8_t *m)
{
    ctrl_header(m, 156, 1);
    put16(m + 12, 0x0100);
    put32(m + 16, 3); // framing: async and sync
    put32(m + 20, 3); // bearer: analog and digital
    std::memcpy(m + 28, "bench-client", 12);
    std::memcpy(m + 92, "bench", 5);
    return 156;
}

inline size_t build_ocrq(uint8_t *m, uint16_t call_id, uint16_t serial)
{
    ctrl_header(m, 168, 7);
    put16(m + 12, call_id);
    put16(m + 14, serial);
    put32(m + 16, 2400);
    put32(m + 20, 100000000);
    put32(m + 24, 3);
    put32(m + 28, 3);
    put16(m + 32, 64);
    return 168;
}

inline size_t build_call_clear(uint8_t *m, uint16_t call_id)
{
    ctrl_header(m, 16, 12);
    put16(m + 12, call_id);
    return 16;
}

inline size_t build_stop_ctrl_reply(uint8_t *m)
{
    ctrl_header(m, 16, 4);
    m[12] = 1;
    return 16;
}

} // namespace bench
