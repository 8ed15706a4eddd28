# SPDX-License-Identifier: GPL-2.0-or-later
"""The test peers checked against each other and against RFC 1662 / RFC 2637
values, so that a fault in a tool is not mistaken for one in the programs."""

import json
import os
import pty
import select
import socket
import struct
import subprocess
import threading
import time

import pytest

import harness
import ppppeer
import pptpclient as pc

PEER = os.path.join(harness.TOOLS_SRC, "ppppeer.py")


# ---------------------------------------------------------------- HDLC

@pytest.mark.parametrize("payload,wire", [
    (b"ABC", "7e 41 42 43 2f 9f 7e"),
    (b"\xff\x03", "7e ff 7d 23 7d 3c c2 7e"),
    (b"\x7e\x7d\x11\x41", "7e 7d 5e 7d 5d 7d 31 41 ba a8 7e"),
    (b"", "7e 7d 20 7d 20 7e"),
])
def test_hdlc_encode_known_frames(payload, wire):
    assert pc.hdlc_encode(payload) == bytes.fromhex(wire)


def test_fcs_table_matches_rfc1662_check_value():
    # RFC 1662 appendix C: the FCS of data followed by its complemented FCS is the good value.
    for data in (b"", b"123456789", bytes(range(256))):
        fcs = pc.fcs16(data) ^ 0xFFFF
        assert pc.fcs16(data + bytes([fcs & 0xFF, fcs >> 8])) == pc.FCS_GOOD
    assert pc.FCS_TABLE[1] == 0x1189 and pc.FCS_TABLE[255] == 0x0F78


def test_hdlc_escaping_leaves_only_allowed_bytes():
    enc = pc.hdlc_encode(bytes(range(256)))
    inner = enc[1:-1]
    assert enc[0] == enc[-1] == 0x7E and 0x7E not in inner
    assert all(b >= 0x20 for b in inner)
    assert pc.hdlc_encode(b"\x01\x41", accm=0).startswith(b"\x7e\x01\x41")


def test_hdlc_decoder_round_trip_and_stream_splitting():
    payloads = [b"\x00\x01", bytes(range(256)) * 4, b"\x7e\x7d" * 50, b"x" * 8194]
    stream = b"".join(pc.hdlc_encode(p) for p in payloads)
    assert pc.HdlcDecoder().feed(stream) == payloads
    dec, got = pc.HdlcDecoder(), []
    for i in range(0, len(stream), 7):
        got += dec.feed(stream[i:i + 7])
    assert got == payloads


@pytest.mark.parametrize("wire,counter", [
    ("7e 41 42 43 2f 9e 7e", "bad_fcs"),
    ("7e 41 7d 7e", "aborted"),
    (pc.hdlc_encode(b"A").hex(), "too_short"),
])
def test_hdlc_decoder_rejects(wire, counter):
    dec = pc.HdlcDecoder()
    good = pc.hdlc_encode(b"ok!")
    assert dec.feed(bytes.fromhex(wire) + good) == [b"ok!"]
    assert getattr(dec, counter) == 1
    assert dec.feed(b"\x7e\x7e") == [] and dec.too_short + dec.bad_fcs + dec.aborted == 1


# ---------------------------------------------------------------- control messages

@pytest.mark.parametrize("data,ctype,size,fields", [
    (pc.build_start_ctrl_req(hostname="h"), 1, 156, {"version": 0x0100, "hostname": "h"}),
    (pc.build_stop_ctrl_req(2), 3, 16, {"reason": 2}),
    (pc.build_stop_ctrl_rply(), 4, 16, {"result_code": 1, "error_code": 0}),
    (pc.build_echo_req(b"\x0a\x0b\x0c\x0d"), 5, 16, {"identifier": b"\x0a\x0b\x0c\x0d"}),
    (pc.build_echo_req(7), 5, 16, {"identifier": b"\0\0\0\x07"}),
    (pc.build_echo_rply(b"abcd"), 6, 20, {"identifier": b"abcd", "result_code": 1}),
    (pc.build_out_call_req(call_id=0x1234, max_bps=100000, window=64), 7, 168,
     {"call_id": 0x1234, "max_bps": 100000, "window": 64}),
    (pc.build_call_clear_req(0x4321), 12, 16, {"call_id": 0x4321}),
    (pc.build_set_link_info(9, 0, 0xFFFFFFFF), 15, 24,
     {"peer_call_id": 9, "send_accm": 0, "recv_accm": 0xFFFFFFFF}),
])
def test_builders_write_rfc2637_layouts(data, ctype, size, fields):
    assert len(data) == size
    assert data[:10] == struct.pack("!HHIH", size, 1, 0x1A2B3C4D, ctype)
    m = pc.parse_message(data)
    assert (m.length, m.pptp_type, m.magic, m.ctype) == (size, 1, pc.MAGIC, ctype)
    for k, v in fields.items():
        assert m[k] == v, k


