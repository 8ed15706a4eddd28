# SPDX-License-Identifier: GPL-2.0-or-later
"""The manager's life around live calls: restarts that keep every call
(SIGTERM, SIGKILL, a new program file in place), the new manager's take-over
of the running handlers, a reload on SIGHUP, the configuration check, the
stop of every session at once, and relative paths on the command line.

The server namespace runs vantid with the built vantilink and the echoing
test peer as pppd on 198.51.100.1; each client has an address of its own in
the client namespace, so that its raw GRE socket sees only its own call.
"""

import errno
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

import harness
import mgrutil
import ppppeer
import pptpclient as pc

PEER = os.path.join(harness.TOOLS_SRC, "ppppeer.py")
SERVER = "198.51.100.1"
HELLO = pc.lcp_packet(1, 1, b"\x01\x04\x05\xdc")
STARTED = "MGR: Manager process started"


def client_addr(i):
    return f"198.51.100.{10 + i}"


def frame(call, n):
    return b"\xff\x03\x00\x21" + b"call %d frame %d" % (call, n)


class Rig:
    """The two namespaces, the manager's files and the running manager."""

    def __init__(self, netns, syslog, tmp_path, conf):
        self.syslog, self.tmp = syslog, tmp_path
        self.srv, self.cli = netns("srv"), netns("cli")
        _, self.cli_dev = harness.link(self.srv, self.cli, SERVER, client_addr(0))
        self.n_addrs = 1
        self.conf = tmp_path / "vantid.conf"
        self.conf.write_text(conf)
        self.rec = tmp_path / "rec"
        self.rec.mkdir()
        # A copy of the manager that a test may replace on disk.
        self.program = str(tmp_path / "vantid")
        shutil.copy(harness.VANTID_LINK, self.program)
        self.env = dict(os.environ, VANTID_TEST_RECORD_DIR=str(self.rec),
                        VANTID_PEER_HELLO=HELLO.hex(), VANTID_PEER_MODE="echo")
        self.stderr_path = tmp_path / "stderr"
        self.proc = None

    def start(self, *extra):
        with open(self.stderr_path, "ab") as err:
            self.proc = self.srv.popen([self.program, "-f", "-d", "-e", PEER, "-c", str(self.conf),
                                        "-p", str(self.tmp / "vantid.pid"), *extra],
                                       capture=self.syslog, env=self.env, stderr=err)
        self.syslog.wait_for(STARTED, pid=self.proc.pid)
        return self.proc.pid

    def stop_manager(self, signum):
        self.proc.send_signal(signum)
        self.proc.wait(timeout=10)

    def add_client_addr(self, i):
        while self.n_addrs <= i:
            subprocess.run(["ip", "-n", self.cli.name, "addr", "add",
                            f"{client_addr(self.n_addrs)}/24", "dev", self.cli_dev], check=True)
            self.n_addrs += 1

    def sessions(self):
        r = subprocess.run([harness.VANTISTAT, "-j", "-d", harness.STATUS_DIR, "-p", "/nonexistent"],
                           capture_output=True, text=True, timeout=20)
        return {s["pid"]: s for s in json.loads(r.stdout)["sessions"]}

    def check_stderr(self):
        text = self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""
        assert "Sanitizer" not in text and "runtime error" not in text, text


