# SPDX-License-Identifier: GPL-2.0-or-later
"""Helpers for the manager's process tests: starting vantid in a namespace
with a configuration of the test's own, PPTP first packets, and reading what
the recording stub handler saw."""

import glob
import os
import re
import signal
import socket
import struct
import subprocess
import time

import harness

MAGIC = 0x1A2B3C4D
SCCRQ_LEN = 156
STARTED = "MGR: Manager process started"
LISTENING = re.compile(r"^MGR: Listening on ")


def header(length=SCCRQ_LEN, ptype=1, magic=MAGIC, ctype=1, reserved=0):
    """The 12-byte control message header, in network byte order."""
    return struct.pack("!HHIHH", length, ptype, magic, ctype, reserved)


def sccrq():
    """A whole Start-Control-Connection-Request (RFC 2637 section 2.1)."""
    body = struct.pack("!HBBIIHH64s64s", 0x0100, 0, 0, 1, 1, 1, 0, b"client", b"tester")
    msg = header() + body
    assert len(msg) == SCCRQ_LEN
    return msg


def connect_from(ns, source, addr):
    """A TCP connection in ns from source to addr port 1723, retried while the
    server does not listen yet (up to 5 s)."""
    deadline = time.monotonic() + 5
    while True:
        s = ns.socket()
        s.bind((source, 0))
        s.settimeout(5)
        try:
            s.connect((addr, 1723))
            return s
        except ConnectionRefusedError:
            s.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.02)


class Manager:
    """One vantid run inside ns, with its own files under tmp."""

    def __init__(self, ns, syslog, tmp, args=(), conf="", program=None, ppp="/bin/true",
                 foreground=True, wait_started=True, status_dir=None, preexec_fn=None):
        self.ns, self.syslog, self.tmp = ns, syslog, str(tmp)
        self.record_dir = os.path.join(self.tmp, "records")
        os.makedirs(self.record_dir, exist_ok=True)
        self.pidfile = os.path.join(self.tmp, "vantid.pid")
        self.conf = os.path.join(self.tmp, "vantid.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        argv = [program or harness.VANTID_STUB, "-p", self.pidfile, "-c", self.conf]
        if ppp is not None:
            argv += ["-e", ppp]
        if foreground:
            argv.append("-f")
        argv += list(args)
        env = dict(os.environ, VANTID_TEST_RECORD_DIR=self.record_dir)
        # A directory of its own for the manager's counters (manager.stats).
        self.status_dir = status_dir
        if status_dir:
            env["VANTID_STATUS_DIR"] = status_dir
        self.proc = ns.popen(argv, capture=syslog, env=env, preexec_fn=preexec_fn,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        if wait_started:
            syslog.wait_for(STARTED, pid=self.pid)
            # Clients can connect once the socket is bound, which the manager
            # says; one that fails to bind exits instead.
            harness.wait_until(lambda: self.proc.poll() is not None or
                               syslog.find(LISTENING, pid=self.pid), timeout=10,
                               what="the manager listening or ending")

    def connect(self, addr="127.0.0.1"):
        s = self.ns.connect(addr, 1723)
        s.settimeout(5)
        return s

    def connect_from(self, source, addr="127.0.0.1"):
        """A connection from another loopback address of the namespace."""
        return connect_from(self.ns, source, addr)

    def client(self, data=None):
        """A connected client that has sent data (a whole SCCRQ by default)."""
        s = self.connect()
        s.sendall(sccrq() if data is None else data)
        return s

    def stop(self, timeout=5):
        """SIGTERM; returns the exit status."""
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
        return self.proc.wait(timeout=timeout)

    def handlers(self):
        """Pids of the handlers that have recorded their argument vector."""
        out = []
        for path in glob.glob(os.path.join(self.record_dir, "handler-*.argv")):
            out.append(int(os.path.basename(path).split("-")[1].split(".")[0]))
        return sorted(out)

    def wait_handlers(self, count, timeout=5):
        return harness.wait_until(lambda: len(self.handlers()) >= count and self.handlers(),
                                  timeout=timeout, what=f"{count} handler(s)")

    def record(self, pid, kind):
        with open(os.path.join(self.record_dir, f"handler-{pid}.{kind}"), "rb") as f:
            return f.read()

    def argv(self, pid):
        return self.record(pid, "argv").split(b"\0")[:-1]

    def only_handler_argv(self):
        (pid,) = self.wait_handlers(1)
        return self.argv(pid)

    def stdin(self, pid, size, timeout=5):
        """Waits until the handler has read size bytes from its descriptor 0."""
        harness.wait_until(lambda: len(self.record(pid, "stdin")) >= size, timeout=timeout,
                           what=f"{size} bytes at handler {pid}")
        return self.record(pid, "stdin")


# The manager's counters page (common/managerstat.h): a header of magic,
# version, size and sequence, then pid, reserved, start ticks, start time,
# live handlers and 32 counts, all in host order.
STATS_MAGIC = 0x564D4752
STATS_HEAD = struct.Struct("=IIII")
STATS_BODY = struct.Struct("=IIQqQ32Q")
COUNT_NAMES = ("accepted", "refused_per_source", "refused_rate", "refused_no_slot",
               "refused_bad_first", "refused_first_timeout", "handlers_launched",
               "handlers_adopted", "handlers_failed_limit")


def read_manager_stats(status_dir):
    """The manager's counters by name, with "live_handlers" and "pid"; None
    while the file is missing.  Read again until the sequence is even and
    unchanged (the writer makes it odd while it writes)."""
    path = os.path.join(status_dir, "manager.stats")
    for _ in range(100):
        try:
            with open(path, "rb") as f:
                data = f.read(STATS_HEAD.size + STATS_BODY.size)
        except FileNotFoundError:
            return None
        magic, version, size, seq = STATS_HEAD.unpack_from(data)
        assert (magic, version) == (STATS_MAGIC, 1) and size >= STATS_BODY.size
        body = STATS_BODY.unpack_from(data, STATS_HEAD.size)
        with open(path, "rb") as f:
            again = STATS_HEAD.unpack_from(f.read(STATS_HEAD.size))[3]
        if seq % 2 == 0 and again == seq:
            out = dict(zip(COUNT_NAMES, body[5:]))
            out.update(pid=body[0], live_handlers=body[4])
            return out
        time.sleep(0.01)
    raise AssertionError("manager.stats kept changing")


def closed_by_peer(sock, timeout=5):
    """True when the other end closed the connection (EOF or reset)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def still_open(sock):
    """True while the other end has neither closed nor reset the connection."""
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False
    finally:
        sock.settimeout(5)


def listen_overflows(ns):
    """The namespace's count of connections its full listen queues turned
    away (TcpExt ListenOverflows)."""
    r = ns.run(["cat", "/proc/net/netstat"], timeout=5)
    rows = [l.split() for l in r.stdout.decode().splitlines() if l.startswith("TcpExt:")]
    return int(rows[1][rows[0].index("ListenOverflows")])


def cpu_seconds(pid):
    """User and system time of pid, seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def program_entry(path):
    return path.encode() + b" " * 32


def wait_exit(proc, timeout=5):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def stopped(pid, timeout=5):
    harness.wait_until(lambda: not harness.process_alive(pid), timeout=timeout,
                       what=f"process {pid} to end")
    return True


def sleep(seconds):
    time.sleep(seconds)
