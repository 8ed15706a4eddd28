# SPDX-License-Identifier: GPL-2.0-or-later
"""End to end: a real call through vantid and vantilink.

The server namespace holds vantid (starting the built vantilink) on
198.51.100.1 with the test PPP peer as its pppd; the client namespace holds
the test client on 198.51.100.2, joined by a veth pair.  PPP frames travel
client -> GRE -> handler -> pty -> peer and back; what the peer recorded, the
GRE packets on the wire and the handler's debug log tell what happened.
"""

import os
import re
import socket
import struct
import time

import pytest

import harness
import ppppeer
import pptpclient as pc

PEER = os.path.join(harness.TOOLS_SRC, "ppppeer.py")
SERVER, CLIENT = "198.51.100.1", "198.51.100.2"
HELLO = pc.lcp_packet(1, 1, b"\x01\x04\x05\xdc")  # an LCP Configure-Request, MRU 1500
OUR_CALL_ID = 0x4A4B


def mark(n):
    """The PPP frame the client sends as data packet n: easy to tell apart."""
    return b"\xff\x03\x00\x21" + b"frame %d" % n


class Server:
    """vantid in its namespace with the test peer as pppd, and the client's namespace."""

    def __init__(self, netns, syslog, tmp_path, mode=None):
        self.syslog = syslog
        self.rec_dir = str(tmp_path / "rec")
        os.mkdir(self.rec_dir)
        conf = tmp_path / "vantid.conf"
        conf.write_text("localip 203.0.113.1\nremoteip 203.0.113.100-101\n")
        self.srv, self.cli = netns("srv"), netns("cli")
        harness.link(self.srv, self.cli, SERVER, CLIENT)
        env = dict(os.environ, VANTID_TEST_RECORD_DIR=self.rec_dir, VANTID_PEER_HELLO=HELLO.hex())
        if mode:
            env["VANTID_PEER_MODE"] = mode
        self.stderr_path = tmp_path / "stderr"
        with open(self.stderr_path, "wb") as err:
            self.vantid = self.srv.popen(
                [harness.VANTID_LINK, "-f", "-d", "-e", PEER, "-c", str(conf),
                 "-p", str(tmp_path / "vantid.pid")], capture=syslog, env=env, stderr=err)
        syslog.wait_for("MGR: Manager process started", pid=self.vantid.pid)
        # Started is logged before the socket listens: clients that do not
        # retry wait for that too.
        syslog.wait_for(re.compile(r"^MGR: Listening on "), pid=self.vantid.pid)

    def check_stderr(self):
        # Sanitizer builds report memory and undefined-behaviour faults here.
        text = self.stderr_path.read_text(errors="replace")
        assert "Sanitizer" not in text and "runtime error" not in text, text


class Call:
    """One client with one call up, and what the server side shows of it."""

    def __init__(self, server):
        self.server, self.syslog, self.rec_dir = server, server.syslog, server.rec_dir
        self.ctrl = pc.PptpClient(server.cli.connect(SERVER), answer_echo=True)
        # The raw socket exists before the call does: a GRE packet reaching a
        # host without one is answered with ICMP, which fails the sender's read.
        self.gre = pc.GreEndpoint(server.cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                                  CLIENT, SERVER, call_id=0)
        self.ctrl.start_control()
        self.reply = self.ctrl.outgoing_call(call_id=OUR_CALL_ID, max_bps=100000, window=64)
        self.gre.call_id = self.reply.call_id
        # The peer's first frame opens the data path (the handler reads GRE
        # only once pppd has written to the pty).
        self.hello = self.recv_data()
        self.peer = harness.wait_until(lambda: (ppppeer.read_records(self.rec_dir) or [None])[0],
                                       what="peer record")
        self.handler_pid = self.peer["ppid"]

    def recv_data(self, timeout=3.0):
        """The next GRE packet from the server that carries a payload."""
        deadline = time.monotonic() + timeout
        while True:
            p = self.gre.recv(max(0.01, deadline - time.monotonic()))
            if p.has_seq:
                return p

    def peer_frames(self):
        return ppppeer.read_records(self.rec_dir)[0]["frames"]

    def wait_peer_frames(self, n, timeout=3.0):
        return harness.wait_until(lambda: len(self.peer_frames()) >= n and self.peer_frames(),
                                  timeout=timeout, what=f"{n} frames at the peer")

    def log(self, text, timeout=3.0):
        return self.syslog.wait_for(text, pid=self.handler_pid, timeout=timeout)

    def close(self):
        self.gre.close()
        self.ctrl.close()
        self.server.check_stderr()


