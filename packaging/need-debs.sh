# SPDX-License-Identifier: GPL-2.0-or-later
# need_debs PACKAGE...: installs the Debian packages among PACKAGE... that are
# missing.  Sourced by the tree's set-up scripts; runs as root.
need_debs() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
    fi
}
