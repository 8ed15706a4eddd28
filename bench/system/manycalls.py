#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The cost of a GRE packet as the server fills: busy calls beside idle ones.

    python3 bench/system/manycalls.py --build build [--idle 0,8000] [--busy 20] [--rate 250]
                                      [--duration 10] [--demux] [--rps 13,14]

vantid (the build's tests/tools vantid-link copy, delegate mode) with
vantid-fastpeer as every call's pppd.  For each count of idle calls (placed
by vantid-greclient --hold, at most 400 from each client address), --busy
more calls each send --rate latency probes a second that the peer answers
at once (vantid-greclient --busy): --rate packets a second each way per
call.  Over --duration seconds it reads

  - the softirq time of every CPU (/proc/stat), in cores: the kernel's
    taking in of packets; with --rps, that of the steering CPUs alone, where
    both ends' receive work is done (the rest of the machine may be busy
    with other work);
  - the CPU time of the busy calls' handlers and of vantidemux, per packet;
  - the probes' round trip (client -> handler -> pppd -> handler -> client),
    p50 and p99;
  - with --perf, the cores all CPUs spend in the kernel's offering of each
    packet to the raw sockets of its protocol (raw_local_deliver and what it
    calls), from perf samples of every CPU: the part that grows with the
    calls, and a figure that other work on the machine does not blur the
    way it blurs the softirq time.

With --demux, vantidemux runs in the server's namespace and every handler
registers with it; without, each call has a raw GRE socket of its own.
Goal: with 8,000 idle calls, at most 1.1 x the softirq per packet and the
round-trip p99 of the busy calls alone.

kernel.pty.max (one pseudo-terminal per call) is raised for the run when it
is too low and put back afterwards.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysbench  # noqa: E402

PER_ADDRESS = 400
PTY_MAX = "/proc/sys/kernel/pty/max"


def softirq_jiffies(cpus=None):
    """Sum of the softirq column of /proc/stat over cpus (None: all)."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *vals = line.split()
            if not name.startswith("cpu") or name == "cpu":
                continue
            if cpus is None or int(name[3:]) in cpus:
                total += int(vals[6])
    return total


# The kernel's offering of a packet to the raw sockets of its protocol.
RAW_WALK = ("raw_local_deliver", "raw_v4_input", "raw_v4_match", "raw_rcv")


def start_perf(bench, args):
    """perf sampling every CPU over the measured time, or None."""
    if not args.perf:
        return None
    out = os.path.join(bench.tmp, "perf.data")
    p = sysbench.subprocess.Popen(["perf", "record", "-q", "-a", "-F", "499", "-o", out, "--", "sleep",
                                   str(max(1.0, args.duration - 1))],
                                  stdout=sysbench.subprocess.DEVNULL, stderr=sysbench.subprocess.DEVNULL)
    return p, out


def perf_share(bench, perf):
    """The share of all CPUs' samples in RAW_WALK, or None without perf."""
    if not perf:
        return None
    p, out = perf
    p.wait(timeout=60)
    r = sysbench.subprocess.run(["perf", "report", "-i", out, "--no-children", "--sort", "sym", "--stdio",
                                 "-g", "none"], capture_output=True, text=True, timeout=120)
    share = 0.0
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].endswith("%") and parts[-1] in RAW_WALK:
            share += float(parts[0].rstrip("%")) / 100
    return share


def place_idle(bench, count, first_addr):
    """Holders of count idle calls, PER_ADDRESS per client address."""
    holders = []
    addr = first_addr
    left = count
    while left > 0:
        k = min(PER_ADDRESS, left)
        holders.append(bench.client(["--server", sysbench.SERVER, "--local", bench.client_addr(addr),
                                     "--hold", str(k)]))
        addr += 1
        left -= k
    for h in holders:
        line = sysbench.read_line(h, 300)
        if not line.startswith("READY"):
            raise RuntimeError(f"idle calls: {line}")
    return holders


WARM_UP_S = 3.0


