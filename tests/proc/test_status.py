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
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

import harness
import ppppeer
import pptpclient as pc
from linkrig import (CLIENT, SERVER, Handler, gre_endpoint, stays_alive, two_hosts, vector,
                     wait_gone)

PEER = os.path.join(harness.TOOLS_SRC, "ppppeer.py")
HELLO = pc.lcp_packet(1, 1, b"\x01\x04\x05\xdc")
OUR_CALL_ID = 0x4A4B


def mark(n):
    return b"\xff\x03\x00\x21" + b"frame %d" % n


def vantistat(status_dir, *args, pidfile="/nonexistent/vantid.pid"):
    return subprocess.run([harness.VANTISTAT, "-d", status_dir, "-p", pidfile, *args],
                          capture_output=True, text=True, timeout=10)


WIDE_COLUMNS = ["PID", "USER", "AUTH", "CLIENT", "SERVER", "TUNNEL-LOCAL", "TUNNEL-REMOTE", "IF",
                "PEER-ID", "CALL-ID", "LOCAL", "REMOTE", "PPPD", "CONNECTED", "CALL-TIME",
                "BIT/S-IN", "BIT/S-OUT", "FRAMES-IN", "FRAMES-OUT", "BYTES-IN", "BYTES-OUT",
                "LOST", "REORD", "DROP", "RTT-MS", "SUPPR"]
TABLE_COLUMNS = ["USER", "CLIENT", "TUNNEL", "IF", "CONNECTED", "RATE-IN", "RATE-OUT", "BYTES-IN",
                 "BYTES-OUT"]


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

    def __init__(self, netns, syslog, tmp_path, status_dir, peer_env=None):
        self.syslog, self.status_dir = syslog, status_dir
        self.rec_dir = str(tmp_path / "rec")
        os.mkdir(self.rec_dir)
        self.pidfile = str(tmp_path / "vantid.pid")
        conf = tmp_path / "vantid.conf"
        conf.write_text("localip 203.0.113.1\nremoteip 203.0.113.100-101\n")
        self.srv, self.cli = two_hosts(netns)
        env = dict(os.environ, VANTID_TEST_RECORD_DIR=self.rec_dir, VANTID_PEER_HELLO=HELLO.hex(),
                   VANTID_STATUS_DIR=status_dir, **(peer_env or {}))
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
    assert s["call_id_base"] <= s["call_id"] < s["call_id_base"] + 128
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

    # The wide table: every figure, the same as in the JSON.
    r = vantistat(server.status_dir, "-w", pidfile=server.pidfile)
    assert r.returncode == 0 and r.stderr == ""
    # The table, then the manager's counters on a line of their own.
    head, line, mgr = r.stdout.splitlines()
    assert mgr.startswith(f"manager: pid {server.vantid.pid}, live_handlers 1, accepted 1,")
    assert head.split() == WIDE_COLUMNS
    cell = dict(zip(WIDE_COLUMNS, line.split()))
    assert [cell[k] for k in ("PID", "CLIENT", "SERVER", "PEER-ID", "CALL-ID", "LOCAL", "REMOTE",
                              "PPPD")] == [
        str(call.handler_pid), CLIENT, SERVER, "%04X" % OUR_CALL_ID, "%04X" % call.reply.call_id,
        "203.0.113.1", "203.0.113.100", str(call.peer["pid"])]
    assert re.fullmatch(r"\d+:\d\d:\d\d", cell["CALL-TIME"])
    assert [cell[k] for k in ("FRAMES-IN", "FRAMES-OUT", "BYTES-IN", "BYTES-OUT", "LOST", "REORD",
                              "DROP")] == [str(s[k]) for k in ("frames_in", "frames_out", "bytes_in",
                                                              "bytes_out", "lost", "reordered",
                                                              "dropped")]


def lone_handler(netns, syslog, status_dir):
    """A handler on its own (no manager), its client connected, publishing
    into status_dir."""
    srv, cli = two_hosts(netns)
    return Handler(srv, syslog, vector(), client_ns=cli, server=SERVER, client=CLIENT,
                   env={"VANTID_STATUS_DIR": status_dir})


