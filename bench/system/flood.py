# SPDX-License-Identifier: GPL-2.0-or-later
"""What a flood from the client's address costs a live call.

A live call runs across a router namespace (the real vantilink with the test
PPP peer; tests/proc/routerrig.py).  For each kind of flood packet the router
sends FLOOD packets (default 100,000) with the client's address as fast as
its raw socket takes them, while the client sends a probe frame every
INTERVAL ms; then the client sends probes once more after the flood.  For
each kind it prints the probes delivered to pppd during the flood (goal: at
least 90%) and after it (goal: all), the handler's CPU time and its log lines
per 1,000 flood packets.

    python3 bench/system/flood.py --build build [--packets 100000] [--interval 2]

Run as root, with a build of the tests (-DVANTID_BENCH=ON as run-tests.sh
makes).  Every program runs in namespaces the benchmark makes and removes;
the syslog capture is the harness's private /dev/log.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import sysbench

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(sysbench.SOURCE, "tests", "tools")


cpu_seconds = sysbench.cpu_seconds


def one_kind(h, kind, args, tmp):
    import linkrig
    import routerrig
    made = []

    def netns(tag="ns"):
        ns = h.NetNS(tag)
        made.append(ns)
        return ns
    os.makedirs(tmp, exist_ok=True)
    syslog = h.SyslogCapture(tmp)
    r = None
    try:
        r = routerrig.Rig(netns, syslog, _Path(tmp))
        r.send(5)
        r.wait_peer(lambda f: len(f) == 5, "5 frames")
        lines_before = len(r.h.texts())
        cpu_before = cpu_seconds(r.h.pid)
        flooder = r.rtr.popen([sys.executable, os.path.join(TOOLS, "netfaults.py"), "flood",
                               routerrig.CLIENT, routerrig.SERVER, kind, str(r.server_call_id),
                               str(r.gre.next_seq + 3500), str(args.packets)],
                              stdout=subprocess.PIPE, text=True)
        first = len(r.sent)
        while flooder.poll() is None:
            r.send(1)
            time.sleep(args.interval / 1000)
        during = r.sent[first:]
        report = flooder.stdout.read().split()
        sent, seconds = int(report[1]), float(report[3])
        linkrig.wait_in_select(r.h.pid, timeout=30)  # the flood is absorbed
        cpu = cpu_seconds(r.h.pid) - cpu_before
        lines = len(r.h.texts()) - lines_before
        after_first = len(r.sent)
        r.send(50, interval=args.interval / 1000)
        after = r.sent[after_first:]
        frames = r.wait_peer(lambda f: after[-1] in f, "the last probe", timeout=10)
        got = set(frames)
        return {
            "kind": kind, "flood packets": sent, "flood s": round(seconds, 3),
            "flood kpps": round(sent / seconds / 1000, 1) if seconds else 0,
            "probes during": len(during),
            "delivered during %": round(100 * sum(f in got for f in during) / max(1, len(during)), 1),
            "delivered after %": round(100 * sum(f in got for f in after) / len(after), 1),
            "handler CPU ms / 1000 pkts": round(1000 * cpu / sent * 1000, 3),
            "log lines / 1000 pkts": round(lines / sent * 1000, 3),
            "handler alive": h.process_alive(r.h.pid),
        }
    finally:
        if r:
            r.close()
        for ns in reversed(made):
            ns.close()
        syslog.close()


class _Path(str):
    """Enough of pathlib for the rig: tmp / "rec"."""

    def __truediv__(self, other):
        return _Path(os.path.join(self, other))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--packets", type=int, default=100000)
    ap.add_argument("--interval", type=float, default=2.0, help="ms between probe frames")
    ap.add_argument("--kinds", default=",".join(_kinds()))
    ap.add_argument("--json")
    args = ap.parse_args()
    h = sysbench.import_harness(args.build)
    sys.path.insert(0, TOOLS)
    if not os.access(h.VANTILINK, os.X_OK):
        sys.exit(f"missing {h.VANTILINK}: build first")
    rows = []
    base = tempfile.mkdtemp(prefix="vantid-flood-")
    try:
        for i, kind in enumerate(args.kinds.split(",")):
            rows.append(one_kind(h, kind, args, os.path.join(base, str(i))))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    cols = list(rows[0].keys())
    print(sysbench.table(cols, [[row[c] for c in cols] for row in rows]))
    print("machine:", sysbench.machine())
    ok = all(r["delivered during %"] >= 90 and r["delivered after %"] == 100 and r["handler alive"]
             for r in rows)
    print("goal (>= 90% of probes during each flood, all after):", "met" if ok else "NOT met")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": sysbench.machine(), "rows": rows}, f, indent=1)
    return 0 if ok else 1


def _kinds():
    sys.path.insert(0, TOOLS)
    import netfaults
    return netfaults.FLOOD_KINDS


if __name__ == "__main__":
    sys.exit(main())
