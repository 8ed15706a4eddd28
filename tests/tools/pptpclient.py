#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A test PPTP client (RFC 2637): control messages, an Enhanced GRE endpoint
and asynchronous HDLC-like framing (RFC 1662).

Importable by tests (tests/proc adds tests/tools to sys.path) and runnable by
a person:

    python3 tests/tools/pptpclient.py HOST [--port 1723] [--call] [--echo N]
        [--clear] [--stop] [--ping-frames N] [--call-id N] [--timeout S]

Control messages
----------------
Builders return the bytes of one whole message, every field written at its
RFC 2637 offset in network byte order:

    build_start_ctrl_req(...)        156 bytes, type 1
    build_stop_ctrl_req(reason=1)     16 bytes, type 3
    build_stop_ctrl_rply(...)         16 bytes, type 4
    build_echo_req(identifier)        16 bytes, type 5
    build_echo_rply(identifier, ...)  20 bytes, type 6
    build_out_call_req(call_id=..., max_bps=..., window=..., ...)  168 bytes, type 7
    build_call_clear_req(call_id)     16 bytes, type 12
    build_set_link_info(peer_call_id, send_accm, recv_accm)  24 bytes, type 15
    build_raw(ctype, body, length=None, pptp_type=1, magic=MAGIC)
        any header and body; length defaults to the real size, so a lying
        Length, a wrong cookie or an unknown type are one argument away.

An Echo Identifier is four opaque bytes: pass bytes, or an int, which is
packed in network byte order.

parse_message(data) -> Message with .length .pptp_type .magic .ctype .name
.raw and named fields (m["call_id"] or m.call_id), for every message type
the builders write and every one the server sends:
    2  version result_code error_code framing_cap bearer_cap max_channels
       firmware_rev hostname vendor
    3  reason            4  result_code error_code
    5  identifier (bytes)   6  identifier (bytes) result_code error_code
    8  call_id peer_call_id result_code error_code cause_code connect_speed
       window delay channel_id
    13 call_id result_code error_code cause_code call_stats (bytes)
    1, 7, 12, 15: the fields their builders take.
Call IDs are ints read in network byte order; call_id_bytes(m, field) gives
the two wire bytes.