def test_connection_without_a_call_shows_no_call_figures(netns, syslog, status_dir):
    h = lone_handler(netns, syslog, status_dir)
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


def entries(status_dir):
    """The session entries of the directory (the manager's counters page,
    manager.stats, lives there too)."""
    return [f for f in os.listdir(status_dir) if f != "manager.stats"]


def test_ended_call_disappears(server, call):
    wait_session(server, lambda s: True, "the session listed")
    call.ctrl.call_clear()
    wait_gone(call.handler_pid)
    assert server.table()["sessions"] == []
    assert entries(server.status_dir) == []
    # The manager still runs: an empty listing, not the no-server message.
    r = vantistat(server.status_dir, pidfile=server.pidfile)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"vantid is running (pid {server.vantid.pid}); no live sessions\n"


def test_killed_handler_leaves_no_live_entry(server, call):
    wait_session(server, lambda s: True, "the session listed")
    os.kill(call.handler_pid, signal.SIGKILL)
    wait_gone(call.handler_pid)
    # Its entry stays behind, and is recognised for what it is.
    assert entries(server.status_dir) == [f"{call.handler_pid}.session"]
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
@pytest.mark.parametrize("form", ["table", "-w", "--json", "-m"])
def test_exit_statuses(tmp_path, case, status, stderr, form):
    d = tmp_path / "status"
    pidfile = tmp_path / "vantid.pid"
    args = [] if form == "table" else [form]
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
    if status == 1 and form == "--json":
        doc = json.loads(r.stdout)
        assert (doc["server_pid"], doc["manager"], doc["sessions"]) == (None, None, [])
    elif status == 1 and form == "-m":
        assert promtool_ok(r.stdout)
        assert metric_values(r.stdout, "vantid_up") == [({}, 0.0)]
        assert metric_values(r.stdout, "vantid_sessions") == [({}, 0.0)]
    elif status == 1:
        assert r.stdout == ""


@pytest.mark.parametrize("args,stderr", [
    (["-j", "-m"], "vantistat: choose one of -w, -j and -m\n"),
    (["--end", "bogus"], "vantistat: 'bogus' is no selector: pid=N, user=NAME or client=ADDR\n"),
    (["--end", "pid=0"], "vantistat: 'pid=0' is no selector"),
    (["--end", "pid=12x"], "vantistat: 'pid=12x' is no selector"),
    (["--end", "client=198.51.100"], "vantistat: 'client=198.51.100' is no selector"),
    (["--end", "user="], "vantistat: 'user=' is no selector"),
    (["--end", "pid=1", "--end", "pid=2"], "vantistat: one --end at a time\n"),
    (["--end", "pid=1", "-j"], "vantistat: --end takes no output form\n"),
])
def test_usage_errors_of_forms_and_end(tmp_path, args, stderr):
    r = vantistat(str(tmp_path), *args)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith(stderr) and "Usage: vantistat" in r.stderr, r.stderr


# ---- The Prometheus form ----

PROMTOOL = shutil.which("promtool")


def promtool_ok(text):
    """promtool's verdict on the text; the test is skipped without promtool."""
    if not PROMTOOL:
        pytest.skip("promtool is not installed (Debian package prometheus)")
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True,
                       timeout=20)
    assert r.returncode == 0, r.stdout + r.stderr
    return True


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def metric_values(text, name):
    """[(labels, value)] of the samples of one metric."""
    out = []
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if line.startswith("#") or not m or m.group(1) != name:
            continue
        out.append((dict(LABEL.findall(m.group(2) or "")), float(m.group(3))))
    return out


CAUSES = ("per_source", "rate", "no_slot", "bad_first", "first_timeout")


def refusals(text):
    return {labels["cause"]: v for labels, v in metric_values(text, "vantid_manager_refused_total")}


