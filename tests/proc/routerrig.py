# SPDX-License-Identifier: GPL-2.0-or-later
"""A live call across a router: three namespaces, the server (vantilink
with the test PPP peer) on 198.51.100.1, a router on 198.51.100.254 and
203.0.113.254, and the client on 203.0.113.2, with the call up.  Used by the
network fault tests and the flood benchmark.

    r = Rig(netns, syslog, tmp_path, mtu=1400)   # netns: a factory of NetNS
    r.send(20); r.wait_peer(pred, what); r.from_server(5, 1000)
    r.assert_call_carries_frames(); r.lines(text); r.close()
"""

import os
import re
import socket
import subprocess
import time

import harness
import ppppeer
import pptpclient as pc
from linkrig import Handler, vector

SERVER, ROUTER_A = "198.51.100.1", "198.51.100.254"
ROUTER_B, CLIENT = "203.0.113.254", "203.0.113.2"
HELLO = pc.lcp_packet(1, 1, b"\x01\x04\x05\xdc")
CALL_ID = 0x55


def mark(n):
    return b"\xff\x03\x00\x21" + b"live %d" % n


def ip(ns, *args):
    subprocess.run(["ip", "-n", ns.name] + list(args), check=True)


class Rig:
    """Server, router and client namespaces, and one live call across them."""

    def __init__(self, netns, syslog, tmp_path, mtu=None, open_gre=True):
        self.syslog = syslog
        self.srv, self.rtr, self.cli = netns("srv"), netns("rtr"), netns("cli")
        harness.link(self.srv, self.rtr, SERVER, ROUTER_A)
        ra, cb = harness.link(self.rtr, self.cli, ROUTER_B, CLIENT)
        if mtu:
            ip(self.rtr, "link", "set", ra, "mtu", str(mtu))
            ip(self.cli, "link", "set", cb, "mtu", str(mtu))
        ip(self.srv, "route", "add", "default", "via", ROUTER_A)
        ip(self.cli, "route", "add", "default", "via", ROUTER_B)
        self.rtr.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"], check=True)
        self.rec = str(tmp_path / "rec")
        os.mkdir(self.rec)
        self.gre = self.open_gre() if open_gre else None
        self.h = Handler(self.srv, syslog, vector(), client_ns=self.cli, server=SERVER,
                         client=CLIENT, record_dir=self.rec,
                         env={"VANTID_PEER_HELLO": HELLO.hex()})
        self.ctrl = self.h.client
        self.ctrl.start_control()
        self.reply = self.ctrl.outgoing_call(call_id=CALL_ID)
        self.server_call_id = self.reply.call_id
        self.peer = self.h.wait_peers(1)[0]
        if self.gre:
            self.gre.call_id = self.server_call_id
            first = self.gre.recv(3.0)
            assert (first.call_id, first.payload) == (CALL_ID, HELLO)
        self.sent = []   # the frames the client sent, in order

    def open_gre(self):
        g = pc.GreEndpoint(self.cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                           CLIENT, SERVER, call_id=getattr(self, "server_call_id", 0))
        return g

    # --- the live call ---
    def send(self, n=1, interval=0.0):
        for _ in range(n):
            f = mark(len(self.sent))
            self.gre.send_data(f)
            self.sent.append(f)
            if interval:
                time.sleep(interval)

    def peer_frames(self):
        return ppppeer.read_records(self.rec)[0]["frames"]

    def wait_peer(self, pred, what, timeout=3.0):
        """The peer's frames once pred holds of them."""
        def check():
            f = self.peer_frames()
            return (f,) if pred(f) else None
        return harness.wait_until(check, timeout=timeout, what=what)[0]

    def from_server(self, n, size, timeout=3.0):
        """Asks the peer for n frames of size bytes; the payloads the client got."""
        self.gre.send_data(b"SEND %d %d" % (n, size))
        got, deadline = [], time.monotonic() + timeout
        while len(got) < n and time.monotonic() < deadline:
            try:
                p = self.gre.recv(max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                break
            if p.has_seq:
                got.append(p.payload)
        return got

    def assert_call_carries_frames(self, n=20, size=1000):
        """New frames both ways arrive exactly and in order; the handler lives."""
        assert harness.process_alive(self.h.pid), "handler gone"
        start = len(self.sent)
        self.send(n)
        want = self.sent[start:]
        # (A forged packet that waited its time may come in between.)
        def live(f):
            return [x for x in f if not x.endswith(b"forged")]
        frames = live(self.wait_peer(lambda f: live(f)[-n:] == want, f"{n} frames at the peer"))
        assert frames.count(want[0]) == 1
        got = self.from_server(5, size)
        assert got == [pc.traffic_frame(i, size) for i in range(5)]

    def lines(self, text):
        return [t for t in self.h.texts() if (text.search(t) if isinstance(text, re.Pattern) else t == text)]

    def close(self):
        if self.gre:
            self.gre.close()
        self.h.close()