def test_out_call_req_field_offsets():
    d = pc.build_out_call_req(call_id=0x1234, max_bps=100000, window=64)
    assert d[12:14] == b"\x12\x34" and d[20:24] == bytes.fromhex("000186a0") and d[32:34] == b"\x00\x40"


def test_parse_server_messages():
    # Messages as the server writes them, byte for byte.
    sccrp = (bytes.fromhex("009c 0001 1a2b3c4d 0002 0000 0100 01 00 00000000 00000000 0001 0001")
             + b"local".ljust(64, b"\0") + b"linux".ljust(64, b"\0"))
    m = pc.parse_message(sccrp)
    assert (m.name, m.version, m.result_code, m.max_channels, m.hostname, m.vendor) == \
        ("Start-Control-Connection-Reply", 0x0100, 1, 1, "local", "linux")
    ocrp = bytes.fromhex("0020 0001 1a2b3c4d 0008 0000 0100 1234 01 00 0000 000186a0 0040 0000 00000000")
    m = pc.parse_message(ocrp)
    assert (m.call_id, m.peer_call_id, m.connect_speed, m.window) == (0x100, 0x1234, 100000, 64)
    assert pc.call_id_bytes(m) == b"\x01\x00" and pc.call_id_bytes(m, "peer_call_id") == b"\x12\x34"
    cdn = bytes.fromhex("0094 0001 1a2b3c4d 000d 0000 ffff 03 00 0000 0000") + bytes(128)
    m = pc.parse_message(cdn)
    assert (m.call_id, m.result_code, len(m.call_stats)) == (0xFFFF, 3, 128)
    m = pc.parse_message(bytes.fromhex("0010 0001 1a2b3c4d 0003 0000 01 00 0000"))
    assert (m.name, m.reason) == ("Stop-Control-Connection-Request", 1)


def test_raw_message_overrides_header():
    d = pc.build_raw(99, b"xy", length=300, pptp_type=2, magic=0xDEADBEEF)
    assert d == struct.pack("!HHIHH", 300, 2, 0xDEADBEEF, 99, 0) + b"xy"


class FakeServer:
    """The other end of a socket pair, scripted by the test."""

    def __init__(self):
        self.ours, self.theirs = socket.socketpair()
        self.client = pc.PptpClient(self.ours, answer_echo=True)

    def read(self, n, timeout=2.0):
        out = b""
        deadline = time.monotonic() + timeout
        while len(out) < n and time.monotonic() < deadline:
            r, _, _ = select.select([self.theirs], [], [], deadline - time.monotonic())
            if r:
                out += self.theirs.recv(n - len(out))
        return out

    def close(self):
        self.ours.close()
        self.theirs.close()


@pytest.fixture
def fake():
    f = FakeServer()
    yield f
    f.close()


def test_client_assembles_messages_from_pieces(fake):
    rply = pc.build_echo_rply(b"1234")
    both = rply + pc.build_stop_ctrl_rply()

    def drip():
        for b in both:
            fake.theirs.send(bytes([b]))
            time.sleep(0.002)
    t = threading.Thread(target=drip)
    t.start()
    try:
        assert fake.client.recv_message(timeout=3).identifier == b"1234"
        assert fake.client.recv_message(timeout=3).ctype == pc.STOP_CTRL_CONN_RPLY
    finally:
        t.join(timeout=5)


def test_client_sends_in_pieces(fake):
    msg = pc.build_start_ctrl_req()
    fake.client.send(msg, pieces=[1, 11, 100])
    assert fake.read(156) == msg


def test_client_answers_server_echo_while_waiting(fake):
    fake.theirs.send(pc.build_echo_req(b"\x01\x02\x03\x04") + pc.build_echo_rply(b"mine"))
    m = fake.client.expect(pc.ECHO_RPLY, timeout=2)
    assert m.identifier == b"mine"
    assert fake.read(20) == pc.build_echo_rply(b"\x01\x02\x03\x04")
    assert len(fake.client.echo_requests) == 1


