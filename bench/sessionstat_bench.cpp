// SPDX-License-Identifier: GPL-2.0-or-later
// The cost the live session table adds to the handler's loop: one publish
// into the shared entry (the sequence counter and a copy, no system call),
// and the loop's per-pass call with counters that moved (a packet went
// through) or did not (an idle pass).  Compare with the data path's own
// steps in datapath_bench, each of which includes a system call.
#include "callstat.h"
#include "callstate.h"
#include "log.h"
#include "pptpgre.h"
#include "sessionstat.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The entry lives in a private directory for the run, never in /run/vantid.
struct private_status_dir {
    std::string dir;
    private_status_dir()
    {
        char tmpl[] = "/tmp/sessionstat-bench-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("VANTID_STATUS_DIR", dir.c_str(), 1);
    }
    ~private_status_dir()
    {
        sessionstat_remove();
        std::filesystem::remove_all(dir);
    }
};

void quiet_sink(int, const char *) {}

void BM_sessionstat_publish(benchmark::State &state)
{
    private_status_dir d;
    session_info s{};
    s.pid = uint32_t(getpid());
    if (!sessionstat_create(s)) {
        state.SkipWithError("cannot create the entry");
        return;
    }
    for (auto _ : state) {
        ++s.frames_in;
        s.bytes_in += 1400;
        sessionstat_publish(s);
        benchmark::ClobberMemory();
    }
}

// moved: 1 when every pass finds a counter changed, 0 for idle passes.
void BM_callstat_pass(benchmark::State &state)
{
    private_status_dir d;
    log_set_sink(quiet_sink);
    const in_addr no_addrs[2] = {};
    callstat_connection_started(no_addrs, "", "");
    callstat_call_started(NO_CALL, 0);
    const bool moved = state.range(0) != 0;
    for (auto _ : state) {
        if (moved) {
            ++stats.frames_in;
            stats.bytes_in += 1400;
        }
        callstat_pass();
        benchmark::ClobberMemory();
    }
    log_set_sink(nullptr);
}

} // namespace

BENCHMARK(BM_sessionstat_publish);
BENCHMARK(BM_callstat_pass)->Arg(1)->Arg(0);
BENCHMARK_MAIN();
