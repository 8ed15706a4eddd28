# SPDX-License-Identifier: GPL-2.0-or-later
"""Shared set-up of the system benchmarks (throughput.py, setup.py,
memory.py): two network namespaces joined by a veth pair, the manager copy
that starts the built handler, the benchmark tools, memory and CPU readings
from /proc, and the machine's description.

The server namespace holds 198.51.100.1, the client namespace 198.51.100.2
(and more client addresses when asked).  Programs log through the process-test
harness's private /dev/log, never the machine's.  Everything started is ended
by its pid, and the namespaces are removed, when the Bench is closed.

Run as root (network namespaces and raw sockets).
"""

import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))

SERVER = "198.51.100.1"
CLIENT = "198.51.100.2"
SHARED_MAGIC = 0x76616E7469626E63


def import_harness(build):
    """The process-test harness, pointed at this build directory."""
    os.environ["VANTID_BUILD_DIR"] = os.path.abspath(build)
    os.environ["VANTID_SOURCE_DIR"] = SOURCE
    sys.path.insert(0, os.path.join(SOURCE, "tests", "proc"))
    import harness  # noqa: E402
    return harness


def _proc_harness():
    """The harness module for its /proc readers (importable without a build)."""
    sys.path.insert(0, os.path.join(SOURCE, "tests", "proc"))
    import harness  # noqa: E402
    return harness


def machine():
    """One line naming the machine: cores and CPU model."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {model}, kernel {os.uname().release}"


def private_kib(pid):
    return _proc_harness().private_kib(pid)


def anon_kib(pid):
    return _proc_harness().anon_kib(pid)


def fd_count(pid):
    return _proc_harness().fd_count(pid)


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_seconds(pid):
    """Time pid has run on a CPU (nanoseconds in schedstat, not clock ticks)."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