def test_client_conversation(fake):
    ocrp = bytes.fromhex("0020 0001 1a2b3c4d 0008 0000 0100 1234 01 00 0000 000186a0 0040 0000 00000000")
    fake.theirs.send(pc.build_raw(pc.START_CTRL_CONN_RPLY, bytes(144)) + ocrp)
    assert fake.client.start_control().ctype == pc.START_CTRL_CONN_RPLY
    assert fake.client.outgoing_call(call_id=0x1234, max_bps=100000).call_id == 0x100
    assert (fake.client.call_id, fake.client.peer_call_id) == (0x1234, 0x100)
    fake.client.call_clear()
    assert fake.read(156 + 168 + 16) == (pc.build_start_ctrl_req()
                                         + pc.build_out_call_req(call_id=0x1234, max_bps=100000)
                                         + pc.build_call_clear_req(0x1234))


def test_client_timeout_eof_and_unexpected(fake):
    with pytest.raises(TimeoutError):
        fake.client.recv_message(timeout=0.1)
    fake.theirs.send(pc.build_stop_ctrl_req())
    with pytest.raises(AssertionError):
        fake.client.expect(pc.ECHO_RPLY, timeout=1)
    fake.theirs.send(pc.build_echo_rply(b"abcd")[:10])
    fake.theirs.shutdown(socket.SHUT_WR)
    with pytest.raises(EOFError):
        fake.client.recv_message(timeout=2)


# ---------------------------------------------------------------- GRE

@pytest.mark.parametrize("kw,header", [
    (dict(seq=0), "30 01 880b 0003 0102 00000000"),
    (dict(seq=7, ack=5), "30 81 880b 0003 0102 00000007 00000005"),
    (dict(ack=5, payload=b""), "20 81 880b 0000 0102 00000005"),
    (dict(seq=1, flags=0xB0, version=0x02, proto=0x0800, length=99), "b0 02 0800 0063 0102 00000001"),
])
def test_gre_build_and_parse(kw, header):
    kw.setdefault("payload", b"abc")
    pkt = pc.build_gre(0x0102, **kw)
    assert pkt == bytes.fromhex(header) + kw["payload"]
    p = pc.parse_gre(pkt)
    assert (p.call_id, p.seq, p.ack, p.header_len) == (0x0102, kw.get("seq"), kw.get("ack"), len(pkt) - len(kw["payload"]))


def test_gre_parse_strips_ipv4_header():
    ip = bytes([0x46]) + bytes(23)  # IHL 6: 24 bytes with options
    p = pc.parse_gre(ip + pc.build_gre(9, b"data", seq=3))
    assert (p.call_id, p.seq, p.payload, p.has_seq, p.has_ack) == (9, 3, b"data", True, False)


def test_gre_endpoints_over_raw_sockets(netns):
    a, b = netns("a"), netns("b")
    harness.link(a, b, "198.51.100.1", "198.51.100.2")
    ea = pc.GreEndpoint(a.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                        "198.51.100.1", "198.51.100.2", call_id=0xB00B)
    eb = pc.GreEndpoint(b.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                        "198.51.100.2", "198.51.100.1", call_id=0xA00A)
    try:
        assert [ea.send_data(b"one"), ea.send_data(b"two", ack=41), ea.send_data(b"dup", seq=0)] == [0, 1, 0]
        ea.send_ack(42)
        got = eb.collect(3.0, until=lambda l: len(l) >= 4)
        assert [(p.call_id, p.seq, p.ack, p.payload) for p in got] == [
            (0xB00B, 0, None, b"one"), (0xB00B, 1, 41, b"two"), (0xB00B, 0, None, b"dup"),
            (0xB00B, None, 42, b"")]
        eb.send_raw(b"\x00\x01\x88\x0b\x00\x00\xa0\x0a")
        p = ea.recv(2.0)
        assert (p.flags, p.call_id, p.payload) == (0, 0xA00A, b"")
        with pytest.raises(TimeoutError):
            ea.recv(0.1)
    finally:
        ea.close()
        eb.close()


# ---------------------------------------------------------------- the PPP peer

class PeerOnPty:
    """ppppeer.py on the slave side of a real pseudo-terminal, as the handler runs it."""

    def __init__(self, tmp_path, env=None, args=("local", "115200"), pass_fds=()):
        self.dir = str(tmp_path)
        self.master, slave = pty.openpty()
        e = dict(os.environ, VANTID_TEST_RECORD_DIR=self.dir, VANTID_PEER_HELLO="ff03c021090100080000")
        e.update(env or {})
        self.proc = subprocess.Popen([PEER, *args], stdin=slave, stdout=slave, env=e, close_fds=True,
                                     pass_fds=pass_fds)
        os.close(slave)
        self.dec = pc.HdlcDecoder()
        self.pending = []

    def send(self, frame):
        os.write(self.master, pc.hdlc_encode(frame))

    def frames(self, n, timeout=3.0):
        deadline = time.monotonic() + timeout
        while len(self.pending) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    self.pending += self.dec.feed(os.read(self.master, 65536))
                except OSError:
                    break
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def close(self):
        if self.master >= 0:
            os.close(self.master)
            self.master = -1
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)


