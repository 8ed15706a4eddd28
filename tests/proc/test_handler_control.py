# SPDX-License-Identifier: GPL-2.0-or-later
"""vantilink serving a control connection without a call: start-up, replies,
keep-alive bookkeeping, the ends of the connection, bad clients."""

import os
import re
import socket
import subprocess
import threading

import pytest

import harness
import pptpclient as pc
from linkrig import ARGV0, Handler, exec_as, stays_alive, vector

INSUFFICIENT = "vantilink: insufficient arguments, see man vantilink\n"


@pytest.mark.parametrize("entries", [0, 3, 5])
def test_short_vector_exits_2_with_text_on_stderr(ns, syslog, entries):
    r = ns.run(exec_as(ARGV0, harness.VANTILINK, ["0"] * entries), capture=syslog,
               stdin=subprocess.DEVNULL, timeout=10)
    assert (r.returncode, r.stderr.decode(), r.stdout) == (2, INSUFFICIENT, b"")
    assert syslog.messages() == []


@pytest.fixture
def handler(ns, syslog):
    h = Handler(ns, syslog, vector(debug=1))
    yield h
    h.close()


def test_start_reply_bytes_echo_and_stop(handler):
    h, c = handler, handler.client
    start = h.log("CTRL: Client 127.0.0.1 control connection started")
    assert (start.level, start.facility, start.ident) == (harness.LOG_INFO, harness.LOG_DAEMON, "vantid")

    c.send(pc.build_start_ctrl_req())
    reply = c.recv_message()
    expect = (bytes.fromhex("009c 0001 1a2b3c4d 0002 0000 0100 01 00 00000000 00000000 0001 0001")
              + b"local".ljust(64, b"\0") + b"linux".ljust(64, b"\0"))
    assert reply.raw == expect

    # The Identifier comes back as the same four bytes.
    assert c.echo(b"\x0a\x0b\x0c\x0d").raw == bytes.fromhex("0014 0001 1a2b3c4d 0006 0000 0a0b0c0d 01 00 0000")

    c.stop_control()
    assert c.wait_closed()
    assert h.wait_exit() == 1
    h.log("CTRL: Received STOP CTRL CONN request (disconnecting)", level=harness.LOG_DEBUG)
    h.log("CTRL: Client 127.0.0.1 control connection finished", level=harness.LOG_INFO)
    h.log("CTRL: Reaping child PPP[0]", level=harness.LOG_DEBUG)
    h.log("CTRL: Exiting now", level=harness.LOG_DEBUG)
    texts = h.texts()
    # Without a call the disconnect sequence sends nothing and says so little.
    assert "CTRL: Exiting with active call" not in texts
    assert texts.index("CTRL: Client 127.0.0.1 control connection finished") < texts.index("CTRL: Exiting now")


def test_debug_messages_of_the_settings_in_order(ns, syslog):
    h = Handler(ns, syslog, vector(debug=1, options="/etc/ppp/o", speed="9600", local="198.51.100.5",
                                   remote="198.51.100.6"))
    try:
        texts = h.texts()
        want = ["CTRL: local address = 198.51.100.5", "CTRL: remote address = 198.51.100.6",
                "CTRL: pppd speed = 9600", "CTRL: pppd options file = /etc/ppp/o"]
        assert [t for t in texts if t in want] == want
        assert texts.index(want[-1]) < texts.index("CTRL: Client 127.0.0.1 control connection started")
    finally:
        h.close()


@pytest.mark.parametrize("entries,title", [
    (vector(), "vantid [127.0.0.1]" + " " * 20),
    (["0"] * 6, "vantid [127.0.0.1]" + " " * 20),
])
def test_process_title_while_idle(ns, syslog, entries, title):
    h = Handler(ns, syslog, entries)
    try:
        raw = harness.cmdline(h.pid)
        assert raw.split(b"\0")[0].decode() == title
        # Every other argument now reads as empty.
        assert set(raw[len(title):]) <= {0}
    finally:
        h.close()


