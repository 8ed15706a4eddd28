#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Many concurrent sessions: idle CPU, memory per session and the set-up
rate beside them.

    python3 bench/system/scale.py --build build [--sessions 0,1000,10000]
        [--per-addr 50] [--idle 65] [--calls 1000] [--parallel 32] [--demux]
        [--rps 13,14] [--perf FILE]

vantid (the build's tests/tools vantid-link copy) in pool mode, one slot per
session plus the set-up clients' (remoteip 10.64.0.0/18, one localip), with
vantid-fastpeer as its pppd.  For each count N, in ascending order,
vantid-greclient --hold processes, each from its own client address and
holding --per-addr calls, bring the sessions up to N (every call up: each
one's peer frame came through its tunnel).  Then, with N calls idle:

  - the CPU time of vantid, of every vantilink and of every stand-in over
    --idle seconds (from /proc/PID/schedstat), as a share of one core;
  - the memory of each, from /proc/PID/smaps_rollup: private
    (Private_Clean + Private_Dirty) and proportional (Pss), per session;
  - the set-up rate beside them: --calls whole call cycles from --parallel
    clients at once (greclient --setup), p50/p99/max latency, and its parts:
    to the Start-Control-Connection-Reply (the manager and the handler's
    start), to the Outgoing-Call-Reply (pppd's start), to the LCP echo reply
    (the tunnel's first frames).

With --demux, vantidemux receives GRE in the server's namespace and every
handler registers its call with it (the design for many calls); without it,
each handler has a raw GRE socket of its own.  With --rps CPUS, each end's
packets are taken in on those CPUs (receive packet steering): on one machine
the kernel otherwise runs the receiving end's TCP and GRE work in the
sender's time, so that an idle handler's keep-alive round is charged with
the client's half too; steered, the handlers' time is their own, as with a
client on another machine.  --perf FILE samples every CPU
with call graphs while the set-up clients of the last row run (perf record
-a -g), for `perf report -i FILE`.

Goals: every call up, idle CPU under 2 % of a core with 10,000 sessions;
set-up p99 under 50 ms at 32 parallel clients with 1,000 and 10,000 up.

Needs root.  The machine's kernel.pty.max (and kernel.pid_max, when too
small for two processes a session) are raised for the run only and put back
afterwards; the open-file limit is raised for this process and the programs
it starts.  The hold clients spread the sessions over many addresses, so
that no address reaches the manager's per-source bounds; --manager-args
passes more options to vantid; --tools DIR takes the benchmark tools (the
stand-in, the clients) from DIR instead of the build's bench/system.
"""

import argparse
import json
import os
import resource
import select
import shlex
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysbench  # noqa: E402
from setup import listen_overflows  # noqa: E402

MAX_ADDRS = 245  # sysbench.Bench.client_addr: 198.51.100.10 to .254


class Sysctls:
    """kernel.* values raised for the run and put back by restore()."""

    def __init__(self):
        self.saved, self.set = {}, {}

    def at_least(self, name, value):
        path = "/proc/sys/" + name.replace(".", "/")
        with open(path) as f:
            old = int(f.read())
        if old >= value:
            return old
        self.saved.setdefault(path, old)
        self.set[path] = value
        with open(path, "w") as f:
            f.write(str(value))
        return value

    def restore(self):
        """Puts back each value that is still the one set here (another
        program may have changed it since)."""
        for path, old in self.saved.items():
            if read_int(path) == self.set[path]:
                with open(path, "w") as f:
                    f.write(str(old))

    def changes(self):
        return ", ".join(f"{p[len('/proc/sys/'):].replace('/', '.')} {v} (restored)"
                         for p, v in self.saved.items()) or "none"


def read_int(path):
    with open(path) as f:
        return int(f.read())


def parents():
    """pid -> parent pid of every process, in one walk over /proc."""
    out = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    out[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    return out


def server_tree(vantid_pid):
    """The manager's handlers and their stand-ins (the handlers' children)."""
    pp = parents()
    handlers = [p for p, q in pp.items() if q == vantid_pid]
    hs = set(handlers)
    peers = [p for p, q in pp.items() if q in hs]
    return handlers, peers


def cpu_ns(pid):
    """Time pid has run, in nanoseconds (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0])
    except (OSError, IndexError, ValueError):
        return 0


def memory(pid):
    """(private, proportional) KiB of pid from smaps_rollup."""
    priv = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    priv += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
    except OSError:
        pass
    return priv, pss


def idle_cpu(pids, seconds):
    """Share of one core each group of pids used over the next seconds."""
    before = {g: [cpu_ns(p) for p in ps] for g, ps in pids.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = (time.monotonic() - t0) * 1e9
    out = {}
    for g, ps in pids.items():
        # A process gone in between reads 0: it adds nothing.
        spent = (max(0, cpu_ns(p) - b) for p, b in zip(ps, before[g]))
        out[g] = 100.0 * sum(spent) / wall
    return out


def start_holders(bench, first, count, per_addr, at_once, timeout):
    """count hold clients from addresses first.., each holding per_addr calls,
    at most at_once of them placing their calls at a time; returns them once
    every one has said READY."""
    hs, placing = [], []
    deadline = time.monotonic() + timeout
    while len(hs) < count or placing:
        while len(hs) < count and len(placing) < at_once:
            addr = bench.client_addr(first + len(hs))
            hs.append(bench.client(["--hold", str(per_addr), "--server", sysbench.SERVER, "--local", addr]))
            placing.append((addr, hs[-1]))
        addr, c = placing.pop(0)
        try:
            line = sysbench.read_line(c, max(1.0, deadline - time.monotonic()))
        except RuntimeError as e:
            raise RuntimeError(f"hold client from {addr}: {e}; load average {os.getloadavg()}") from None
        if not line.startswith("READY"):
            raise RuntimeError(f"hold client from {addr}: {line}")
    return hs


def start_perf(path, timeout=300):
    """perf sampling every CPU, with call graphs, until stop_perf.  Returns
    once it samples: its start-up reads the maps of every process, which
    takes seconds with thousands of sessions up."""
    ctl = path + ".ctl"
    ack = path + ".ack"
    for f in (ctl, ack):
        if os.path.exists(f):
            os.unlink(f)
        os.mkfifo(f)
    p = sysbench.subprocess.Popen(["perf", "record", "-q", "-a", "-g", "-F", "999", "-D", "-1",
                                   "--control", f"fifo:{ctl},{ack}", "-o", path],
                                  stdout=sysbench.subprocess.DEVNULL, stderr=sysbench.subprocess.DEVNULL)
    c = os.open(ctl, os.O_WRONLY)
    a = os.open(ack, os.O_RDONLY)
    os.write(c, b"enable\n")
    ready, _, _ = select.select([a], [], [], timeout)
    if not ready:
        raise RuntimeError("perf did not start sampling")
    os.read(a, 16)
    os.close(c)
    os.close(a)
    for f in (ctl, ack):
        os.unlink(f)
    return p


def stop_perf(p):
    if p:
        p.send_signal(sysbench.signal.SIGINT)
        try:
            p.wait(timeout=60)
        except sysbench.subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=5)


def problems(bench):
    out = {}
    for m in bench.syslog.messages():
        if m.level <= 4:  # warnings and errors
            out[m.text] = out.get(m.text, 0) + 1
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--sessions", default="0,1000,10000", help="idle sessions held, one row each, ascending")
    ap.add_argument("--per-addr", type=int, default=50, help="sessions held from one client address")
    ap.add_argument("--idle", type=float, default=65.0,
                    help="seconds of idle CPU measured (default 65: one keep-alive round of every call)")
    ap.add_argument("--calls", type=int, default=1000, help="set-up cycles measured per row (0: none)")
    ap.add_argument("--parallel", type=int, default=32, help="set-up clients at once")
    ap.add_argument("--ramp-parallel", type=int, default=16,
                    help="hold clients placing their calls at once while the sessions come up")
    ap.add_argument("--demux", action="store_true",
                    help="run vantidemux and register every call with it (else a GRE socket per call)")
    ap.add_argument("--rps", metavar="CPUS",
                    help="receive packet steering at both ends onto these CPUs (as 13,14)")
    ap.add_argument("--perf", metavar="FILE",
                    help="perf record -a -g over the last row's set-up clients, into FILE")
    ap.add_argument("--tools", help="the benchmark tools' directory, when not the build's bench/system")
    ap.add_argument("--manager-args", default="", help="more options for vantid")
    ap.add_argument("--json", help="also write the raw results to this file")
    args = ap.parse_args()
    levels = sorted(int(x) for x in args.sessions.split(","))
    holders = -(-levels[-1] // args.per_addr)
    if holders + args.parallel > MAX_ADDRS:
        sys.exit(f"{holders} hold addresses and {args.parallel} set-up ones: at most {MAX_ADDRS}; "
                 "raise --per-addr")
    # Room for the set-up clients, and for handlers whose end the manager
    # has yet to see while their clients already call again.
    slots = holders * args.per_addr + 4 * args.parallel + 64
    load_before = "%.2f %.2f %.2f" % os.getloadavg()

    # Two processes and a pty a session, a few descriptors each in vantid.
    # (Up to the hard limit: raising that needs CAP_SYS_RESOURCE.)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sysctl = Sysctls()
    rows, raw = [], []
    bench = None
    try:
        pty_in_use = read_int("/proc/sys/kernel/pty/nr")
        # Handlers' ptys may come from a devpts instance other than the
        # first, which may not use the reserve.
        sysctl.at_least("kernel.pty.max", pty_in_use + slots + read_int("/proc/sys/kernel/pty/reserve") + 1024)
        sysctl.at_least("kernel.pid_max", len(parents()) + 2 * slots + holders + 8192)

        bench = sysbench.Bench(args.build, client_addrs=holders + args.parallel, tools=args.tools,
                               rps=args.rps)
        demux = bench.start_demux() if args.demux else None
        vantid = bench.start_vantid(
            # The stand-in authenticates nobody: the handlers' wait for it
            # is lifted to its longest, past the whole run.
            args=["-C", str(slots), "--authtimeout", "3600"] + shlex.split(args.manager_args),
            conf="localip 203.0.113.1\nremoteip 10.64.0.0/18\n",
            # The stand-ins then wait on their ptys alone.
            env={"VANTID_BENCH_SHM": "",
                 "VANTID_DEMUX_SOCKET": bench.demux_path if demux else "/nonexistent/gre.sock"})
        held = []
        for n in levels:
            want_holders = -(-n // args.per_addr)
            t0 = time.monotonic()
            held += start_holders(bench, len(held), want_holders - len(held), args.per_addr,
                                  args.ramp_parallel, 60 + n * 0.05)
            ramp = time.monotonic() - t0
            time.sleep(2)  # the last handlers and peers settle in their waits
            handlers, peers = server_tree(vantid.pid)
            up = len(held) * args.per_addr
            cpu = idle_cpu({"vantid": [vantid.pid], "handlers": handlers, "peers": peers},
                           args.idle if up else 0.1)
            still = server_tree(vantid.pid)
            if set(still[0]) != set(handlers) or set(still[1]) != set(peers):
                print(f"warning: handlers/stand-ins {len(handlers)}/{len(peers)} before the idle time, "
                      f"{len(still[0])}/{len(still[1])} after, {len(set(handlers) - set(still[0]))} "
                      "handlers ended: the CPU figure is short of theirs", file=sys.stderr)
            mem = {g: [memory(p) for p in ps]
                   for g, ps in (("vantid", [vantid.pid]), ("handlers", handlers), ("peers", peers))}
            per = {g: (sum(m[0] for m in ms) / max(1, len(ms)), sum(m[1] for m in ms) / max(1, len(ms)))
                   for g, ms in mem.items()}
            setup = None
            if args.calls:
                perf = start_perf(args.perf) if args.perf and n == levels[-1] else None
                overflows, mgr_ns, t0 = listen_overflows(bench), cpu_ns(vantid.pid), time.monotonic()
                c = bench.client(["--setup", "--server", sysbench.SERVER, "--parallel", str(args.parallel),
                                  "--calls", str(max(1, args.calls // args.parallel)),
                                  "--addr-base", bench.client_addr(holders)])
                setup = json.loads(sysbench.read_line(c, 600))
                c.wait(timeout=30)
                # The manager's share of a core while it served them, and the
                # connections its full listen queue turned away (each one
                # retried by the client's TCP after 1 s).
                setup["vantid_cpu_pct"] = 100.0 * (cpu_ns(vantid.pid) - mgr_ns) / ((time.monotonic() - t0) * 1e9)
                setup["listen_overflows"] = listen_overflows(bench) - overflows
                stop_perf(perf)
            r = {"sessions": up, "handlers": len(handlers), "peers": len(peers), "ramp_s": ramp,
                 "cpu_pct": cpu, "kib_per": per, "vantid_kib": mem["vantid"][0],
                 "vantid_anon_kib": sysbench.anon_kib(vantid.pid),
                 "vantid_fds": sysbench.fd_count(vantid.pid), "setup": setup}
            raw.append(r)
            total_cpu = sum(cpu.values())
            rows.append([up, f"{len(handlers)}/{len(peers)}", f"{ramp:.1f}",
                         f"{total_cpu:.2f}", f"{cpu['vantid']:.2f}/{cpu['handlers']:.2f}/{cpu['peers']:.2f}",
                         f"{per['handlers'][0] + per['peers'][0]:.0f}/{per['handlers'][1] + per['peers'][1]:.0f}",
                         f"{per['handlers'][0]:.0f}/{per['handlers'][1]:.0f}",
                         f"{per['peers'][0]:.0f}/{per['peers'][1]:.0f}",
                         f"{mem['vantid'][0][0]}/{mem['vantid'][0][1]}",
                         "-" if not setup else f"{setup['calls']}/{setup['failures']}",
                         "-" if not setup else f"{setup['calls_per_s']:.0f}",
                         "-" if not setup else f"{setup['p50_ms']:.1f}/{setup['p99_ms']:.1f}/{setup['max_ms']:.1f}",
                         "-" if not setup else f"{setup['vantid_cpu_pct']:.0f}",
                         "-" if not setup else setup["listen_overflows"]])
            if len(handlers) != up + 0 or len(peers) != up:
                print(f"warning: {up} calls held, {len(handlers)} handlers, {len(peers)} stand-ins",
                      file=sys.stderr)
        t0 = time.monotonic()
        for c in held:
            c.stdin.close()
        deadline = time.monotonic() + 60 + levels[-1] * 0.01
        for c in held:
            try:
                c.wait(timeout=max(0.1, deadline - time.monotonic()))
            except Exception:
                pass
        while server_tree(vantid.pid)[0] and time.monotonic() < deadline:
            time.sleep(0.2)
        left = len(server_tree(vantid.pid)[0])
        cleared = time.monotonic() - t0
        bench.stop(vantid, timeout=30)
        if demux:
            bench.stop(demux)
        logged = problems(bench)
    except Exception:
        if bench:
            bench.dump_log()
            for text, n in sorted(problems(bench).items(), key=lambda kv: -kv[1]):
                print(f"logged {n} x: {text}", file=sys.stderr)
        raise
    finally:
        if bench:
            bench.close()
        sysctl.restore()

    print(f"machine: {sysbench.machine()}, {os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') >> 30} GiB; "
          f"load average before the run {load_before}")
    print(f"sysctls raised for the run: {sysctl.changes()}; open files {resource.getrlimit(resource.RLIMIT_NOFILE)[0]}; "
          f"vantid -C {slots} --authtimeout 3600 {args.manager_args}, "
          f"{args.per_addr} sessions from each hold address; GRE received by "
          f"{'vantidemux' if args.demux else 'a socket per call'}"
          + (f"; packets taken in on CPUs {args.rps} at both ends (receive packet steering)"
             if args.rps else "; no receive steering"))
    print(f"idle CPU over {args.idle:.0f} s in % of one core (vantid/handlers/stand-ins); memory KiB "
          "private/proportional (Pss) per session, a session being one handler and one stand-in; "
          f"set-up: {args.parallel} clients at once beside the idle sessions, latency ms p50/p99/max, "
          "vantid's CPU meanwhile (% of a core), connections its full listen queue turned away")
    print(sysbench.table(["sessions", "handlers/peers", "up in s", "idle CPU %", "mgr/hdl/peer %",
                          "KiB/session", "handler", "stand-in", "vantid", "set-ups/failed", "calls/s",
                          "set-up ms", "mgr %", "overflows"], rows))
    for r in raw:
        if r["setup"] and "control_p50_ms" in r["setup"]:
            st = r["setup"]
            print(f"set-up parts with {r['sessions']} sessions up, ms p50/p99: to the control reply "
                  f"(manager, handler start) {st['control_p50_ms']:.1f}/{st['control_p99_ms']:.1f}, "
                  f"to the call reply (pppd's start) {st['call_p50_ms']:.1f}/{st['call_p99_ms']:.1f}, "
                  f"to the echo reply (first frames) {st['tunnel_p50_ms']:.1f}/{st['tunnel_p99_ms']:.1f}")
    print(f"all calls cleared by their clients: {'yes' if not left else f'NO, {left} handlers left'} "
          f"in {cleared:.1f} s")
    for text, n in sorted(logged.items(), key=lambda kv: -kv[1]):
        print(f"logged {n} x: {text}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": sysbench.machine(), "rows": raw, "log": logged}, f, indent=1)


if __name__ == "__main__":
    main()