class Call:
    """One client with its call up; frames it sends come back echoed."""

    def __init__(self, rig, i, answer_timeout=5.0):
        self.rig, self.i = rig, i
        rig.add_client_addr(i)
        self.addr = client_addr(i)
        self.ctrl = pc.PptpClient(mgrutil.connect_from(rig.cli, self.addr, SERVER), answer_echo=True)
        self.gre = pc.GreEndpoint(rig.cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                                  self.addr, SERVER, call_id=0)
        self.ctrl.start_control(timeout=answer_timeout)
        reply = self.ctrl.outgoing_call(call_id=0x4000 + i, max_bps=100000, window=64)
        self.gre.call_id = self.call_id = reply.call_id
        hello = self.recv_data()
        assert hello.payload.endswith(HELLO[2:]) or hello.payload == HELLO, hello.payload
        self.sent = 0
        self.echoed_seq = hello.seq
        self.pid = harness.wait_until(lambda: self._pid(), what="the call's session entry")

    def _pid(self):
        for pid, s in self.rig.sessions().items():
            if s["client"] == self.addr and s["call_id"] == self.call_id:
                self.remote = s["ppp_remote"]
                return pid
        return None

    def recv_data(self, timeout=3.0):
        deadline = time.monotonic() + timeout
        while True:
            p = self.gre.recv(max(0.01, deadline - time.monotonic()))
            if p.has_seq:
                return p

    def exchange(self):
        """One frame out and its echo back, with no number skipped."""
        self.sent += 1
        f = frame(self.i, self.sent)
        self.gre.send_data(f, ack=self.echoed_seq)
        back = self.recv_data()
        assert back.payload == f, (self.i, back.payload)
        assert back.seq == self.echoed_seq + 1, ("a frame was lost", self.i, back.seq)
        self.echoed_seq = back.seq

    def close(self):
        self.gre.close()
        self.ctrl.close()


def block(call_id):
    return call_id & ~127


def assert_nothing_shared(rig):
    live = rig.sessions()
    remotes = [s["ppp_remote"] for s in live.values()]
    blocks = [block(s["call_id"]) for s in live.values() if s["call_id"] is not None]
    assert len(set(remotes)) == len(remotes), remotes
    assert len(set(blocks)) == len(blocks), blocks
    return live


def pool_conf(n):
    return f"localip 203.0.113.1\nremoteip 203.0.113.100-{99 + n}\n"


def run_restarts(netns, syslog, tmp_path, n_calls):
    # The pool is the limit: n_calls live, one new client per restart, and
    # then the server is full.
    restarts = [signal.SIGTERM, signal.SIGKILL, "new program"]
    rig = Rig(netns, syslog, tmp_path, pool_conf(n_calls + len(restarts)))
    rig.start()
    calls = [Call(rig, i) for i in range(n_calls)]
    try:
        addresses = {c.pid: c.remote for c in calls}
        for c in calls:
            c.exchange()
        for k, how in enumerate(restarts):
            rig.stop_manager(signal.SIGKILL if how == signal.SIGKILL else signal.SIGTERM)
            # With no manager at all the calls carry on.
            for c in calls:
                c.exchange()
            if how == "new program":
                fresh = str(tmp_path / "vantid.new")
                shutil.copy(harness.VANTID_LINK, fresh)
                os.rename(fresh, rig.program)
            pid = rig.start()
            syslog.wait_for(f"MGR: Took over {len(calls)} running handlers of an earlier manager", pid=pid)
            for c in calls:
                c.exchange()
            live = assert_nothing_shared(rig)
            for p, remote in addresses.items():
                assert live[p]["ppp_remote"] == remote, (p, remote, live[p])
            newcomer = Call(rig, n_calls + k)
            newcomer.exchange()
            calls.append(newcomer)
            addresses[newcomer.pid] = newcomer.remote
            assert_nothing_shared(rig)

        # Every place is taken, the adopted handlers' included: the next
        # client waits in the listen queue.
        with pytest.raises(TimeoutError):
            Call(rig, len(calls), answer_timeout=1.5)
        # An adopted handler ends: its place and address go to the waiting one.
        first = calls.pop(0)
        first.ctrl.stop_control()
        first.close()
        harness.wait_until(lambda: not harness.process_alive(first.pid), what="the handler's end")
        late = Call(rig, len(calls) + 1)
        late.exchange()
        assert late.remote == addresses[first.pid]
        calls.append(late)
        assert_nothing_shared(rig)
        for c in calls:
            c.exchange()
        rig.check_stderr()
    finally:
        for c in calls:
            c.close()


def test_restarts_keep_calls_and_hand_nothing_out_twice(netns, syslog, tmp_path):
    run_restarts(netns, syslog, tmp_path, 20)