def test_vector_whose_flags_announce_missing_entries(ns, syslog):
    # The options-file flag takes entry 4 for the file, so the remote-address
    # flag would lie beyond the end of this 7-entry vector.
    h = Handler(ns, syslog, ["0", "0", "1", "/etc/ppp/o", "0", "0"])
    try:
        h.log(re.compile(r"^CTRL: argument vector ends before"), level=harness.LOG_WARNING)
        assert h.client.start_control().result_code == 1
    finally:
        h.close()


def test_unexpected_replies_and_unsupported_messages_keep_the_connection(handler):
    h, c = handler, handler.client
    c.send(pc.build_echo_rply(1))              # no Echo-Request outstanding
    h.log("CTRL: Unexpected ECHO REPLY packet", level=harness.LOG_WARNING)
    c.send(pc.build_stop_ctrl_rply())
    c.send(pc.build_raw(pc.CALL_DISCONN_NTFY, bytes(136)))
    h.log("CTRL: Got a reply to a packet we didn't send", level=harness.LOG_WARNING, count=2)
    c.send(pc.build_set_link_info())           # no reply to it
    c.send(pc.build_raw(pc.WAN_ERR_NTFY, bytes(12)))
    h.log("CTRL: PPTP Control Message type 14 not supported.")
    # The next message still gets its reply, and nothing came before it.
    assert c.echo(b"next").identifier == b"next"


def test_call_clear_without_a_call_ends_without_sending(handler):
    h, c = handler, handler.client
    c.call_clear(5)
    assert c.wait_closed()
    assert c.late == []
    assert h.wait_exit() == 1
    h.log("CTRL: Request to close call but call not open", level=harness.LOG_WARNING)


@pytest.mark.parametrize("name,data", [
    ("bad cookie", pc.build_raw(pc.ECHO_RQST, b"abcd", magic=0x11223344)),
    ("Length too small", pc.build_raw(pc.ECHO_RQST, b"abcd", length=10)),
    ("garbage", b"\xde\xad\xbe\xef" * 8),
    ("closes mid-message", pc.build_start_ctrl_req()[:40]),
])
def test_bad_client_ends_its_connection(handler, name, data):
    h, c = handler, handler.client
    c.send(data)
    if name == "closes mid-message":
        c.sock.shutdown(socket.SHUT_WR)
    assert c.wait_closed()
    assert c.late == []
    assert h.wait_exit() == 1
    h.log("CTRL: CTRL read failed", level=harness.LOG_ERR)


def test_stalled_and_split_messages(handler):
    h, c = handler, handler.client
    # Half a message, then nothing: the handler waits in its loop and answers
    # other traffic only once the message is whole.
    msg = pc.build_echo_req(b"half")
    c.send(msg[:7])
    assert stays_alive(h.pid, 0.3)
    c.send(msg[7:])
    assert c.expect(pc.ECHO_RPLY).identifier == b"half"
    # A Start-Control-Connection-Request one byte at a time.
    c.send(pc.build_start_ctrl_req(), pieces=156, delay=0.002)
    assert c.expect(pc.START_CTRL_CONN_RPLY).result_code == 1


def test_echo_flood_is_answered_in_order(handler):
    c = handler.client
    n = 300
    c.send(b"".join(pc.build_echo_req(i) for i in range(n)))
    got = [c.expect(pc.ECHO_RPLY).identifier for _ in range(n)]
    assert got == [i.to_bytes(4, "big") for i in range(n)]


def test_client_that_stops_reading_is_closed_with_whole_messages_only(ns, syslog):
    h = Handler(ns, syslog, vector(), server_sndbuf=4096, client_rcvbuf=4096)
    try:
        c = h.client
        # Far more replies than both buffers and the handler's queue hold:
        # what the socket could not take waits whole in the queue, and when
        # that is full the handler ends the connection instead of cutting
        # the control stream or blocking.
        flood = b"".join(pc.build_echo_req(i) for i in range(4000))
        def send_flood():
            try:
                c.sock.sendall(flood)
            except OSError:
                pass  # the handler closed the connection under it
        sender = threading.Thread(target=send_flood)
        sender.start()
        h.log("CTRL: Client is not reading its control messages, closing", level=harness.LOG_ERR,
              timeout=10)
        assert h.wait_exit() == 1
        sender.join(timeout=10)
        assert not sender.is_alive()
        # Everything that reached the client is Echo-Replies, whole and in order.
        got = []
        with pytest.raises(EOFError):
            while True:
                got.append(c.recv_message(timeout=5))
        assert got, "no reply reached the client"
        assert all(m.ctype == pc.ECHO_RPLY for m in got)
        assert [m.identifier for m in got] == [i.to_bytes(4, "big") for i in range(len(got))]
        assert len(got) < 4000
        # The reset that ends the connection may cut the last reply in
        # flight, but never does another message's start follow a fragment.
        reply = bytes(got[0].raw)
        nxt = reply[:12] + len(got).to_bytes(4, "big") + reply[16:]
        assert nxt.startswith(bytes(c.buf)), "the control stream went out of step"
        assert h.texts().count("CTRL: Couldn't write packet to client.") <= 5
    finally:
        h.close()