def test_metrics_of_a_live_call_and_then_of_none(server, call):
    s = wait_session(server, lambda s: s["frames_out"] == 1, "the hello frame counted")
    call.gre.send_data(mark(0), ack=0)
    call.gre.send_data(b"SEND 3 100")
    s = wait_session(server, lambda s: s["frames_out"] == 4, "three frames out")
    r = vantistat(server.status_dir, "-m", pidfile=server.pidfile)
    assert (r.returncode, r.stderr) == (0, "")
    assert promtool_ok(r.stdout)
    labels = {"pid": str(call.handler_pid), "user": "tester", "client": CLIENT}
    assert metric_values(r.stdout, "vantid_up") == [({}, 1.0)]
    assert metric_values(r.stdout, "vantid_sessions") == [({}, 1.0)]
    assert metric_values(r.stdout, "vantid_calls") == [({}, 1.0)]
    for name, key in [("vantid_session_received_bytes_total", "bytes_in"),
                      ("vantid_session_sent_bytes_total", "bytes_out"),
                      ("vantid_session_received_frames_total", "frames_in"),
                      ("vantid_session_sent_frames_total", "frames_out"),
                      ("vantid_session_dropped_packets_total", "dropped")]:
        assert metric_values(r.stdout, name) == [(labels, float(s[key]))], name
    assert metric_values(r.stdout, "vantid_session_start_time_seconds") == [
        (labels, float(s["connected_at"]))]
    info = dict(labels, tunnel="", interface="", auth="ok")
    assert metric_values(r.stdout, "vantid_session_info") == [(info, 1.0)]
    # The manager's counters: one connection accepted, one handler, no refusal.
    assert metric_values(r.stdout, "vantid_manager_accepted_total") == [({}, 1.0)]
    assert metric_values(r.stdout, "vantid_manager_handlers_launched_total") == [({}, 1.0)]
    assert metric_values(r.stdout, "vantid_manager_live_handlers") == [({}, 1.0)]
    assert refusals(r.stdout) == dict.fromkeys(CAUSES, 0.0)
    assert server.table()["manager"]["pid"] == server.vantid.pid

    call.ctrl.call_clear()
    wait_gone(call.handler_pid)
    r = vantistat(server.status_dir, "-m", pidfile=server.pidfile)
    assert (r.returncode, r.stderr) == (0, "")
    assert promtool_ok(r.stdout)
    assert metric_values(r.stdout, "vantid_up") == [({}, 1.0)]
    assert metric_values(r.stdout, "vantid_sessions") == [({}, 0.0)]
    assert metric_values(r.stdout, "vantid_session_info") == []

    # A first packet that is no Start-Control-Connection-Request: refused,
    # and counted under its cause.
    junk = server.cli.connect(SERVER)
    try:
        junk.sendall(b"GET / HTTP/1.0\r\n\r\n")
        harness.wait_until(lambda: server.table()["manager"]["counts"]["refused_bad_first"] == 1,
                           what="the refusal counted")
    finally:
        junk.close()
    r = vantistat(server.status_dir, "-m", pidfile=server.pidfile)
    assert promtool_ok(r.stdout)
    assert refusals(r.stdout) == dict(dict.fromkeys(CAUSES, 0.0), bad_first=1.0)
    assert metric_values(r.stdout, "vantid_manager_accepted_total") == [({}, 2.0)]


def test_output_file_is_replaced_whole(server, call, tmp_path):
    wait_session(server, lambda s: True, "the session listed")
    target = tmp_path / "textfile" / "vantid.prom"
    target.parent.mkdir()
    target.write_text("old\n")
    r = vantistat(server.status_dir, "-m", "-o", str(target), pidfile=server.pidfile)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert os.listdir(target.parent) == ["vantid.prom"]      # no temporary file left
    assert oct(target.stat().st_mode & 0o777) == "0o644"
    text = target.read_text()
    assert promtool_ok(text)
    assert metric_values(text, "vantid_sessions") == [({}, 1.0)]
    # A directory that does not exist: said, and status 3.
    r = vantistat(server.status_dir, "-m", "-o", str(tmp_path / "none" / "x.prom"),
                  pidfile=server.pidfile)
    assert r.returncode == 3 and r.stderr.startswith("vantistat: cannot write "), r.stderr


# ---- The table for people ----