def one_row(bench, args, idle):
    conf = "localip 203.0.113.1\n"
    # Delegate mode, room for every call, the per-source bounds lifted for
    # the few client addresses, and no end for calls the stand-in pppd never
    # authenticates.
    vargs = ["-D", "-C", str(idle + args.busy + 50), "-L", str(PER_ADDRESS + 50), "-R", "0",
             "--authtimeout", "3600"]
    # The peers answer probes without the shared counters; with them, every
    # idle call's peer would look at them 50 times a second.
    env = {"VANTID_BENCH_SHM": "",
           "VANTID_DEMUX_SOCKET": bench.demux_path if args.demux else "/nonexistent/gre.sock"}
    demux = bench.start_demux() if args.demux else None
    vantid = bench.start_vantid(vargs, conf=conf, env=env)
    holders = []
    busy = None
    try:
        t0 = time.monotonic()
        holders = place_idle(bench, idle, args.busy)
        placed_s = time.monotonic() - t0
        busy = bench.client(["--server", sysbench.SERVER, "--busy", str(args.busy), "--rate", str(args.rate),
                             "--duration", str(args.duration), "--addr-base", bench.client_addr(0)])
        if not sysbench.read_line(busy, 60).startswith("READY"):
            raise RuntimeError("busy calls not placed")
        time.sleep(1.0)  # the idle calls' set-up is over
        if demux:
            # Warm-up: the busy calls move to sockets of their own after
            # about a second of traffic (not measured).
            busy.stdin.write(f"go {WARM_UP_S:g}\n")
            busy.stdin.flush()
            if not sysbench.read_line(busy, WARM_UP_S + 60).startswith("END"):
                raise RuntimeError("busy calls' warm-up failed")
        busy_handlers = [bench.handler_of_call(vantid.pid, 0x3000 + i) for i in range(args.busy)]
        pids = [p for p in busy_handlers if p] + ([demux.pid] if demux else [])
        cpu0 = {p: sysbench.cpu_seconds(p) for p in pids}
        hz = os.sysconf("SC_CLK_TCK")
        steer = {int(c) for c in args.rps.split(",")} if args.rps else None
        s0, a0, w0 = softirq_jiffies(steer), softirq_jiffies(), time.monotonic()
        busy.stdin.write("go\n")
        busy.stdin.flush()
        perf = start_perf(bench, args)
        line = sysbench.read_line(busy, args.duration + 60)
        s1, a1, w1 = softirq_jiffies(steer), softirq_jiffies(), time.monotonic()
        walk = perf_share(bench, perf)
        res = json.loads(line.split(" ", 1)[1])
        cpu1 = {p: sysbench.cpu_seconds(p) for p in pids}
        own = bench.own_gre_sockets()
        busy.stdin.write("clear\n")
        busy.stdin.flush()
        packets = 2 * res["answered"]  # each probe in and its answer out, at the server
        wall = w1 - w0
        row = {
            "idle": idle, "placed_s": placed_s, "own_sockets": own, "probes": res["sent"], "answered": res["answered"],
            "softirq_cores": (a1 - a0) / hz / wall,
            "softirq_steered_cores": (s1 - s0) / hz / wall if steer else None,
            "handlers_us_per_packet": sum(cpu1[p] - cpu0[p] for p in busy_handlers if p) / max(1, packets) * 1e6,
            "demux_us_per_packet": (cpu1[demux.pid] - cpu0[demux.pid]) / max(1, packets) * 1e6 if demux else None,
            "rtt_p50_us": res["rtt_p50_us"], "rtt_p99_us": res["rtt_p99_us"],
            "raw_deliver_cores": walk * os.cpu_count() if walk is not None else None,
        }
        softirq = row["softirq_steered_cores"] if steer else row["softirq_cores"]
        row["softirq_us_per_packet"] = softirq * wall / max(1, packets) * 1e6
        return row
    finally:
        for h in holders:
            try:
                h.stdin.close()
            except OSError:
                pass
        if busy and busy.poll() is None:
            busy.kill()
        for h in holders:
            try:
                h.wait(timeout=120)
            except Exception:
                h.kill()
        bench.stop(vantid, timeout=120)
        deadline = time.monotonic() + 120
        while bench.srv.pids() and time.monotonic() < deadline:
            if demux and bench.srv.pids() == [demux.pid]:
                break
            time.sleep(0.2)
        if demux:
            bench.stop(demux)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--idle", default="0,8000", help="idle calls beside the busy ones, one row each")
    ap.add_argument("--busy", type=int, default=20, help="busy calls")
    ap.add_argument("--rate", type=float, default=250, help="probes a second each busy call sends")
    ap.add_argument("--duration", type=float, default=10, help="measured seconds per row")
    ap.add_argument("--demux", action="store_true", help="run vantidemux and register every call with it")
    ap.add_argument("--rps", metavar="CPUS", help="receive packet steering at both ends onto these CPUs")
    ap.add_argument("--perf", action="store_true",
                    help="sample every CPU with perf: the cores spent offering packets to raw sockets")
    ap.add_argument("--json", help="also write the rows to this file")
    args = ap.parse_args()
    idles = [int(x) for x in args.idle.split(",")]
    addrs = args.busy + (max(idles) + PER_ADDRESS - 1) // PER_ADDRESS
    if addrs > 240:
        sys.exit("too many client addresses for one /24")
    with open(PTY_MAX) as f:
        pty_max = int(f.read())
    # Other programs may hold pseudo-terminals too: room for ours beside them.
    with open("/proc/sys/kernel/pty/nr") as f:
        need = int(f.read()) + max(idles) + args.busy + 256
    bench = sysbench.Bench(args.build, client_addrs=addrs, rps=args.rps)
    rows = []
    try:
        if need > pty_max:
            with open(PTY_MAX, "w") as f:
                f.write(str(need))
        for idle in idles:
            rows.append(one_row(bench, args, idle))
            print(json.dumps(rows[-1]), file=sys.stderr)
    finally:
        # Put back only what this run changed: another program that raised
        # the limit meanwhile keeps its own value.
        if need > pty_max:
            with open(PTY_MAX) as f:
                still_ours = int(f.read()) == need
            if still_ours:
                with open(PTY_MAX, "w") as f:
                    f.write(str(pty_max))
        bench.close()
    print(f"machine: {sysbench.machine()}")
    print(f"{args.busy} busy calls, {args.rate:g} probes/s each way each, {args.duration:g} s per row; "
          f"GRE received by {'vantidemux' if args.demux else 'a socket per call'}"
          + (f"; receive steering onto CPUs {args.rps} at both ends" if args.rps else "; no receive steering"))
    header = ["idle calls", "softirq cores", "softirq us/pkt", "raw walk cores", "handlers us/pkt",
              "demux us/pkt", "rtt p50 us", "rtt p99 us", "answered", "own sockets"]
    body = []
    for r in rows:
        sq = r["softirq_steered_cores"] if args.rps else r["softirq_cores"]
        body.append([f"{r['idle']:,}", f"{sq:.3f}", f"{r['softirq_us_per_packet']:.2f}",
                     "-" if r["raw_deliver_cores"] is None else f"{r['raw_deliver_cores']:.3f}",
                     f"{r['handlers_us_per_packet']:.2f}",
                     "-" if r["demux_us_per_packet"] is None else f"{r['demux_us_per_packet']:.2f}",
                     f"{r['rtt_p50_us']:.0f}", f"{r['rtt_p99_us']:.0f}", f"{r['answered']:,}/{r['probes']:,}", str(r["own_sockets"])])
    print(sysbench.table(header, body))
    if len(rows) > 1:
        base, full = rows[0], rows[-1]
        ratio_cpu = full["softirq_us_per_packet"] / max(1e-9, base["softirq_us_per_packet"])
        ratio_p99 = full["rtt_p99_us"] / base["rtt_p99_us"]
        print(f"{full['idle']:,} idle vs {base['idle']:,}: softirq per packet x{ratio_cpu:.2f}, "
              f"round-trip p99 x{ratio_p99:.2f} (goal at most x1.1 each)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
