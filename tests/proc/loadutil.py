# SPDX-License-Identifier: GPL-2.0-or-later
"""Helpers for the load, churn, fault and soak tests: a server namespace with
vantid (starting the built vantilink, the test PPP peer as pppd, echoing every
frame) and a client namespace with many client addresses, and client sessions
that place a call, pass traffic through the tunnel and end in each of the ways
the handler knows.

Session i comes from 198.51.100.(10 + i) and has its own raw GRE socket bound
to that address, so each handler's connected GRE socket sees only its own
client's packets, as with real clients.
"""

import os
import re
import signal
import socket
import struct
import subprocess
import time

import harness
import pptpclient as pc

PEER = os.path.join(harness.TOOLS_SRC, "ppppeer.py")
SERVER = "198.51.100.1"
HELLO = pc.lcp_packet(1, 1, b"\x01\x04\x05\xdc")  # LCP Configure-Request, MRU 1500
STARTED = "MGR: Manager process started"
NO_SLOT = "MGR: No free connection slots or IPs - no more clients can connect!"

# The ways a session ends, with a log line of its handler that proves it.
TEARDOWNS = ("call_clear", "stop_control", "vanish", "sigterm", "peer_exit")


def client_addr(i):
    return f"198.51.100.{10 + i}"


anon_kib = harness.anon_kib
fd_count = harness.fd_count


def sanitized(pid):
    """True when pid runs a sanitizer build (its memory is not comparable)."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def read_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return ""


class Server:
    """vantid with `slots` connection slots in a namespace of its own, and a
    client namespace holding `clients` client addresses."""

    def __init__(self, netns, syslog, tmp, slots=20, clients=None, args=(), record=False,
                 extra_env=None, before_start=None):
        """extra_env: more of vantid's environment; before_start(server) runs once
        the namespaces exist, before vantid starts."""
        self.syslog = syslog
        self.slots = slots
        self.srv, self.cli = netns("ls"), netns("lc")
        _, cli_if = harness.link(self.srv, self.cli, SERVER, "198.51.100.2")
        batch = "".join(f"addr add {client_addr(i)}/24 dev {cli_if}\n"
                        for i in range(clients if clients is not None else slots + 1))
        subprocess.run(["ip", "-n", self.cli.name, "-batch", "-"], input=batch.encode(), check=True)
        conf = os.path.join(str(tmp), "vantid.conf")
        with open(conf, "w") as f:
            f.write(f"localip 203.0.113.1\nremoteip 203.0.113.10-{10 + slots - 1}\n")
        env = dict(os.environ, VANTID_PEER_HELLO=HELLO.hex(), VANTID_PEER_MODE="echo")
        self.record_dir = None
        if record:
            self.record_dir = os.path.join(str(tmp), "rec")
            os.makedirs(self.record_dir, exist_ok=True)
            env["VANTID_TEST_RECORD_DIR"] = self.record_dir
        env.update(extra_env or {})
        if before_start:
            before_start(self)
        self.proc = self.srv.popen([harness.VANTID_LINK, "-f", "-c", conf, "-p", os.path.join(str(tmp), "pid"),
                                    "-e", PEER] + list(args), capture=syslog, env=env)
        self.pid = self.proc.pid
        syslog.wait_for(STARTED, pid=self.pid, timeout=10)
        harness.wait_until(self.listening, timeout=10, what="vantid listening")

    def listening(self):
        r = self.srv.run(["ss", "-Hltn", "sport = :1723"], timeout=5)
        return bool(r.stdout.strip())

    def handlers(self):
        return [p for p in children(self.pid) if harness.process_alive(p)]

    def others(self):
        """Processes in the server namespace besides vantid: handlers and peers."""
        return [p for p in self.srv.pids() if p != self.pid and harness.process_alive(p)]

    def settle(self, timeout=15):
        """Waits until no handler and no PPP peer is left, and vantid has
        reaped every handler (a zombie still holds its pid descriptor)."""
        harness.wait_until(lambda: not self.others() and not children(self.pid), timeout=timeout,
                           interval=0.05, what="every handler and PPP peer to end and be reaped")

    def wait_free(self, n, timeout=15):
        """Waits until at most slots - n handlers run."""
        harness.wait_until(lambda: len(self.handlers()) <= self.slots - n, timeout=timeout,
                           interval=0.02, what=f"{n} free slots")

    def handler_of(self, addr, call_id):
        """The handler serving the call from addr with our Call ID (its title
        reads "vantid [ADDR:PEERID - OWNID]")."""
        tag = f"[{addr}:{call_id:04X} - "
        for p in children(self.pid):
            if tag in read_cmdline(p):
                return p
        return None

    def session(self, index, call_id):
        return Session(self, index, call_id)


class Session:
    """One client: its control connection and its end of the tunnel."""

    def __init__(self, server, index, call_id):
        self.server = server
        self.addr = client_addr(index)
        self.call_id = call_id
        self.handler = None
        self.sent = []
        # The raw socket exists before the call: GRE reaching a host without
        # one is answered with ICMP, which fails the handler's next read.
        self.gre = pc.GreEndpoint(server.cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                                  self.addr, SERVER, call_id=0)
        s = server.cli.socket()
        s.bind((self.addr, 0))
        s.settimeout(5)
        s.connect((SERVER, 1723))
        s.settimeout(None)
        self.ctrl = pc.PptpClient(s, answer_echo=True)

    def start(self, timeout=5.0):
        self.ctrl.start_control(timeout=timeout)
        return self

    def call(self, timeout=10.0):
        r = self.ctrl.outgoing_call(call_id=self.call_id, max_bps=100000, window=64, timeout=timeout)
        self.gre.call_id = r.call_id
        self.handler = self.server.handler_of(self.addr, self.call_id)
        self.expect_frames([HELLO], timeout)
        return self

    def frame(self, n, size=0):
        """PPP frame n of this session, padded to size bytes."""
        f = b"\xff\x03\x00\x21" + b"%s call %d frame %d " % (self.addr.encode(), self.call_id, n)
        return f + bytes((n + k) & 0xFF for k in range(size - len(f)))

    def send(self, count=1, seqs=None, size=0):
        """Sends frames (numbered by the order they are sent) with the next
        sequence numbers, or with the numbers given."""
        out = []
        for seq in (seqs if seqs is not None else [None] * count):
            f = self.frame(len(self.sent), size)
            self.gre.send_data(f, seq=seq)
            self.sent.append(f)
            out.append(f)
        return out

    def expect_frames(self, frames, timeout=5.0):
        """Receives data packets of this call until the frames have come back
        in this order; fails on anything else."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < len(frames):
            left = deadline - time.monotonic()
            assert left > 0, (f"{self.addr}: got {got}, expected {frames}; handler {self.handler} "
                              f"logged: {self.log_of_handler()}")
            try:
                p = self.gre.recv(left)
            except TimeoutError:
                continue
            if p.has_seq and p.call_id == self.call_id and p.payload:
                got.append(p.payload)
        assert got == list(frames), f"{self.addr}: frames out of order or changed"

    def log_of_handler(self):
        """What this session's handler logged, for failure messages."""
        if not self.handler:
            return "(handler not known)"
        return "; ".join(f"<{m.level}> {m.text}" for m in self.server.syslog.messages(self.handler))

    def keepalive(self):
        """Answers the handler's Echo-Requests that are waiting."""
        return self.ctrl.answer_echo_requests(0)

    def teardown(self, mode):
        """Ends the session in one of TEARDOWNS; returns the log line (text or
        pattern) that its handler must write for it."""
        try:
            return self._teardown(mode)
        except (AssertionError, EOFError, TimeoutError) as e:
            raise AssertionError(f"{self.addr} {mode}: {e!r}; handler {self.handler} logged: "
                                 f"{self.log_of_handler()}") from e

    def _teardown(self, mode):
        if mode == "call_clear":
            self.ctrl.call_clear()
            assert self.ctrl.wait_closed(5)
            line = f"CTRL: Client {self.addr} control connection finished"
        elif mode == "stop_control":
            self.ctrl.stop_control()
            assert self.ctrl.wait_closed(5)
            line = f"CTRL: Client {self.addr} control connection finished"
        elif mode == "vanish":
            self.ctrl.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            line = "CTRL: CTRL read failed"
        elif mode == "sigterm":
            assert self.handler, f"{self.addr}: no handler found"
            os.kill(self.handler, signal.SIGTERM)
            # The disconnect sequence clears the open call; answering its
            # Stop-Control-Connection-Request ends the wait at once.
            self.ctrl.expect(pc.CALL_DISCONN_NTFY, timeout=5)
            self.ctrl.expect(pc.STOP_CTRL_CONN_RQST, timeout=5)
            self.ctrl.send(pc.build_stop_ctrl_rply())
            assert self.ctrl.wait_closed(5)
            line = re.compile(r"^CTRL: (Exiting on signal 15|Client \S+ control connection finished)$")
        elif mode == "peer_exit":
            self.gre.send_data(b"\xff\x03EXIT")
            # pppd's end is told: a Call-Disconnect-Notify, then the stop.
            cdn = self.ctrl.expect(pc.CALL_DISCONN_NTFY, timeout=5)
            assert cdn.result_code in (pc.CDN_LOST_CARRIER, pc.CDN_GENERAL_ERROR), cdn.describe()
            assert self.ctrl.expect_stop(5)
            line = re.compile(r"^CTRL: Call (failed|ended): pppd ended ")
        else:
            raise ValueError(mode)
        self.close()
        return line

    def close(self):
        self.ctrl.close()
        self.gre.close()