@pytest.fixture
def server(netns, syslog, tmp_path):
    return Server(netns, syslog, tmp_path)


@pytest.fixture
def call(server):
    c = Call(server)
    yield c
    c.close()


@pytest.fixture
def echo_call(netns, syslog, tmp_path):
    c = Call(Server(netns, syslog, tmp_path, mode="echo"))
    yield c
    c.close()


def test_call_carries_frames_both_ways(call):
    # The reply names both Call IDs; the handler's packets carry ours.
    assert (call.reply.peer_call_id, call.reply.connect_speed, call.reply.window) == (OUR_CALL_ID, 100000, 64)
    h = call.hello
    assert (h.flags, h.version_byte, h.proto, h.call_id, h.seq, h.header_len) == (0x30, 0x01, 0x880B, OUR_CALL_ID, 0, 12)
    assert h.payload == HELLO and h.payload_len == len(HELLO)
    # pppd's command line: pool addresses of slot 0 and the client's address.
    assert call.peer["argv"][:8] == [PEER, "local", "115200", "203.0.113.1:203.0.113.100", "ipparam",
                                     CLIENT, "plugin", "/usr/lib/vantid/vantid.so"]
    assert call.peer["argv"][8] == "vantid-notify-fd" and len(call.peer["argv"]) == 10

    # An LCP Echo-Request through the tunnel is answered by the peer; the answer
    # comes back as data packet 1, acknowledging our packet 0 on the way or just before.
    req = pc.lcp_echo_request(0x33, b"\x00\x7d\x7e\x11 ping", magic=0x01020304)
    call.gre.send_data(req)
    back = call.recv_data()
    lcp = pc.parse_lcp(back.payload)
    assert (lcp.code, lcp.ident, lcp.data[4:]) == (pc.LCP_ECHO_REPLY, 0x33, b"\x00\x7d\x7e\x11 ping")
    assert (back.seq, back.call_id) == (1, OUR_CALL_ID)
    assert call.wait_peer_frames(1) == [req]
    call.log("GRE: accepting packet #0")


def test_pppd_not_reading_stalls_neither_control_nor_call(call):
    # pppd stops reading its input; the client keeps sending far more than
    # the pty, the handler's buffer and its socket hold.  The handler stops
    # taking packets until pppd reads (the socket's buffer drops the rest),
    # and its control connection is answered meanwhile.
    call.gre.send_data(b"STALL 6")
    call.wait_peer_frames(1)
    for n in range(3000):
        call.gre.send_data(b"\xff\x03\x00\x21" + b"%05d" % n + b"x" * 1391)
    reply = call.ctrl.echo(b"STAL", timeout=2.0)
    assert reply.identifier == b"STAL"
    assert len(call.peer_frames()) == 1, "answered only after pppd read again"
    # pppd reads again: what was kept reaches it, in order, and so does
    # a frame sent after.  That frame is sent once the handler has emptied
    # its socket: sent earlier, the full socket would drop it too.
    harness.wait_until(lambda: len(call.peer_frames()) > 1, timeout=10.0, what="reading again")
    harness.wait_until(lambda: harness.gre_backlog(call.handler_pid) == 0, timeout=10.0,
                       what="the handler's socket emptied")
    call.gre.send_data(mark(1))
    frames = harness.wait_until(lambda: mark(1) in call.peer_frames() and call.peer_frames(),
                                timeout=10.0, what="the frame after the stall")
    numbers = [int(f[4:9]) for f in frames[1:-1]]
    assert numbers and numbers == sorted(numbers)
    assert len(numbers) < 3000