def test_debug_off_writes_only_the_reaping_trace(ns, syslog):
    h = Handler(ns, syslog, vector(debug=0))
    try:
        h.client.start_control()
        h.client.call_clear(1)
        assert h.wait_exit() == 1
        h.log("CTRL: Client 127.0.0.1 control connection finished")
        debug = [m.text for m in syslog.messages(pid=h.pid) if m.level == harness.LOG_DEBUG]
        assert debug == ["CTRL: Reaping child PPP[0]"]
    finally:
        h.close()


def test_sigterm_while_idle(handler):
    h, c = handler, handler.client
    c.start_control()
    h.terminate()
    assert c.wait_closed()
    assert c.late == []                        # no call: nothing is sent
    assert h.wait_exit() == 1
    h.log("CTRL: Exiting now")
    texts = h.texts()
    # Blocked in select, the signal ends the loop like an interruption: no
    # error message, the normal end of the connection, then the exit.
    assert "CTRL: Error with select(), quitting" not in texts
    end = texts.index("CTRL: Client 127.0.0.1 control connection finished")
    assert texts.index("CTRL: Reaping child PPP[0]") < end < texts.index("CTRL: Exiting now")


@pytest.mark.parametrize("kind,step,error", [
    ("pipe", "getsockname", "Socket operation on non-socket"),
    ("unix", "getsockname", "Address family not supported by protocol"),
    ("unconnected", "getpeername", "Transport endpoint is not connected"),
])
def test_client_socket_without_ipv4_addresses(ns, syslog, kind, step, error):
    keep = []
    if kind == "pipe":
        r, w = os.pipe()
        keep = [os.fdopen(r, "rb"), os.fdopen(w, "wb")]
        stdin = r
    elif kind == "unix":
        keep = list(socket.socketpair())
        stdin = keep[0].fileno()
    else:
        keep = [ns.socket()]
        keep[0].bind(("127.0.0.1", 0))
        stdin = keep[0].fileno()
    try:
        p = ns.popen(exec_as(ARGV0, harness.VANTILINK, vector(debug=1)), capture=syslog, stdin=stdin)
        assert p.wait(timeout=10) == 1
        syslog.wait_for(f"CTRL: {step}() failed", pid=p.pid, level=harness.LOG_ERR)
        syslog.wait_for(f"{step}: {error}", pid=p.pid, level=harness.LOG_ERR)
        syslog.wait_for("CTRL: Exiting now", pid=p.pid)
    finally:
        for f in keep:
            f.close()


def test_no_signal_pipe_means_no_start(ns, syslog):
    # With four descriptors allowed (the socket, stdout, stderr and syslog's)
    # the signal pipe cannot be made: a handler that SIGTERM could not reach
    # does not serve the client.
    h = Handler(ns, syslog, vector(debug=1, local="198.51.100.5"), wrapper=["prlimit", "--nofile=4"],
                wait_start=False)
    try:
        assert h.wait_exit() == 1
        h.log("CTRL: unable to setup sigterm pipe!", level=harness.LOG_ERR)
        h.log("sigpipe_create: Too many open files", level=harness.LOG_ERR)
        assert "CTRL: Client 127.0.0.1 control connection started" not in h.texts()
        assert h.client.wait_closed() and h.client.late == []
    finally:
        h.close()
