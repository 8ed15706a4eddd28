# SPDX-License-Identifier: GPL-2.0-or-later
"""The live session table (vantistat) and the summary line at the end of a
call.

A real vantid starts the built vantilink with the test PPP peer as pppd;
the client on the other side of a veth pair places a call and sends GRE
data packets whose numbers and sizes the test chooses, so that every
counter vantistat shows has one right value.  Each test has its own status
directory.
"""

import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import harness
import ppppeer
import pptpclient as pc
from linkrig import CLIENT, SERVER, Handler, gre_endpoint, two_hosts, vector, wait_gone

PEER = os.path.join(harness.TOOLS_SRC, "ppppeer.py")
HELLO = pc.lcp_packet(1, 1, b"\x01\x04\x05\xdc")
OUR_CALL_ID = 0x4A4B


def mark(n):
    return b"\xff\x03\x00\x21" + b"frame %d" % n


def vantistat(status_dir, *args, pidfile="/nonexistent/vantid.pid"):
    return subprocess.run([harness.VANTISTAT, "-d", status_dir, "-p", pidfile, *args],
                          capture_output=True, text=True, timeout=10)


def sessions(status_dir, pidfile="/nonexistent/vantid.pid"):
    r = vantistat(status_dir, "--json", pidfile=pidfile)
    assert r.stderr == "", r.stderr
    return json.loads(r.stdout)


@pytest.fixture
def status_dir(tmp_path):
    d = tmp_path / "status"
    return str(d)


class Server:
    """vantid with the test peer as pppd, its pool, pid file and status directory."""

    def __init__(self, netns, syslog, tmp_path, status_dir):
        self.syslog, self.status_dir = syslog, status_dir
        self.rec_dir = str(tmp_path / "rec")
        os.mkdir(self.rec_dir)
        self.pidfile = str(tmp_path / "vantid.pid")
        conf = tmp_path / "vantid.conf"
        conf.write_text("localip 203.0.113.1\nremoteip 203.0.113.100-101\n")
        self.srv, self.cli = two_hosts(netns)
        env = dict(os.environ, VANTID_TEST_RECORD_DIR=self.rec_dir, VANTID_PEER_HELLO=HELLO.hex(),
                   VANTID_STATUS_DIR=status_dir)
        # Under the manager's own name, which vantistat looks for.
        program = tmp_path / "vantid"
        program.symlink_to(harness.VANTID_LINK)
        self.vantid = self.srv.popen([str(program), "-f", "-e", PEER, "-c", str(conf),
                                      "-p", self.pidfile], capture=syslog, env=env)
        syslog.wait_for("MGR: Manager process started", pid=self.vantid.pid)
        harness.wait_until(lambda: os.path.exists(self.pidfile), what="pid file")

    def table(self):
        return sessions(self.status_dir, self.pidfile)


class Call:
    def __init__(self, server):
        self.ctrl = pc.PptpClient(server.cli.connect(SERVER), answer_echo=True)
        self.gre = gre_endpoint(server.cli)
        self.ctrl.start_control()
        self.reply = self.ctrl.outgoing_call(call_id=OUR_CALL_ID)
        self.gre.call_id = self.reply.call_id
        self.hello = self.gre.recv()
        self.peer = harness.wait_until(lambda: (ppppeer.read_records(server.rec_dir) or [None])[0],
                                       what="peer record")
        self.handler_pid = self.peer["ppid"]

    def close(self):
        self.gre.close()
        self.ctrl.close()


@pytest.fixture
def server(netns, syslog, tmp_path, status_dir):
    return Server(netns, syslog, tmp_path, status_dir)


@pytest.fixture
def call(server):
    c = Call(server)
    yield c
    c.close()


def wait_session(server, pred, what):
    """The one session once pred(session) holds; bounded."""
    def ready():
        t = server.table()
        return t["sessions"] and pred(t["sessions"][0]) and t["sessions"][0]
    return harness.wait_until(ready, timeout=5, what=what)


