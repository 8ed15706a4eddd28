# SPDX-License-Identifier: GPL-2.0-or-later
"""Faults from one client among several: each one ends, at most, its own
session, with the message the handler (or the manager) specifies for it,
while the other sessions keep passing traffic through their tunnels.

Quick, except the client that stops answering Echo-Requests, which takes the
handler's 60-second waits, two or three of them (VANTID_SLOW=1).
"""

import re
import time

import pytest

import harness
import loadutil as lu
import pptpclient as pc

BYSTANDERS = 4


@pytest.fixture
def crowd(netns, syslog, tmp_path):
    """A server whose first-packet wait is 2 s, with bystander sessions that
    each have a call up and pass traffic."""
    server = lu.Server(netns, syslog, tmp_path, slots=8, args=["-t", "2"])
    others = lu.open_sessions(server, BYSTANDERS, first_call_id=0x100)
    lu.pass_traffic(others)
    yield server, others
    lu.pass_traffic(others)  # still alive at the end of every test
    for s in others:
        s.teardown("call_clear")


def closed_by_server(sock):
    """True when the other end closed sock (a close with our bytes unread
    resets the connection)."""
    sock.settimeout(5)
    try:
        return sock.recv(16) == b""
    except ConnectionResetError:
        return True


def the_victim(server):
    return server.session(BYSTANDERS, 0x200).start().call()


def test_lost_duplicated_reordered_packets_are_put_in_order(crowd):
    server, others = crowd
    v = the_victim(server)
    frames = {seq: v.frame(seq) for seq in range(10)}

    # 3 overtakes 2, 4 comes twice, 5 is lost: the reorder queue holds 6 and 7
    # until their 0.3 s have passed, and 8's arrival gives them up to the peer.
    for seq in (0, 1, 3, 2, 4, 4, 6, 7):
        v.gre.send_data(frames[seq], seq=seq)
        lu.pass_traffic(others, 1)
    time.sleep(0.4)
    v.gre.send_data(frames[8], seq=8)
    v.expect_frames([frames[s] for s in (0, 1, 2, 3, 4, 6, 7, 8)])

    v.gre.next_seq = 9
    lu.pass_traffic([v] + others, 2)  # the session goes on
    v.teardown("call_clear")


GARBAGE = [
    # (what the client sends, what the handler logs before ending)
    (pc.build_raw(pc.ECHO_RQST, b"\0" * 4, magic=0xDEADBEEF),
     "CTRL: Bad magic cookie - lost syncronization, closing control connection."),
    (pc.build_raw(pc.ECHO_RQST, b"\0" * 209, length=221),
     "CTRL: 11 < Control packet (length=221) < PPTP_MAX_CTRL_PCKT_SIZE (220)"),
    (bytes([0x00, 0x05]) + bytes(range(64)),
     "CTRL: 11 < Control packet (length=5) < PPTP_MAX_CTRL_PCKT_SIZE (220)"),
]


@pytest.mark.parametrize("garbage,message", GARBAGE, ids=["bad-magic", "length-221", "length-5"])
def test_garbage_ends_only_its_own_session(crowd, garbage, message):
    server, others = crowd
    v = the_victim(server)
    v.ctrl.send(garbage)
    assert v.ctrl.wait_closed(5)
    server.syslog.wait_for(message, pid=v.handler)
    server.syslog.wait_for("CTRL: CTRL read failed", pid=v.handler)
    harness.wait_until(lambda: not harness.process_alive(v.handler), what="the handler to end")
    lu.pass_traffic(others)
    v.close()


def test_flood_of_unsupported_messages_is_survived(crowd):
    server, others = crowd
    v = the_victim(server)
    v.ctrl.send(pc.build_raw(pc.IN_CALL_RQST, b"\0" * 8) * 500)
    lu.pass_traffic(others)
    v.ctrl.echo(b"LIVE")  # answered after the whole flood was read
    lu.pass_traffic([v])
    handler = v.handler
    v.teardown("stop_control")
    # One line per message would let a client fill the log: the first few
    # of each second are written (the flood is read at the control budget's
    # rate, over some 2 s), the rest counted, the last of them when the
    # handler ends.
    def lines():
        texts = server.syslog.texts(pid=handler)
        counted = [re.match(r'^\((\d+) similar lines suppressed: "CTRL: PPTP Control Message type '
                            r'%d not supported\."\)$', t) for t in texts]
        return (texts.count("CTRL: PPTP Control Message type 9 not supported."),
                sum(int(m.group(1)) for m in counted if m))

    harness.wait_until(lambda: sum(lines()) >= 500, timeout=10, what="every message written or counted")
    written, suppressed = lines()
    assert written + suppressed == 500
    assert 5 <= written <= 20


