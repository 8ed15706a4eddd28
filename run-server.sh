#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds and installs vantid, then runs it in the foreground.  Debian, as root.
#
# The example configuration is installed as /etc/vantid.conf (and the pppd
# options as /etc/ppp/options.vantid) only when there is none yet.  vantid
# logs to syslog and, running in the foreground on this terminal, copies its
# messages here too; pppd's messages this script shows by following the
# journal or /var/log/syslog.  Ctrl-C stops the server in order (see
# packaging/foreground.sh).  Arguments are passed on to vantid (see man
# vantid).
set -eu
cd "$(dirname "$0")"
. packaging/need-debs.sh
need_debs cmake ninja-build g++ ppp ppp-dev
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTID_TESTS=OFF
cmake --build build-release
cmake --install build-release

say() { echo "run-server.sh: $*"; }
conf=/etc/vantid.conf

if [ ! -e "$conf" ]; then
    install -m 644 packaging/vantid.conf "$conf"
    say "installed the example configuration as $conf"
fi
if [ ! -e /etc/ppp/options.vantid ]; then
    install -D -m 644 packaging/options.vantid /etc/ppp/options.vantid
    say "installed pppd's options for vantid as /etc/ppp/options.vantid (MS-CHAPv2 and MPPE-128 required)"
fi
say "settings in use from $conf (man vantid.conf explains them):"
grep -v '^#' "$conf" | grep -v '^[[:space:]]*$' | sed 's/^/    /' || echo "    (none: every setting has its default)"

# What every call needs: pppd, and PPP support in the kernel.
ppp=$(sed -n 's/^ppp[[:blank:]]\{1,\}//p' "$conf" | head -n 1)
ppp=${ppp:-/usr/sbin/pppd}
if ! command -v "$ppp" >/dev/null 2>&1; then
    say "WARNING: the PPP daemon $ppp is missing (Debian package ppp): vantid will not start."
fi
if [ ! -c /dev/ppp ]; then
    say "WARNING: /dev/ppp is missing: this kernel has no PPP support (try 'modprobe ppp_generic';"
    say "         a container needs the host's /dev/ppp).  Clients can connect, but every call"
    say "         will fail when pppd starts."
fi
if ! grep -Eq '^[^#[:space:]]+[[:space:]]+("vantid"|vantid|\*)[[:space:]]' /etc/ppp/chap-secrets 2>/dev/null; then
    say "no user for the server name 'vantid' in /etc/ppp/chap-secrets yet; add one line per user:"
    say "    alice   vantid   \"a-long-random-password\"   *"
fi

# vantid copies its own messages to this terminal; pppd's are only in syslog.
follower=""
if [ -S /dev/log ] && [ -d /run/systemd/journal ] && command -v journalctl >/dev/null 2>&1; then
    say "showing pppd's log here as well (journalctl -f -t pppd)"
    journalctl -f -n all --since "$(date '+%Y-%m-%d %H:%M:%S')" -t pppd &
    follower=$!
elif [ -S /dev/log ] && [ -r /var/log/syslog ]; then
    say "showing pppd's log here as well (from /var/log/syslog)"
    tail -F -n 0 --pid=$$ /var/log/syslog 2>/dev/null | grep --line-buffered -E ' pppd\[' &
    follower=$!
elif [ -S /dev/log ]; then
    say "pppd logs to syslog (ident pppd): see your syslog daemon's files"
else
    say "WARNING: nothing listens on /dev/log: vantid's messages appear only here, and pppd's"
    say "         are lost.  Start a syslog daemon first (for example: apt-get install rsyslog),"
    say "         or run vantid as a service (systemctl start vantid) and read the log with:"
    say "         journalctl -f -t vantid -t pppd"
fi
# The follower ignores Ctrl-C like any background job of a script: end it
# here (tail also ends by itself once this script has gone).
stop_follower() {
    [ -z "$follower" ] || kill "$follower" 2>/dev/null || true
}
trap stop_follower EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "starting vantid in the foreground; Ctrl-C stops it and ends every session in order"
# foreground.sh prints the closing status line; a Ctrl-C reaches it too, and
# the trap above runs once it has stopped the server.
status=0
sh packaging/foreground.sh /usr/local/sbin/vantid "$@" || status=$?
exit "$status"
