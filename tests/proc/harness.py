# SPDX-License-Identifier: GPL-2.0-or-later
"""Process-test harness: network namespaces, a syslog capture, and running the
real programs inside them.

Every program under test runs inside a network namespace that the test made,
in a private mount namespace whose /dev/log is a datagram socket owned by the
test (tools/devlogns.sh), so the programs' real syslog(3) calls reach the test.
"""

import atexit
import ctypes
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

BUILD_DIR = os.environ.get("VANTID_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("VANTID_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS_SRC = os.path.join(SOURCE_DIR, "tests", "tools")
TOOLS_BIN = os.path.join(BUILD_DIR, "tests", "tools")
DEVLOGNS = os.path.join(TOOLS_SRC, "devlogns.sh")

VANTID = os.path.join(BUILD_DIR, "manager", "vantid")          # installed handler path
VANTID_STUB = os.path.join(TOOLS_BIN, "vantid-stub")           # starts tests/tools stub-handler
VANTID_LINK = os.path.join(TOOLS_BIN, "vantid-link")           # starts the built vantilink
VANTILINK = os.path.join(BUILD_DIR, "handler", "vantilink")
STUB_HANDLER = os.path.join(TOOLS_BIN, "stub-handler")
VANTISTAT = os.path.join(BUILD_DIR, "status", "vantistat")
VANTIDEMUX = os.path.join(BUILD_DIR, "demux", "vantidemux")

def build_setting(name, default=None):
    """A setting of the build under test, from its CMakeCache.txt."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(rf"{re.escape(name)}:\w+=(.*)$", line)
                if m:
                    return m.group(1)
    except FileNotFoundError:
        pass
    return default


# Where the installed manager starts its handler.  Programs under test see
# this directory empty (private_dirs), whatever the machine has installed.
HANDLER_PATH = build_setting("VANTID_HANDLER_PATH", "/etc/orvek/apps/vantid/bin/vantilink")


def private_dirs():
    """Directories covered with an empty file system for programs under test;
    one that does not exist holds nothing to hide."""
    d = os.path.dirname(HANDLER_PATH)
    return [d] if os.path.isdir(d) else []


LOG_EMERG, LOG_ALERT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG = range(8)
LOG_DAEMON = 3

# Handlers publish their live sessions in this directory (vantistat reads
# it); every program a test starts inherits it, so that no test writes to
# the machine's own /run/vantid.
STATUS_DIR = tempfile.mkdtemp(prefix="vantid-status-")
os.environ["VANTID_STATUS_DIR"] = STATUS_DIR
atexit.register(shutil.rmtree, STATUS_DIR, True)
# Nor does a handler register with the machine's GRE demultiplexer: tests that
# want one start their own and name its socket.
os.environ["VANTID_DEMUX_SOCKET"] = os.path.join(STATUS_DIR, "no-demux", "gre.sock")

# Addresses for test hosts: only documentation ranges, never the machine's own.
NET_A = "198.51.100"
NET_B = "203.0.113"


def wait_until(pred, timeout=5.0, interval=0.02, what="condition"):
    """Polls pred() until it returns a true value; bounded by timeout."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


@dataclass
class LogMsg:
    facility: int
    level: int
    ident: str
    pid: int
    text: str


_SYSLOG_RE = re.compile(rb"<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^\[: ]+)(?:\[(\d+)\])?: (.*)", re.S)


class SyslogCapture:
    """A datagram socket standing in for /dev/log; records every message."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self._msgs = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            m = _SYSLOG_RE.match(data)
            if not m:
                msg = LogMsg(-1, -1, "", 0, data.decode(errors="replace"))
            else:
                pri = int(m.group(1))
                msg = LogMsg(pri >> 3, pri & 7, m.group(2).decode(errors="replace"),
                             int(m.group(3) or 0), m.group(4).decode(errors="replace"))
            with self._cond:
                self._msgs.append(msg)
                self._cond.notify_all()

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()

    def messages(self, pid=None):
        with self._cond:
            return [m for m in self._msgs if pid is None or m.pid == pid]

    def texts(self, pid=None):
        return [m.text for m in self.messages(pid)]

    def find(self, text, pid=None, level=None):
        """Messages whose text equals text (a str) or matches it (a compiled regex)."""
        out = []
        for m in self.messages(pid):
            if level is not None and m.level != level:
                continue
            if isinstance(text, str) and m.text == text:
                out.append(m)
            elif isinstance(text, re.Pattern) and text.search(m.text):
                out.append(m)
        return out

    def wait_for(self, text, pid=None, level=None, timeout=5.0, count=1):
        """Waits until count messages match; returns the first match."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = self.find_locked(text, pid, level)
                if len(found) >= count:
                    return found[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no log message {text!r} (pid={pid}, level={level}) within {timeout}s; "
                        f"got: {[ (m.pid, m.level, m.text) for m in self._msgs ]}")
                self._cond.wait(left)

    def find_locked(self, text, pid, level):
        out = []
        for m in self._msgs:
            if pid is not None and m.pid != pid:
                continue
            if level is not None and m.level != level:
                continue
            if (isinstance(text, str) and m.text == text) or (
                    isinstance(text, re.Pattern) and text.search(m.text)):
                out.append(m)
        return out


_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000
_ns_counter = itertools.count()


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


class NetNS:
    """A network namespace made and removed by the test, named vt-PID-N."""

    def __init__(self, tag="ns"):
        self.name = f"vt{os.getpid()}{tag}{next(_ns_counter)}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        self.procs = []

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        """A socket created inside this namespace (the test process stays outside)."""
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            _setns(target)
            try:
                return socket.socket(family, type, proto)
            finally:
                _setns(own)
        finally:
            os.close(own)
            os.close(target)

    def connect(self, addr, port=1723, timeout=5.0):
        s = self.socket()
        s.settimeout(timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                s.connect((addr, port))
                return s
            except (ConnectionRefusedError, OSError):
                if time.monotonic() >= deadline:
                    s.close()
                    raise
                time.sleep(0.02)

    def wrap(self, argv, capture=None):
        """The command line that runs argv in this namespace (with a /dev/log capture)."""
        pre = ["ip", "netns", "exec", self.name]
        if capture is not None:
            pre += ["unshare", "-m", "--propagation", "private", DEVLOGNS]
            for d in private_dirs():
                pre += ["--empty", d]
            pre.append(capture.path)
        return pre + list(argv)

    def popen(self, argv, capture=None, **kw):
        """Starts argv in this namespace; the Popen's pid is the program's own."""
        p = subprocess.Popen(self.wrap(argv, capture), **kw)
        self.procs.append(p)
        return p

    def run(self, argv, capture=None, timeout=20, **kw):
        kw.setdefault("capture_output", True)
        return subprocess.run(self.wrap(argv, capture), timeout=timeout, **kw)

    def pids(self):
        r = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True)
        return [int(x) for x in r.stdout.split()]

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        # Anything left in the namespace (detached daemons, handlers, PPP
        # peers) was started by this test: end it by its pid.
        for _ in range(50):
            pids = self.pids()
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.02)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        subprocess.run(["ip", "netns", "delete", self.name], check=False)


