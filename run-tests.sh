#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds vantid and runs its whole test suite: unit and process tests, then the
# same under AddressSanitizer and UndefinedBehaviorSanitizer, then a short run
# of every fuzz target.  Debian, as root (the process tests make network
# namespaces and raw sockets); installs the Debian packages it needs.
#
# One line per stage; each stage's whole output is in build-logs/STAGE.log.
# A failing stage prints what failed and where its log is, the run goes on
# with the stages that do not depend on it, and the script exits non-zero.
# The last lines are the count of tests and fuzz targets, "N passed, N
# failed", and, when nothing failed, "all test stages passed".
set -u
cd "$(dirname "$0")"
logs=build-logs
mkdir -p "$logs"
passed=0
failed=0

say() { echo "$*"; }

# run_stage NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log;
# sets log, secs and ok (1 when it succeeded).
run_stage() {
    name=$1
    shift
    log="$logs/$name.log"
    start=$(date +%s)
    ok=1
    "$@" >"$log" 2>&1 || ok=0
    secs=$(($(date +%s) - start))
}

# A stage that builds or sets up: one line, and on failure its errors.
setup_stage() {
    run_stage "$@"
    if [ "$ok" -eq 1 ]; then
        say "$name: ok (${secs} s)"
        return 0
    fi
    failed=$((failed + 1))
    say "$name: FAILED (${secs} s; log: $log)"
    grep -E 'error|FAILED|Error|E: ' "$log" | head -n 20 | sed 's/^/    /'
    return 1
}

# ctest_stage NAME DIR: the tests of build directory DIR.
ctest_stage() {
    run_stage "$1" ctest --test-dir "$2" --output-on-failure -j "$jobs"
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    total=$(echo "$summary" | sed -n 's/.* out of \([0-9]*\).*/\1/p')
    bad=$(echo "$summary" | sed -n 's/.*passed, \([0-9]*\) tests\{0,1\} failed.*/\1/p')
    skipped=$(grep -c '(Skipped)$' "$log")
    if [ -z "$summary" ]; then
        failed=$((failed + 1))
        say "$name: FAILED, no test summary (${secs} s; log: $log)"
        return
    fi
    good=$((total - bad - skipped))
    passed=$((passed + good))
    failed=$((failed + bad))
    line="$name: $good passed, $bad failed, $skipped skipped (slow ones: VANTID_SLOW=1) in ${secs} s"
    if [ "$ok" -eq 1 ] && [ "$bad" -eq 0 ]; then
        say "$line"
        return
    fi
    [ "$bad" -gt 0 ] || failed=$((failed + 1))
    say "$line; FAILED (log: $log; each test's output: $2/Testing/Temporary/LastTest.log)"
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
        grep -E '^[[:space:]]*[0-9]+ - ' | sed 's/^[[:space:]]*/    /'
    say "    again: ctest --test-dir $2 --rerun-failed --output-on-failure"
}

started=$(date +%s)
. packaging/need-debs.sh
missing=""
if setup_stage packages need_debs cmake ninja-build g++ libgtest-dev libgmock-dev \
        libbenchmark-dev python3 python3-pytest iproute2 util-linux procps clang \
        libclang-rt-14-dev ppp ppp-dev groff-base mandoc dpkg-dev lintian systemd prometheus \
        nftables; then
    # prometheus is here for promtool only: a server it installed and
    # started itself is stopped and disabled again.
    case " $missing " in
    *" prometheus "*)
        if [ -d /run/systemd/system ] && systemctl disable --now prometheus >/dev/null 2>&1; then
            say "packages: the Prometheus server installed for promtool is stopped and disabled"
        fi ;;
    esac
else
    say "0 passed, $failed failed"
    exit 1
fi

jobs=$(nproc)
if setup_stage configure cmake -S . -B build -G Ninja -DVANTID_WERROR=ON -DVANTID_BENCH=ON &&
        setup_stage build cmake --build build -j "$jobs"; then
    ctest_stage tests build
fi

if setup_stage configure-sanitizers cmake -S . -B build-san -G Ninja -DVANTID_WERROR=ON \
            -DVANTID_SANITIZE=ON &&
        setup_stage build-sanitizers cmake --build build-san -j "$jobs"; then
    ctest_stage tests-sanitizers build-san
fi

if [ -f fuzz/run.sh ]; then
    seconds=${VANTID_FUZZ_SECONDS:-12}
    run_stage fuzz sh fuzz/run.sh "$seconds"
    clean=$(grep -c ': clean, ' "$log")
    bad=$(grep -c ': FAILED ' "$log")
    passed=$((passed + clean))
    if [ "$ok" -eq 1 ]; then
        say "fuzz: $clean targets clean, $seconds s each, in ${secs} s"
    else
        [ "$bad" -gt 0 ] || bad=1
        failed=$((failed + bad))
        say "fuzz: $clean targets clean, FAILED (${secs} s; log: $log)"
        grep -E ': FAILED |error' "$log" | head -n 20 | sed 's/^/    /'
    fi
fi

say "($(($(date +%s) - started)) s in all; logs in $logs/)"
say "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
say "all test stages passed"
