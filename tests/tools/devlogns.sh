#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# devlogns.sh [--empty DIR]... SOCKET COMMAND [ARG...]
#
# Run under "unshare -m --propagation private": gives the command a /dev of its
# own in which /dev/log is SOCKET, a datagram socket owned by the test, so that
# the real syslog(3) of the programs under test reaches the test.  Each
# --empty DIR is covered with an empty file system, so that what the machine
# has installed there (a handler at the manager's fixed path) cannot change
# what the programs under test find.  The machine's own /dev, /dev/log and
# directories are never touched: everything here happens in the private
# mount namespace.
set -e
while [ "$1" = --empty ]; do
    mount -t tmpfs -o mode=755,size=64k tmpfs "$2"
    shift 2
done
sock=$1
shift
save=$(mktemp -d /tmp/devlogns.XXXXXX)
mount --rbind /dev "$save"
mount -t tmpfs -o mode=755,size=1m tmpfs /dev
for n in null zero full random urandom tty; do
    [ -e "$save/$n" ] || continue
    : >"/dev/$n"
    mount --bind "$save/$n" "/dev/$n"
done
for d in pts shm; do
    [ -d "$save/$d" ] || continue
    mkdir "/dev/$d"
    mount --rbind "$save/$d" "/dev/$d"
done
# The pty multiplexer must be the one of the devpts mounted at /dev/pts.
ln -s pts/ptmx /dev/ptmx
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin
ln -s fd/1 /dev/stdout
ln -s fd/2 /dev/stderr
: >/dev/log
mount --bind "$sock" /dev/log
umount -l "$save"
rmdir "$save"
exec "$@"
