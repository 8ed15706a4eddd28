#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Data-path throughput of a live vantilink, against a baseline relay.

    python3 bench/system/throughput.py --build build [--duration 2] [--sizes 64,1400] [--repeat N]

A call between two network namespaces: vantid (the build's tests/tools
vantid-link copy) starts vantilink, which starts vantid-fastpeer as its pppd;
vantid-greclient in the client namespace places the call and moves GRE
traffic.  Directions: rx is peer -> pty -> handler -> GRE -> client, tx is
client -> GRE -> handler -> pty -> peer, both is the two at once.  The peer
writes frames as fast as the pty takes them; the client sends at most
--window frames ahead of what the peer has read (so the handler's socket
never overflows and every frame is counted once), in bursts of up to
--burst frames with one sendmmsg (the load arrives as bursts, as from a
busy link), spinning on the shared counters while its window is full: on a
machine with few cores the spin takes CPU from the programs measured.  It
takes what arrives with recvmmsg, 16 at a time.

The same run then puts vantid-baseline-relay on the same path (pty with the
same peer, raw GRE socket, same client): a relay of single frames with the
fewest system calls and no protocol work.

For each direction and payload size it prints frames/s, Mbit/s (PPP frame
bytes), the CPU microseconds per frame of the handler (or relay) process,
all and in user space, from /proc/PID/stat, its system calls per frame,
counted by perf stat on the raw_syscalls:sys_enter tracepoint in a second
pass of the same length (n/a where perf does not work), and the handler's
frames/s as a ratio to the baseline's.  With --repeat N the handler and the
baseline take turns N times and each cell is the median run.

In the same run it then measures (each can be left out):
  - the limits of the path's two halves alone: the pseudo-terminal with the
    same peer and nothing else (vantid-pathlimit pty), and a raw GRE socket
    between the namespaces (vantid-pathlimit gre-blast -> gre-sink, batched
    system calls), each direction; the handler's frames/s against the lower;
  - the latency of lone frames through the handler (probes 2 ms apart that
    the peer answers at once), one way each direction, p50 and p99;
  - the NAT neighbour: a second, idle call from the client's address while
    the first carries tx traffic, and the idle handler's CPU per packet of
    the busy call.
Goals: system calls per frame <= 0.5 each direction; frames/s >= 1.5 x the
baseline at 64 bytes and >= 0.8 x the lower limit at 1400 bytes, each
direction; the idle neighbour under 0.5 us per busy-call packet.

