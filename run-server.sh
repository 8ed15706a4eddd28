#!/bin/sh
# Builds and installs vantid, then runs it in the foreground.  Debian, as root.
set -eu
cd "$(dirname "$0")"
pkgs="cmake ninja-build g++ ppp"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTID_TESTS=OFF
cmake --build build-release
cmake --install build-release
exec /usr/local/sbin/vantid -f "$@"
