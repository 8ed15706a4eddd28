# SPDX-License-Identifier: GPL-2.0-or-later
"""vantilink with a call: the Outgoing-Call-Reply, the PPP peer standing in
for pppd on the pseudo-terminal, and every way a call ends."""

import os
import re
import signal
import socket

import pytest

import harness
import pptpclient as pc
from linkrig import PEER, Handler, vector, wait_gone

ADMIN_SHUTDOWN = 3


@pytest.fixture
def rec(tmp_path):
    d = tmp_path / "rec"
    d.mkdir()
    return str(d)


def start(ns, syslog, rec, **kw):
    entries = kw.pop("entries", None) or vector(debug=1, base=256)
    h = Handler(ns, syslog, entries, record_dir=rec, **kw)
    h.client.start_control()
    return h


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    raise KeyError(field)


def fd_targets(pid):
    d = f"/proc/{pid}/fd"
    out = {}
    for fd in os.listdir(d):
        try:
            out[int(fd)] = os.readlink(os.path.join(d, fd))
        except FileNotFoundError:
            pass
    return out


# Blocks SIGUSR1 in the handler, so that the peer shows whether the
# launcher unblocked every signal before the exec.
BLOCK_USR1 = ["/usr/bin/python3", "-c",
              "import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1}); "
              "os.execvp(sys.argv[1], sys.argv[1:])"]


def test_outgoing_call_reply_title_and_peer(ns, syslog, rec):
    h = start(ns, syslog, rec, wrapper=BLOCK_USR1)
    try:
        c = h.client
        r = c.outgoing_call(call_id=0x1234, max_bps=64000, window=16)
        # Call ID drawn inside the block of the base 256; the rest copied
        # from the request.
        own = r.call_id
        assert 0x0100 <= own <= 0x017F
        assert r.raw == bytes.fromhex(f"0020 0001 1a2b3c4d 0008 0000 {own:04x} 1234 01 00 0000"
                                      "0000fa00 0010 0000 00000000")
        h.log("CTRL: Starting call (launching pppd, opening GRE)", level=harness.LOG_INFO)
        assert h.title() == f"vantid [127.0.0.1:1234 - {own:04X}]"

        peer = h.wait_peers(1)[0]
        assert peer["ppid"] == h.pid and peer["tty"] and peer["tty"].startswith("/dev/pts/")
        assert peer["argv"][:7] == [PEER, "local", "115200", "ipparam", "127.0.0.1",
                                    "plugin", "/usr/lib/vantid/vantid.so"]
        assert peer["argv"][7] == "vantid-notify-fd" and len(peer["argv"]) == 9
        notify_fd = int(peer["argv"][8])
        assert peer["env"]["VANTID_TEST_RECORD_DIR"] == rec
        # pppd starts with nothing blocked and SIGCHLD still ignored.
        assert proc_status(h.pid, "SigBlk") & (1 << (signal.SIGUSR1 - 1))
        assert proc_status(peer["pid"], "SigBlk") == 0
        assert proc_status(peer["pid"], "SigIgn") & (1 << (signal.SIGCHLD - 1))
        # Nothing of the handler's but the terminal, its stderr and the
        # plugin's socket reaches pppd.
        fds = fd_targets(peer["pid"])
        assert fds[0] == fds[1] == peer["tty"]
        assert fds[2] == fd_targets(h.pid)[2]
        assert fds[notify_fd].startswith("socket:")
        assert not [t for fd, t in fds.items()
                    if fd > 2 and fd != notify_fd and t.startswith(("socket:", "pipe:"))]
    finally:
        h.close()


PLUGIN = ["plugin", "/usr/lib/vantid/vantid.so", "vantid-notify-fd", "FD"]


@pytest.mark.parametrize("settings,args", [
    (dict(noipparam=1, wtmp="0"), ["local", "115200"] + PLUGIN),
    (dict(options="/etc/ppp/opts", speed="38400", local="198.51.100.1", remote="198.51.100.2", wtmp="1"),
     ["local", "file", "/etc/ppp/opts", "38400", "198.51.100.1:198.51.100.2", "ipparam", "127.0.0.1"]
     + PLUGIN + ["vantid-logwtmp", "vantid-original-ip", "127.0.0.1"]),
    (dict(remote="198.51.100.2"), ["local", "115200", ":198.51.100.2", "ipparam", "127.0.0.1"] + PLUGIN),
])
def test_peer_command_lines(ns, syslog, rec, settings, args):
    h = start(ns, syslog, rec, entries=vector(**settings))
    try:
        h.client.outgoing_call()
        argv = h.wait_peers(1)[0]["argv"]
        fd = argv.index("vantid-notify-fd") + 1
        assert int(argv[fd]) > 2
        assert argv[:fd] + ["FD"] + argv[fd + 1:] == [PEER] + args
    finally:
        h.close()