def test_all_byte_values_survive_both_directions(echo_call):
    frames = [bytes(range(256)) * 4, b"\x7e" * 600 + b"\x7d" * 600, bytes(range(32)) * 100]
    for i, f in enumerate(frames):
        echo_call.gre.send_data(f)
        back = echo_call.recv_data()
        assert (back.seq, back.payload) == (i + 1, f), f"frame {i}"
    assert echo_call.wait_peer_frames(3) == frames


def test_traffic_from_peer_arrives_in_order(call):
    call.gre.send_data(b"SEND 40 1400")
    got = [call.recv_data() for _ in range(40)]
    assert [p.seq for p in got] == list(range(1, 41))
    assert [p.payload for p in got] == [pc.traffic_frame(i, 1400) for i in range(40)]


# Client-side sequences: ("data", n) sends mark(n) as data packet n, ("ack", n)
# a lone acknowledgement (which also makes the handler release what has
# waited long enough), ("sleep", s), ("peer", [n...]) checks what the peer has
# by then.  Then the frames the peer must have got, in order, and log lines.
SEQUENCES = {
    "in order": ([("data", 0), ("data", 1), ("data", 2)], [0, 1, 2],
                 ["GRE: accepting packet #0", "GRE: accepting packet #1", "GRE: accepting packet #2"]),
    # 3 follows 2 at once: the loop releases what the queue may give.
    "1,3,2 reordered": ([("data", 0), ("data", 1), ("data", 3), ("peer", [0, 1]), ("data", 2),
                         ("peer", [0, 1, 2, 3]), ("data", 4)], [0, 1, 2, 3, 4],
                        ["GRE: buffering packet #3 (expecting #2, lost or reordered)",
                         "GRE: accepting packet #2", "GRE: accepting #3 from queue",
                         "GRE: accepting packet #4"]),
    "lost packet given up": ([("data", 0), ("data", 2), ("sleep", 0.1), ("peer", [0]), ("sleep", 0.35),
                              ("ack", 0), ("data", 3)], [0, 2, 3],
                             ["GRE: buffering packet #2 (expecting #1, lost or reordered)",
                              "GRE: timeout waiting for 1 packets", "GRE: accepting #2 from queue",
                              "GRE: accepting packet #3"]),
    # Delivered at once, and the count follows it.
    "first packet not 0": ([("data", 3), ("peer", [3]), ("data", 4)], [3, 4],
                           ["GRE: accepting packet #3", "GRE: accepting packet #4"]),
    # Nothing arrives after the gap: the queue's own timer gives it up.
    "gap then silence": ([("data", 0), ("data", 2), ("sleep", 0.1), ("peer", [0]), ("sleep", 0.35),
                          ("peer", [0, 2])], [0, 2],
                         ["GRE: buffering packet #2 (expecting #1, lost or reordered)",
                          "GRE: timeout waiting for 1 packets", "GRE: accepting #2 from queue"]),
    "duplicate dropped": ([("data", 0), ("data", 0), ("data", 1)], [0, 1],
                          ["GRE: discarding duplicate or old packet #0 (expecting #1)",
                           "GRE: accepting packet #1"]),
}


