#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The stop of many sessions: how long until every client has had its goodbye.

    python3 bench/system/stop.py --build build [--sessions 10000] [--per-client 500]

vantid (the build's tests/tools vantid-link copy, delegate mode) with
vantid-fastpeer as its pppd; vantid-greclient processes, one per client
address (--per-client calls each), hold the sessions open.  Then the stop
that the service unit makes: SIGTERM to the manager, then
"vantid --stop-sessions", which tells every handler at once.  Each handler
sends its client a Call-Disconnect-Notify and a
Stop-Control-Connection-Request, which the client answers, and closes.

Prints the sessions, how many Call-Disconnect-Notify and
Stop-Control-Connection-Request messages the clients received, the time
from the stop's start until the last client connection closed, the time
--stop-sessions took until it saw every handler gone, and its output.

Each session takes a pseudo-terminal and two processes: 10,000 sessions need
kernel.pty.max above 10,000 (4096 by default) and room under
kernel.pid_max; the script refuses more sessions than pty.max allows.
The goal: 10,000 sessions, every client with its goodbye, all gone within
20 s (the unit's TimeoutStopSec).
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysbench  # noqa: E402

GOAL_S = 20.0


def read_int(path):
    with open(path) as f:
        return int(f.read())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--sessions", type=int, default=10000)
    ap.add_argument("--per-client", type=int, default=500, help="sessions per client address (at most 512)")
    args = ap.parse_args()
    n = args.sessions
    room = read_int("/proc/sys/kernel/pty/max") - read_int("/proc/sys/kernel/pty/nr") - 50
    if n > room:
        sys.exit(f"only {room} pseudo-terminals free (kernel.pty.max); raise it, for example "
                 f"sysctl -w kernel.pty.max={max(65536, 2 * n)}")
    shares = [args.per_client] * (n // args.per_client)
    if n % args.per_client:
        shares.append(n % args.per_client)

    bench = sysbench.Bench(args.build, client_addrs=len(shares))
    try:
        # Each client address holds --per-client sessions: the per-source bounds
        # are lifted, since every client here is the same tester.
        # The stand-in pppd authenticates nobody: the wait for it is lifted too.
        vantid = bench.start_vantid(["-D", "-C", str(n + 10), "-L", str(args.per_client + 10), "-R", "0",
                                     "--authtimeout", "3600"])
        clients = []
        t_setup = time.monotonic()
        for i, share in enumerate(shares):
            clients.append(bench.client(["--hold", str(share), "--server", sysbench.SERVER,
                                         "--local", bench.client_addr(i)]))
        for c in clients:
            line = sysbench.read_line(c, 120 + n // 20)
            if not line.startswith("READY"):
                raise RuntimeError(f"client: {line}")
        setup_s = time.monotonic() - t_setup
        time.sleep(1.0)
        handlers = len(bench.handlers(vantid.pid))

        start = time.monotonic()
        bench.stop(vantid)
        r = bench.srv.run([bench.vantid, "--stop-sessions"], timeout=60)
        stop_cmd_s = time.monotonic() - start
        ends = [sysbench.read_line(c, 60).split() for c in clients]
        for c in clients:
            c.wait(timeout=30)
        ended = sum(int(e[1]) for e in ends)
        disconnects = sum(int(e[3]) for e in ends)
        stops = sum(int(e[5]) for e in ends)
        last = max(float(e[7]) for e in ends) - start
    except Exception:
        bench.dump_log()
        raise
    finally:
        bench.close()

    print(f"machine: {sysbench.machine()}")
    print(f"{n} sessions up in {setup_s:.1f} s ({handlers} handlers running)")
    print(sysbench.table(["sessions", "closed", "Call-Disconnect-Notify", "Stop-Control-Connection-Request",
                          "last client closed (s)", "--stop-sessions (s)"],
                         [[n, ended, disconnects, stops, f"{last:.2f}", f"{stop_cmd_s:.2f}"]]))
    print("--stop-sessions said: " + r.stdout.decode().strip().replace("\n", "; "))
    # Every session was still up when the stop began, and each got its goodbye.
    ok = handlers == ended == disconnects == stops == n and last < GOAL_S
    print(f"goal: every client its goodbye, all gone within {GOAL_S:.0f} s: {'met' if ok else 'NOT met'}")


if __name__ == "__main__":
    main()