def test_reload_changes_pool_keeps_live_addresses_and_refuses_a_broken_file(netns, syslog, tmp_path):
    rig = Rig(netns, syslog, tmp_path, "localip 203.0.113.1\nremoteip 203.0.113.100-104\n")
    pid = rig.start()
    calls = [Call(rig, i) for i in range(2)]
    try:
        held = {c.remote for c in calls}
        assert held == {"203.0.113.100", "203.0.113.101"}
        # The new pool keeps one live address and drops the other; the
        # limit (its size, 4) counts both live calls.
        rig.conf.write_text("localip 203.0.113.1\nremoteip 203.0.113.101-103,203.0.113.120\n")
        os.kill(pid, signal.SIGHUP)
        syslog.wait_for("MGR: Configuration reloaded: 2 live handlers kept, addresses from the pool",
                        pid=pid)
        fresh = [Call(rig, 2 + k) for k in range(2)]
        calls += fresh
        assert {c.remote for c in fresh} == {"203.0.113.102", "203.0.113.103"}
        with pytest.raises(TimeoutError):
            Call(rig, 4, answer_timeout=1.5)
        # The call outside the new pool ends: its place goes to the next
        # client, with the pool's last free address, never its old one.
        gone = calls.pop(0)
        gone.ctrl.stop_control()
        gone.close()
        harness.wait_until(lambda: not harness.process_alive(gone.pid), what="the handler's end")
        calls.append(Call(rig, 5))
        assert calls[-1].remote == "203.0.113.120"
        for c in calls:
            c.exchange()
        assert_nothing_shared(rig)

        # A file that does not parse: refused, the running settings stay.
        rig.conf.write_text("localip 203.0.113.1\nremoteip 203.0.113.1x0-104\n")
        os.kill(pid, signal.SIGHUP)
        syslog.wait_for("MGR: Bad IP address (203.0.113.1x0-104) in config file!")
        syslog.wait_for("MGR: Configuration not reloaded (see the message above): the running one stays",
                        pid=pid)
        assert harness.process_alive(pid)
        for c in calls:
            c.exchange()
        rig.check_stderr()
    finally:
        for c in calls:
            c.close()


def feed_fifo(path, first, started, contents, stop):
    """The text first to every reader of the named pipe at path until
    started is set, then each text of contents to one reader in turn, while
    no reader comes for the next one until stop is set."""
    def give(text, until):
        while not until.is_set():
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.01)
                continue
            try:
                os.set_blocking(fd, True)
                os.write(fd, text.encode())
            except OSError:
                pass  # the reader only looked at the file
            os.close(fd)
            return True
        return False

    while not started.is_set() and not stop.is_set():
        give(first, started)
        time.sleep(0.05)  # the reader's end of file before the next one
    for text in contents:
        if not give(text, stop):
            return
        time.sleep(0.05)


def test_reload_applies_the_file_it_checked(netns, syslog, tmp_path):
    """The configuration file is a named pipe that gives a good pool to the
    start-up, a new good pool to the next reader and a bad one to the reader
    after it: the reload reads the file once, checks those lines and applies
    them; a second reading would end the manager on the bad address."""
    import threading
    rig = Rig(netns, syslog, tmp_path, "")
    os.unlink(rig.conf)
    os.mkfifo(rig.conf)
    stop, started = threading.Event(), threading.Event()
    feeder = threading.Thread(target=feed_fifo, args=(
        rig.conf, "localip 203.0.113.1\nremoteip 203.0.113.100-101\n", started,
        ["localip 203.0.113.1\nremoteip 203.0.113.140-141\n",
         "localip 203.0.113.1\nremoteip 203.0.113.1x0-141\n"], stop))
    feeder.start()
    call = None
    try:
        pid = rig.start()
        started.set()
        time.sleep(0.2)
        os.kill(pid, signal.SIGHUP)
        syslog.wait_for("MGR: Configuration reloaded: 0 live handlers kept, addresses from the pool",
                        pid=pid)
        time.sleep(0.3)  # room for a second reading to come
        assert harness.process_alive(pid)
        assert not syslog.find("MGR: Bad IP address (203.0.113.1x0-141) in config file!")
        call = Call(rig, 0)
        assert call.remote in ("203.0.113.140", "203.0.113.141")
    finally:
        stop.set()
        feeder.join(timeout=5)
        if call:
            call.close()


