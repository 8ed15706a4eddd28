#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# packaging/build-deb.sh [BUILD_DIR]
#
# Builds the Debian package of vantid from this tree: a release build
# installed under /usr, packed by CPack into BUILD_DIR/vantid_VERSION_ARCH.deb
# (BUILD_DIR defaults to build-deb at the top of the tree).  Debian, as root
# when packages must be installed.  Install the result with
#     apt-get install ./build-deb/vantid_*.deb
# and check it with
#     lintian build-deb/vantid_*.deb
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-deb}

# dpkg-dev gives dpkg-shlibdeps (the package's library dependencies);
# ppp-dev the headers of the pppd plugin.
. "$top/packaging/need-debs.sh"
need_debs cmake ninja-build g++ ppp-dev dpkg-dev

# Debian's hardening flags, as every Debian package is built with
# (fortified libc calls, stack protector, read-only relocations bound now).
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DVANTID_TESTS=OFF \
    -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)"
cmake --build "$build"
(cd "$build" && cpack -G DEB)
ls "$build"/vantid_*.deb