def test_live_call_shows_its_addresses_and_counters(server, call):
    s = wait_session(server, lambda s: s["frames_out"] == 1, "the hello frame counted")
    t = server.table()
    assert t["server_pid"] == server.vantid.pid and len(t["sessions"]) == 1
    assert (s["pid"], s["client"], s["server"]) == (call.handler_pid, CLIENT, SERVER)
    assert (s["call_id"], s["peer_call_id"]) == (call.reply.call_id, OUR_CALL_ID)
    assert (s["ppp_local"], s["ppp_remote"]) == ("203.0.113.1", "203.0.113.100")
    assert s["pppd_pid"] == call.peer["pid"]
    assert (s["frames_in"], s["bytes_in"], s["bytes_out"]) == (0, 0, len(HELLO))
    assert s["round_trip_us"] == 0 and s["call_seconds"] >= 0

    # Three frames in order, the first acknowledging the hello (the packet
    # being timed), then a command that makes the peer send four of 64 bytes.
    sent = [mark(0), mark(1), mark(2), b"SEND 4 64"]
    call.gre.send_data(sent[0], ack=0)
    for f in sent[1:]:
        call.gre.send_data(f)
    s = wait_session(server, lambda s: s["frames_out"] == 5, "four more frames out")
    assert (s["frames_in"], s["bytes_in"]) == (4, sum(map(len, sent)))
    assert s["bytes_out"] == len(HELLO) + 4 * 64
    assert s["round_trip_us"] > 0
    assert (s["lost"], s["reordered"], s["dropped"]) == (0, 0, 0)

    # Packet 5 before 4: reordered; 7 with 6 missing, given up on when 8
    # comes after the queue's time-out: lost; a bad header: dropped.
    call.gre.send_data(mark(5), seq=5)
    call.gre.send_data(mark(4), seq=4)
    call.gre.send_data(mark(7), seq=7)
    wait_session(server, lambda s: (s["frames_in"], s["reordered"]) == (6, 2), "5 and 7 queued")
    time.sleep(0.4)  # past the reorder queue's time-out of 300 ms
    call.gre.send_data(mark(8), seq=8)
    # (The kernel filter keeps out what is not this call's Enhanced GRE; a
    # packet of the call with the checksum flag passes it and fails the
    # handler's own header check.)
    call.gre.send_raw(pc.build_gre(call.reply.call_id, b"x", seq=9, flags=0xB0))
    s = wait_session(server, lambda s: s["dropped"] == 1, "the rejected packet counted")
    assert (s["lost"], s["reordered"], s["frames_in"]) == (1, 2, 8)
    assert s["dropped_detail"]["header_rejects"] == 1

    # The table for people: a header and one line with the same figures.
    r = vantistat(server.status_dir, pidfile=server.pidfile)
    assert r.returncode == 0 and r.stderr == ""
    head, line = r.stdout.splitlines()
    assert head.split() == ["PID", "CLIENT", "PEER-ID", "CALL-ID", "LOCAL", "REMOTE", "PPPD",
                            "TIME", "FRAMES-IN", "FRAMES-OUT", "BYTES-IN", "BYTES-OUT", "LOST",
                            "REORD", "DROP", "RTT-MS", "SUPPR"]
    f = line.split()
    assert f[:7] == [str(call.handler_pid), CLIENT, "%04X" % OUR_CALL_ID,
                     "%04X" % call.reply.call_id, "203.0.113.1", "203.0.113.100",
                     str(call.peer["pid"])]
    assert re.fullmatch(r"\d+:\d\d:\d\d", f[7])
    assert f[8:15] == [str(s[k]) for k in ("frames_in", "frames_out", "bytes_in", "bytes_out",
                                           "lost", "reordered", "dropped")]


def test_connection_without_a_call_shows_no_call_figures(netns, syslog, status_dir):
    srv, cli = two_hosts(netns)
    h = Handler(srv, syslog, vector(), client_ns=cli, server=SERVER, client=CLIENT,
                env={"VANTID_STATUS_DIR": status_dir})
    try:
        h.client.start_control()
        t = harness.wait_until(lambda: sessions(status_dir)["sessions"] and sessions(status_dir),
                               what="the session listed")
        s = t["sessions"][0]
        assert t["server_pid"] is None           # a handler alone still counts as a server
        assert (s["pid"], s["client"], s["server"]) == (h.pid, CLIENT, SERVER)
        for key in ("call_id", "peer_call_id", "pppd_pid", "call_started_at", "call_seconds",
                    "ppp_local", "ppp_remote"):
            assert s[key] is None, key
        assert s["frames_in"] == s["frames_out"] == 0
    finally:
        h.close()