# The file start-up read, gone or turned into something that cannot be read
# at the reload: refused, the running settings stay.
@pytest.mark.parametrize("spoil", ["deleted", "a directory"])
def test_reload_refuses_a_file_that_can_no_longer_be_read(netns, syslog, tmp_path, spoil):
    rig = Rig(netns, syslog, tmp_path, "localip 203.0.113.1\nremoteip 203.0.113.130-131\n")
    pid = rig.start()
    os.unlink(rig.conf)
    if spoil == "a directory":
        os.mkdir(rig.conf)
    os.kill(pid, signal.SIGHUP)
    syslog.wait_for("MGR: Configuration not reloaded (see the message above): the running one stays",
                    pid=pid)
    assert syslog.find(re.compile(f"Cannot read {re.escape(str(rig.conf))}: "), pid=pid)
    assert not syslog.find(re.compile("Configuration reloaded"), pid=pid)
    call = Call(rig, 0)
    try:
        assert call.remote in ("203.0.113.130", "203.0.113.131")
    finally:
        call.close()


def test_reload_with_a_smaller_limit_counts_the_live_calls(netns, syslog, tmp_path):
    rig = Rig(netns, syslog, tmp_path, "localip 203.0.113.1\nremoteip 203.0.113.100-109\n")
    pid = rig.start()
    calls = [Call(rig, i) for i in range(3)]
    try:
        rig.conf.write_text("connections 2\nlocalip 203.0.113.1\nremoteip 203.0.113.100-109\n")
        os.kill(pid, signal.SIGHUP)
        syslog.wait_for("MGR: Maximum of 2 connections available", pid=pid)
        for c in calls:
            c.exchange()
        # Three live, limit two: no new client until two have ended.
        with pytest.raises(TimeoutError):
            Call(rig, 3, answer_timeout=1.5)
        for c in calls[:2]:
            c.ctrl.stop_control()
            c.close()
            harness.wait_until(lambda c=c: not harness.process_alive(c.pid), what="handler end")
        calls = calls[2:]
        calls.append(Call(rig, 4))
        assert_nothing_shared(rig)
    finally:
        for c in calls:
            c.close()


@pytest.mark.parametrize("conf, status, message", [
    ("localip 203.0.113.1\nremoteip 203.0.113.100-104\n", 0, "configuration OK"),
    ("remoteip 203.0.113.100-1x4\n", 1, "MGR: Bad IP address (203.0.113.100-1x4) in config file!"),
    (None, 1, "MGR: Config file not found!"),
    ("ppp /nonexistent/pppd\n", 1, "MGR: PPP binary /nonexistent/pppd not executable"),
    ("a directory", 1, "Is a directory"),
])
def test_check_mode(tmp_path, conf, status, message):
    path = tmp_path / "vantid.conf"
    if conf == "a directory":
        path.mkdir()
    elif conf is not None:
        path.write_text(conf)
    r = subprocess.run([harness.VANTID, "--check", "-c", str(path)], capture_output=True, text=True,
                       timeout=10, env=dict(os.environ, PATH="/usr/bin:/bin"))
    assert r.returncode == status, r.stdout + r.stderr
    assert message in (r.stdout if status == 0 else r.stderr), r.stdout + r.stderr


