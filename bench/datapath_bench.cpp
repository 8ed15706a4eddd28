// SPDX-License-Identifier: GPL-2.0-or-later
// Throughput of the data path's four steps for 64- and 1400-byte payloads,
// in payload bytes per second; the HDLC steps also for payloads with no byte
// to escape.  Each step includes its one system call: the
// encoders write to /dev/null, the decoders read from a pipe or a datagram
// socket that the benchmark fills first (that write is counted too).
#include "log.h"
#include "hdlc.h"
#include "pptpgre.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> payload_of(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = uint8_t(i * 7 + 1); // some bytes below 0x20: escapes included
    return p;
}

// Bytes none of which needs escaping, as most data is on a link whose
// peers agreed on an empty control-character map.
std::vector<uint8_t> plain_payload_of(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = uint8_t(0x20 + (i * 7 + 1) % 0x5D); // 0x20..0x7C
    return p;
}

int swallow(int, const void *, unsigned len) { return int(len); }

// The frame encaps_hdlc writes, read back from a pipe.
std::vector<uint8_t> hdlc_frame(const std::vector<uint8_t> &payload)
{
    int p[2];
    if (pipe(p) != 0)
        return {};
    encaps_hdlc(p[1], payload.data(), unsigned(payload.size()));
    uint8_t buf[20000];
    const ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    close(p[1]);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
}

void encaps_hdlc_with(benchmark::State &state, const std::vector<uint8_t> &payload)
{
    const int devnull = open("/dev/null", O_WRONLY);
    for (auto _ : state)
        benchmark::DoNotOptimize(encaps_hdlc(devnull, payload.data(), unsigned(payload.size())));
    close(devnull);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_encaps_hdlc(benchmark::State &state)
{
    encaps_hdlc_with(state, payload_of(size_t(state.range(0))));
}
void BM_encaps_hdlc_plain(benchmark::State &state)
{
    encaps_hdlc_with(state, plain_payload_of(size_t(state.range(0))));
}

// One read of as many whole frames as fit in the decoder's 8196-byte read.
void decaps_hdlc_with(benchmark::State &state, const std::vector<uint8_t> &payload)
{
    const auto frame = hdlc_frame(payload);
    std::vector<uint8_t> batch;
    int frames = 0;
    while (batch.size() + frame.size() <= 8196) {
        batch.insert(batch.end(), frame.begin(), frame.end());
        ++frames;
    }
    int p[2];
    if (pipe(p) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    fcntl(p[0], F_SETFL, O_NONBLOCK); // as the handler's pty master
    decaps_hdlc_reset_for_test();
    for (auto _ : state) {
        if (write(p[1], batch.data(), batch.size()) != ssize_t(batch.size()))
            state.SkipWithError("write");
        benchmark::DoNotOptimize(decaps_hdlc(p[0], swallow, 0));
    }
    close(p[0]);
    close(p[1]);
    state.SetBytesProcessed(int64_t(state.iterations()) * frames * state.range(0));
    state.counters["frames_per_read"] = frames;
}

void BM_decaps_hdlc(benchmark::State &state)
{
    decaps_hdlc_with(state, payload_of(size_t(state.range(0))));
}
void BM_decaps_hdlc_plain(benchmark::State &state)
{
    decaps_hdlc_with(state, plain_payload_of(size_t(state.range(0))));
}

void BM_encaps_gre(benchmark::State &state)
{
    const auto payload = payload_of(size_t(state.range(0)));
    const int devnull = open("/dev/null", O_WRONLY);
    pptp_gre_reset_for_test(0xABCD1234);
    for (auto _ : state)
        benchmark::DoNotOptimize(encaps_gre(devnull, payload.data(), unsigned(payload.size())));
    close(devnull);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// In-sequence data packets with an acknowledgement, as a client sends them.
void BM_decaps_gre(benchmark::State &state)
{
    const size_t len = size_t(state.range(0));
    std::vector<uint8_t> pkt(16 + len);
    const uint8_t head[16] = {0x30, 0x81, 0x88, 0x0B, uint8_t(len >> 8), uint8_t(len), 0x12, 0x34};
    std::copy(head, head + 16, pkt.begin());
    const auto payload = payload_of(len);
    std::copy(payload.begin(), payload.end(), pkt.begin() + 16);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    uint16_t own;
    std::copy(pkt.begin() + 6, pkt.begin() + 8, reinterpret_cast<uint8_t *>(&own));
    pptp_gre_reset_for_test(own);
    uint32_t seq = 0;
    for (auto _ : state) {
        pkt[8] = uint8_t(seq >> 24);
        pkt[9] = uint8_t(seq >> 16);
        pkt[10] = uint8_t(seq >> 8);
        pkt[11] = uint8_t(seq);
        ++seq;
        if (send(sv[1], pkt.data(), pkt.size(), 0) != ssize_t(pkt.size()))
            state.SkipWithError("send");
        benchmark::DoNotOptimize(decaps_gre(sv[0], swallow, 0));
    }
    close(sv[0]);
    close(sv[1]);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["delivered"] = double(stats.delivered);
}

BENCHMARK(BM_encaps_hdlc)->Arg(64)->Arg(1400);
BENCHMARK(BM_decaps_hdlc)->Arg(64)->Arg(1400);
BENCHMARK(BM_encaps_hdlc_plain)->Arg(64)->Arg(1400);
BENCHMARK(BM_decaps_hdlc_plain)->Arg(64)->Arg(1400);
BENCHMARK(BM_encaps_gre)->Arg(64)->Arg(1400);
BENCHMARK(BM_decaps_gre)->Arg(64)->Arg(1400);

void discard(int, const char *) {}

} // namespace

int main(int argc, char **argv)
{
    log_set_sink(discard); // nothing from here reaches syslog
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