def test_program_without_slash_is_searched_on_the_path(ns, syslog, rec, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "vantid-test-pppd").symlink_to(PEER)
    env = {"PATH": f"{bindir}:{os.environ['PATH']}"}
    h = start(ns, syslog, rec, entries=vector(program="vantid-test-pppd"), env=env)
    try:
        h.client.outgoing_call()
        assert h.wait_peers(1)[0]["argv"][0] == str(bindir / "vantid-test-pppd")
    finally:
        h.close()


def test_program_that_cannot_run(ns, syslog, rec):
    h = start(ns, syslog, rec, entries=vector(debug=1, program="/nonexistent/pppd"))
    try:
        c = h.client
        # The call is refused in its reply: General Error, PAC-Error, and no
        # Call ID held; then the orderly stop.
        r = c.outgoing_call(call_id=0x31)
        assert (r.result_code, r.error_code, r.peer_call_id) == \
            (pc.OCRP_GENERAL_ERROR, pc.ERR_PAC_ERROR, 0x31)
        assert c.expect_stop() and c.late == []
        h.log("CTRL: Call refused: pppd (/nonexistent/pppd) could not be started: "
              "No such file or directory", level=harness.LOG_ERR)
        assert h.wait_exit() == 1
        assert "CTRL: Starting call (launching pppd, opening GRE)" in h.texts()
    finally:
        h.close()


def test_program_that_ends_at_once(ns, syslog, rec, tmp_path):
    # pppd without kernel PPP, with bad options or a refused login: it ends
    # just after it started.
    program = tmp_path / "pppd"
    program.write_text("#!/bin/sh\necho 'no kernel PPP' >&2\nexit 1\n")
    program.chmod(0o755)
    h = start(ns, syslog, rec, entries=vector(program=str(program)))
    try:
        c = h.client
        r = c.outgoing_call(call_id=0x32)
        assert r.result_code == pc.OCRP_CONNECTED
        cdn = c.expect(pc.CALL_DISCONN_NTFY)
        assert (cdn.call_id, cdn.result_code, cdn.error_code) == \
            (r.call_id, pc.CDN_GENERAL_ERROR, pc.ERR_PAC_ERROR)
        # A Call-Clear-Request that crossed the notice is taken in the
        # disconnect sequence, not answered by a reset.
        c.call_clear()
        assert c.expect_stop() and c.late == [] and not c.reset
        h.log(re.compile(r"^CTRL: Call failed: pppd ended \d+\.\d{3} s after it started \(its own "
                         r"messages say why\); the client is told General Error$"),
              level=harness.LOG_ERR)
        assert h.wait_exit() == 1
        assert not [t for t in h.texts() if "buffer=" in t]
    finally:
        h.close()


def test_second_outgoing_call_replaces_the_first(ns, syslog, rec):
    h = start(ns, syslog, rec)
    try:
        c = h.client
        own = c.outgoing_call(call_id=0x11).call_id
        assert 0x0100 <= own <= 0x017F
        first = h.wait_peers(1)[0]
        c.send(pc.build_out_call_req(call_id=0x22))
        # The replaced call is told first: General Error, No-Resource.
        cdn = c.expect(pc.CALL_DISCONN_NTFY)
        assert cdn.call_id == own
        assert (cdn.result_code, cdn.error_code) == (pc.CDN_GENERAL_ERROR, pc.ERR_NO_RESOURCE)
        r = c.expect(pc.OUT_CALL_RPLY)
        # The next ID of the block, wrapping at its end.
        following = 0x0100 + (own - 0x0100 + 1) % 128
        assert r.call_id == following and r.peer_call_id == 0x22
        h.log("CTRL: Request to open call when call is already open, closing", level=harness.LOG_WARNING)
        assert h.title() == f"vantid [127.0.0.1:0022 - {following:04X}]"
        second = h.wait_peers(2)[1]
        assert second["ppid"] == h.pid and second["pid"] != first["pid"]
        # The old pppd lost its terminal.
        wait_gone(first["pid"])
        # The call goes on: Echo-Requests are still answered.
        assert c.echo(b"more").identifier == b"more"
        c.call_clear()
        assert h.wait_exit() == 1
        # The reaping names the newer pppd.
        h.log(f"CTRL: Reaping child PPP[{second['pid']}]", level=harness.LOG_DEBUG)
        h.log("CTRL: Exiting now")
        texts = h.texts()
        assert texts.count("CTRL: Request to open call when call is already open, closing") == 1
        assert texts.count("CTRL: Starting call (launching pppd, opening GRE)") == 2
    finally:
        h.close()