def test_relative_paths_are_made_absolute(netns, syslog, tmp_path):
    """-e, -o and -p relative to the directory vantid started in, also after
    it has detached and moved to /."""
    ns = netns("rel")
    os.symlink(PEER, tmp_path / "peer.py")  # it finds its modules beside the original
    (tmp_path / "options").write_text("")
    (tmp_path / "vantid.conf").write_text("localip 203.0.113.1\nremoteip 203.0.113.100-101\n")
    rec = tmp_path / "rec"
    rec.mkdir()
    env = dict(os.environ, VANTID_TEST_RECORD_DIR=str(rec), VANTID_PEER_HELLO=HELLO.hex())
    r = ns.run([harness.VANTID_LINK, "-e", "peer.py", "-o", "options", "-p", "rel.pid", "-c",
                "vantid.conf"], capture=syslog, cwd=str(tmp_path), env=env, timeout=10)
    assert r.returncode == 0, r.stderr
    pidfile = tmp_path / "rel.pid"
    harness.wait_until(lambda: pidfile.exists() and pidfile.read_text().strip(), what="the pid file")
    syslog.wait_for(STARTED, pid=int(pidfile.read_text()))
    c = pc.PptpClient(ns.connect("127.0.0.1"))
    try:
        c.start_control()
        c.outgoing_call(call_id=7)
        records = harness.wait_until(lambda: ppppeer.read_records(str(rec)), what="pppd's start")
        argv = records[0]["argv"]
        assert argv[0] == str(tmp_path / "peer.py"), argv
        assert (tmp_path / "rel.pid").exists() and not os.path.exists("/rel.pid")
        assert str(tmp_path / "options") in argv, argv
    finally:
        c.close()


# By hand from a shell: another control group than the handlers'.
@pytest.mark.parametrize("n, by_hand", [(8, False), (2, True)])
def test_stop_sessions_tells_every_handler_at_once(netns, syslog, tmp_path, request, n, by_hand):
    preexec = request.getfixturevalue("other_cgroup") if by_hand else None
    rig = Rig(netns, syslog, tmp_path, pool_conf(n))
    rig.start()
    calls = [Call(rig, i) for i in range(n)]
    try:
        rig.stop_manager(signal.SIGTERM)
        r = rig.srv.run([rig.program, "--stop-sessions"], timeout=30, text=True,
                        preexec_fn=preexec)
        assert r.returncode == 0, r.stdout + r.stderr
        assert f"told {n} handlers to end their sessions" in r.stdout, r.stdout
        for c in calls:
            m = c.ctrl.expect(pc.CALL_DISCONN_NTFY, timeout=5)
            assert m.ctype == pc.CALL_DISCONN_NTFY
            c.ctrl.expect(pc.STOP_CTRL_CONN_RQST, timeout=5)
        for c in calls:
            assert not harness.process_alive(c.pid)
        assert rig.sessions() == {}
    finally:
        for c in calls:
            c.close()


