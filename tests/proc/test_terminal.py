# SPDX-License-Identifier: GPL-2.0-or-later
"""A server run by hand on a terminal: its messages are copied to the
terminal (syslog stays the record), a terminal that stops its output stalls
nobody, and Ctrl-C through packaging/foreground.sh (what run-server.sh runs)
ends every session in order and prints the closing status line.

The terminal is a pseudo-terminal made by the test; its slave side is the
programs' standard error (and, for the script, its controlling terminal)."""

import os
import re
import select
import signal
import subprocess
import termios
import threading
import time

import pytest

import harness
import mgrutil
import ppppeer
import pptpclient as pc
from linkrig import PEER, wait_gone

FOREGROUND = os.path.join(harness.SOURCE_DIR, "packaging", "foreground.sh")
CTRL_C, CTRL_S, CTRL_Q = b"\x03", b"\x13", b"\x11"


class Terminal:
    """A pseudo-terminal; a thread keeps everything written to its slave side."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self._out = bytearray()
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            r, _, _ = select.select([self.master], [], [], 0.1)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:  # EIO: every slave descriptor is closed
                return
            if not data:
                return
            with self._cond:
                self._out += data
                self._cond.notify_all()

    def type(self, data):
        os.write(self.master, data)

    def text(self):
        with self._cond:
            return self._out.decode(errors="replace")

    def wait_for(self, pattern, timeout=5.0):
        """Waits until the output matches pattern (a regular expression)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = re.search(pattern, self._out.decode(errors="replace"), re.M)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} on the terminal within {timeout}s; "
                                         f"got: {self._out.decode(errors='replace')!r}")
                self._cond.wait(left)

    def close_slave(self):
        if self.slave >= 0:
            os.close(self.slave)
            self.slave = -1

    def close(self):
        self.close_slave()
        self._stop = True
        self._thread.join(timeout=2)
        os.close(self.master)


@pytest.fixture
def tty():
    t = Terminal()
    yield t
    t.close()


def line(pid, text):
    """The terminal copy of a message of process pid."""
    return f"vantid[{pid}]: {text}"


BIND_FAILED = "MGR: Couldn't create host socket"
NO_CONF = "MGR: Config file not found!"

# args, standard error on the terminal?, the message, copied to the terminal?
COPY_CASES = [
    # In the foreground, start-up failures say why on the terminal.
    (["-f", "-l", "203.0.113.99"], True, BIND_FAILED, True),
    (["-f", "-c", "/nonexistent/vantid.conf"], True, NO_CONF, True),
    # Standard error that is no terminal (a pipe: systemd, scripts) gets nothing.
    (["-f", "-l", "203.0.113.99"], False, BIND_FAILED, False),
    # Detached, the server has left the terminal: the failure of its accept
    # loop is in syslog only ...
    (["-l", "203.0.113.99"], True, BIND_FAILED, False),
    # ... while a failure before detaching is still told on the terminal.
    (["-c", "/nonexistent/vantid.conf"], True, NO_CONF, True),
]