def test_flood_of_echo_requests_is_answered_and_harms_nobody(crowd):
    server, others = crowd
    v = the_victim(server)
    n = 2000
    # Sent in one go without reading a reply: the handler's replies (40 KB,
    # within what the connection's buffers hold) pile up on the client's side
    # while the others go on.
    v.ctrl.send(b"".join(pc.build_echo_req(i) for i in range(n)))
    lu.pass_traffic(others)
    replies = 0
    deadline = time.monotonic() + 20
    while replies < n and time.monotonic() < deadline:
        m = v.ctrl.recv_message(timeout=max(0.1, deadline - time.monotonic()))
        assert m.ctype == pc.ECHO_RPLY
        replies += 1
    # Every reply arrives, and the session goes on.
    assert replies == n
    assert harness.process_alive(v.handler)
    lu.pass_traffic([v] + others)
    v.teardown("call_clear")


def test_slow_loris_holds_only_the_first_packet_wait(crowd):
    server, others = crowd
    loris = server.cli.socket()
    loris.bind((lu.client_addr(BYSTANDERS + 1), 0))
    loris.connect((lu.SERVER, 1723))
    t0 = time.monotonic()
    time.sleep(0.1)  # the manager is now waiting for the loris's first bytes
    late = server.session(BYSTANDERS, 0x300)
    late.ctrl.send(pc.build_start_ctrl_req())
    # Sessions already served are separate processes: their traffic flows
    # throughout the manager's wait.
    while time.monotonic() - t0 < 1.5:
        lu.pass_traffic(others, 1)
        time.sleep(0.1)
    late.ctrl.expect(pc.START_CTRL_CONN_RPLY, timeout=5)
    waited = time.monotonic() - t0
    server.syslog.wait_for("MGR: dropped slow initial connection", pid=server.pid)
    assert closed_by_server(loris)
    assert 1.5 <= waited < 4.5, waited  # held by the 2 s wait, and no longer
    late.call()
    lu.pass_traffic([late])
    late.teardown("call_clear")
    loris.close()


def test_loris_trickling_bytes_is_dropped_as_small(crowd):
    server, others = crowd
    loris = server.cli.socket()
    loris.bind((lu.client_addr(BYSTANDERS + 1), 0))
    loris.connect((lu.SERVER, 1723))
    loris.send(pc.build_start_ctrl_req()[:1])
    server.syslog.wait_for("MGR: dropped small initial connection", pid=server.pid)
    assert closed_by_server(loris)
    loris.close()
    late = server.session(BYSTANDERS, 0x301).start().call()
    lu.pass_traffic([late] + others)
    late.teardown("call_clear")


@pytest.mark.slow
def test_client_that_stops_answering_echoes_is_timed_out(crowd):
    server, others = crowd
    v = the_victim(server)
    v.ctrl.answer_echo = False
    # The victim keeps quiet; the bystanders pass traffic every few seconds
    # (so their handlers never idle long enough to ask) and answer whatever
    # Echo-Request they do get.  The handler asks after 60 quiet seconds and
    # gives up at the first pass more than 60 s later: at the latest after
    # its next 60-second wait, 180 s after the call started.
    deadline = time.monotonic() + 200
    timed_out = re.compile(r"^CTRL: Session timed out, ending call$")
    while not server.syslog.find(timed_out, pid=v.handler):
        assert time.monotonic() < deadline, "the silent client was never timed out"
        for s in others:
            s.keepalive()
        lu.pass_traffic(others, 1)
        time.sleep(2)
    # The call is still recorded, so the handler clears it with the client
    # before it goes: Call-Disconnect-Notify, Stop-Control-Connection-Request,
    # then a 5 s wait for an answer that never comes.
    ids = [m.ctype for m in (v.ctrl.recv_message(10) for _ in range(3))]
    assert ids == [pc.ECHO_RQST, pc.CALL_DISCONN_NTFY, pc.STOP_CTRL_CONN_RQST]
    assert v.ctrl.wait_closed(10)
    harness.wait_until(lambda: not harness.process_alive(v.handler), timeout=10, what="the handler to end")
    v.close()