@pytest.mark.parametrize("name", SEQUENCES)
def test_client_sequences(call, name):
    steps, delivered, logs = SEQUENCES[name]
    for what, arg in steps:
        if what == "data":
            call.gre.send_data(mark(arg), seq=arg)
        elif what == "ack":
            call.gre.send_ack(arg)
        elif what == "sleep":
            time.sleep(arg)
        else:
            want = [mark(n) for n in arg]
            assert call.wait_peer_frames(len(arg)) == want
            time.sleep(0.05)
            assert call.peer_frames() == want, "a frame came early"
    assert call.wait_peer_frames(len(delivered)) == [mark(n) for n in delivered]
    for text in logs:
        call.log(text)
    time.sleep(0.05)
    assert call.peer_frames() == [mark(n) for n in delivered], "frames delivered twice"
    # What the handler delivered, it acknowledges: the last acknowledgement
    # that reaches the client names the last packet delivered.
    acks = [p.ack for p in call.gre.collect(0.3) if p.ack is not None]
    assert acks and acks[-1] == delivered[-1] and acks == sorted(acks), acks


def test_acknowledgements_piggybacked_and_lone(echo_call):
    c = echo_call
    seen = []
    for n in range(8):
        c.gre.send_data(mark(n))
        seen += c.gre.collect(3.0, until=lambda l: any(p.payload == mark(n) for p in l))
    data = [p for p in seen if p.has_seq]
    lone = [p for p in seen if not p.has_seq]
    # Each delivered packet is acknowledged exactly once, in order: on the
    # echo that carries it back when that leaves within the handler's 50 ms
    # wait, else alone just before.
    assert [p.ack for p in seen if p.ack is not None] == list(range(8))
    assert [p.seq for p in data] == list(range(1, 9))
    for p in data:
        assert (p.flags, p.version_byte, p.header_len) == ((0x30, 0x81, 16) if p.has_ack else (0x30, 0x01, 12))
    for p in lone:
        assert p.raw == bytes.fromhex("2081880b0000") + struct.pack("!HI", OUR_CALL_ID, p.ack)
    assert any(p.has_ack for p in data), "no acknowledgement rode on a data packet"
    # A frame the peer does not answer: only a lone acknowledgement comes back.
    c.gre.send_data(b"SEND 0 0")
    p = c.gre.recv(2.0)
    assert p.raw == bytes.fromhex("2081880b0000") + struct.pack("!HI", OUR_CALL_ID, 8)


def test_foreign_call_id_and_bad_header_are_not_delivered(call):
    call.gre.send_raw(pc.build_gre(call.gre.call_id ^ 0xFFFF, mark(0), seq=0))
    call.gre.send_raw(pc.build_gre(call.gre.call_id, mark(0), seq=0, flags=0xB0))
    call.log("GRE: Discarding packet by header check")
    call.gre.send_data(mark(1), seq=0)
    assert call.wait_peer_frames(1) == [mark(1)]


@pytest.mark.parametrize("end", ["call clear", "peer exits"])
def test_end_of_call(call, end):
    peer_pid = call.peer["pid"]
    if end == "call clear":
        call.ctrl.call_clear()
    else:
        call.gre.send_data(b"\xff\x03EXIT")
        call.log(re.compile(r"^CTRL: Call (failed|ended): pppd ended "))
        cdn = call.ctrl.expect(pc.CALL_DISCONN_NTFY)
        assert cdn.result_code in (pc.CDN_LOST_CARRIER, pc.CDN_GENERAL_ERROR), cdn.describe()
        assert call.ctrl.expect_stop()
    assert call.ctrl.wait_closed(5.0)
    call.log(f"CTRL: Reaping child PPP[{peer_pid}]")
    call.log(f"CTRL: Client {CLIENT} control connection finished")
    harness.wait_until(lambda: not alive(call.handler_pid), what="handler exit")
    assert not alive(peer_pid)


def alive(pid):
    # A process may vanish between opening its stat file and reading it.
    try:
        return harness.process_alive(pid)
    except ProcessLookupError:
        return False


def test_command_line_client(server):
    r = server.cli.run(["/usr/bin/python3", os.path.join(harness.TOOLS_SRC, "pptpclient.py"), SERVER,
                        "--echo", "1", "--ping-frames", "3", "--clear"], timeout=30, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "3 of 3 LCP echoes answered" in r.stdout and "server closed the connection" in r.stdout, r.stdout
    server.check_stderr()
