#!/bin/sh
# Builds every libFuzzer target with clang in build-fuzz/ and runs each for
# SECONDS seconds, starting from its seeds in fuzz/corpus/<target>/ and
# keeping the inputs it finds in fuzz/corpus-<target>/.  Exits non-zero when
# any target crashes, leaks, times out or fails to build.
set -eu
if [ $# -ne 1 ]; then
    echo "usage: fuzz/run.sh SECONDS" >&2
    exit 2
fi
seconds=$1
cd "$(dirname "$0")/.."
build=build-fuzz

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVANTID_FUZZ=ON -DVANTID_TESTS=OFF
fi
cmake --build "$build" --target fuzz_targets

failed=""
for src in fuzz/*_fuzz.cpp; do
    target=$(basename "$src" .cpp)
    work="fuzz/corpus-$target"
    seeds="fuzz/corpus/$target"
    artifacts="$build/fuzz/artifacts-$target/"
    mkdir -p "$work" "$artifacts"
    [ -d "$seeds" ] || seeds=""
    echo "== $target: $seconds s"
    if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$artifacts" "$work" $seeds; then
        failed="$failed $target"
    fi
done

if [ -n "$failed" ]; then
    echo "fuzz targets failed:$failed (inputs in $build/fuzz/artifacts-*/)" >&2
    exit 1
fi
echo "all fuzz targets ran clean"