def test_ended_call_disappears(server, call):
    wait_session(server, lambda s: True, "the session listed")
    call.ctrl.call_clear()
    wait_gone(call.handler_pid)
    assert server.table()["sessions"] == []
    assert os.listdir(server.status_dir) == []
    # The manager still runs: an empty listing, not the no-server message.
    r = vantistat(server.status_dir, pidfile=server.pidfile)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"vantid is running (pid {server.vantid.pid}); no live sessions\n"


def test_killed_handler_leaves_no_live_entry(server, call):
    wait_session(server, lambda s: True, "the session listed")
    os.kill(call.handler_pid, signal.SIGKILL)
    wait_gone(call.handler_pid)
    # Its entry stays behind, and is recognised for what it is.
    assert os.listdir(server.status_dir) == [f"{call.handler_pid}.session"]
    t = server.table()
    assert (t["sessions"], t["stale_entries"]) == ([], 1)
    r = vantistat(server.status_dir, pidfile=server.pidfile)
    assert call.peer["pid"] and str(call.handler_pid) not in r.stdout


@pytest.mark.parametrize("case,status,stderr", [
    ("no directory, no pid file", 1, "vantistat: no vantid server is running"),
    ("empty directory, stale pid file", 1, "vantistat: no vantid server is running"),
    ("directory is a file", 3, "vantistat: cannot read"),
    ("unknown option", 2, "vantistat: unknown option '--frobnicate'\nUsage: vantistat"),
    ("option without its argument", 2, "vantistat: option '-p' needs an argument\nUsage: "),
    ("unexpected argument", 2, "vantistat: unexpected argument 'extra'\nUsage: "),
])
@pytest.mark.parametrize("json_mode", [False, True])
def test_exit_statuses(tmp_path, case, status, stderr, json_mode):
    d = tmp_path / "status"
    pidfile = tmp_path / "vantid.pid"
    args = ["--json"] if json_mode else []
    if case == "empty directory, stale pid file":
        d.mkdir()
        # A pid that is certainly not a running vantid: this test's own.
        pidfile.write_text(f"{os.getpid()}\n")
    elif case == "directory is a file":
        d.write_text("")
    elif case == "unknown option":
        args.append("--frobnicate")
    elif case == "option without its argument":
        args.append("-p")
    elif case == "unexpected argument":
        args.append("extra")
    r = vantistat(str(d), *args, pidfile=str(pidfile))
    assert r.returncode == status
    assert r.stderr.startswith(stderr), r.stderr
    if status == 1 and json_mode:
        doc = json.loads(r.stdout)
        assert (doc["server_pid"], doc["sessions"]) == (None, [])
    elif status == 1:
        assert r.stdout == ""


# ---- The summary line ----

SUMMARY = re.compile(r"^CTRL: Call summary: client (\S+), call ([0-9A-F]{4})/([0-9A-F]{4}), "
                     r"ended by (.+) after (\d+)\.(\d{3}) s; "
                     r"from client (\d+) frames (\d+) bytes, to client (\d+) frames (\d+) bytes; "
                     r"lost (\d+), reordered (\d+), dropped (\d+); round trip (\d+)\.(\d{3}) ms$")


def handler_with_call(netns, syslog, tmp_path, status_dir):
    """A handler between two namespaces, its client's GRE endpoint, and a
    call placed: (handler, gre, the Outgoing-Call-Reply)."""
    srv, cli = two_hosts(netns)
    rec = str(tmp_path / "rec")
    os.mkdir(rec)
    gre = gre_endpoint(cli)
    h = Handler(srv, syslog, vector(), client_ns=cli, server=SERVER, client=CLIENT, record_dir=rec,
                env={"VANTID_PEER_HELLO": HELLO.hex(), "VANTID_STATUS_DIR": status_dir})
    try:
        h.client.start_control()
        r = h.client.outgoing_call(call_id=OUR_CALL_ID)
    except BaseException:
        gre.close()
        h.close()
        raise
    return h, gre, r


def end_by_call_clear(h, gre):
    h.client.call_clear()


