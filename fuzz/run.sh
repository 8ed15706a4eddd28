#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds every libFuzzer target with clang in build-fuzz/ and runs them.
#
#     fuzz/run.sh SECONDS
#         Short mode (the test command's): each target in turn for SECONDS
#         seconds, one process, starting from its seeds in fuzz/corpus/<target>/
#         and keeping the inputs it finds in fuzz/corpus-<target>/.  One line
#         per target (its executions, or where its log is when it failed);
#         libFuzzer's own output is in build-fuzz/fuzz/short-<target>.log.
#
#     fuzz/run.sh --long SECONDS TARGET[:WORKERS]...
#         Long mode: the targets named (all when none is) at the same time,
#         each for SECONDS seconds in WORKERS parallel worker processes
#         (default 1) that share one corpus (libFuzzer's -fork), in
#         fuzz/corpus-<target>/.  Then, for each target that ran clean, the new
#         inputs that add coverage are merged into fuzz/corpus/<target>/
#         (-merge=1 keeps what is there and adds the fewest inputs that cover
#         the rest), and a table gives per target the executions and the
#         coverage of the merged corpus (edges and features, as one run over
#         it counts them) and its size.  Logs are in
#         build-fuzz/fuzz/long-<target>.log.  SIGINT or SIGTERM ends the run
#         early: the workers are stopped, and the table and the merge follow
#         as at the end of the time.
#
# Exits non-zero when any target crashes, leaks, times out, runs out of
# memory or fails to build.
set -eu
usage() {
    echo "usage: fuzz/run.sh SECONDS | fuzz/run.sh --long SECONDS [TARGET[:WORKERS]...]" >&2
    exit 2
}
long=0
if [ "${1:-}" = "--long" ]; then
    long=1
    shift
