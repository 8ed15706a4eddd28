#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Call set-up rate of vantid and vantilink.

    python3 bench/system/setup.py --build build [--calls 200] [--parallel 1,8,32] [--silent 20]

vantid (the build's tests/tools vantid-link copy) in one network namespace,
with vantid-fastpeer as its pppd; in the other, vantid-greclient runs P
client processes at once, each from its own address, each doing its share of
the calls in turn: connect, Start-Control-Connection, Outgoing-Call, the
peer's first frame through the tunnel, an LCP Echo-Request through the tunnel
and its reply, then Call-Clear and the end of the connection.  The manager's
fork and exec of the handler, and the handler's of the peer, are inside every
call.

Throughout, --silent connections (a port scanner's: connected, sending
nothing) stay open from one more client address; each one the server drops
at its first-packet timeout is opened again at once.

Prints, for each P: calls done, failures, calls per second (whole cycles,
clearing included), the 50th and 99th percentile and the maximum of the
set-up latency (connect to the echo reply), and how many connection attempts
the server's full listen queue turned away (TcpExt ListenOverflows of its
namespace); then every warning or error the programs logged.
"""

import argparse
import json
import os
import select
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysbench  # noqa: E402


def listen_overflows(bench):
    """The server namespace's count of connections its full listen queue
    turned away (TcpExt ListenOverflows)."""
    r = bench.srv.run(["cat", "/proc/net/netstat"], timeout=5)
    lines = [l.split() for l in r.stdout.decode().splitlines() if l.startswith("TcpExt:")]
    if len(lines) < 2 or "ListenOverflows" not in lines[0]:
        return -1
    return int(lines[1][lines[0].index("ListenOverflows")])


class SilentConnections:
    """n connections from source to the server that never send a byte, kept
    at n: each one the server closes is replaced."""

    def __init__(self, bench, source, n):
        self.bench, self.source, self.n = bench, source, n
        self.socks = []
        self.replaced = 0
        self.stopping = threading.Event()
        for _ in range(n):
            self.socks.append(self._open())
        self.thread = threading.Thread(target=self._keep, daemon=True)
        self.thread.start()

    def _open(self):
        s = self.bench.cli.socket()
        s.bind((self.source, 0))
        s.settimeout(5)
        s.connect((sysbench.SERVER, 1723))
        s.setblocking(False)
        return s

    def _keep(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select(self.socks, [], [], 0.2)
            for s in ready:
                try:
                    data = s.recv(1)
                except OSError:
                    data = b""
                if data:
                    continue
                self.socks.remove(s)
                s.close()
                try:
                    self.socks.append(self._open())
                    self.replaced += 1
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        for s in self.socks:
            s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--calls", type=int, default=200, help="calls per row")
    ap.add_argument("--parallel", default="1,8,32", help="clients at once, one row each")
    ap.add_argument("--silent", type=int, default=20,
                    help="silent connections held open throughout (default 20)")
    ap.add_argument("--json", help="also write the raw results to this file")
    args = ap.parse_args()
    levels = [int(x) for x in args.parallel.split(",")]
    load_before = "%.2f %.2f %.2f" % os.getloadavg()

    bench = sysbench.Bench(args.build, client_addrs=max(levels) + 1)
    rows, raw = [], []
    silent = None
    try:
        vantid = bench.start_vantid()
        if args.silent:
            silent = SilentConnections(bench, bench.client_addr(max(levels)), args.silent)
        for p in levels:
            per = max(1, args.calls // p)
            overflows = listen_overflows(bench)
            c = bench.client(["--setup", "--server", sysbench.SERVER, "--parallel", str(p),
                              "--calls", str(per), "--addr-base", bench.client_addr(0)])
            r = json.loads(sysbench.read_line(c, 600))
            c.wait(timeout=30)
            r["listen_overflows"] = listen_overflows(bench) - overflows
            raw.append(r)
            rows.append([p, r["calls"], r["failures"], f"{r['calls_per_s']:.1f}",
                         f"{r['p50_ms']:.1f}", f"{r['p99_ms']:.1f}", f"{r['max_ms']:.1f}",
                         r["listen_overflows"]])
            # Every handler ends before the next row starts.
            deadline = time.monotonic() + 20
            while bench.handlers(vantid.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
        if silent:
            silent.close()
            silent = None
        bench.stop(vantid)
        problems = {}
        for m in bench.syslog.messages():
            if m.level <= 4:  # warnings and errors
                problems[m.text] = problems.get(m.text, 0) + 1
    except Exception:
        bench.dump_log()
        raise
    finally:
        if silent:
            silent.close()
        bench.close()

    print(f"machine: {sysbench.machine()}; load average before the run {load_before}")
    print(f"silent connections held open: {args.silent} (opened again after the server dropped "
          f"them: {silent.replaced if silent else 0})")
    print("set-up latency: connect to the LCP echo reply through the tunnel; calls/s: whole cycles; "
          "overflows: connections the full listen queue turned away, each retried by the "
          "client's TCP after 1 s, then 3 s")
    print(sysbench.table(["parallel", "calls", "failed", "calls/s", "p50 ms", "p99 ms", "max ms", "overflows"],
                         rows))
    for text, n in sorted(problems.items(), key=lambda kv: -kv[1]):
        print(f"logged {n} x: {text}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": sysbench.machine(), "rows": raw, "log": problems}, f, indent=1)


if __name__ == "__main__":
    main()
