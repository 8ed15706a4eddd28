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
clearing included) and the 50th and 99th percentile and the maximum of the
set-up latency (connect to the echo reply).
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysbench  # noqa: E402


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
            c = bench.client(["--setup", "--server", sysbench.SERVER, "--parallel", str(p),
                              "--calls", str(per), "--addr-base", bench.client_addr(0)])
            r = json.loads(sysbench.read_line(c, 600))
            c.wait(timeout=30)
            raw.append(r)
            rows.append([p, r["calls"], r["failures"], f"{r['calls_per_s']:.1f}",
                         f"{r['p50_ms']:.1f}", f"{r['p99_ms']:.1f}", f"{r['max_ms']:.1f}"])
            # Every handler ends before the next row starts.
            deadline = time.monotonic() + 20
            while bench.handlers(vantid.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
        bench.stop(vantid)
    except Exception:
        bench.dump_log()
        raise
    finally:
        bench.close()

    print(f"machine: {sysbench.machine()}")
    print("set-up latency: connect to the LCP echo reply through the tunnel; calls/s: whole cycles")
    print(sysbench.table(["parallel", "calls", "failed", "calls/s", "p50 ms", "p99 ms", "max ms"], rows))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": sysbench.machine(), "rows": raw}, f, indent=1)


if __name__ == "__main__":
    main()