With --tools DIR the benchmark tools come from DIR (bench/system of another
build), so that an older build's programs can be measured with these tools.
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
            "--duration", str(args.duration), "--window", str(args.window), "--burst", str(args.burst),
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
            results[(d, s, perf)]["own_socket"] = bench.own_gre_sockets() > 0
            # The handler's private memory after each phase of traffic (the
            # call may end right after the last).
            for i, pid in enumerate(pids):
                try:
                    kib = sysbench.private_kib(pid)
                except (FileNotFoundError, ProcessLookupError):
                    continue
                seen = results.setdefault("private_kib", [0] * len(pids))
                seen[i] = max(seen[i], kib)
        sysbench.read_line(p, 20)  # DONE
        p.wait(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
    return results


def measure_limits(bench, args):
    """{(kind, dir, size): frames/s} of the pty and of a raw GRE socket alone."""
    out = {}
    for size in args.sizes:
        for d in ("rx", "tx"):
            bench.reset_counters()
            p = bench.srv.popen([bench.pathlimit, "pty", "--shm", bench.shm_path, "--dir", d, "--size",
                                 str(size), "--duration", str(args.duration), bench.fastpeer],
                                stdout=sysbench.subprocess.PIPE)
            bench.procs.append(p)
            r = json.loads(sysbench.read_line(p, args.duration + 20))
            p.wait(timeout=10)
            out[("pty", d, size)] = r["frames"] / r["seconds"]
            # rx: server -> client; tx: client -> server.
            sink_ns, blast_ns = (bench.cli, bench.srv) if d == "rx" else (bench.srv, bench.cli)
            sink_addr, blast_addr = ((sysbench.CLIENT, sysbench.SERVER) if d == "rx"
                                     else (sysbench.SERVER, sysbench.CLIENT))
            sink = sink_ns.popen([bench.pathlimit, "gre-sink", "--local", sink_addr, "--peer", blast_addr,
                                  "--duration", str(args.duration)], stdout=sysbench.subprocess.PIPE)
            bench.procs.append(sink)
            if sysbench.read_line(sink, 10) != "READY":
                raise RuntimeError("gre-sink did not start")
            blast = blast_ns.popen([bench.pathlimit, "gre-blast", "--local", blast_addr, "--peer", sink_addr,
                                    "--size", str(size), "--duration", str(args.duration)])
            bench.procs.append(blast)
            r = json.loads(sysbench.read_line(sink, args.duration + 20))
            sink.wait(timeout=10)
            blast.wait(timeout=args.duration + 20)
            out[("gre", d, size)] = r["frames"] / r["seconds"]
    return out


def measure_neighbour(bench, args):
    """Two calls from the client's address, one idle: per tx phase, the idle
    and the busy handler's CPU microseconds per packet of the busy call."""
    vantid = bench.start_vantid()
    hold = bench.client(["--server", sysbench.SERVER, "--local", sysbench.CLIENT, "--hold", "1"])
    try:
        if not sysbench.read_line(hold, 20).startswith("READY"):
            raise RuntimeError("the idle call was not placed")
        idle = bench.handler_of_call(vantid.pid, 0x2000)
        phases = [("tx", s, False) for s in args.sizes]
        bench.reset_counters()

        def pids():
            return [bench.handler_of_call(vantid.pid, 0x0101), idle]

        res = run_client(bench, args, phases, pids)
        out = {}
        for key, r in res.items():
            if key == "private_kib":
                continue
            s = key[1]
            packets = r["client_tx"]
            out[s] = tuple(r["cpu"][i] / packets * 1e6 if packets else float("nan") for i in (1, 0))
        return out
    finally:
        hold.stdin.close()
        try:
            hold.wait(timeout=20)
        except sysbench.subprocess.TimeoutExpired:
            hold.kill()
        bench.stop(vantid)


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
    if not baseline and args.latency:
        phases.append(("lat", args.latency, False))
    if not baseline and args.demux:
        # Warm-up before the first phase and before each tx phase (not
        # measured): a busy call moves to a socket of its own after about a
        # second of frames from the client, and the rx phases before, with
        # none, give the place back after 5 s.
        warm = []
        for i, ph in enumerate(phases):
            if i == 0 or (ph[0] == "tx" and not ph[2]):
                warm.append(("tx", ph[1], None))
            warm.append(ph)
        phases = warm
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
    demux = bench.start_demux() if args.demux else None
    # The stand-in pppd never authenticates: no end after the usual 30 s
    # while the phases run.
    vantid = bench.start_vantid(["--authtimeout", "3600"],
                                env={"VANTID_DEMUX_SOCKET": bench.demux_path if demux else "/nonexistent/gre.sock"})
    try:
        return run_client(bench, args, phases,
                          lambda: bench.handlers(vantid.pid)[:1] + ([demux.pid] if demux else []))
    finally:
        bench.stop(vantid)
        if demux:
            bench.stop(demux)


def cell(runs, d, s, perf):
    """Median over the runs of one phase: frames/s, Mbit/s, CPU us per frame
    (all, user), system calls per frame (or None), frames lost."""
    rows = []
    for res in runs:
        r = res[(d, s, False)]
        fps, mbit, frames = figures(r)
        # The handler's, and with --demux vantidemux's added.
        cpu = sum(r["cpu"]) if r["cpu"] and min(r["cpu"]) >= 0 else -1
        user = sum(r["cpu_user"]) if r["cpu_user"] and min(r["cpu_user"]) >= 0 else -1
        us = cpu / frames * 1e6 if frames and cpu >= 0 else float("nan")
        us_user = user / frames * 1e6 if frames and user >= 0 else float("nan")
        sc = None
        if perf:
            rp = res[(d, s, True)]
            if rp["syscalls"] >= 0 and rp["perf_frames"]:
                sc = rp["syscalls"] / rp["perf_frames"]
        rows.append((fps, mbit, us, us_user, sc, r["lost_to_peer"] + r["lost_to_client"]))
    rows.sort(key=lambda x: x[0])
    return rows[len(rows) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--duration", type=float, default=2.0, help="measured seconds per phase")
    ap.add_argument("--sizes", default="64,1400", help="PPP frame sizes in bytes")
    ap.add_argument("--window", type=int, default=64, help="client frames in flight at most (tx)")
    ap.add_argument("--burst", type=int, default=32,
                    help="client frames sent together with one sendmmsg, within the window (tx)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs of handler and baseline in turn; each cell is the median run")
    ap.add_argument("--no-perf", dest="perf", action="store_false", help="skip the system call count")
    ap.add_argument("--json", help="also write every raw result to this file")
    ap.add_argument("--tools", help="directory of the benchmark tools (default: BUILD/bench/system)")
    ap.add_argument("--latency", type=int, default=300, help="lone-frame probes (0: none)")
    ap.add_argument("--no-limits", dest="limits", action="store_false",
                    help="skip the pty-alone and GRE-alone limits")
    ap.add_argument("--rps", metavar="CPUS",
                    help="CPUs (e.g. 13,14) that take in each end's packets (receive packet "
                         "steering), so that a sender does not pay for the receiver's work")
    ap.add_argument("--demux", action="store_true",
                    help="the call's GRE through vantidemux: its CPU is added to the handler's")
    ap.add_argument("--no-neighbour", dest="neighbour", action="store_false",
                    help="skip the NAT neighbour")
    args = ap.parse_args()
    args.sizes = [int(x) for x in args.sizes.split(",")]
    if args.perf and not shutil.which("perf"):
        print("perf not found: system calls per frame are not counted", file=sys.stderr)
        args.perf = False

    bench = sysbench.Bench(args.build, tools=args.tools, rps=args.rps)
    if args.limits and not os.access(bench.pathlimit, os.X_OK):
        sys.exit(f"missing {bench.pathlimit} (or run with --no-limits)")
    handler, base = [], []
    limits, neighbour = {}, {}
    try:
        for _ in range(max(1, args.repeat)):
            handler.append(measure(bench, args, baseline=False))
            base.append(measure(bench, args, baseline=True))
        if args.limits:
            limits = measure_limits(bench, args)
        if args.neighbour:
            neighbour = measure_neighbour(bench, args)
    except Exception:
        bench.dump_log()
        raise
    finally:
        bench.close()

    rows = []
    ratios = {}
    for s in args.sizes:
        for d in DIRECTIONS:
            h = cell(handler, d, s, args.perf)
            b = cell(base, d, s, args.perf)
            ratio = h[0] / b[0] if b[0] else float("nan")
            ratios[(d, s)] = ratio
            row = [d, s]
            for c, lost in ((h, True), (b, False)):
                row += [f"{c[0]:,.0f}", f"{c[1]:,.1f}", f"{c[2]:.2f}", f"{c[3]:.2f}",
                        "n/a" if c[4] is None else f"{c[4]:.2f}"]
                if lost:
                    row.append(str(c[5]))
            rows.append(row + [f"{ratio:.2f}"])
    header = ["dir", "bytes", "handler fr/s", "Mbit/s", "cpu us/fr", "user", "sysc/fr", "lost",
              "baseline fr/s", "Mbit/s", "cpu us/fr", "user", "sysc/fr", "ratio"]
    print(f"machine: {sysbench.machine()}")
    print(f"{args.duration:g} s per phase, median of {max(1, args.repeat)} run(s), client window "
          f"{args.window} frames sent in bursts of up to {args.burst}; rx = peer->pty->handler->GRE->client, "
          "tx = client->GRE->handler->pty->peer; both: the two directions added")
    if args.rps:
        print(f"packets taken in on CPUs {args.rps} at both ends (receive packet steering)")
    print(sysbench.table(header, rows))
    if args.demux:
        on_own = [f"{k[0]}:{k[1]}{' perf' if k[2] else ''}" for res in handler for k, r in res.items()
                  if isinstance(k, tuple) and k[2] is not None and not r.get("own_socket", True)]
        print("call on its own socket (vantidemux's hybrid) at the end of every measured phase" if not on_own
              else "call through vantidemux at the end of: " + ", ".join(on_own))
    big = max(args.sizes)
    verdicts = []
    for d in ("rx", "tx"):
        r = ratios.get((d, big))
        if r is not None:
            verdicts.append(f"{d} {r:.2f} {'met' if r >= 0.8 else 'NOT met'}")
    print(f"handler >= 0.8 x baseline frames/s at {big} bytes: " + ", ".join(verdicts))

    def verdict(ok):
        return "met" if ok else "NOT met"

    if args.perf:
        sc = []
        for s in args.sizes:
            for d in ("rx", "tx"):
                c = cell(handler, d, s, True)[4]
                if c is not None:
                    sc.append(f"{d} {s} B {c:.2f} {verdict(c <= 0.5)}")
        print("goal system calls per frame <= 0.5: " + ", ".join(sc))
    small = min(args.sizes)
    print(f"goal >= 1.5 x baseline frames/s at {small} bytes: " +
          ", ".join(f"{d} {ratios[(d, small)]:.2f} {verdict(ratios[(d, small)] >= 1.5)}" for d in ("rx", "tx")))
    if limits:
        rows = []
        for s in args.sizes:
            for d in ("rx", "tx"):
                pty, gre = limits[("pty", d, s)], limits[("gre", d, s)]
                h = cell(handler, d, s, False)[0]
                low = min(pty, gre)
                rows.append([d, s, f"{h:,.0f}", f"{pty:,.0f}", f"{gre:,.0f}", f"{h / low:.2f}"])
        print()
        print("limits of the path's halves alone, frames/s (rx: toward the client, tx: from it)")
        print(sysbench.table(["dir", "bytes", "handler", "pty alone", "raw GRE alone", "handler/lower"], rows))
        print(f"goal >= 0.8 x the lower limit at {big} bytes: " + ", ".join(
            f"{r[0]} {r[5]} {verdict(float(r[5]) >= 0.8)}" for r in rows if r[1] == big))
    busy_kib = max(res.get("private_kib", [0])[0] for res in handler)
    print(f"handler's private memory after the traffic: {busy_kib} KiB (goal under 512 KiB)")
    if args.latency:
        lat = sorted((res[("lat", args.latency, False)] for res in handler), key=lambda r: r["tx_p50_us"])
        r = lat[len(lat) // 2]
        print()
        print(f"lone-frame latency through the handler, {r['probes']} probes ({r['lost']} lost): "
              f"tx (client->pppd) p50 {r['tx_p50_us']:.0f} us p99 {r['tx_p99_us']:.0f} us, "
              f"rx (pppd->client) p50 {r['rx_p50_us']:.0f} us p99 {r['rx_p99_us']:.0f} us")
    if neighbour:
        print()
        print("NAT neighbour (two calls from one address, tx traffic on one): CPU us per busy-call packet")
        for s, (idle_us, busy_us) in sorted(neighbour.items()):
            print(f"  {s} bytes: idle handler {idle_us:.3f} us, busy handler {busy_us:.2f} us; "
                  f"goal idle < 0.5 us {verdict(idle_us < 0.5)}")
    if args.json:
        def keyed(runs):
            return [{(k if isinstance(k, str) else f"{k[0]}:{k[1]}:{'warm' if k[2] is None else int(k[2])}"): v
                     for k, v in res.items()} for res in runs]
        with open(args.json, "w") as f:
            json.dump({"machine": sysbench.machine(), "handler": keyed(handler),
                       "baseline": keyed(base),
                       "limits": {f"{k[0]}:{k[1]}:{k[2]}": v for k, v in limits.items()},
                       "neighbour": {str(k): v for k, v in neighbour.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
