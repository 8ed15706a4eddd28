#!/usr/bin/python3
"""Data-path throughput of a live vantilink, against a baseline relay.

    python3 bench/system/throughput.py --build build [--duration 2] [--sizes 64,1400]

A call between two network namespaces: vantid (the build's tests/tools
vantid-link copy) starts vantilink, which starts vantid-fastpeer as its pppd;
vantid-greclient in the client namespace places the call and moves GRE
traffic.  Directions: rx is peer -> pty -> handler -> GRE -> client, tx is
client -> GRE -> handler -> pty -> peer, both is the two at once.  The peer
writes frames as fast as the pty takes them; the client sends at most
--window frames ahead of what the peer has read (so the handler's socket
never overflows and every frame is counted once).

The same run then puts vantid-baseline-relay on the same path (pty with the
same peer, raw GRE socket, same client): a relay of single frames with the
fewest system calls and no protocol work.

For each direction and payload size it prints frames/s, Mbit/s (PPP frame
bytes), the CPU microseconds per frame of the handler (or relay) process,
from /proc/PID/stat, and its system calls per frame, counted by perf stat on
the raw_syscalls:sys_enter tracepoint in a second pass of the same length
(n/a where perf does not work), and the handler's figures as a ratio to the
baseline's.  The goal: at least 0.8 of the baseline's frames/s for 1400-byte
frames in each direction.
"""

import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysbench  # noqa: E402

DIRECTIONS = ("rx", "tx", "both")


def run_client(bench, args, phases, pids_of, baseline=None):
    """Runs greclient through the phases; returns {(dir, size, perf): result}.
    baseline: a function that starts the relay once the client's GRE socket
    exists (else the client places a call with vantid)."""
    argv = ["--server", sysbench.SERVER, "--local", sysbench.CLIENT, "--shm", bench.shm_path,
            "--duration", str(args.duration), "--window", str(args.window),
            "--phases", ",".join(f"{d}:{s}" for d, s, _ in phases)]
    if baseline:
        argv += ["--baseline", "--server-call-id", "0x4000", "--call-id", "0x0101"]
    p = bench.client(argv)
    results = {}
    try:
        if baseline:
            if sysbench.read_line(p, 20) != "OPEN":
                raise RuntimeError("client: no GRE socket")
            baseline()
        line = sysbench.read_line(p, 20)
        if not line.startswith("READY"):
            raise RuntimeError(f"client: {line}")
        pids = pids_of()
        for d, s, perf in phases:
            line = sysbench.read_line(p, 20)
            if not line.startswith("BEGIN"):
                raise RuntimeError(f"client: {line}")
            p.stdin.write("go " + " ".join(str(x) for x in pids) + (" perf" if perf else "") + "\n")
            p.stdin.flush()
            line = sysbench.read_line(p, args.duration + 30)
            if not line.startswith("END "):
                raise RuntimeError(f"client: {line}")
            results[(d, s, perf)] = json.loads(line[4:])
        sysbench.read_line(p, 20)  # DONE
        p.wait(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
    return results


def figures(r):
    """frames/s, Mbit/s, frames counted, bytes counted of one phase."""
    secs = r["seconds"]
    frames = bytes_ = 0
    if r["dir"] in ("rx", "both"):
        frames += r["client_rx"]
        bytes_ += r["client_rx_bytes"]
    if r["dir"] in ("tx", "both"):
        frames += r["peer_rx"]
        bytes_ += r["peer_rx_bytes"]
    return frames / secs, bytes_ * 8 / secs / 1e6, frames


def measure(bench, args, baseline):
    phases = []
    for s in args.sizes:
        for d in DIRECTIONS:
            phases.append((d, s, False))
            if args.perf:
                phases.append((d, s, True))
    bench.reset_counters()
    if baseline:
        relay = {}

        def start_relay():
            p = bench.srv.popen([bench.relay, sysbench.SERVER, sysbench.CLIENT, "0x0101", bench.fastpeer],
                                env=dict(os.environ, VANTID_BENCH_SHM=bench.shm_path),
                                stdout=sysbench.subprocess.PIPE)
            bench.procs.append(p)
            relay["proc"] = p
            relay["pid"] = int(sysbench.read_line(p, 10).split()[0])

        try:
            return run_client(bench, args, phases, lambda: [relay["pid"]], start_relay)
        finally:
            if "proc" in relay:
                bench.stop(relay["proc"])
    vantid = bench.start_vantid()
    try:
        return run_client(bench, args, phases, lambda: bench.handlers(vantid.pid)[:1])
    finally:
        bench.stop(vantid)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--duration", type=float, default=2.0, help="measured seconds per phase")
    ap.add_argument("--sizes", default="64,1400", help="PPP frame sizes in bytes")
    ap.add_argument("--window", type=int, default=64, help="client frames in flight at most (tx)")
    ap.add_argument("--no-perf", dest="perf", action="store_false", help="skip the system call count")
    ap.add_argument("--json", help="also write every raw result to this file")
    args = ap.parse_args()
    args.sizes = [int(x) for x in args.sizes.split(",")]
    if args.perf and not shutil.which("perf"):
        print("perf not found: system calls per frame are not counted", file=sys.stderr)
        args.perf = False

    bench = sysbench.Bench(args.build)
    try:
        handler = measure(bench, args, baseline=False)
        base = measure(bench, args, baseline=True)
    except Exception:
        bench.dump_log()
        raise
    finally:
        bench.close()

    rows = []
    ratios = {}
    for s in args.sizes:
        for d in DIRECTIONS:
            out = []
            vals = {}
            for name, res in (("handler", handler), ("baseline", base)):
                r = res[(d, s, False)]
                fps, mbit, frames = figures(r)
                cpu = r["cpu"][0] if r["cpu"] else -1
                us = cpu / frames * 1e6 if frames and cpu >= 0 else float("nan")
                sc = "n/a"
                if args.perf:
                    rp = res[(d, s, True)]
                    _, _, pframes = figures(rp)
                    if rp["syscalls"] >= 0 and pframes:
                        sc = f"{rp['syscalls'] / pframes:.2f}"
                lost = r["lost_to_peer"] + r["lost_to_client"]
                vals[name] = fps
                out += [f"{fps:,.0f}", f"{mbit:,.1f}", f"{us:.2f}", sc]
                if name == "handler":
                    out.append(str(lost))
            ratio = vals["handler"] / vals["baseline"] if vals["baseline"] else float("nan")
            ratios[(d, s)] = ratio
            rows.append([d, s] + out + [f"{ratio:.2f}"])
    header = ["dir", "bytes", "handler fr/s", "Mbit/s", "cpu us/fr", "sysc/fr", "lost",
              "baseline fr/s", "Mbit/s", "cpu us/fr", "sysc/fr", "ratio"]
    print(f"machine: {sysbench.machine()}")
    print(f"{args.duration:g} s per phase, client window {args.window} frames; "
          "rx = peer->pty->handler->GRE->client, tx = client->GRE->handler->pty->peer")
    print(sysbench.table(header, rows))
    big = max(args.sizes)
    verdicts = []
    for d in ("rx", "tx"):
        r = ratios.get((d, big))
        if r is not None:
            verdicts.append(f"{d} {r:.2f} {'met' if r >= 0.8 else 'NOT met'}")
    print(f"goal handler >= 0.8 x baseline frames/s at {big} bytes: " + ", ".join(verdicts))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": sysbench.machine(),
                       "handler": {f"{k[0]}:{k[1]}:{int(k[2])}": v for k, v in handler.items()},
                       "baseline": {f"{k[0]}:{k[1]}:{int(k[2])}": v for k, v in base.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