fi
[ $# -ge 1 ] || usage
seconds=$1
shift
[ $long -eq 1 ] || [ $# -eq 0 ] || usage
cd "$(dirname "$0")/.."
build=build-fuzz

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVANTID_FUZZ=ON -DVANTID_TESTS=OFF
fi
cmake --build "$build" --target fuzz_targets

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
common_flags="-timeout=10 -rss_limit_mb=2048 -print_final_stats=1"

# target_dirs TARGET: sets work (the run's corpus), seeds (the committed
# inputs, empty when there are none) and artifacts (where crashes go).
target_dirs() {
    work="fuzz/corpus-$1"
    seeds="fuzz/corpus/$1"
    artifacts="$build/fuzz/artifacts-$1/"
    mkdir -p "$work" "$artifacts"
    [ -d "$seeds" ] || seeds=""
}

if [ $long -eq 0 ]; then
    failed=""
    clean=0
    for src in fuzz/*_fuzz.cpp; do
        target=$(basename "$src" .cpp)
        target_dirs "$target"
        log="$build/fuzz/short-$target.log"
        # shellcheck disable=SC2086
        if "$build/fuzz/$target" -max_total_time="$seconds" $common_flags \
                -artifact_prefix="$artifacts" "$work" $seeds >"$log" 2>&1; then
            runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
            echo "$target: clean, ${runs:-?} executions in $seconds s"
            clean=$((clean + 1))
        else
            echo "$target: FAILED (log: $log; inputs in $artifacts)"
            failed="$failed $target"
        fi
    done
    if [ -n "$failed" ]; then
        echo "fuzz targets failed:$failed" >&2
        exit 1
    fi
    echo "all $clean fuzz targets ran clean"
    exit 0
fi

# Long mode.
# The targets asked for, each TARGET or TARGET:WORKERS.
asked="$*"
[ -n "$asked" ] || asked=$(for s in fuzz/*_fuzz.cpp; do basename "$s" .cpp; done)
pids=""
stopped=0
# Each target's fork server leads a process group of its own, with the
# jobs it starts: stopping the group stops them all.
stop_all() {
    stopped=1
    for p in $pids; do
        /bin/kill -TERM -- "-$p" 2>/dev/null || true
    done
}
trap stop_all INT TERM

total_workers=0
for item in $asked; do
    target=${item%%:*}
    workers=1
    [ "$target" = "$item" ] || workers=${item#*:}
    [ -x "$build/fuzz/$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
    total_workers=$((total_workers + workers))
    target_dirs "$target"
    # Inputs a worker saves after this are findings of this run.
    touch "$build/fuzz/long-start-$target"
    echo "== $target: $seconds s in $workers workers"
    # Timeouts and running out of memory end the run as a crash does.
    # shellcheck disable=SC2086
    setsid "$build/fuzz/$target" -fork="$workers" -ignore_timeouts=0 -ignore_ooms=0 \
        -max_total_time="$seconds" $common_flags -artifact_prefix="$artifacts" \
        "$work" $seeds >"$build/fuzz/long-$target.log" 2>&1 &
    pids="$pids $!"
done
echo "== $total_workers workers in all"

failed=""
set -- $pids
for item in $asked; do
    target=${item%%:*}
    # A wait cut short by the signal is made again.
    status=0
    wait "$1" || status=$?
    while [ "$status" -gt 128 ] && kill -0 "$1" 2>/dev/null; do
        status=0
        wait "$1" || status=$?
    done
    findings=$(find "$build/fuzz/artifacts-$target" -type f -newer "$build/fuzz/long-start-$target" |
        wc -l)
    if [ "$findings" -gt 0 ] || { [ "$status" -ne 0 ] && [ "$stopped" -eq 0 ]; }; then
        failed="$failed $target"
    fi
    shift
done
trap - INT TERM

printf '%-26s %8s %14s %6s %8s %7s %s\n' target seconds executions edges features corpus result
for item in $asked; do
    target=${item%%:*}
    log="$build/fuzz/long-$target.log"
    # The fork server's last status line: "#RUNS: cov: E ft: F corp: N ... time: Ts".
    status=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1)
    [ -n "$status" ] || status="#0: time: 0s"
    result=clean
    case " $failed " in *" $target "*) result="FAILED (see $log)" ;; esac
    if [ "$result" = clean ]; then
        before=$(ls "fuzz/corpus/$target" 2>/dev/null | wc -l)
        mkdir -p "fuzz/corpus/$target"
        "$build/fuzz/$target" -merge=1 -rss_limit_mb=2048 "fuzz/corpus/$target" \
            "fuzz/corpus-$target" >"$build/fuzz/merge-$target.log" 2>&1 ||
            result="merge failed (see $build/fuzz/merge-$target.log)"
        after=$(ls "fuzz/corpus/$target" | wc -l)
        [ "$result" = clean ] && result="clean, $((after - before)) inputs merged"
    fi
    # "#N INITED cov: E ft: F corp: C/..." from one pass over the corpus.
    inited=$("$build/fuzz/$target" -runs=0 "fuzz/corpus/$target" 2>&1 | grep -E 'INITED cov:' | tail -n 1)
    printf '%s | %s\n' "$status" "$inited" | awk -v t="$target" -v r="$result" '{
        runs = substr($1, 2) + 0; sec = "-"; e = "-"; f = "-"; c = "-"; after = 0
        for (i = 1; i < NF; ++i) {
            if ($i == "|") after = 1
            if (!after && $i == "time:") sec = $(i + 1)
            if (after && $i == "cov:") e = $(i + 1)
            if (after && $i == "ft:") f = $(i + 1)
            if (after && $i == "corp:") { c = $(i + 1); sub("/.*", "", c) }
        }
        sub("s$", "", sec)
        printf "%-26s %8s %14d %6s %8s %7s %s\n", t, sec, runs, e, f, c, r }'
done

if [ -n "$failed" ]; then
    echo "fuzz targets failed:$failed (inputs in $build/fuzz/artifacts-*/)" >&2
    exit 1
fi
echo "all fuzz targets ran clean"
