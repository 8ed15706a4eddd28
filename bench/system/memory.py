#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Memory per session of vantid and vantilink.

    python3 bench/system/memory.py --build build [--sessions 1,10,100] [--churn 500]

vantid (the build's tests/tools vantid-link copy) with vantid-fastpeer as its
pppd; vantid-greclient holds 1, 10 and 100 idle calls open (each with its
handler and its peer running).  For each count it reads the private memory
(Private_Clean + Private_Dirty from /proc/PID/smaps_rollup) of vantid and of
every vantilink, and vantid's open descriptors.  Then it serves --churn more
calls, one after another and a few at once, and reads vantid again once all
of them have ended: its memory must not grow with the sessions it served.

The goal: under 512 KiB of private memory per idle handler.  vantilink is
linked statically, so the clean pages of its own program file (its code and
read-only data, about 0.9 MiB) count as private while a single handler maps
them, and are shared by every handler once there are more: that page cache
is reported apart ("program") and left out of the figure the goal is judged
on ("own").
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysbench  # noqa: E402

GOAL_KIB = 512


def program_clean_kib(pid):
    """Private_Clean of the mappings of the process's own program file."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        total, in_exe = 0, False
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if head and "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    in_exe = len(head) >= 6 and head[5] == exe
                elif in_exe and head and head[0] == "Private_Clean:":
                    total += int(head[1])
        return total
    except OSError:
        return 0


def wait_no_handlers(bench, vantid, timeout=30):
    deadline = time.monotonic() + timeout
    while bench.handlers(vantid.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not bench.handlers(vantid.pid)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory (VANTID_BENCH=ON)")
    ap.add_argument("--sessions", default="1,10,100", help="idle sessions held at once, one row each")
    ap.add_argument("--churn", type=int, default=500, help="sessions served after the rows")
    ap.add_argument("--json", help="also write the raw results to this file")
    args = ap.parse_args()
    counts = [int(x) for x in args.sessions.split(",")]

    bench = sysbench.Bench(args.build, client_addrs=4)
    rows, raw = [], []
    try:
        # Every held call comes from one client address: the per-source
        # bounds (64 handlers, a burst of 64) are raised past the largest row.
        room = str(max(counts) + 8)
        vantid = bench.start_vantid(["-L", room, "-B", room])
        start_kib, start_fds = sysbench.private_kib(vantid.pid), sysbench.fd_count(vantid.pid)
        start_anon = sysbench.anon_kib(vantid.pid)
        rows.append(["0 (started)", start_kib, start_anon, start_fds, "-", "-", "-", "-", "-"])
        for n in counts:
            c = bench.client(["--hold", str(n), "--server", sysbench.SERVER, "--local", sysbench.CLIENT])
            line = sysbench.read_line(c, 60 + n)
            if not line.startswith("READY"):
                raise RuntimeError(f"client: {line}")
            time.sleep(0.2)  # let the last handler settle in its select
            hs = bench.handlers(vantid.pid)
            private = {h: sysbench.private_kib(h) for h in hs}
            program = {h: program_clean_kib(h) for h in hs}
            kib = sorted(private[h] - program[h] for h in hs)
            m = sysbench.private_kib(vantid.pid)
            raw.append({"sessions": n, "handlers": len(hs), "handler_kib": kib,
                        "handler_private_kib": sorted(private.values()),
                        "handler_program_kib": sorted(program.values()), "vantid_kib": m,
                        "vantid_anon": sysbench.anon_kib(vantid.pid)})
            rows.append([n, m, sysbench.anon_kib(vantid.pid), sysbench.fd_count(vantid.pid), len(hs),
                         max(program.values()), kib[0], f"{sum(kib) / len(kib):.0f}", kib[-1]])
            c.stdin.close()
            c.wait(timeout=60 + n)
            if not wait_no_handlers(bench, vantid):
                raise RuntimeError("handlers still running after the calls were cleared")

        per = max(1, args.churn // 4)
        c = bench.client(["--setup", "--server", sysbench.SERVER, "--parallel", "4",
                          "--calls", str(per), "--addr-base", bench.client_addr(0)])
        churn = json.loads(sysbench.read_line(c, 600))
        c.wait(timeout=30)
        wait_no_handlers(bench, vantid)
        end_kib, end_fds = sysbench.private_kib(vantid.pid), sysbench.fd_count(vantid.pid)
        end_anon = sysbench.anon_kib(vantid.pid)
        rows.append([f"0 (after {churn['calls']} more)", end_kib, end_anon, end_fds, "-", "-", "-", "-", "-"])
        raw.append({"churn": churn, "vantid_kib_before": start_kib, "vantid_kib_after": end_kib,
                    "vantid_anon_before": start_anon, "vantid_anon_after": end_anon,
                    "fds_before": start_fds, "fds_after": end_fds})
        bench.stop(vantid)
    except Exception:
        bench.dump_log()
        raise
    finally:
        bench.close()

    print(f"machine: {sysbench.machine()}")
    print("private memory (Private_Clean + Private_Dirty, KiB) of vantid and of each idle vantilink; "
          "a library page counts as private while no other process maps it, so vantid's figure drops "
          "while handlers run; its anonymous memory (heap, stack) is the part that could grow; "
          "a handler's \"program\" is the clean pages of its program file that it alone maps (shared "
          "page cache once two handlers run), its \"own\" the rest of its private memory")
    print(sysbench.table(["sessions", "vantid KiB", "anon", "vantid fds", "handlers", "program max",
                          "own min", "avg", "max"], rows))
    peak_kib = max([start_kib] + [r["vantid_kib"] for r in raw if "vantid_kib" in r])
    peak_anon = max([start_anon] + [r["vantid_anon"] for r in raw if "vantid_anon" in r])
    worst = max((max(r["handler_kib"]) for r in raw if "handler_kib" in r), default=0)
    print(f"goal under {GOAL_KIB} KiB per idle handler (own): worst {worst} KiB, "
          f"{'met' if worst < GOAL_KIB else 'NOT met'}; "
          f"vantid {start_kib} KiB ({start_anon} anonymous) at start, {end_kib} KiB ({end_anon}) after "
          f"serving every session ({'no growth' if end_kib <= peak_kib + 8 and end_anon <= peak_anon + 8 else 'GROWS'} "
          f"past its {peak_kib} KiB ({peak_anon}) with the most sessions up, whose tables stay), "
          f"descriptors {start_fds} -> {end_fds}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": sysbench.machine(), "results": raw}, f, indent=1)


if __name__ == "__main__":
    main()