PptpClient(sock, log=None, answer_echo=False) over a connected TCP socket:
    send(data, pieces=None, delay=0.0)   pieces: a list of sizes, or a count
    recv_message(timeout=5.0) -> Message  raises TimeoutError, or EOFError on
                                          end of stream
    expect(*ctypes, timeout=5.0) -> Message   the next message of one of the
        types; Echo-Requests from the server are answered (when answer_echo)
        and kept in .echo_requests; any other message raises AssertionError
    start_control(**kw)   -> the Start-Control-Connection-Reply
    outgoing_call(call_id=1, **kw) -> the Outgoing-Call-Reply; sets
        .call_id (ours, carried in the server's GRE packets) and
        .peer_call_id (the server's, put into ours)
    echo(identifier=b"ECHO") -> the Echo-Reply
    call_clear(call_id=None)  sends a Call-Clear-Request (no answer expected)
    stop_control(reason=1, expect_reply=True) -> the Stop-Control-Connection-Reply
    set_link_info(...)
    wait_closed(timeout=5.0) -> True when the server ended the connection
    close()

Enhanced GRE
------------
build_gre(call_id, payload=b"", seq=None, ack=None, flags=None, version=None,
          proto=0x880B, length=None) -> bytes of one packet without IP header.
    seq None leaves S clear; ack None leaves A clear.  flags/version override
    bytes 0 and 1 whole; length overrides the payload length field.
parse_gre(data) -> GrePacket (the IPv4 header, when there is one, stripped):
    .flags .version_byte .has_seq .has_ack .proto .payload_len .call_id .seq
    .ack .payload .header_len .raw

GreEndpoint(sock, local, remote, call_id, log=None): sock is a raw
IPPROTO_GRE socket the caller made inside the client's namespace
(ns.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE)).  It is
bound to local and connected to remote; call_id (an attribute, settable) is
put into every packet sent: the server's Call ID from the Outgoing-Call-Reply.
Open it BEFORE sending the Outgoing-Call-Request: a GRE packet reaching a host
with no raw GRE socket is answered with ICMP protocol-unreachable, and the
server's connected socket then fails its next read, ending the call.
    send_data(payload, seq=None, ack=None) -> the sequence number used;
        seq None takes .next_seq and advances it, an explicit seq leaves
        .next_seq alone, so reordering, repeating and skipping are explicit.
    send_ack(ack)           a lone acknowledgement (S clear, A set, no payload)
    send_raw(packet_bytes)  anything at all
    recv(timeout=2.0) -> GrePacket    raises TimeoutError.  ICMP errors
        reported on the connected socket (ENOPROTOOPT, ECONNREFUSED) are
        counted in .icmp_errors and the wait goes on.
    collect(duration, until=None) -> [GrePacket]  everything within duration
        seconds, or until until(list) is true.
    close()

HDLC (shared with ppppeer.py)
-----------------------------
FCS_TABLE, fcs16(data, fcs=0xFFFF), hdlc_encode(payload, accm=0xFFFFFFFF),
HdlcDecoder().feed(data) -> [good frames, FCS stripped]; counters .bad_fcs
.too_short .aborted .too_long.
PPP helpers: lcp_echo_request(ident, data=b"", magic=0), parse_lcp(frame),
traffic_frame(index, size) (what ppppeer's SEND command writes).
"""

import argparse
import errno
import select
import socket
import struct
import sys
import time
from dataclasses import dataclass, field

MAGIC = 0x1A2B3C4D
PPTP_CTRL_MESSAGE = 1
PPTP_VERSION = 0x0100
MAX_CTRL_SIZE = 220

START_CTRL_CONN_RQST = 1
START_CTRL_CONN_RPLY = 2
STOP_CTRL_CONN_RQST = 3
STOP_CTRL_CONN_RPLY = 4
ECHO_RQST = 5
ECHO_RPLY = 6
OUT_CALL_RQST = 7
OUT_CALL_RPLY = 8
IN_CALL_RQST = 9
IN_CALL_RPLY = 10
IN_CALL_CONN = 11
CALL_CLR_RQST = 12
CALL_DISCONN_NTFY = 13
WAN_ERR_NTFY = 14
SET_LINK_INFO = 15

# Result and error codes (RFC 2637): Call-Disconnect-Notify results, the
# General Error result of an Outgoing-Call-Reply, and General Error codes.
CDN_LOST_CARRIER = 1
CDN_GENERAL_ERROR = 2
CDN_ADMIN_SHUTDOWN = 3
OCRP_CONNECTED = 1
OCRP_GENERAL_ERROR = 2
ERR_NO_RESOURCE = 4
ERR_PAC_ERROR = 6

MESSAGE_NAMES = {
    START_CTRL_CONN_RQST: "Start-Control-Connection-Request",
    START_CTRL_CONN_RPLY: "Start-Control-Connection-Reply",
    STOP_CTRL_CONN_RQST: "Stop-Control-Connection-Request",
    STOP_CTRL_CONN_RPLY: "Stop-Control-Connection-Reply",
    ECHO_RQST: "Echo-Request",
    ECHO_RPLY: "Echo-Reply",
    OUT_CALL_RQST: "Outgoing-Call-Request",
    OUT_CALL_RPLY: "Outgoing-Call-Reply",
    IN_CALL_RQST: "Incoming-Call-Request",
    IN_CALL_RPLY: "Incoming-Call-Reply",
    IN_CALL_CONN: "Incoming-Call-Connected",
    CALL_CLR_RQST: "Call-Clear-Request",
    CALL_DISCONN_NTFY: "Call-Disconnect-Notify",
    WAN_ERR_NTFY: "WAN-Error-Notify",
    SET_LINK_INFO: "Set-Link-Info",
}

# --------------------------------------------------------------------------
# Control messages


def _text64(s):
    b = s.encode() if isinstance(s, str) else bytes(s)
    return b[:64].ljust(64, b"\0")


def _ident(identifier):
    if isinstance(identifier, int):
        return struct.pack("!I", identifier & 0xFFFFFFFF)
    b = bytes(identifier)
    if len(b) != 4:
        raise ValueError("an Echo Identifier is 4 bytes")
    return b


def build_raw(ctype, body=b"", length=None, pptp_type=PPTP_CTRL_MESSAGE, magic=MAGIC, reserved0=0):
    """A control message with any header values; length defaults to 12 + len(body)."""
    if length is None:
        length = 12 + len(body)
    return struct.pack("!HHIHH", length & 0xFFFF, pptp_type, magic, ctype, reserved0) + bytes(body)


def build_start_ctrl_req(version=PPTP_VERSION, framing=3, bearer=3, max_channels=0,
                         firmware=0, hostname="testclient", vendor="test"):
    body = struct.pack("!HHIIHH", version, 0, framing, bearer, max_channels, firmware)
    return build_raw(START_CTRL_CONN_RQST, body + _text64(hostname) + _text64(vendor))


def build_stop_ctrl_req(reason=1):
    return build_raw(STOP_CTRL_CONN_RQST, struct.pack("!BBH", reason, 0, 0))


def build_stop_ctrl_rply(result_code=1, error_code=0):
    return build_raw(STOP_CTRL_CONN_RPLY, struct.pack("!BBH", result_code, error_code, 0))


def build_echo_req(identifier):
    return build_raw(ECHO_RQST, _ident(identifier))


def build_echo_rply(identifier, result_code=1, error_code=0):
    return build_raw(ECHO_RPLY, _ident(identifier) + struct.pack("!BBH", result_code, error_code, 0))


def build_out_call_req(call_id=1, serial=0, min_bps=2400, max_bps=10000000, bearer=3,
                       framing=3, window=64, delay=0, phone="", subaddress=""):
    ph = phone.encode() if isinstance(phone, str) else bytes(phone)
    body = struct.pack("!HHIIIIHHHH", call_id, serial, min_bps, max_bps, bearer, framing,
                       window, delay, len(ph), 0)
    return build_raw(OUT_CALL_RQST, body + _text64(ph) + _text64(subaddress))


def build_call_clear_req(call_id):
    return build_raw(CALL_CLR_RQST, struct.pack("!HH", call_id, 0))


def build_set_link_info(peer_call_id=0, send_accm=0xFFFFFFFF, recv_accm=0xFFFFFFFF):
    return build_raw(SET_LINK_INFO, struct.pack("!HHII", peer_call_id, 0, send_accm, recv_accm))


# (name, struct format) of each field after the header, in order.
_LAYOUTS = {
    START_CTRL_CONN_RQST: [("version", "H"), ("reserved1", "H"), ("framing_cap", "I"),
                           ("bearer_cap", "I"), ("max_channels", "H"), ("firmware_rev", "H"),
                           ("hostname", "64s"), ("vendor", "64s")],
    START_CTRL_CONN_RPLY: [("version", "H"), ("result_code", "B"), ("error_code", "B"),
                           ("framing_cap", "I"), ("bearer_cap", "I"), ("max_channels", "H"),
                           ("firmware_rev", "H"), ("hostname", "64s"), ("vendor", "64s")],
    STOP_CTRL_CONN_RQST: [("reason", "B"), ("reserved1", "B"), ("reserved2", "H")],
    STOP_CTRL_CONN_RPLY: [("result_code", "B"), ("error_code", "B"), ("reserved1", "H")],
    ECHO_RQST: [("identifier", "4s")],
    ECHO_RPLY: [("identifier", "4s"), ("result_code", "B"), ("error_code", "B"), ("reserved1", "H")],
    OUT_CALL_RQST: [("call_id", "H"), ("serial", "H"), ("min_bps", "I"), ("max_bps", "I"),
                    ("bearer", "I"), ("framing", "I"), ("window", "H"), ("delay", "H"),
                    ("phone_len", "H"), ("reserved1", "H"), ("phone", "64s"), ("subaddress", "64s")],
    OUT_CALL_RPLY: [("call_id", "H"), ("peer_call_id", "H"), ("result_code", "B"),
                    ("error_code", "B"), ("cause_code", "H"), ("connect_speed", "I"),
                    ("window", "H"), ("delay", "H"), ("channel_id", "I")],
    CALL_CLR_RQST: [("call_id", "H"), ("reserved1", "H")],
    CALL_DISCONN_NTFY: [("call_id", "H"), ("result_code", "B"), ("error_code", "B"),
                        ("cause_code", "H"), ("reserved1", "H"), ("call_stats", "128s")],
    SET_LINK_INFO: [("peer_call_id", "H"), ("reserved1", "H"), ("send_accm", "I"),
                    ("recv_accm", "I")],
}

_TEXT_FIELDS = {"hostname", "vendor", "phone", "subaddress"}

# Offsets of the Call ID fields, for call_id_bytes().
_CALL_ID_OFFSETS = {
    (OUT_CALL_RPLY, "call_id"): 12, (OUT_CALL_RPLY, "peer_call_id"): 14,
    (OUT_CALL_RQST, "call_id"): 12, (CALL_DISCONN_NTFY, "call_id"): 12,
    (CALL_CLR_RQST, "call_id"): 12, (SET_LINK_INFO, "peer_call_id"): 12,
}


@dataclass
class Message:
    length: int
    pptp_type: int
    magic: int
    ctype: int
    raw: bytes
    fields: dict = field(default_factory=dict)

    @property
    def name(self):
        return MESSAGE_NAMES.get(self.ctype, f"type {self.ctype}")

    def __getitem__(self, key):
        return self.fields[key]

    def __getattr__(self, key):
        f = self.__dict__.get("fields")
        if f is not None and key in f:
            return f[key]
        raise AttributeError(key)

    def describe(self):
        shown = ", ".join(f"{k}={_show(v)}" for k, v in self.fields.items()
                          if not k.startswith("reserved") and k != "call_stats")
        return f"{self.name} (length {self.length}){': ' + shown if shown else ''}"


def _show(v):
    if isinstance(v, bytes):
        return v.hex(" ")
    if isinstance(v, int):
        return f"{v} (0x{v:x})"
    return repr(v)


def parse_message(data):
    """Parses one control message; fields beyond the received bytes are absent."""
    data = bytes(data)
    if len(data) < 12:
        raise ValueError(f"control message of {len(data)} bytes is shorter than its header")
    length, pptp_type, magic, ctype, _ = struct.unpack_from("!HHIHH", data, 0)
    m = Message(length, pptp_type, magic, ctype, data)
    off = 12
    for name, fmt in _LAYOUTS.get(ctype, []):
        size = struct.calcsize("!" + fmt)
        if off + size > len(data):
            break
        (v,) = struct.unpack_from("!" + fmt, data, off)
        if name in _TEXT_FIELDS:
            v = v.rstrip(b"\0").decode(errors="replace")
        m.fields[name] = v
        off += size
    return m


def call_id_bytes(m, name="call_id"):
    """The two wire bytes of a Call ID field of a parsed message."""
    off = _CALL_ID_OFFSETS[(m.ctype, name)]
    return m.raw[off:off + 2]


class PptpClient:
    """The client side of one control connection over a connected TCP socket."""

    def __init__(self, sock, log=None, answer_echo=False):
        self.sock = sock
        self.log = log
        self.answer_echo = answer_echo
        self.buf = bytearray()
        self.echo_requests = []
        self.call_id = None
        self.peer_call_id = None
        self.reset = False  # the server's end came as a reset
        self.eof = False

    def _log(self, text):
        if self.log:
            self.log(text)

    def send(self, data, pieces=None, delay=0.0):
        """Sends data whole, or cut into pieces (a list of sizes, or a count)."""
        data = bytes(data)
        if pieces is None:
            chunks = [data]
        elif isinstance(pieces, int):
            n = max(1, pieces)
            step = max(1, -(-len(data) // n))
            chunks = [data[i:i + step] for i in range(0, len(data), step)]
        else:
            chunks, pos = [], 0
            for size in pieces:
                chunks.append(data[pos:pos + size])
                pos += size
            if pos < len(data):
                chunks.append(data[pos:])
        for i, chunk in enumerate(chunks):
            if i and delay:
                time.sleep(delay)
            self.sock.sendall(chunk)
        if len(data) >= 12:
            self._log(f"sent {parse_message(data).describe()}")
        else:
            self._log(f"sent {len(data)} bytes: {data.hex(' ')}")

    def _take(self):
        if len(self.buf) < 2:
            return None
        length = struct.unpack_from("!H", self.buf, 0)[0]
        if length < 12:
            raise AssertionError(f"server sent a control message with Length {length}: "
                                 f"{bytes(self.buf).hex(' ')}")
        if len(self.buf) < length:
            return None
        data = bytes(self.buf[:length])
        del self.buf[:length]
        return parse_message(data)

    def recv_message(self, timeout=5.0):
        """One whole message; TimeoutError when none within timeout, EOFError
        when the server closed the connection first."""
        deadline = time.monotonic() + timeout
        while True:
            m = self._take()
            if m is not None:
                self._log(f"received {m.describe()}")
                return m
            if self.eof:
                raise EOFError(f"connection closed ({len(self.buf)} bytes of a message left)")
            # One look at the socket even when the time is up: a timeout of 0
            # takes what has arrived, not only what was read before.
            left = deadline - time.monotonic()
            r, _, _ = select.select([self.sock], [], [], max(0.0, left))
            if not r:
                if left <= 0:
                    raise TimeoutError(f"no whole control message within {timeout}s "
                                       f"({len(self.buf)} bytes waiting)")
                continue
            try:
                chunk = self.sock.recv(4096)
            except (ConnectionResetError, BrokenPipeError):
                chunk = b""
                self.reset = True
            if not chunk:
                self.eof = True
            self.buf += chunk

    def expect(self, *ctypes, timeout=5.0):
        """The next message of one of ctypes; the server's Echo-Requests on the
        way are answered when answer_echo is set, and recorded."""
        deadline = time.monotonic() + timeout
        while True:
            m = self.recv_message(max(0.0, deadline - time.monotonic()))
            if m.ctype in ctypes:
                return m
            if m.ctype == ECHO_RQST:
                self.echo_requests.append(m)
                if self.answer_echo:
                    self.send(build_echo_rply(m.identifier))
                continue
            raise AssertionError(f"expected {[MESSAGE_NAMES.get(t, t) for t in ctypes]}, "
                                 f"got {m.describe()}")

    def answer_echo_requests(self, timeout=0.0):
        """Answers the Echo-Requests that arrive within timeout; returns how many."""
        n = 0
        deadline = time.monotonic() + timeout
        while True:
            try:
                m = self.recv_message(max(0.0, deadline - time.monotonic()))
            except TimeoutError:
                return n
            if m.ctype != ECHO_RQST:
                raise AssertionError(f"expected Echo-Request, got {m.describe()}")
            self.echo_requests.append(m)
            self.send(build_echo_rply(m.identifier))
            n += 1

    def start_control(self, timeout=5.0, **kw):
        self.send(build_start_ctrl_req(**kw))
        return self.expect(START_CTRL_CONN_RPLY, timeout=timeout)

    def outgoing_call(self, call_id=1, timeout=5.0, **kw):
        self.send(build_out_call_req(call_id=call_id, **kw))
        r = self.expect(OUT_CALL_RPLY, timeout=timeout)
        self.call_id = call_id
        self.peer_call_id = r.call_id
        return r

    def echo(self, identifier=b"ECHO", timeout=5.0):
        self.send(build_echo_req(identifier))
        return self.expect(ECHO_RPLY, timeout=timeout)

    def call_clear(self, call_id=None):
        self.send(build_call_clear_req(self.call_id if call_id is None else call_id))

    def set_link_info(self, peer_call_id=None, send_accm=0xFFFFFFFF, recv_accm=0xFFFFFFFF):
        pid = self.peer_call_id if peer_call_id is None else peer_call_id
        self.send(build_set_link_info(pid or 0, send_accm, recv_accm))

    def stop_control(self, reason=1, expect_reply=True, timeout=5.0):
        self.send(build_stop_ctrl_req(reason))
        if expect_reply:
            return self.expect(STOP_CTRL_CONN_RPLY, timeout=timeout)
        return None

    def expect_stop(self, timeout=5.0):
        """The server's Stop-Control-Connection-Request, answered; True once
        the server has then closed the connection."""
        stop = self.expect(STOP_CTRL_CONN_RQST, timeout=timeout)
        assert (stop.length, stop.reason) == (16, 1), stop.describe()
        self.send(build_stop_ctrl_rply())
        return self.wait_closed(timeout)

    def expect_goodbye(self, result_code, error_code=0, timeout=5.0):
        """The server's end of the call: a Call-Disconnect-Notify for it with
        these codes, then the Stop-Control-Connection exchange.  The notice."""
        cdn = self.expect(CALL_DISCONN_NTFY, timeout=timeout)
        assert (cdn.result_code, cdn.error_code) == (result_code, error_code), cdn.describe()
        if self.peer_call_id is not None:
            assert cdn.call_id == self.peer_call_id, cdn.describe()
        assert self.expect_stop(timeout), "the server did not close after the stop"
        return cdn

    def wait_closed(self, timeout=5.0):
        """True once the server has closed the connection; messages that come
        before the end are kept in .late."""
        self.late = getattr(self, "late", [])
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.late.append(self.recv_message(max(0.0, deadline - time.monotonic())))
            except EOFError:
                return True
            except TimeoutError:
                return False

    def close(self):
        self.sock.close()


# --------------------------------------------------------------------------
# Enhanced GRE (RFC 2637 section 4.1)

GRE_PROTO_PPP = 0x880B
GRE_C, GRE_R, GRE_K, GRE_S, GRE_SSR = 0x80, 0x40, 0x20, 0x10, 0x08
GRE_A = 0x80
GRE_VERSION = 0x01


def build_gre(call_id, payload=b"", seq=None, ack=None, flags=None, version=None,
              proto=GRE_PROTO_PPP, length=None):
    """One Enhanced GRE packet, without IP header."""
    payload = bytes(payload)
    b0 = GRE_K | (GRE_S if seq is not None else 0) if flags is None else flags
    b1 = GRE_VERSION | (GRE_A if ack is not None else 0) if version is None else version
    plen = len(payload) if length is None else length
    out = struct.pack("!BBHHH", b0, b1, proto, plen & 0xFFFF, call_id & 0xFFFF)
    if seq is not None:
        out += struct.pack("!I", seq & 0xFFFFFFFF)
    if ack is not None:
        out += struct.pack("!I", ack & 0xFFFFFFFF)
    return out + payload


@dataclass
class GrePacket:
    flags: int
    version_byte: int
    proto: int
    payload_len: int
    call_id: int
    seq: object
    ack: object
    payload: bytes
    header_len: int
    raw: bytes

    @property
    def has_seq(self):
        return bool(self.flags & GRE_S)

    @property
    def has_ack(self):
        return bool(self.version_byte & GRE_A)

    def describe(self):
        parts = [f"flags 0x{self.flags:02x}/0x{self.version_byte:02x}",
                 f"proto 0x{self.proto:04x}", f"call {self.call_id:#06x}"]
        if self.seq is not None:
            parts.append(f"seq {self.seq}")
        if self.ack is not None:
            parts.append(f"ack {self.ack}")
        parts.append(f"{self.payload_len} bytes" + (f": {self.payload[:24].hex(' ')}" if self.payload else ""))
        return "GRE " + ", ".join(parts)


def parse_gre(data):
    """Parses a packet as read from a raw socket (an IPv4 header is skipped)."""
    data = bytes(data)
    if data and data[0] >> 4 == 4:
        data = data[(data[0] & 0x0F) * 4:]
    if len(data) < 8:
        raise ValueError(f"GRE packet of {len(data)} bytes")
    b0, b1, proto, plen, call_id = struct.unpack_from("!BBHHH", data, 0)
    off, seq, ack = 8, None, None
    if b0 & GRE_S:
        (seq,) = struct.unpack_from("!I", data, off)
        off += 4
    if b1 & GRE_A:
        (ack,) = struct.unpack_from("!I", data, off)
        off += 4
    return GrePacket(b0, b1, proto, plen, call_id, seq, ack, data[off:off + plen], off, data)


class GreEndpoint:
    """The client's end of the tunnel over a raw IPPROTO_GRE socket."""

    def __init__(self, sock, local, remote, call_id, log=None):
        self.sock = sock
        self.call_id = call_id
        self.log = log
        self.next_seq = 0
        self.icmp_errors = 0
        sock.bind((local, 0))
        sock.connect((remote, 0))

    def _log(self, text):
        if self.log:
            self.log(text)

    def send_raw(self, packet):
        self.sock.send(bytes(packet))
        self._log(f"sent raw {len(packet)} bytes: {bytes(packet)[:32].hex(' ')}")

    def send_data(self, payload, seq=None, ack=None):
        if seq is None:
            seq = self.next_seq
            self.next_seq = (self.next_seq + 1) & 0xFFFFFFFF
        pkt = build_gre(self.call_id, payload, seq=seq, ack=ack)
        self.sock.send(pkt)
        self._log(f"sent {parse_gre(pkt).describe()}")
        return seq

    def send_ack(self, ack):
        pkt = build_gre(self.call_id, b"", ack=ack)
        self.sock.send(pkt)
        self._log(f"sent {parse_gre(pkt).describe()}")

    def recv(self, timeout=2.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no GRE packet within {timeout}s")
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            try:
                data = self.sock.recv(65536)
            except OSError as e:
                if e.errno in (errno.ENOPROTOOPT, errno.ECONNREFUSED, errno.EHOSTUNREACH):
                    self.icmp_errors += 1
                    continue
                raise
            p = parse_gre(data)
            self._log(f"received {p.describe()}")
            return p

    def collect(self, duration, until=None):
        """Every packet received within duration seconds, or until until(list)."""
        out = []
        deadline = time.monotonic() + duration
        while not (until and until(out)):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                out.append(self.recv(left))
            except TimeoutError:
                break
        return out

    def close(self):
        self.sock.close()


# --------------------------------------------------------------------------
# Asynchronous HDLC-like framing (RFC 1662 section 4)

FLAG, ESC = 0x7E, 0x7D


def _make_fcs_table():
    table = []
    for b in range(256):
        v = b
        for _ in range(8):
            v = (v >> 1) ^ 0x8408 if v & 1 else v >> 1
        table.append(v)
    return tuple(table)


FCS_TABLE = _make_fcs_table()
FCS_INIT, FCS_GOOD = 0xFFFF, 0xF0B8


def fcs16(data, fcs=FCS_INIT):
    for b in data:
        fcs = (fcs >> 8) ^ FCS_TABLE[(fcs ^ b) & 0xFF]
    return fcs


def hdlc_encode(payload, accm=0xFFFFFFFF):
    """A flag, the escaped payload and FCS (low byte first), a flag.  Escaped:
    0x7D, 0x7E and each control character whose bit is set in accm."""
    out = bytearray([FLAG])
    fcs = fcs16(payload) ^ 0xFFFF
    for b in bytes(payload) + bytes([fcs & 0xFF, fcs >> 8]):
        if b in (FLAG, ESC) or (b < 0x20 and accm >> b & 1):
            out += bytes([ESC, b ^ 0x20])
        else:
            out.append(b)
    out.append(FLAG)
    return bytes(out)


class HdlcDecoder:
    """Streaming decoder: feed() returns the good frames completed so far,
    without their FCS.  Frames under 4 bytes (FCS included) are dropped as
    too short, frames ending in 7D 7E as aborted, bad FCS counted."""

    def __init__(self, max_len=65536):
        self.max_len = max_len
        self.cur = bytearray()
        self.escape = False
        self.overflow = False
        self.bad_fcs = self.too_short = self.aborted = self.too_long = 0

    def feed(self, data):
        frames = []
        for b in bytes(data):
            if b == FLAG:
                if self.overflow:
                    self.too_long += 1
                elif self.escape:
                    self.aborted += 1
                elif len(self.cur) >= 4:
                    if fcs16(self.cur) == FCS_GOOD:
                        frames.append(bytes(self.cur[:-2]))
                    else:
                        self.bad_fcs += 1
                elif self.cur:
                    self.too_short += 1
                self.cur.clear()
                self.escape = self.overflow = False
            elif self.overflow:
                continue
            elif b == ESC and not self.escape:
                self.escape = True
            else:
                self.cur.append(b ^ 0x20 if self.escape else b)
                self.escape = False
                if len(self.cur) > self.max_len:
                    self.overflow = True
        return frames


# --------------------------------------------------------------------------
# PPP helpers

PPP_LCP = 0xC021
LCP_ECHO_REQUEST, LCP_ECHO_REPLY = 9, 10


def lcp_packet(code, ident, data=b"", address_control=True):
    """A PPP frame (address/control FF 03 unless told otherwise) carrying one LCP packet."""
    body = struct.pack("!BBH", code, ident, 4 + len(data)) + bytes(data)
    return (b"\xff\x03" if address_control else b"") + struct.pack("!H", PPP_LCP) + body


def lcp_echo_request(ident, data=b"", magic=0):
    return lcp_packet(LCP_ECHO_REQUEST, ident, struct.pack("!I", magic) + bytes(data))


@dataclass
class Lcp:
    code: int
    ident: int
    length: int
    data: bytes


def parse_lcp(frame):
    """The LCP packet of a PPP frame, or None when the frame carries no LCP."""
    f = bytes(frame)
    if f[:2] == b"\xff\x03":
        f = f[2:]
    if len(f) < 6 or struct.unpack_from("!H", f, 0)[0] != PPP_LCP:
        return None
    code, ident, length = struct.unpack_from("!BBH", f, 2)
    return Lcp(code, ident, length, f[6:2 + length])


def traffic_frame(index, size):
    """Frame number index of the SEND command: "TRAF", the index, a counting pattern."""
    head = b"TRAF" + struct.pack("!I", index & 0xFFFFFFFF)
    body = bytes((index + k) & 0xFF for k in range(max(0, size - len(head))))
    return (head + body)[:size]


# --------------------------------------------------------------------------
# Command line


def main(argv=None):
    ap = argparse.ArgumentParser(description="Test PPTP client: control connection, call, GRE.")
    ap.add_argument("host")
    ap.add_argument("--port", type=int, default=1723)
    ap.add_argument("--call", action="store_true", help="place an outgoing call")
    ap.add_argument("--call-id", type=int, default=1, help="our Call ID (default 1)")
    ap.add_argument("--echo", type=int, default=0, metavar="N", help="send N Echo-Requests")
    ap.add_argument("--ping-frames", type=int, default=0, metavar="N",
                    help="after the call, send N LCP Echo-Requests through GRE and wait for replies")
    ap.add_argument("--clear", action="store_true", help="send a Call-Clear-Request")
    ap.add_argument("--stop", action="store_true", help="send a Stop-Control-Connection-Request")
    ap.add_argument("--local", help="local address of the GRE socket (default: that of the TCP socket)")
    ap.add_argument("--timeout", type=float, default=5.0)
    args = ap.parse_args(argv)

    say = lambda text: print(text, flush=True)  # noqa: E731
    sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    client = PptpClient(sock, log=say, answer_echo=True)
    try:
        client.start_control(timeout=args.timeout)
        for i in range(args.echo):
            client.echo(i + 1, timeout=args.timeout)
        gre = None
        if args.ping_frames:
            # Open before the call: GRE reaching a host without a raw GRE
            # socket is answered with ICMP, which breaks the server's tunnel.
            local = args.local or sock.getsockname()[0]
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE)
            gre = GreEndpoint(raw, local, sock.getpeername()[0], 0, log=say)
        if args.call or args.ping_frames:
            client.outgoing_call(call_id=args.call_id, timeout=args.timeout)
        if gre:
            gre.call_id = client.peer_call_id
            dec_ok = 0
            for i in range(args.ping_frames):
                gre.send_data(lcp_echo_request(i & 0xFF, b"ping"))
                deadline = time.monotonic() + args.timeout
                while time.monotonic() < deadline:
                    try:
                        p = gre.recv(deadline - time.monotonic())
                    except TimeoutError:
                        break
                    lcp = parse_lcp(p.payload) if p.payload else None
                    if lcp and lcp.code == LCP_ECHO_REPLY and lcp.ident == i & 0xFF:
                        dec_ok += 1
                        break
            say(f"{dec_ok} of {args.ping_frames} LCP echoes answered")
            gre.close()
        if args.clear:
            client.call_clear()
        if args.stop:
            client.stop_control(expect_reply=not args.clear, timeout=args.timeout)
        if args.clear or args.stop:
            say("server closed the connection" if client.wait_closed(args.timeout)
                else "server kept the connection open")
    except (TimeoutError, EOFError, AssertionError, OSError) as e:
        say(f"error: {e}")
        return 1
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