@pytest.mark.parametrize("end", ["call clear", "stop request", "client closes", "peer dies"])
def test_ends_of_a_call_leave_no_peer_behind(ns, syslog, rec, end):
    h = start(ns, syslog, rec)
    try:
        c = h.client
        c.outgoing_call(call_id=7)
        peer = h.wait_peers(1)[0]
        if end == "call clear":
            c.call_clear()
        elif end == "stop request":
            c.stop_control()
        elif end == "client closes":
            c.sock.shutdown(socket.SHUT_WR)
        else:
            os.kill(peer["pid"], signal.SIGKILL)
        if end == "peer dies":
            # pppd's end is told: Call-Disconnect-Notify, then the stop.
            c.expect_goodbye(pc.CDN_GENERAL_ERROR, pc.ERR_PAC_ERROR)
        assert h.wait_exit() == 1
        assert not harness.process_alive(peer["pid"])
        h.log("CTRL: Exiting now")
        texts = h.texts()
        if end != "peer dies":
            # The client's own ends drop the connection: nothing more is sent.
            assert c.wait_closed() and [m.ctype for m in c.late] == []
        assert ("CTRL: Exiting with active call" in texts) == (end == "peer dies")
        finished = texts.index("CTRL: Client 127.0.0.1 control connection finished")
        if end != "peer dies":
            assert texts.index(f"CTRL: Reaping child PPP[{peer['pid']}]") < finished
        want = {
            "call clear": "CTRL: Received CALL CLR request (closing call)",
            "stop request": "CTRL: Request to close control connection when call is open, closing",
            "client closes": "CTRL: CTRL read failed",
            "peer dies": None,
        }[end]
        if want:
            assert want in texts
        else:
            assert [t for t in texts if t.startswith("CTRL: Call failed: pppd ended ")]
        assert "CTRL: Request to close call but call not open" not in texts
    finally:
        h.close()


def admin_shutdown_then(c, own_call_id):
    cdn = c.recv_message()
    assert (cdn.ctype, cdn.length, cdn.result_code) == (pc.CALL_DISCONN_NTFY, 148, ADMIN_SHUTDOWN)
    assert pc.call_id_bytes(cdn) == own_call_id
    stop = c.recv_message()
    assert (stop.ctype, stop.length, stop.reason) == (pc.STOP_CTRL_CONN_RQST, 16, 1)


@pytest.mark.parametrize("answer", ["stop reply", "stop request", "call clear, stop reply", "echo flood"])
def test_sigterm_during_a_call(ns, syslog, rec, answer):
    h = start(ns, syslog, rec)
    try:
        c = h.client
        own = c.outgoing_call(call_id=9).call_id
        peer = h.wait_peers(1)[0]
        h.terminate()
        admin_shutdown_then(c, own.to_bytes(2, "big"))
        # pppd was waited for before the call was cleared.
        assert not harness.process_alive(peer["pid"])
        if answer == "stop reply":
            c.send(pc.build_stop_ctrl_rply())
        elif answer == "stop request":
            c.send(pc.build_stop_ctrl_req())
            assert c.expect(pc.STOP_CTRL_CONN_RPLY).result_code == 1
        elif answer == "call clear, stop reply":
            c.send(pc.build_call_clear_req(9) + pc.build_stop_ctrl_rply())
        else:
            c.send(b"".join(pc.build_echo_req(i) for i in range(101)))
        assert c.wait_closed()
        assert c.late == []                    # Echo-Requests go unanswered now
        assert h.wait_exit() == 1
        h.log("CTRL: Exiting now")
        texts = h.texts()
        order = [f"CTRL: Reaping child PPP[{peer['pid']}]",
                 "CTRL: Client 127.0.0.1 control connection finished",
                 "CTRL: Exiting with active call"]
        assert [texts.index(t) for t in order] == sorted(texts.index(t) for t in order)
        if answer == "call clear, stop reply":
            assert "CTRL: Got call clear request after call manually shutdown - buggy client" in texts
        if answer == "echo flood":
            # Rate-limited: the first lines, and the count of the rest at the end.
            assert texts.count("CTRL: Unexpected control message 5 in disconnect sequence") == 5
            assert "CTRL: Too many retries (101) - giving up" in texts
            assert ('(96 similar lines suppressed: "CTRL: Unexpected control message %d in '
                    'disconnect sequence")') in texts
        else:
            assert not [t for t in texts if "Unexpected control message" in t or "Too many" in t]
    finally:
        h.close()