def link(ns_a, ns_b, addr_a, addr_b, prefix=24):
    """A veth pair between two namespaces, with an address on each end."""
    ia, ib = f"va{next(_ns_counter)}", f"vb{next(_ns_counter)}"
    subprocess.run(["ip", "link", "add", ia, "netns", ns_a.name, "type", "veth",
                    "peer", "name", ib, "netns", ns_b.name], check=True)
    subprocess.run(["ip", "-n", ns_a.name, "addr", "add", f"{addr_a}/{prefix}", "dev", ia], check=True)
    subprocess.run(["ip", "-n", ns_b.name, "addr", "add", f"{addr_b}/{prefix}", "dev", ib], check=True)
    subprocess.run(["ip", "-n", ns_a.name, "link", "set", ia, "up"], check=True)
    subprocess.run(["ip", "-n", ns_b.name, "link", "set", ib, "up"], check=True)
    return ia, ib


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def children_of(pid):
    """Pids whose parent is pid."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            if int(rest[1]) == pid:
                out.append(int(d))
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return out


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read()


def private_kib(pid):
    """Private_Clean + Private_Dirty of pid in KiB, from smaps_rollup."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def anon_kib(pid):
    """Anonymous memory of pid, KiB: its heap, stack and other unnamed pages,
    whether or not a freshly forked child still shares them (which moves
    them from private to shared for a moment)."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def gre_backlog(pid):
    """Bytes waiting in the GRE raw sockets of pid's network namespace (its
    /proc/PID/net/raw lists them with the protocol, 47, as their port)."""
    total = 0
    with open(f"/proc/{pid}/net/raw") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1].endswith(":002F"):
                total += int(fields[4].split(":")[1], 16)
    return total
