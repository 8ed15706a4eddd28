// SPDX-License-Identifier: GPL-2.0-or-later
// Proof that the data path allocates nothing per packet: this program
// replaces the process's allocator with a counting one, warms the path up,
// then sends N frames (default 100,000) through both directions:
//
//   pppd side  --HDLC-->  decaps_hdlc -> encaps_gre  --GRE-->  client
//   client     --GRE-->   decaps_gre (reordered pairs, repeats: the reorder
//                         queue in use) -> encaps_hdlc  --HDLC-->  pppd side
//
// (every other round in the batched forms the handler's loop uses: gathered,
// then sent with one sendmmsg or written with one write), and fails (exit 1) if a single allocation happened meanwhile.
#include "log.h"
#include "hdlc.h"
#include "pptpgre.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

bool counting = false;
unsigned long allocations = 0;

void note() { allocations += counting; }

} // namespace

// The glibc way of replacing malloc: every entry point, forwarded.
extern "C" {
void *malloc(size_t n)
{
    note();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    note();
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
    note();
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n)
{
    note();
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    note();
    return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n)
{
    note();
    *out = __libc_memalign(a, n);
    return *out ? 0 : ENOMEM;
}
void free(void *p) { __libc_free(p); }
}

namespace {

int pty_side[2];    // [0] decoder reads what [1] (pppd) wrote
int pty_out[2];     // encaps_hdlc writes [1], drained from [0]
int gre_link[2];    // [0] the handler's GRE socket, [1] the client's
unsigned long frames_in = 0, frames_out = 0;

int count_out(int fd, const void *data, unsigned len)
{
    ++frames_out;
    return encaps_hdlc(fd, data, len);
}

int count_out_gathered(int fd, const void *data, unsigned len)
{
    ++frames_out;
    return encaps_hdlc_gather(fd, data, len);
}

uint8_t frame_bytes[64];
int frame_len = 0;
uint8_t packet[2][64];
int packet_len[2];

void drain(int fd)
{
    static uint8_t sink[65536];
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A client data packet numbered seq with a 30-byte payload.
int client_packet(uint8_t *out, uint32_t seq)
{
    const uint8_t head[8] = {0x30, 0x01, 0x88, 0x0B, 0x00, 30, 0x12, 0x34};
    std::memcpy(out, head, 8);
    put32(out + 8, seq);
    for (int i = 0; i < 30; ++i)
        out[12 + i] = uint8_t(seq + uint32_t(i));
    return 12 + 30;
}

// One round: a frame from pppd goes out as GRE; two client packets arrive
// swapped (every 50th round one of them twice), and go to pppd as HDLC.
bool round_trip(uint32_t round)
{
    if (write(pty_side[1], frame_bytes, size_t(frame_len)) != frame_len)
        return false;
    // Odd rounds take the batched forms the handler's loop uses.
    const bool batched = round % 2;
    if ((batched ? decaps_hdlc(pty_side[0], encaps_gre_gather, gre_link[0], gre_flush)
                 : decaps_hdlc(pty_side[0], encaps_gre, gre_link[0])) < 0)
        return false;
    ++frames_in;
    drain(gre_link[1]);

    const uint32_t seq = round * 2;
    packet_len[0] = client_packet(packet[0], seq);
    packet_len[1] = client_packet(packet[1], seq + 1);
    for (int i : {1, 0}) {
        send(gre_link[1], packet[i], size_t(packet_len[i]), 0);
        if ((batched ? decaps_gre(gre_link[0], count_out_gathered, pty_out[1], hdlc_flush)
                     : decaps_gre(gre_link[0], count_out, pty_out[1])) < 0)
            return false;
    }
    if (round % 50 == 0) {
        send(gre_link[1], packet[0], size_t(packet_len[0]), 0);
        decaps_gre(gre_link[0], count_out, pty_out[1]);
    }
    gre_send_ack_only(gre_link[0]); // the lone acknowledgement
    drain(gre_link[1]);
    drain(pty_out[0]);
    return true;
}

void discard(int, const char *) {}

} // namespace

int main(int argc, char **argv)
{
    const unsigned long n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    log_set_sink(discard);
    if (pipe(pty_side) || pipe(pty_out) || socketpair(AF_UNIX, SOCK_DGRAM, 0, gre_link)) {
        std::perror("datapath_alloc");
        return 2;
    }
    for (int fd : {pty_side[0], pty_out[0], gre_link[0], gre_link[1]})
        fcntl(fd, F_SETFL, O_NONBLOCK);

    // The frame pppd writes: an LCP Echo-Request, HDLC-framed.
    const uint8_t lcp[] = {0xFF, 0x03, 0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 0x11, 0x22, 0x33, 0x44};
    encaps_hdlc(pty_side[1], lcp, sizeof lcp);
    frame_len = int(read(pty_side[0], frame_bytes, sizeof frame_bytes));

    uint16_t own;
    std::memcpy(&own, "\x12\x34", 2);
    pptp_gre_reset_for_test(own | uint32_t(0xABCD) << 16);

    // The counter must see both malloc and operator new, or it proves nothing.
    counting = true;
    void *volatile probe = std::malloc(24);
    std::free(probe);
    int *volatile boxed = new int(7);
    delete boxed;
    counting = false;
    if (allocations != 2) {
        std::fprintf(stderr, "datapath_alloc: the allocator is not interposed (%lu)\n", allocations);
        return 2;
    }
    allocations = 0;

    uint32_t round = 0;
    for (; round < 1000; ++round) // warm-up: the queue gets its entries
        if (!round_trip(round))
            return 2;
    frames_in = frames_out = 0;
    counting = true;
    while (frames_in < n)
        if (!round_trip(round++)) {
            counting = false;
            std::fprintf(stderr, "datapath_alloc: data path failed\n");
            return 2;
        }
    counting = false;

    std::printf("frames pppd->client: %lu, client->pppd: %lu, queued: %u, allocations: %lu\n",
                frames_in, frames_out, stats.queued, allocations);
    if (frames_out + 1 < 2 * n || stats.queued < n) {
        std::fprintf(stderr, "datapath_alloc: the path was not exercised as planned\n");
        return 2;
    }
    return allocations == 0 ? 0 : 1;
}
