#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Call set-up latency of a good client while another address floods the
server with connections that open, send a Start-Control-Connection-Request
and close at once.

    python3 bench/system/churnflood.py --build build [--calls 200] [--flooders 2] [--args "-R 10"]

vantid (the build's tests/tools vantid-link copy, with its default per-source
bounds unless --args says otherwise) in one network namespace, with
vantid-fastpeer as its pppd; in the other, vantid-greclient does --calls
whole calls one at a time, --gap seconds apart, from its own address (connect,
Start-Control-Connection, Outgoing-Call, the peer's first frame, an LCP echo
through the tunnel, Call-Clear), first alone, then while --flooders
processes churn connections from one other address as fast as they can.

Prints, for each row: calls, failures, the 50th and 99th percentile and the
maximum set-up latency, and for the flood window the connections the flood
made per second, the handlers the manager launched per second, the
connections it refused for their rate per second, the log lines per second
of all programs, and the listen-queue overflows.
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysbench  # noqa: E402

MAGIC = 0x1A2B3C4D


def sccrq():
    head = struct.pack("!HHIHH", 156, 1, MAGIC, 1, 0)
    body = struct.pack("!HBBIIHH64s64s", 0x0100, 0, 0, 1, 1, 1, 0, b"flood", b"flood")
    return head + body


def flood(source, server, seconds):
    """The flooder's own loop (run inside the client namespace)."""
    msg = sccrq()
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.connect((server, 1723))
            s.sendall(msg)
            n += 1
        except OSError:
            pass
        s.close()
    print(n, flush=True)


def manager_counts(status_dir):
    sys.path.insert(0, os.path.join(sysbench.SOURCE, "tests", "proc"))
    import mgrutil  # noqa: E402
    return mgrutil.read_manager_stats(status_dir) or {}


def one_row(bench, calls, source, gap):
    """calls set-ups, one greclient call at a time, gap seconds apart (a
    person's client, within the per-source rate); their latencies."""
    lat, failures = [], 0
    for _ in range(calls):
        c = bench.client(["--setup", "--server", sysbench.SERVER, "--parallel", "1",
                          "--calls", "1", "--addr-base", source], stderr=subprocess.DEVNULL)
        r = json.loads(sysbench.read_line(c, 60))
        c.wait(timeout=30)
        if r["failures"] or not r["calls"]:
            failures += 1
        else:
            lat.append(r["max_ms"])
        time.sleep(gap)
    lat.sort()
    pick = (lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]) if lat else (lambda q: float("nan"))
    return {"calls": len(lat), "failures": failures, "p50_ms": pick(0.50), "p99_ms": pick(0.99),
            "max_ms": lat[-1] if lat else float("nan"), "latencies_ms": lat}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--calls", type=int, default=200, help="calls of the good client per row")
    ap.add_argument("--gap", type=float, default=0.15, help="seconds between the good calls")
    ap.add_argument("--flooders", type=int, default=2, help="flooding processes (one address)")
    ap.add_argument("--args", default="", help="extra vantid options, e.g. \"-R 10 -B 64\"")
    ap.add_argument("--json", help="also write the raw results to this file")
    ap.add_argument("--flood", nargs=3, metavar=("SOURCE", "SERVER", "SECONDS"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.flood:
        flood(args.flood[0], args.flood[1], float(args.flood[2]))
        return
    load_before = "%.2f %.2f %.2f" % os.getloadavg()

    bench = sysbench.Bench(args.build, client_addrs=2)
    status = os.path.join(bench.tmp, "status")
    os.makedirs(status)
    rows, raw = [], []
    try:
        vantid = bench.start_vantid(args.args.split(), env={"VANTID_STATUS_DIR": status})
        good, bad = bench.client_addr(0), bench.client_addr(1)

        r = one_row(bench, args.calls, good, args.gap)
        raw.append(dict(r, row="alone"))
        rows.append(["alone", r["calls"], r["failures"], f"{r['p50_ms']:.1f}",
                     f"{r['p99_ms']:.1f}", f"{r['max_ms']:.1f}", "", "", "", ""])

        before = manager_counts(status)
        lines = len(bench.syslog.messages())
        t0 = time.monotonic()
        # Long enough for the good client's calls; ended when they are done.
        flooders = [bench.cli.popen([sys.executable, os.path.abspath(__file__), "--flood", bad,
                                     sysbench.SERVER, "600"], stdout=subprocess.DEVNULL) for _ in range(args.flooders)]
        bench.procs.extend(flooders)
        time.sleep(1.0)  # the flood under way, the bucket spent
        r = one_row(bench, args.calls, good, args.gap)
        elapsed = time.monotonic() - t0
        after = manager_counts(status)
        lines = len(bench.syslog.messages()) - lines
        made = after.get("accepted", 0) - before.get("accepted", 0)
        for p in flooders:
            p.terminate()
        for p in flooders:
            p.wait(timeout=10)

        def rate(name):
            return f"{(after.get(name, 0) - before.get(name, 0)) / elapsed:.0f}"
        raw.append(dict(r, row="flood", seconds=elapsed, accepted=made,
                        launched=after.get("handlers_launched", 0) - before.get("handlers_launched", 0),
                        refused_rate=after.get("refused_rate", 0) - before.get("refused_rate", 0),
                        log_lines=lines))
        rows.append(["flood", r["calls"], r["failures"], f"{r['p50_ms']:.1f}", f"{r['p99_ms']:.1f}",
                     f"{r['max_ms']:.1f}", f"{made / elapsed:.0f}", rate("handlers_launched"),
                     rate("refused_rate"), f"{lines / elapsed:.0f}"])
        bench.stop(vantid)
    except Exception:
        bench.dump_log()
        raise
    finally:
        bench.close()

    print(f"machine: {sysbench.machine()}; load average before the run {load_before}")
    print(f"vantid options: {args.args or '(defaults)'}; flooders: {args.flooders} from one address")
    print(f"set-up latency: connect to the LCP echo reply through the tunnel, one call at a time, "
          f"{args.gap} s apart")
    print(sysbench.table(["row", "calls", "failed", "p50 ms", "p99 ms", "max ms", "flood conn/s",
                          "forks/s", "refused/s", "log lines/s"], rows))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": sysbench.machine(), "rows": raw}, f, indent=1)


if __name__ == "__main__":
    main()
