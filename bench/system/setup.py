#!/usr/bin/python3
"""Call set-up rate of vantid and vantilink.

    python3 bench/system/setup.py --build build [--calls 200] [--parallel 1,8,32]

vantid (the build's tests/tools vantid-link copy) in one network namespace,
with vantid-fastpeer as its pppd; in the other, vantid-greclient runs P
client processes at once, each from its own address, each doing its share of
the calls in turn: connect, Start-Control-Connection, Outgoing-Call, the
peer's first frame through the tunnel, an LCP Echo-Request through the tunnel
and its reply, then Call-Clear and the end of the connection.  The manager's
fork and exec of the handler, and the handler's of the peer, are inside every
call.

Prints, for each P: calls done, failures, calls per second (whole cycles,
clearing included), the 50th and 99th percentile and the maximum of the
set-up latency (connect to the echo reply), and how many connection attempts
the server's full listen queue turned away (TcpExt ListenOverflows of its
namespace); then every warning or error the programs logged.
"""

import argparse
import json
import os
import sys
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--calls", type=int, default=200, help="calls per row")
    ap.add_argument("--parallel", default="1,8,32", help="clients at once, one row each")
    ap.add_argument("--json", help="also write the raw results to this file")
    args = ap.parse_args()
    levels = [int(x) for x in args.parallel.split(",")]

    bench = sysbench.Bench(args.build, client_addrs=max(levels))
    rows, raw = [], []
    try:
        vantid = bench.start_vantid()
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
        bench.stop(vantid)
        problems = {}
        for m in bench.syslog.messages():
            if m.level <= 4:  # warnings and errors
                problems[m.text] = problems.get(m.text, 0) + 1
    except Exception:
        bench.dump_log()
        raise
    finally:
        bench.close()

    print(f"machine: {sysbench.machine()}")
    print("set-up latency: connect to the LCP echo reply through the tunnel; calls/s: whole cycles; "
          "overflows: connections the full listen queue (backlog 3) turned away, each retried by the "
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