@pytest.fixture
def other_cgroup():
    """A control group of the test's own, as a shell or a by-hand start is
    in another group than the service's handlers: a preexec_fn that moves
    the process started into it."""
    path = None
    for hierarchy in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
        candidate = os.path.join(hierarchy, f"vantid-test-{os.getpid()}")
        try:
            os.mkdir(candidate)
        except OSError:
            continue
        if os.path.exists(os.path.join(candidate, "cgroup.procs")):
            path = candidate
            break
        os.rmdir(candidate)
    if path is None:
        pytest.skip("no control group can be made here")

    def enter():
        with open(os.path.join(path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    yield enter
    # Whatever still runs in it goes back to the test's own group first; a
    # process that is just ending cannot be moved and keeps the group busy
    # until it is gone, so the removal is tried again for a while.
    mine = open("/proc/self/cgroup").read()
    assert "vantid-test" not in mine
    parent = os.path.dirname(path)

    def removed():
        with open(os.path.join(path, "cgroup.procs")) as f:
            left = [int(x) for x in f.read().split()]
        for pid in left:
            try:
                with open(os.path.join(parent, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
            except OSError:
                pass
        try:
            os.rmdir(path)
        except OSError as e:
            if e.errno != errno.EBUSY:
                raise
            return False
        return True

    harness.wait_until(removed, timeout=10, what="the test's control group emptied and removed")


def test_stop_sessions_fails_when_a_live_entry_is_not_a_handler(netns, syslog, tmp_path):
    """A live entry whose process runs another program is left alone, and
    the run says so and fails: live sessions that were not ended are no
    success."""
    rig = Rig(netns, syslog, tmp_path, pool_conf(2))
    rig.start()
    call = Call(rig, 0)
    # The handler's entry, copied under the number of a process that runs
    # another program, with that process's start time.
    other = subprocess.Popen(["sleep", "30"])
    try:
        rig.stop_manager(signal.SIGTERM)
        forge_entry(call.pid, other.pid)
        r = rig.srv.run([rig.program, "--stop-sessions"], timeout=30, text=True)
        assert r.returncode == 1, r.stdout + r.stderr
        assert "told 1 handler to end their sessions" in r.stdout, r.stdout
        assert f"process {other.pid} of a live session entry is not a handler of ours" in r.stdout
        assert "1 live session not ended" in r.stdout, r.stdout
        assert other.poll() is None
        assert not harness.process_alive(call.pid)
    finally:
        other.kill()
        other.wait(timeout=5)
        call.close()
        remove_entry(other.pid)


def start_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def entry_path(pid):
    return os.path.join(harness.STATUS_DIR, f"{pid}.session")


# Where the process number and its start time lie in an entry file: after
# the file's 16-byte header, the pid, pppd's pid and the start time.
PID_AT, START_AT = 16, 24


def forge_entry(from_pid, to_pid):
    """A copy of from_pid's session entry that names to_pid, alive."""
    import struct
    with open(entry_path(from_pid), "rb") as f:
        data = bytearray(f.read())
    assert struct.unpack_from("=I", data, PID_AT)[0] == from_pid
    struct.pack_into("=I", data, PID_AT, to_pid)
    struct.pack_into("=Q", data, START_AT, start_ticks(to_pid))
    with open(entry_path(to_pid) + ".tmp", "wb") as f:
        f.write(data)
    os.rename(entry_path(to_pid) + ".tmp", entry_path(to_pid))


def remove_entry(pid):
    try:
        os.unlink(entry_path(pid))
    except FileNotFoundError:
        pass


def test_take_over_reserves_the_place_of_a_live_entry_it_does_not_take(netns, syslog, tmp_path):
    """A live entry whose process is not a handler of ours is not taken over,
    but its address stays out of the pool while the process runs."""
    rig = Rig(netns, syslog, tmp_path, pool_conf(2))
    rig.start()
    call = Call(rig, 0)
    other = subprocess.Popen(["sleep", "30"])
    fresh = None
    try:
        rig.stop_manager(signal.SIGKILL)
        forge_entry(call.pid, other.pid)
        call.close()
        os.kill(call.pid, signal.SIGTERM)
        harness.wait_until(lambda: not harness.process_alive(call.pid), what="the handler's end")
        pid = rig.start()
        syslog.wait_for(re.compile(f"Process {other.pid} of the session entry for "
                                   f"{re.escape(call.remote)} is not an orphaned handler"), pid=pid)
        fresh = Call(rig, 1)
        assert fresh.remote != call.remote
    finally:
        other.kill()
        other.wait(timeout=5)
        remove_entry(other.pid)
        if fresh:
            fresh.close()


def test_manager_started_by_hand_takes_over_the_service_handlers(netns, syslog, tmp_path,
                                                                  other_cgroup):
    """A manager restarted outside the service's control group takes over
    the running handlers and hands none of their places out again."""
    rig = Rig(netns, syslog, tmp_path, pool_conf(3))
    rig.start()
    calls = [Call(rig, i) for i in range(2)]
    fresh = None
    try:
        rig.stop_manager(signal.SIGKILL)
        with open(rig.stderr_path, "ab") as err:
            rig.proc = rig.srv.popen([rig.program, "-f", "-d", "-e", PEER, "-c", str(rig.conf),
                                      "-p", str(tmp_path / "vantid.pid")],
                                     capture=syslog, env=rig.env, stderr=err,
                                     preexec_fn=other_cgroup)
        pid = rig.proc.pid
        syslog.wait_for("MGR: Took over 2 running handlers of an earlier manager", pid=pid)
        fresh = Call(rig, 2)
        assert fresh.remote not in {c.remote for c in calls}
        assert_nothing_shared(rig)
        for c in calls:
            c.exchange()
    finally:
        for c in calls + ([fresh] if fresh else []):
            c.close()


def unit_exec_stop():
    with open(os.path.join(harness.SOURCE_DIR, "packaging", "vantid.service.in")) as f:
        unit = f.read()
    line = next(x for x in unit.splitlines() if x.startswith("ExecStop="))
    assert line.startswith("ExecStop=/bin/sh -c '") and line.endswith("'"), line
    return line[len("ExecStop=/bin/sh -c '"):-1]


# systemd's job for the unit while ExecStop runs, and whether the sessions end.
@pytest.mark.parametrize("jobs, ends_sessions", [
    ("42 vantid.service stop running\n", True),
    ("42 vantid.service restart running\n", False),
    ("", False),  # an automatic restart after the manager died
])
def test_unit_stop_ends_sessions_only_on_a_stop_job(tmp_path, jobs, ends_sessions):
    """The unit's ExecStop, run as systemd runs it, with stand-ins for
    systemctl and vantid: the manager gets SIGTERM every time, the sessions
    end only when the job is a stop."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    called = tmp_path / "called"
    (bindir / "systemctl").write_text(f"#!/bin/sh\necho \"$*\" >> {tmp_path}/systemctl.args\n"
                                      f"printf '{jobs}'\n")
    (bindir / "vantid").write_text(f"#!/bin/sh\necho \"$*\" > {called}\n")
    for p in ("systemctl", "vantid"):
        os.chmod(bindir / p, 0o755)
    command = (unit_exec_stop().replace("%n", "vantid.service").replace("$$", "$")
               .replace("@SBINDIR@", str(bindir)))
    manager = subprocess.Popen(["sleep", "30"])
    try:
        r = subprocess.run(["/bin/sh", "-c", command], timeout=10, capture_output=True, text=True,
                           env={"PATH": f"{bindir}:/usr/bin:/bin", "MAINPID": str(manager.pid)})
        assert r.returncode == 0, r.stderr
        assert manager.wait(timeout=5) == -signal.SIGTERM
    finally:
        manager.kill()
    assert (tmp_path / "systemctl.args").read_text() == "list-jobs --no-legend vantid.service\n"
    assert called.exists() == ends_sessions
    if ends_sessions:
        assert called.read_text() == "--stop-sessions\n"


# The package's maintainer scripts, and what they ask of the unit: an upgrade
# restarts it (the sessions are kept), only a removal stops it and then ends
# what sessions the stop left (a stop while the unit waited to restart after
# a crash runs no ExecStop).
@pytest.mark.parametrize("script, args, wanted", [
    ("postinst", ["configure", "1.3.3-1"], ["deb-systemd-invoke restart vantid.service"]),
    ("postinst", ["configure", ""], ["deb-systemd-invoke start vantid.service"]),
    ("prerm", ["upgrade", "1.3.5-1"], []),
    ("prerm", ["remove"], ["deb-systemd-invoke stop vantid.service", "vantid --stop-sessions"]),
])
def test_package_scripts_restart_on_upgrade_and_stop_on_removal(tmp_path, script, args, wanted):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "invoked"
    log.write_text("")
    for tool in ("deb-systemd-invoke", "deb-systemd-helper", "systemctl", "vantid"):
        (bindir / tool).write_text(f"#!/bin/sh\necho \"{tool} $*\" >> {log}\n")
        os.chmod(bindir / tool, 0o755)
    # The scripts act only where systemd runs: a directory of the test's
    # own stands for /run/systemd/system.
    running = tmp_path / "systemd-system"
    running.mkdir()
    with open(os.path.join(harness.SOURCE_DIR, "packaging", "deb", script)) as f:
        text = f.read()
    assert "/run/systemd/system" in text
    copy = tmp_path / script
    copy.write_text(text.replace("/run/systemd/system", str(running))
                    .replace("/usr/sbin/vantid", str(bindir / "vantid")))
    env = {"PATH": f"{bindir}:/usr/bin:/bin"}
    r = subprocess.run(["/bin/sh", str(copy), *args], env=env, capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == 0, r.stderr
    invoked = [line for line in log.read_text().splitlines()
               if line.startswith(("deb-systemd-invoke ", "vantid "))]
    assert invoked == wanted


def test_take_over_waits_for_a_handler_still_writing_its_entry(netns, syslog, tmp_path):
    """A handler that an earlier manager started a moment before it ended has
    no session entry yet: the new manager waits for it (a bounded wait) and
    holds its address.  The handler is held stopped right after its exec,
    before it has written anything, by tracing it."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    PTRACE_TRACEME, PTRACE_DETACH = 0, 17
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    client = socket.create_connection(listener.getsockname())
    conn, _ = listener.accept()
    # debug, noipparam, no options file, no speed, local and remote address,
    # Call ID base, pppd, no wtmp.
    argv = [harness.VANTILINK, "0", "0", "0", "0", "1", "203.0.113.1", "1", "203.0.113.150",
            "256", "/bin/true", "0"]
    handler = subprocess.Popen(argv, stdin=conn, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=lambda: libc.ptrace(PTRACE_TRACEME, 0, None, None))
    conn.close()
    try:
        _, status = os.waitpid(handler.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), status
        rig = Rig(netns, syslog, tmp_path, "localip 203.0.113.1\nremoteip 203.0.113.150-151\n")
        with open(rig.stderr_path, "ab") as err:
            rig.proc = rig.srv.popen([rig.program, "-f", "-e", PEER, "-c", str(rig.conf),
                                      "-p", str(tmp_path / "vantid.pid")],
                                     capture=syslog, env=rig.env, stderr=err)
        time.sleep(0.3)
        assert libc.ptrace(PTRACE_DETACH, handler.pid, None, None) == 0, ctypes.get_errno()
        pid = rig.proc.pid
        syslog.wait_for("MGR: Took over 1 running handler of an earlier manager", pid=pid)
        syslog.wait_for(STARTED, pid=pid)
        assert not syslog.find(re.compile("without a session entry"), pid=pid)
        fresh = Call(rig, 0)
        try:
            assert fresh.remote == "203.0.113.151"
        finally:
            fresh.close()
    finally:
        handler.kill()
        handler.wait(timeout=5)
        client.close()
        listener.close()


def control_from(rig, addr, timeout=5.0):
    """A control connection from addr, its Start-Control-Connection done."""
    rig.add_client_addr(int(addr.rsplit(".", 1)[1]) - 10)
    c = pc.PptpClient(mgrutil.connect_from(rig.cli, addr, SERVER), answer_echo=True)
    c.start_control(timeout=timeout)
    return c


def test_adopted_handlers_count_against_the_per_source_bound(netns, syslog, tmp_path):
    bound = ["-L", "2", "-R", "0"]
    rig = Rig(netns, syslog, tmp_path, pool_conf(6))
    rig.start(*bound)
    held = [control_from(rig, client_addr(0)) for _ in range(2)]
    others = []
    try:
        rig.stop_manager(signal.SIGKILL)
        pid = rig.start(*bound)
        syslog.wait_for("MGR: Took over 2 running handlers of an earlier manager", pid=pid)
        # The address has its two handlers already: a third is not served ...
        with pytest.raises((EOFError, TimeoutError, ConnectionError)):
            others.append(control_from(rig, client_addr(0), timeout=1.5))
        # ... while another address is.
        others.append(control_from(rig, client_addr(1)))
    finally:
        for c in held + others:
            c.close()