@pytest.fixture
def peer_factory(tmp_path):
    made = []

    def make(**kw):
        p = PeerOnPty(tmp_path, **kw)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


def test_peer_records_argv_env_and_says_hello(peer_factory):
    args = ("local", "file", "/etc/opts", "115200", "203.0.113.1:203.0.113.2", "ipparam", "198.51.100.2")
    p = peer_factory(args=args, env={"VANTID_MARK": "x y"})
    assert p.frames(1) == [bytes.fromhex("ff03c021090100080000")]
    rec = ppppeer.read_records(p.dir)
    assert len(rec) == 1
    assert rec[0]["argv"] == [PEER, *args] and rec[0]["pid"] == p.proc.pid
    assert rec[0]["env"]["VANTID_MARK"] == "x y" and rec[0]["tty"]
    with open(os.path.join(p.dir, f"pppd-{p.proc.pid}.json")) as f:
        assert json.load(f)["ppid"] == os.getpid()


@pytest.mark.parametrize("env,want", [
    ({}, [b"\x01\x06tester"]),
    ({"VANTID_PEER_USER": "alice", "VANTID_PEER_IPUP": "198.51.100.1 198.51.100.9 ppp3"},
     [b"\x01\x05alice", b"\x03" + bytes([198, 51, 100, 1, 198, 51, 100, 9, 4]) + b"ppp3"]),
    ({"VANTID_PEER_AUTH": "refused"}, [b"\x02"]),
    ({"VANTID_PEER_AUTH": "hex:63,0105"}, [b"\x63", b"\x01\x05"]),
    ({"VANTID_PEER_AUTH": "none"}, []),
])
def test_peer_tells_its_handler_as_the_plugin_does(peer_factory, env, want):
    handler_end, peer_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    with handler_end, peer_end:
        p = peer_factory(env=env, args=("local", "115200", "plugin", "/usr/lib/vantid/vantid.so",
                                        "vantid-notify-fd", str(peer_end.fileno())),
                         pass_fds=(peer_end.fileno(),))
        assert p.frames(1)  # it has started: its messages went before its hello
        handler_end.settimeout(0.2)
        got = []
        try:
            while True:
                got.append(handler_end.recv(512))
        except TimeoutError:
            pass
        assert got == want


def test_peer_answers_lcp_echo_and_records_frames(peer_factory):
    p = peer_factory()
    p.frames(1)
    req = pc.lcp_echo_request(0x42, b"\x00\x7e\x7d data", magic=0x11223344)
    p.send(req)
    p.send(b"\xff\x03\x00\x21not echoed")
    (reply,) = p.frames(1)
    lcp = pc.parse_lcp(reply)
    assert (lcp.code, lcp.ident, lcp.data) == (pc.LCP_ECHO_REPLY, 0x42, b"\0\0\0\0\x00\x7e\x7d data")
    assert p.frames(1, timeout=0.3) == []
    harness.wait_until(lambda: len(ppppeer.read_records(p.dir)[0]["frames"]) == 2, what="frames recorded")
    assert ppppeer.read_records(p.dir)[0]["frames"] == [req, b"\xff\x03\x00\x21not echoed"]


def test_peer_echo_mode_send_command_and_bad_frames(peer_factory):
    p = peer_factory(env={"VANTID_PEER_MODE": "echo"})
    p.frames(1)
    data = bytes(range(256)) * 8
    p.send(data)
    assert p.frames(1) == [data]
    p.send(b"SEND 3 100")
    assert p.frames(3) == [pc.traffic_frame(i, 100) for i in range(3)]
    os.write(p.master, bytes.fromhex("7e41424300007e"))  # bad FCS
    p.send(b"after")
    assert p.frames(1) == [b"after"]
    harness.wait_until(lambda: ppppeer.read_records(p.dir)[0]["bad"] == ["bad-fcs 1"], what="bad frame recorded")


@pytest.mark.parametrize("how", ["exit-command", "hangup"])
def test_peer_ends(peer_factory, how):
    p = peer_factory()
    p.frames(1)
    if how == "exit-command":
        p.send(b"\xff\x03EXIT")
    else:
        os.close(p.master)
        p.master = -1
    assert p.proc.wait(timeout=5) == 0
