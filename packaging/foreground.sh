#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# packaging/foreground.sh PROGRAM [ARG...]
#
# Runs the manager PROGRAM in the foreground ("PROGRAM -f ARG...") on this
# terminal for run-server.sh, and stops it in order on Ctrl-C or SIGTERM.
#
# The server runs in a session of its own, so the terminal's Ctrl-C (SIGINT
# to the terminal's foreground process group) reaches this script alone and
# never a handler directly.  The script then stops the server as stopping
# the service does: SIGTERM to the manager, which stops accepting clients,
# then SIGTERM to all its handlers at once ("vantid --stop-sessions"), each
# of which clears its call with its client
# (Call-Disconnect-Notify, then Stop-Control-Connection-Request) and ends its
# pppd before it exits.  Handlers still running when the manager ends on its
# own (a fatal error) are stopped the same way, since nothing could reach
# them after this script.  The closing status line, the manager's exit
# status, is printed in every case, and is this script's status.
set -u
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARG...]" >&2; exit 2; }
program=$1
shift

say() { echo "run-server.sh: $*"; }

# manager: the manager's pid while it has not been reaped, so that a later
# Ctrl-C can never signal a process that reuses the number.
manager=""
stopping=""
stop_manager() {
    stopping=yes
    interrupted=yes
    [ -z "$manager" ] || kill -TERM "$manager" 2>/dev/null || true
}
trap stop_manager INT TERM

# Without job control an asynchronous command is no process group leader,
# so setsid(1) makes the new session in this very process: $! is the
# manager, and the leader of its session and process group, which every
# handler and pppd of the server joins.
setsid "$program" -f "$@" &
pid=$!
manager=$pid
[ -z "$stopping" ] || stop_manager

# A trapped signal interrupts wait, which then returns more than 128 while
# the manager runs on; waiting again returns the manager's own status.
status=0
while :; do
    interrupted=""
    wait "$pid"
    status=$?
    [ -n "$interrupted" ] && [ "$status" -gt 128 ] || break
done
manager=""

# With the manager gone, "PROGRAM --stop-sessions" tells every handler with
# a session entry at once, through pid descriptors, and waits for them; its
# cost follows the sessions, not the processes of the machine.  A handler
# that could not write its entry is found afterwards among the members of
# the group whose parent is outside it (every pppd is a handler's child, and
# is left to it), and all of those are told by one kill command.  Each
# handler is signalled once: a second SIGTERM would cut short its waits for
# the client's answers.
stop_unlisted_handlers() {
    handlers=""
    for dir in /proc/[0-9]*; do
        read -r stat 2>/dev/null <"$dir/stat" || continue
        set -- ${stat##*) }
        [ "$3" = "$pid" ] || continue
        parent=""
        read -r parent 2>/dev/null <"/proc/$2/stat" || parent=""
        if [ -n "$parent" ]; then
            set -- ${parent##*) }
            [ "$3" != "$pid" ] || continue
        fi
        handlers="$handlers ${dir#/proc/}"
    done
    # A handler that ended since the scan makes kill complain, not stop.
    [ -z "$handlers" ] || kill -TERM $handlers 2>/dev/null || true
}

if kill -0 "-$pid" 2>/dev/null; then
    say "waiting for the handlers to clear their calls with their clients"
    # A handler's whole disconnect sequence is bounded at 10 seconds.
    "$program" --stop-sessions || true
    if kill -0 "-$pid" 2>/dev/null; then
        stop_unlisted_handlers
    fi
    tries=0
    while kill -0 "-$pid" 2>/dev/null && [ "$tries" -lt 75 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    if kill -0 "-$pid" 2>/dev/null; then
        say "WARNING: processes of the server are still running: kill -KILL -$pid ends them"
    fi
fi
say "vantid ended with status $status"
exit "$status"
