#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds vantid and runs its whole test suite: unit and process tests, then the
# same under AddressSanitizer and UndefinedBehaviorSanitizer, then a short run
# of every fuzz target.  Debian, as root (the process tests make network
# namespaces and raw sockets).
set -eu
cd "$(dirname "$0")"

. packaging/need-debs.sh
need_debs cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest iproute2 util-linux procps clang libclang-rt-14-dev ppp ppp-dev groff-base mandoc dpkg-dev lintian

jobs=$(nproc)
cmake -S . -B build -G Ninja -DVANTID_WERROR=ON -DVANTID_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-san -G Ninja -DVANTID_WERROR=ON -DVANTID_SANITIZE=ON
cmake --build build-san -j "$jobs"
ctest --test-dir build-san --output-on-failure -j "$jobs"

if [ -f fuzz/run.sh ]; then
    sh fuzz/run.sh "${VANTID_FUZZ_SECONDS:-12}"
fi
echo "all test stages passed"