def test_table_leads_with_the_user_and_fits_120_columns(server, call):
    wait_session(server, lambda s: s["frames_out"] == 1, "the hello frame counted")
    call.gre.send_data(mark(0), ack=0)
    call.gre.send_data(b"SEND 2 1500")
    s = wait_session(server, lambda s: s["frames_out"] == 3, "two large frames out")
    r = vantistat(server.status_dir, pidfile=server.pidfile)
    assert r.returncode == 0 and r.stderr == ""
    head, line = r.stdout.splitlines()
    assert max(len(head), len(line)) <= 120
    assert head.split() == TABLE_COLUMNS
    f = line.split()
    # The stand-in's plugin told the handler the user, not an interface.
    assert f[:4] == ["tester", CLIENT, "-", "-"]
    assert re.fullmatch(r"0:00:\d\d", f[4])
    for rate in (f[5:7], f[7:9]):
        assert re.fullmatch(r"\d+(\.\d+)? [kM]?b/s", " ".join(rate))
    assert " ".join(f[9:11]) == "%d B" % s["bytes_in"]
    assert " ".join(f[11:13]) == "%.2f KiB" % (s["bytes_out"] / 1024)


# A name the client chose, with a terminal's escape sequence, a quote, a
# backslash and a byte that is not UTF-8: harmless in every form.  (The
# handler already keeps only visible ASCII in the entry; quote and
# backslash stay for the forms to escape.)
HOSTILE_USER = "ev\x1b[2J\"il\\\xff"


def test_user_interface_and_tunnel_in_every_form(netns, syslog, tmp_path, status_dir):
    # The plugin's two messages as bytes: authenticated as the name, then
    # IPCP's addresses and the interface.
    name = HOSTILE_USER.encode("latin-1")
    up = (bytes([3]) + socket.inet_aton("203.0.113.1") + socket.inet_aton("203.0.113.100")
          + bytes([4]) + b"ppp7")
    server = Server(netns, syslog, tmp_path, status_dir, peer_env={
        "VANTID_PEER_AUTH": "hex:" + (bytes([1, len(name)]) + name).hex() + "," + up.hex()})
    call = Call(server)
    try:
        s = wait_session(server, lambda s: s["interface"], "the interface told")
        assert s["user"] == "ev?[2J\"il\\?"
        assert (s["auth"], s["interface"]) == ("ok", "ppp7")
        assert (s["tunnel_local"], s["tunnel_remote"]) == ("203.0.113.1", "203.0.113.100")

        r = vantistat(server.status_dir, pidfile=server.pidfile)
        assert (r.returncode, r.stderr) == (0, "")
        assert "\x1b" not in r.stdout
        f = r.stdout.splitlines()[1].split()
        assert f[:4] == ["ev?[2J\"il\\?", CLIENT, "203.0.113.100", "ppp7"]

        r = vantistat(server.status_dir, "-w", pidfile=server.pidfile)
        cell = dict(zip(WIDE_COLUMNS, r.stdout.splitlines()[1].split()))
        assert (cell["USER"], cell["AUTH"], cell["IF"]) == ("ev?[2J\"il\\?", "ok", "ppp7")
        assert (cell["TUNNEL-LOCAL"], cell["TUNNEL-REMOTE"]) == ("203.0.113.1", "203.0.113.100")

        r = vantistat(server.status_dir, "-m", pidfile=server.pidfile)
        assert promtool_ok(r.stdout)
        info = metric_values(r.stdout, "vantid_session_info")
        assert [labels for labels, _ in info] == [{
            "pid": str(call.handler_pid), "user": 'ev?[2J\\"il\\\\?', "client": CLIENT,
            "tunnel": "203.0.113.100", "interface": "ppp7", "auth": "ok"}]
    finally:
        call.close()