def end_by_stop_control(h, gre):
    h.client.stop_control()


def end_by_sigterm(h, gre):
    h.terminate()


def end_by_pppd(h, gre):
    os.kill(h.wait_peers(1)[0]["pid"], signal.SIGKILL)


def end_by_keepalive(h, gre):
    pass  # the client does not answer the Echo-Request: 120 to 185 s


def end_by_client_close(h, gre):
    h.client.sock.shutdown(socket.SHUT_WR)


# A data-path failure cannot be caused from the network (read and send
# errors that ICMP reports are survived); its summary is tested with the
# whole handler run in memory, in tests/unit/handler_callstat_loop_test.cpp.
@pytest.mark.parametrize("end,reason", [
    (end_by_call_clear, "the client's Call-Clear-Request"),
    (end_by_stop_control, "the client's Stop-Control-Connection-Request"),
    (end_by_sigterm, "SIGTERM"),
    (end_by_pppd, "pppd ending"),
    (end_by_client_close, "loss of the control connection"),
    pytest.param(end_by_keepalive, "keep-alive time-out", marks=pytest.mark.slow),
])
def test_summary_names_the_end_and_the_traffic(netns, syslog, tmp_path, status_dir, end, reason):
    h, gre, r = handler_with_call(netns, syslog, tmp_path, status_dir)
    try:
        c = h.client
        frames = [mark(0), mark(1)]
        gre.call_id = r.call_id
        assert gre.recv().payload == HELLO
        gre.send_data(frames[0], ack=0)
        gre.send_data(frames[1])
        harness.wait_until(lambda: len(h.peers()[0]["frames"]) == 2, what="frames at the peer")
        end(h, gre)
        if end is end_by_sigterm:
            c.send(pc.build_stop_ctrl_rply())
        m = h.log(SUMMARY, level=harness.LOG_INFO, timeout=200 if end is end_by_keepalive else 5)
        g = SUMMARY.match(m.text).groups()
        assert g[:4] == (CLIENT, "%04X" % OUR_CALL_ID, "%04X" % r.call_id, reason)
        assert tuple(int(x) for x in g[6:13]) == (len(frames), sum(map(len, frames)), 1,
                                                  len(HELLO), 0, 0, 0)
        # Acknowledging the hello gave a round-trip sample.
        assert int(g[13]) * 1000 + int(g[14]) > 0
        assert h.wait_exit() == 1
        assert len(syslog.find(SUMMARY, pid=h.pid)) == 1
        assert os.listdir(status_dir) == []
    finally:
        gre.close()
        h.close()


def test_replaced_call_is_summed_up_with_its_round_trip(netns, syslog, tmp_path, status_dir):
    """A second Outgoing-Call-Request on the connection: the first call's
    summary has the round trip it measured, not the new call's reset one."""
    h, gre, r = handler_with_call(netns, syslog, tmp_path, status_dir)
    try:
        c = h.client
        gre.call_id = r.call_id
        assert gre.recv().payload == HELLO
        gre.send_data(mark(0), ack=0)   # acknowledges the timed hello
        harness.wait_until(lambda: len(h.peers()[0]["frames"]) == 1, what="the frame at the peer")
        c.outgoing_call(call_id=OUR_CALL_ID + 1)
        m = h.log(SUMMARY, level=harness.LOG_INFO, timeout=5)
        g = SUMMARY.match(m.text).groups()
        assert g[:4] == (CLIENT, "%04X" % OUR_CALL_ID, "%04X" % r.call_id,
                         "a new Outgoing-Call-Request")
        assert int(g[13]) * 1000 + int(g[14]) > 0, m.text
    finally:
        gre.close()
        h.close()


def test_no_summary_without_a_call(netns, syslog, status_dir):
    srv, cli = two_hosts(netns)
    h = Handler(srv, syslog, vector(), client_ns=cli, server=SERVER, client=CLIENT,
                env={"VANTID_STATUS_DIR": status_dir})
    try:
        h.client.start_control()
        h.client.stop_control()
        assert h.wait_exit() == 1
        h.log("CTRL: Client 198.51.100.2 control connection finished")
        assert not syslog.find(SUMMARY, pid=h.pid)
        assert os.listdir(status_dir) == []
    finally:
        h.close()
