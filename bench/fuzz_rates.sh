#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Executions per second of each fuzz target on one core, under the
# sanitizers the fuzz build carries (ASan+UBSan): the same mutation sequence
# every time (-seed=1) from a copy of the target's committed corpus, RUNS
# executions (default 200000) after loading it.  Address-space layout
# randomisation is off for the runs (setarch -R): libFuzzer feeds compared
# values back into its mutations, pointers among them, so that otherwise
# two runs of the same target part ways.  Builds build-fuzz/ as
# fuzz/run.sh does.  FUZZ_RATES_CORPUS=DIR takes each target's corpus from
# DIR/<target>/ instead (the same inputs for runs of different versions);
# FUZZ_RATES_BIN=DIR runs the executables in DIR instead of building;
# FUZZ_RATES_SEED=N takes another mutation sequence (-seed=N): a run's rate
# depends on the inputs its mutations lead to, so several tell more than one.
#
#     bench/fuzz_rates.sh [RUNS] [TARGET...]
set -eu
runs=${1:-200000}
seed=${FUZZ_RATES_SEED:-1}
[ $# -gt 0 ] && shift
cd "$(dirname "$0")/.."
build=build-fuzz
bin=${FUZZ_RATES_BIN:-$build/fuzz}
corpus=${FUZZ_RATES_CORPUS:-fuzz/corpus}
if [ -z "${FUZZ_RATES_BIN:-}" ]; then
    if [ ! -f "$build/build.ninja" ]; then
        CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVANTID_FUZZ=ON -DVANTID_TESTS=OFF
    fi
    cmake --build "$build" --target fuzz_targets >/dev/null
fi

targets="$*"
[ -n "$targets" ] || targets=$(for s in fuzz/*_fuzz.cpp; do basename "$s" .cpp; done)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '%-26s %10s %9s %10s\n' target executions seconds exec/s
for target in $targets; do
    rm -rf "$scratch/corpus"
    mkdir "$scratch/corpus"
    [ -d "$corpus/$target" ] && cp "$corpus/$target/." "$scratch/corpus/" -R
    # Loading the corpus alone, then the run: the difference is the fuzzing.
    t0=$(date +%s.%N)
    setarch -R "$bin/$target" -runs=0 -seed="$seed" "$scratch/corpus" >/dev/null 2>&1
    t1=$(date +%s.%N)
    setarch -R "$bin/$target" -runs="$runs" -seed="$seed" -print_final_stats=1 "$scratch/corpus" \
        >"$scratch/log" 2>&1 || { tail -20 "$scratch/log" >&2; exit 1; }
    t2=$(date +%s.%N)
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log")
    awk -v t="$target" -v n="$done_runs" -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
        s = (c - b) - (b - a); printf "%-26s %10d %9.1f %10.0f\n", t, n, s, n / s }'
done