def open_sessions(server, count, first_call_id=1, start_index=0, call=True):
    out = []
    for i in range(count):
        s = server.session(start_index + i, (first_call_id + i) & 0xFFFF or 1).start()
        out.append(s)
    if call:
        for s in out:
            s.call()
    return out


def pass_traffic(sessions, frames=2, timeout=5.0, size=0):
    """Every session sends frames (of size bytes) and gets them back through
    its handler and its PPP peer."""
    sent = {id(s): s.send(frames, size=size) for s in sessions}
    for s in sessions:
        s.expect_frames(sent[id(s)], timeout)


def churn(server, total, batch, first_call_id=1000):
    """total sessions, batch at a time, each passing traffic and then ending
    in the next way of TEARDOWNS.  Returns {mode: count}; checks each
    handler's log line for its way."""
    done = {m: 0 for m in TEARDOWNS}
    n = 0
    while n < total:
        k = min(batch, total - n)
        server.wait_free(k)
        sessions = open_sessions(server, k, first_call_id + n)
        pass_traffic(sessions, 1)
        checks = []
        for j, s in enumerate(sessions):
            mode = TEARDOWNS[(n + j) % len(TEARDOWNS)]
            checks.append((s.handler, s.teardown(mode)))
            done[mode] += 1
        for pid, line in checks:
            server.syslog.wait_for(line, pid=pid, timeout=10)
        n += k
    return done