def test_rates_follow_the_traffic_and_fall_while_the_call_is_idle(server, call):
    wait_session(server, lambda s: s["frames_out"] == 1, "the hello frame counted")
    call.gre.send_data(mark(0), ack=0)
    call.gre.send_data(b"SEND 4 1000")
    s = wait_session(server, lambda s: s["frames_out"] == 5, "four frames out")
    assert s["rate_in_bytes_per_second"] > 0
    # The handler now sleeps: nothing it writes changes, yet the rate falls.
    time.sleep(0.3)
    later = server.table()["sessions"][0]
    assert later["bytes_out"] == s["bytes_out"]
    assert 0 < later["rate_out_bytes_per_second"] < s["rate_out_bytes_per_second"]
    # Within the first interval the mark is the call's start.
    assert later["rate_out_bytes_per_second"] <= later["bytes_out"] / 0.3


# ---- Ending a session ----

def end_command(server, selector, user=None):
    argv = [harness.VANTISTAT, "-d", server.status_dir, "-p", server.pidfile, "--end", selector]
    if user:
        pw = pwd.getpwnam(user)
        argv = ["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}", "--clear-groups"] + argv
    return argv


OPERATOR = "the operator (uid 0, pid %d)"


@pytest.mark.parametrize("selector", ["pid", "user", "client"])
def test_end_clears_the_call_with_the_client_and_names_the_operator(server, call, syslog,
                                                                     selector):
    wait_session(server, lambda s: s["frames_out"] == 1 and s["user"], "the session listed")
    sel = {"pid": f"pid={call.handler_pid}", "user": "user=tester",
           "client": f"client={CLIENT}"}[selector]
    p = subprocess.Popen(end_command(server, sel), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        cdn = call.ctrl.expect(pc.CALL_DISCONN_NTFY)
        call.ctrl.expect(pc.STOP_CTRL_CONN_RQST)
        call.ctrl.send(pc.build_stop_ctrl_rply())
        out, err = p.communicate(timeout=15)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (p.returncode, err) == (0, "")
    assert out == (f"vantistat: ended the session of tester, client {CLIENT} "
                   f"(handler pid {call.handler_pid})\n")
    assert cdn.call_id == call.reply.call_id
    assert call.ctrl.wait_closed()
    who = OPERATOR % p.pid
    syslog.wait_for("CTRL: Session ended at the request of " + who, pid=call.handler_pid)
    m = syslog.wait_for(SUMMARY, pid=call.handler_pid, level=harness.LOG_INFO)
    assert SUMMARY.match(m.text).group(5) == who
    wait_gone(call.handler_pid)
    assert server.table()["sessions"] == []
    assert harness.process_alive(server.vantid.pid)


def test_end_tells_every_match_before_waiting_for_any(server):
    # Two calls from one address; neither client answers the server's
    # Stop-Control-Connection-Request, so each handler waits in its
    # disconnect sequence.  Both clients must be told at once, not the
    # second only after the first handler has given up on its client.
    clients = []
    try:
        for n in range(2):
            c = pc.PptpClient(server.cli.connect(SERVER), answer_echo=True)
            clients.append(c)
            c.start_control()
            c.outgoing_call(call_id=OUR_CALL_ID + n)
        harness.wait_until(lambda: len([s for s in server.table()["sessions"] if s["call_id"]]) == 2,
                           timeout=5, what="both calls listed")
        p = subprocess.Popen(end_command(server, f"client={CLIENT}"), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            for c in clients:
                c.expect(pc.CALL_DISCONN_NTFY, timeout=2)
                c.expect(pc.STOP_CTRL_CONN_RQST, timeout=2)
            for c in clients:
                c.send(pc.build_stop_ctrl_rply())
            out, err = p.communicate(timeout=15)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        assert (p.returncode, err) == (0, "")
        assert len(out.splitlines()) == 2
        assert all(line.startswith("vantistat: ended the session of ") for line in out.splitlines())
    finally:
        for c in clients:
            c.close()


def test_end_of_a_connection_without_a_call(netns, syslog, status_dir):
    h = lone_handler(netns, syslog, status_dir)
    try:
        h.client.start_control()
        harness.wait_until(lambda: sessions(status_dir)["sessions"], what="the session listed")
        p = subprocess.Popen([harness.VANTISTAT, "-d", status_dir, "-p", "/nonexistent/vantid.pid",
                              "--end", f"pid={h.pid}"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        out, err = p.communicate(timeout=15)
        assert (p.returncode, err) == (0, "")
        assert out == f"vantistat: ended the session of client {CLIENT} (handler pid {h.pid})\n"
        assert h.wait_exit() == 1
        assert [m.text for m in syslog.find(re.compile("^CTRL: Session ended at the request of "),
                                            pid=h.pid)] == [
            "CTRL: Session ended at the request of " + OPERATOR % p.pid]
        assert not syslog.find(SUMMARY, pid=h.pid)
        assert h.client.wait_closed()
        assert os.listdir(status_dir) == []
    finally:
        h.close()


def test_end_is_refused_to_other_users_and_the_call_goes_on(server, call):
    wait_session(server, lambda s: True, "the session listed")
    r = subprocess.run(end_command(server, f"pid={call.handler_pid}", user="nobody"),
                       capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (5, "", "vantistat: only root may end sessions\n")
    assert stays_alive(call.handler_pid, 0.3)
    assert call.ctrl.echo().ctype == pc.ECHO_RPLY
    assert server.table()["sessions"][0]["pid"] == call.handler_pid


@pytest.mark.parametrize("selector", ["user=alice", "client=198.51.100.77", "pid=dead"])
def test_end_without_a_matching_live_session(server, call, selector):
    s = wait_session(server, lambda s: True, "the session listed")
    if selector == "pid=dead":
        # A handler killed outright: its entry is stale, its pid no handler's.
        os.kill(call.handler_pid, signal.SIGKILL)
        wait_gone(call.handler_pid)
        selector = f"pid={s['pid']}"
    r = subprocess.run(end_command(server, selector), capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout) == (4, "")
    assert r.stderr == f"vantistat: no live session matches {selector}\n"
    if harness.process_alive(call.handler_pid):
        assert server.table()["sessions"][0]["pid"] == call.handler_pid


def start_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


@pytest.mark.parametrize("same_start", [True, False])
def test_end_signals_only_a_live_handler_of_the_entry(server, call, same_start):
    """An entry naming another process (a pid taken by a new process since,
    or a file that is no handler's): that process is never signalled."""
    wait_session(server, lambda s: True, "the session listed")
    other = subprocess.Popen(["sleep", "30"])  # SIGUSR1 would end it
    try:
        data = bytearray(open(os.path.join(server.status_dir,
                                           f"{call.handler_pid}.session"), "rb").read())
        # After the 16-byte header: pid (4 bytes), pppd's pid (4), start time (8).
        data[16:20] = struct.pack("=I", other.pid)
        data[24:32] = struct.pack("=Q", start_ticks(other.pid) + (0 if same_start else 1))
        with open(os.path.join(server.status_dir, f"{other.pid}.session"), "wb") as f:
            f.write(data)
        r = subprocess.run(end_command(server, f"pid={other.pid}"), capture_output=True,
                           text=True, timeout=10)
        if same_start:
            assert (r.returncode, r.stdout) == (5, "")
            assert r.stderr == f"vantistat: process {other.pid} is no vantilink handler; left alone\n"
        else:
            assert (r.returncode, r.stdout) == (4, "")
            assert r.stderr == f"vantistat: no live session matches pid={other.pid}\n"
        assert stays_alive(other.pid, 0.2)
        assert harness.process_alive(call.handler_pid)
    finally:
        other.kill()
        other.wait()


def test_end_without_a_server(tmp_path):
    r = vantistat(str(tmp_path / "status"), "--end", "pid=1")
    assert r.returncode == 1 and r.stderr.startswith("vantistat: no vantid server is running")


# ---- The summary line ----

SUMMARY = re.compile(r"^CTRL: Call summary: client (\S+), user (\S+), call ([0-9A-F]{4})/([0-9A-F]{4}), "
                     r"ended by (.+) after (\d+)\.(\d{3}) s; "
                     r"from client (\d+) frames (\d+) bytes, to client (\d+) frames (\d+) bytes; "
                     r"lost (\d+), reordered (\d+), dropped (\d+); round trip (\d+)\.(\d{3}) ms$")


def handler_with_call(netns, syslog, tmp_path, status_dir, peer_env=None):
    """A handler between two namespaces, its client's GRE endpoint, and a
    call placed: (handler, gre, the Outgoing-Call-Reply).  peer_env: more
    for the stand-in pppd (by default its peer authenticates)."""
    srv, cli = two_hosts(netns)
    rec = str(tmp_path / "rec")
    os.mkdir(rec)
    gre = gre_endpoint(cli)
    h = Handler(srv, syslog, vector(), client_ns=cli, server=SERVER, client=CLIENT, record_dir=rec,
                env={"VANTID_PEER_HELLO": HELLO.hex(), "VANTID_STATUS_DIR": status_dir,
                     **(peer_env or {})})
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
    pass  # the client does not answer the Echo-Request: the end comes 120 s after the call


def end_by_client_close(h, gre):
    h.client.sock.shutdown(socket.SHUT_WR)


def end_by_no_auth(h, gre):
    pass  # pppd never says that the peer authenticated: 30 s


# Each end's pppd: the peer authenticates as alice, or never.
AUTHENTICATES = {"VANTID_PEER_USER": "alice"}
NEVER_AUTHENTICATES = {"VANTID_PEER_AUTH": "none"}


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
    pytest.param(end_by_no_auth, "no authentication in time", marks=pytest.mark.slow),
])
def test_summary_names_the_end_and_the_traffic(netns, syslog, tmp_path, status_dir, end, reason):
    h, gre, r = handler_with_call(netns, syslog, tmp_path, status_dir,
                                  NEVER_AUTHENTICATES if end is end_by_no_auth else AUTHENTICATES)
    placed = time.monotonic()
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
        if end is end_by_pppd:
            c.expect_goodbye(pc.CDN_GENERAL_ERROR, pc.ERR_PAC_ERROR)
        m = h.log(SUMMARY, level=harness.LOG_INFO, timeout=200 if end is end_by_keepalive else 40)
        g = SUMMARY.match(m.text).groups()
        user = "(none)" if end is end_by_no_auth else "alice"
        assert g[:5] == (CLIENT, user, "%04X" % OUR_CALL_ID, "%04X" % r.call_id, reason)
        assert tuple(int(x) for x in g[7:14]) == (len(frames), sum(map(len, frames)), 1,
                                                  len(HELLO), 0, 0, 0)
        # Acknowledging the hello gave a round-trip sample.
        assert int(g[14]) * 1000 + int(g[15]) > 0
        if end is end_by_no_auth:
            # Ended at its bound, with the goodbye: the call, then the connection.
            assert 29.5 <= time.monotonic() - placed <= 35
            c.expect(pc.CALL_DISCONN_NTFY, timeout=5)
            c.expect(pc.STOP_CTRL_CONN_RQST, timeout=5)
            c.send(pc.build_stop_ctrl_rply())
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
        c.send(pc.build_out_call_req(call_id=OUR_CALL_ID + 1))
        # The replaced call hears of its end before the new call's reply.
        assert c.expect(pc.CALL_DISCONN_NTFY).call_id == r.call_id
        c.expect(pc.OUT_CALL_RPLY)
        m = h.log(SUMMARY, level=harness.LOG_INFO, timeout=5)
        g = SUMMARY.match(m.text).groups()
        assert g[:5] == (CLIENT, "tester", "%04X" % OUR_CALL_ID, "%04X" % r.call_id,
                         "a new Outgoing-Call-Request")
        assert int(g[14]) * 1000 + int(g[15]) > 0, m.text
    finally:
        gre.close()
        h.close()


def test_no_summary_without_a_call(netns, syslog, status_dir):
    h = lone_handler(netns, syslog, status_dir)
    try:
        h.client.start_control()
        h.client.stop_control()
        assert h.wait_exit() == 1
        h.log("CTRL: Client 198.51.100.2 control connection finished")
        assert not syslog.find(SUMMARY, pid=h.pid)
        assert os.listdir(status_dir) == []
    finally:
        h.close()