@pytest.mark.parametrize("args, on_tty, message, copied", COPY_CASES)
def test_messages_copied_to_terminal_in_foreground(ns, syslog, tmp_path, tty, args, on_tty,
                                                   message, copied):
    err = tty.slave if on_tty else subprocess.PIPE
    if "-c" not in args:
        (tmp_path / "vantid.conf").write_text("")
        args = ["-c", str(tmp_path / "vantid.conf")] + args
    p = ns.popen([harness.VANTID_STUB, "-e", "/bin/true", "-p", str(tmp_path / "pid")] + args,
                 capture=syslog, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    tty.close_slave()
    _, piped = p.communicate(timeout=10)
    # The failing process is the manager itself or, detached, its child.
    msg = syslog.wait_for(message, level=harness.LOG_ERR)
    if copied:
        tty.wait_for(re.escape(line(msg.pid, message)) + "\r?$")
        # Every message is copied once, in order; the step's error follows.
        texts = [m.text for m in syslog.messages(pid=msg.pid)]
        shown = re.findall(rf"^vantid\[{msg.pid}\]: (.*?)\r?$", tty.text(), re.M)
        assert shown == texts
    else:
        # A copy follows its syslog line: once the process has ended and the
        # terminal's output has been read, it would be there.
        harness.wait_until(lambda: not harness.process_alive(msg.pid), what="the manager to end")
        time.sleep(0.2)
        assert message not in tty.text() and "vantid[" not in tty.text()
        assert piped in (None, b"")


def test_stopped_terminal_stalls_nobody(ns, syslog, tmp_path, tty):
    """Ctrl-S stops the terminal's output, so that a write to it would block:
    the copies are lost and the server serves on."""
    assert termios.tcgetattr(tty.slave)[0] & termios.IXON
    tty.type(CTRL_S)
    conf = tmp_path / "vantid.conf"
    conf.write_text("")
    p = ns.popen([harness.VANTID_STUB, "-f", "-d", "-e", "/bin/true", "-c", str(conf),
                  "-p", str(tmp_path / "pid")], capture=syslog,
                 env=dict(os.environ, VANTID_TEST_RECORD_DIR=str(tmp_path)),
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=tty.slave)
    syslog.wait_for(mgrutil.STARTED, pid=p.pid)
    clients = [ns.connect("127.0.0.1", 1723) for _ in range(3)]
    for c in clients:
        c.sendall(mgrutil.sccrq())
    syslog.wait_for(re.compile("^MGR: Launching "), count=3)
    for c in clients:
        c.close()
    os.kill(p.pid, signal.SIGTERM)
    assert p.wait(timeout=5) == 0
    # Output resumes: nothing was queued behind the stop, the copies are gone.
    tty.type(CTRL_Q)
    time.sleep(0.2)
    assert mgrutil.STARTED not in tty.text()


# ---- Ctrl-C in the foreground script ----

# How the run ends, and the manager's exit status that the script reports.
STOP_CASES = [
    ("Ctrl-C", 0),
    ("SIGTERM to the script", 0),
    # A manager that dies leaves handlers that nothing else would stop.
    ("manager killed", 128 + signal.SIGKILL),
]


@pytest.mark.parametrize("how, status", STOP_CASES)
def test_foreground_run_ends_every_session_in_order(ns, syslog, tmp_path, tty, how, status):
    """Each client with a call gets a Call-Disconnect-Notify and a
    Stop-Control-Connection-Request, as on SIGTERM, and the script prints
    its closing status line."""
    rec = tmp_path / "rec"
    rec.mkdir()
    conf = tmp_path / "vantid.conf"
    conf.write_text("localip 203.0.113.1\nremoteip 203.0.113.100-101\n")
    # setsid -c: the script leads a session whose controlling terminal is the
    # pseudo-terminal, so typing Ctrl-C signals the script's process group.
    script = ns.popen(["setsid", "-c", "sh", FOREGROUND, harness.VANTID_LINK, "-e", PEER,
                       "-c", str(conf), "-p", str(tmp_path / "vantid.pid")],
                      capture=syslog, env=dict(os.environ, VANTID_TEST_RECORD_DIR=str(rec)),
                      stdin=tty.slave, stdout=tty.slave, stderr=tty.slave)
    tty.close_slave()
    started = syslog.wait_for(mgrutil.STARTED)
    manager = started.pid
    tty.wait_for(re.escape(line(manager, mgrutil.STARTED)))

    clients, handlers = [], []
    for n in range(2):
        c = pc.PptpClient(ns.connect("127.0.0.1", 1723), answer_echo=True)
        clients.append(c)
        c.start_control()
        c.outgoing_call(call_id=0x500 + n)
        peer = harness.wait_until(lambda: len(ppppeer.read_records(str(rec))) > n
                                  and ppppeer.read_records(str(rec))[n], what="peer")
        handlers.append(peer["ppid"])
    # The handlers' messages reach the terminal too.
    for pid in handlers:
        tty.wait_for(re.escape(line(pid, "CTRL: Client 127.0.0.1 control connection started")))

    if how == "Ctrl-C":
        tty.type(CTRL_C)
    elif how == "SIGTERM to the script":
        os.kill(script.pid, signal.SIGTERM)
    else:
        os.kill(manager, signal.SIGKILL)
    for c in clients:
        assert c.expect(pc.CALL_DISCONN_NTFY).call_id == c.peer_call_id
        c.expect(pc.STOP_CTRL_CONN_RQST)
        c.send(pc.build_stop_ctrl_rply())
        assert c.wait_closed()
        c.close()
    assert script.wait(timeout=20) == status
    for pid in handlers:
        wait_gone(pid)
    assert not harness.process_alive(manager)
    tty.wait_for(rf"^run-server\.sh: vantid ended with status {status}\r?$")
    # The terminal's SIGINT reached no handler: each ended on the SIGTERM.
    for pid in handlers:
        syslog.wait_for("CTRL: Client 127.0.0.1 control connection finished", pid=pid)