class Bench:
    """Namespaces, syslog capture and the paths of one build's programs."""

    def __init__(self, build, client_addrs=0, tools=None, rps=None):
        """tools: the directory of the benchmark tools, when they come from
        another build than the programs measured (bench/system of build).
        rps: CPUs (a list such as "13,14") that receive each end's packets."""
        self.h = import_harness(build)
        self.build = os.path.abspath(build)
        tools = os.path.abspath(tools) if tools else os.path.join(self.build, "bench", "system")
        self.fastpeer = os.path.join(tools, "vantid-fastpeer")
        self.greclient = os.path.join(tools, "vantid-greclient")
        self.relay = os.path.join(tools, "vantid-baseline-relay")
        self.pathlimit = os.path.join(tools, "vantid-pathlimit")
        self.vantid = self.h.VANTID_LINK
        missing = [p for p in (self.fastpeer, self.greclient, self.relay, self.vantid, self.h.VANTILINK)
                   if not os.access(p, os.X_OK)]
        if missing:
            sys.exit("missing programs (build with -DVANTID_BENCH=ON and the tests): " + " ".join(missing))
        self.tmp = tempfile.mkdtemp(prefix="vantid-bench-")
        self.syslog = self.h.SyslogCapture(self.tmp)
        self.procs = []
        self.srv = self.h.NetNS("bs")
        self.cli = self.h.NetNS("bc")
        self.srv_if, self.cli_if = self.h.link(self.srv, self.cli, SERVER, CLIENT)
        if rps:
            self.steer(rps)
        for i in range(client_addrs):
            subprocess.run(["ip", "-n", self.cli.name, "addr", "add", f"{self.client_addr(i)}/24",
                            "dev", self.cli_if], check=True)
        self.demux = os.path.join(self.build, "demux", "vantidemux")
        self.demux_path = os.path.join(self.tmp, "demux", "gre.sock")
        self.shm_path = os.path.join(self.tmp, "counters")
        self.reset_counters()

    def steer(self, cpus):
        """Receive packet steering on both ends of the veth pair: the work of
        taking in a packet (IP input, the raw socket's queue, waking its
        reader) is done on these CPUs, not in the sender's system call, as
        when the two ends are different machines."""
        mask = 0
        for c in cpus.split(","):
            mask |= 1 << int(c)
        for ns, ifname in ((self.srv, self.srv_if), (self.cli, self.cli_if)):
            subprocess.run(["ip", "netns", "exec", ns.name, "sh", "-c",
                            f"echo {mask:x} > /sys/class/net/{ifname}/queues/rx-0/rps_cpus"],
                           check=True)

    @staticmethod
    def client_addr(i):
        return f"198.51.100.{10 + i}"

    def reset_counters(self):
        with open(self.shm_path, "wb") as f:
            f.write(struct.pack("<Q", SHARED_MAGIC) + bytes(4096 - 8))

    def start_vantid(self, args=(), conf="localip 203.0.113.1\nremoteip 203.0.113.10-109\n", env=None):
        """vantid in the server namespace, starting vantilink with the fast peer as pppd."""
        cpath = os.path.join(self.tmp, "vantid.conf")
        with open(cpath, "w") as f:
            f.write(conf)
        e = dict(os.environ, VANTID_BENCH_SHM=self.shm_path)
        e.update(env or {})
        p = self.srv.popen([self.vantid, "-f", "-c", cpath, "-p", os.path.join(self.tmp, "vantid.pid"),
                            "-e", self.fastpeer] + list(args), capture=self.syslog, env=e,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        self.syslog.wait_for("MGR: Manager process started", pid=p.pid, timeout=10)
        self.wait_listening()
        return p

    def start_demux(self):
        """vantidemux in the server namespace, listening on demux_path; the
        handlers of a vantid started with VANTID_DEMUX_SOCKET=demux_path
        register with it."""
        p = self.srv.popen([self.demux, "-s", self.demux_path], capture=self.syslog,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        self.syslog.wait_for("DEMUX: receiving GRE for the calls registered on " + self.demux_path,
                             pid=p.pid, timeout=10)
        return p

    def own_gre_sockets(self):
        """Raw GRE sockets in the server namespace bound to an address: the
        calls' own (vantidemux's receiver is bound to none, its send
        sockets to the loopback address)."""
        out = self.srv.run(["cat", "/proc/net/raw"], timeout=5, text=True).stdout.splitlines()[1:]
        local = [line.split()[1] for line in out]
        return sum(1 for a in local
                   if a.endswith(":002F") and a.split(":")[0] not in ("00000000", "0100007F"))

    def wait_listening(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.srv.run(["ss", "-Hltn", "sport = :1723"], timeout=5)
            if r.stdout.strip():
                return
            time.sleep(0.05)
        raise RuntimeError("vantid is not listening")

    def stop(self, p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)

    def handler_of_call(self, vantid_pid, call_id):
        """The handler whose process title names the client's Call ID."""
        tag = f":{call_id:04X} - "
        for pid in self.handlers(vantid_pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if tag in f.read().decode(errors="replace"):
                        return pid
            except OSError:
                pass
        return None

    def handlers(self, vantid_pid):
        """Pids of the running handlers of a manager."""
        return [pid for pid in self.h.children_of(vantid_pid) if self.h.process_alive(pid)]

    def client(self, argv, **kw):
        p = self.cli.popen([self.greclient] + list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True, **kw)
        self.procs.append(p)
        return p

    def dump_log(self, last=40):
        """The last messages the programs logged, on standard error."""
        for m in self.syslog.messages()[-last:]:
            print(f"log: [{m.pid}] <{m.level}> {m.text}", file=sys.stderr)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for ns in (self.cli, self.srv):
            ns.close()
        self.syslog.close()
        subprocess.run(["rm", "-rf", self.tmp], check=False)


_pending = {}


def read_line(p, timeout=30):
    """One line of p's standard output within timeout seconds.  Reads the
    pipe itself (no buffered reader), so select sees every waiting byte."""
    import select
    fd = p.stdout.fileno()
    buf = _pending.setdefault(fd, bytearray())
    deadline = time.monotonic() + timeout
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(0.0, left))
        if not ready:
            raise RuntimeError(f"no output from {os.path.basename(p.args[-1])} within {timeout}s")
        chunk = os.read(fd, 65536)
        if not chunk:
            raise RuntimeError(f"program ended (status {p.poll()})")
        buf += chunk
    line, _, rest = bytes(buf).partition(b"\n")
    _pending[fd] = bytearray(rest)
    return line.decode()


def table(header, rows):
    """Text table with right-aligned columns."""
    cells = [header] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    lines = []
    for n, r in enumerate(cells):
        lines.append("  ".join(c.rjust(w) for c, w in zip(r, widths)))
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)
