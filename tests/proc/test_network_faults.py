# SPDX-License-Identifier: GPL-2.0-or-later
"""A live call survives what the network does to it.

Three namespaces: the server (vantilink with the test PPP peer) on
198.51.100.1, a router on 198.51.100.254 and 203.0.113.254, and the client
on 203.0.113.2.  Each case sets up the live call, disturbs it (ICMP errors
built and sent from the router or the client, spoofed GRE from the router
with the client's address, a route taken away for half a second, a narrow
link), then checks that the call still carries frames exactly and in order
both ways, and that the handler's log stayed within its rate limits.
"""

import re
import socket
import threading
import time

import pytest

import harness
import netfaults as nf
import ppppeer
import pptpclient as pc
from linkrig import wait_in_select
from routerrig import CALL_ID, CLIENT, SERVER, Rig, ip, mark

READ_FAILED = re.compile(r"^GRE: read\(fd=\d+,buffer=[0-9a-f]+,len=8260\) from network failed: "
                         r"status = -1 error = (.*)$")
SUPPRESSED = re.compile(r"^\(\d+ similar lines suppressed: ")


@pytest.fixture
def rig_factory(netns, syslog, tmp_path):
    made = []

    def make(**kw):
        r = Rig(netns, syslog, tmp_path, **kw)
        made.append(r)
        return r
    yield make
    for r in made:
        r.close()


# --- ICMP errors about the server's packets -------------------------------

ICMP_CASES = [
    # (what, type, code, sent from, the error the socket reports or None)
    ("protocol unreachable", 3, 2, "client", "Protocol not available"),
    ("port unreachable", 3, 3, "client", "Connection refused"),
    ("administratively prohibited", 3, 13, "router", "No route to host"),
    ("fragmentation needed", 3, 4, "router", "Message too long"),
    ("parameter problem", 12, 0, "router", "Protocol error"),
    ("forged protocol unreachable", 3, 2, "router", "Protocol not available"),
]


@pytest.mark.parametrize("what,icmp_type,code,source,error", ICMP_CASES,
                         ids=[c[0] for c in ICMP_CASES])
def test_icmp_error_does_not_end_the_call(rig_factory, what, icmp_type, code, source, error):
    r = rig_factory()
    ns = r.cli if source == "client" else r.rtr
    s = ns.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    msg = nf.icmp_error(icmp_type, code, SERVER, CLIENT, mtu=1400, call_id=CALL_ID)
    for _ in range(3):
        nf.send_icmp(s, SERVER, msg)
        time.sleep(0.02)
    s.close()
    r.send(1)  # the handler reads its socket: the error comes out first
    if error:
        r.h.log(READ_FAILED, level=harness.LOG_ERR)
        assert {READ_FAILED.match(t).group(1) for t in r.lines(READ_FAILED)} == {error}
    r.assert_call_carries_frames()
    assert len(r.lines(READ_FAILED)) <= 3
    assert not r.lines(re.compile(r"^CTRL: GRE"))


def test_client_whose_gre_opens_late_gets_its_call(rig_factory):
    r = rig_factory(open_gre=False)
    # The handler's first packet (the peer's hello) meets a client with no
    # GRE socket, whose kernel answers with an ICMP error.
    r.h.log(READ_FAILED, level=harness.LOG_ERR)
    r.gre = r.open_gre()
    r.assert_call_carries_frames()
    assert harness.process_alive(r.h.pid)


# --- a path narrower than the call's packets ------------------------------

def snmp(ns, field):
    out = ns.run(["cat", "/proc/net/snmp"], text=True).stdout.splitlines()
    names, values = [l.split() for l in out if l.startswith("Ip:")][:2]
    return int(values[names.index(field)])


def test_narrow_path_still_carries_large_frames(rig_factory):
    r = rig_factory(mtu=1400)
    before = snmp(r.rtr, "FragCreates")
    for size in (1300, 1400, 1450, 1500):
        got = r.from_server(5, size)
        assert got == [pc.traffic_frame(i, size) for i in range(5)], size
    # The router fragmented them: the server sent them without DF.
    assert snmp(r.rtr, "FragCreates") > before
    assert snmp(r.rtr, "FragFails") == 0
    r.assert_call_carries_frames()


def test_forged_fragmentation_needed_changes_no_packet(rig_factory):
    """A fragmentation-needed message with the smallest MTU, forged from the
    router for the client's address, would make the kernel fragment every
    large packet to it for minutes: the call's socket takes no path MTU, so
    the server's large packets still leave whole."""
    r = rig_factory()
    s = r.rtr.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    for _ in range(3):
        nf.send_icmp(s, SERVER, nf.icmp_error(3, 4, SERVER, CLIENT, mtu=68, call_id=CALL_ID))
        time.sleep(0.02)
    s.close()
    time.sleep(0.1)
    before = snmp(r.srv, "FragCreates"), snmp(r.rtr, "FragCreates")
    for size in (600, 1000, 1400):
        got = r.from_server(5, size)
        assert got == [pc.traffic_frame(i, size) for i in range(5)], size
    assert (snmp(r.srv, "FragCreates"), snmp(r.rtr, "FragCreates")) == before
    r.assert_call_carries_frames()


# --- sends that fail for a moment -----------------------------------------

@pytest.mark.parametrize("route,error", [("unreachable", "No route to host"),
                                         ("prohibit", "Permission denied")])
def test_send_failing_for_half_a_second_is_survived(rig_factory, route, error):
    r = rig_factory()
    ip(r.srv, "route", "add", route, CLIENT + "/32")
    try:
        r.gre.send_data(b"SEND 3 300")
        r.h.log("GRE: xmit failed from decaps_hdlc: " + error, level=harness.LOG_ERR)
        time.sleep(0.5)
    finally:
        ip(r.srv, "route", "del", route, CLIENT + "/32")
    # The held frame goes out on its next re-send, then the rest, in order.
    got = []
    deadline = time.monotonic() + 3
    while len(got) < 3 and time.monotonic() < deadline:
        p = r.gre.recv(3.0)
        if p.has_seq:
            got.append(p)
    assert [p.payload for p in got] == [pc.traffic_frame(i, 300) for i in range(3)]
    assert [p.seq for p in got] == sorted(p.seq for p in got)
    r.assert_call_carries_frames()
    # At 50 ms a re-send, a few lines a second each.
    assert 1 <= len(r.lines("CTRL: GRE re-xmit failed")) <= 6


# --- spoofed data packets with the client's address -----------------------

def spoofed(r, seqs, payload=b"\xff\x03\x00\x21forged"):
    return [nf.ipv4(CLIENT, SERVER, pc.build_gre(r.server_call_id, payload, seq=s & 0xFFFFFFFF))
            for s in seqs]


SPOOF_CASES = {
    # name: (numbers relative to the client's next one, the client sends
    # meanwhile, how many of the client's next frames may be lost)
    "one far ahead": ([40000], True, 0),
    # Given up while the client's packets keep arriving in sequence.
    "one ahead inside the window": ([4000], True, 0),
    # Taken when its time runs out; the client's next packet, continuing
    # the count given up, brings it back.
    "one ahead while the client is quiet": ([4000], False, 0),
}


@pytest.mark.parametrize("name", SPOOF_CASES)
def test_spoofed_numbers_do_not_deafen_the_call(rig_factory, name):
    ahead, live, may_lose = SPOOF_CASES[name]
    r = rig_factory()
    r.send(5)
    r.wait_peer(lambda f: len(f) == 5, "5 frames")
    raw = r.rtr.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    base = r.gre.next_seq
    for p in spoofed(r, [base + a for a in ahead]):
        nf.send_ipv4(raw, p)
    raw.close()
    first_after = len(r.sent)
    if not live:
        time.sleep(0.5)             # the forged number is given up waiting for
    r.send(25, interval=0.02)       # across the 0.3 s a forged packet may wait
    t_sent = time.monotonic()
    frames = r.wait_peer(lambda f: r.sent[-1] in f, "the client's last frame", timeout=1.0)
    assert time.monotonic() - t_sent < 1.0
    live_frames = [f for f in frames if not f.endswith(b"forged")]
    positions = [r.sent.index(f) for f in live_frames]
    assert positions == sorted(set(positions)), "frames reordered or twice"
    lost = sorted(set(range(len(r.sent))) - set(positions))
    assert all(first_after <= n <= first_after + may_lose for n in lost), lost
    r.assert_call_carries_frames()


def test_spray_of_the_whole_window_is_never_taken_back(rig_factory):
    """One who sees the call's numbers sends every number of the window
    right after the client's next one: the queue gives up the client's
    number and the count moves through the spray.  The client's packets are
    then numbers already taken: dropped, none delivered twice or out of
    order, until its numbering passes the spray and is taken at once."""
    r = rig_factory()
    r.send(5)
    r.wait_peer(lambda f: len(f) == 5, "5 frames")
    raw = r.rtr.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    base = r.gre.next_seq
    for p in spoofed(r, [base + a for a in range(1, 4097)]):
        nf.send_ipv4(raw, p)
    raw.close()
    wait_in_select(r.h.pid)
    first_after = len(r.sent)
    for _ in range(41):
        r.send(100)
        time.sleep(0.01)   # within the socket's buffer
    frames = r.wait_peer(lambda f: r.sent[-1] in f, "the client's last frame")
    live = [f for f in frames if not f.endswith(b"forged")]
    positions = [r.sent.index(f) for f in live]
    assert positions == sorted(set(positions)), "frames reordered or twice"
    lost = sorted(set(range(len(r.sent))) - set(positions))
    assert lost and lost[0] == first_after and lost[-1] == first_after + 4096, (lost[:3], lost[-3:])
    assert positions[-(len(r.sent) - first_after - 4097):] == \
        list(range(first_after + 4097, len(r.sent)))
    r.assert_call_carries_frames()


# --- late and far-off numbers ----------------------------------------------

def test_late_burst_behind_the_count_changes_nothing(rig_factory):
    """Copies of the client's own packets a little behind its count (a late
    reordered burst, a duplicating middlebox, or a forger replaying them),
    again and again: none reaches the peer twice, and the client's next
    packets go on at once, in order."""
    r = rig_factory()
    r.send(10)
    r.wait_peer(lambda f: len(f) == 10, "10 frames")
    raw = r.rtr.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    first_after = len(r.sent)
    for round_ in range(10):
        base = r.gre.next_seq
        n = len(r.sent)
        late = [nf.ipv4(CLIENT, SERVER, pc.build_gre(r.server_call_id, mark(n - 6 + i),
                                                     seq=(base - 6 + i) & 0xFFFFFFFF))
                for i in range(4)]
        for p in late:
            nf.send_ipv4(raw, p)
        t0 = time.monotonic()
        r.send(3)
        r.wait_peer(lambda f: r.sent[-1] in f, "the client's frame after the burst", timeout=1.0)
        assert time.monotonic() - t0 < 0.25, "the call waited behind the burst"
    raw.close()
    frames = r.peer_frames()
    positions = [r.sent.index(f) for f in frames if f in r.sent]
    assert positions == list(range(len(r.sent))), "a frame lost, twice or out of order"
    assert first_after == 10
    r.assert_call_carries_frames()


def test_far_off_forger_never_takes_a_live_call(rig_factory):
    """A blind forger who knows the client's address and the call's ID sends
    bursts of four numbers far from the count at about 400 packets a second
    while the client sends 50 frames a second: every client frame arrives,
    in order, and no forged one."""
    r = rig_factory()
    r.send(5)
    r.wait_peer(lambda f: len(f) == 5, "5 frames")
    raw = r.rtr.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    stop = threading.Event()
    forged = [0]

    def forge():
        at = r.gre.next_seq + 0x10000000
        while not stop.is_set():
            for p in spoofed(r, range(at, at + 4)):
                nf.send_ipv4(raw, p)
            forged[0] += 4
            at += 0x01000000
            time.sleep(0.01)
    t = threading.Thread(target=forge)
    t.start()
    try:
        r.send(100, interval=0.02)
    finally:
        stop.set()
        t.join(timeout=5)
        raw.close()
    frames = r.wait_peer(lambda f: r.sent[-1] in f, "the client's last frame", timeout=1.0)
    assert forged[0] >= 400, "the forger hardly sent: not a test of the rule"
    assert not [f for f in frames if f.endswith(b"forged")]
    assert frames == r.sent
    r.assert_call_carries_frames()


# --- floods that the log must not follow -----------------------------------

FLOOD_CASES = {
    # kind: the message its packets trigger, or None
    "bad version": "GRE: Discarding packet by header check",
    "C flag": "GRE: Discarding packet by header check",
    "truncated": "GRE: Discarding packet by header check",
    "repeats of a queued number": re.compile(r"^discarding duplicate packet \d+$"),
    "foreign Call ID": None,
    # Each error ends one read of the socket; one line a second says so.
    "ICMP protocol unreachable": READ_FAILED,
}
FLOOD_PACKETS = 30000


@pytest.mark.parametrize("name", FLOOD_CASES)
def test_flood_is_rate_limited_and_the_call_goes_on(rig_factory, name):
    message = FLOOD_CASES[name]
    r = rig_factory()
    r.send(3)
    r.wait_peer(lambda f: len(f) == 3, "3 frames")
    # A queued number the client does not reach while the test runs (one it
    # reaches is a forged frame in place of its own: not what this tests).
    packets = nf.flood_packets(name, CLIENT, SERVER, r.server_call_id, r.gre.next_seq + 3500)
    raw = r.rtr.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    result = {}
    done = threading.Event()

    def run():
        result["sent"], result["seconds"] = nf.flood(raw, packets, FLOOD_PACKETS)
        done.set()
    t = threading.Thread(target=run)
    t.start()
    during_start = len(r.sent)
    while not done.is_set() and len(r.sent) < during_start + 2000:
        r.send(1)
        time.sleep(0.002)
    t.join(timeout=60)
    raw.close()
    assert result["sent"] == FLOOD_PACKETS
    wait_in_select(r.h.pid)   # the flood is absorbed
    # Every frame after the flood arrives, and all arrived in order, none twice.
    r.send(10)
    frames = r.wait_peer(lambda f: r.sent[-1] in f, "the last frame", timeout=3.0)
    live = [f for f in frames if not f.endswith(b"forged")]
    assert live[-10:] == r.sent[-10:]
    positions = [r.sent.index(f) for f in live]
    assert positions == sorted(set(positions))
    # A few lines a second for the flood's message, with counts of the rest.
    window = result["seconds"] + 2
    # (The socket's kernel filter may keep some kinds from the handler.)
    if message:
        assert len(r.lines(message)) <= 5 * (window + 1)
    if name.startswith("ICMP"):
        assert r.lines(message), "no error reached the socket: not a test of the rule"
    assert len(r.lines(SUPPRESSED)) <= 2 * (window + 1)
    assert len(r.h.texts()) < 50 * (window + 1)
    r.assert_call_carries_frames()


# --- payloads and calls at the edges --------------------------------------

def test_payload_too_large_for_the_encoder_is_dropped(rig_factory):
    r = rig_factory()
    r.gre.send_data(b"\xff\x03" + b"x" * 8198)     # 8200 bytes, in sequence
    r.h.log("GRE: Asked to encapsulate too large packet (len = 8200)", level=harness.LOG_ERR)
    r.assert_call_carries_frames()


def voluntary_switches(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def test_second_call_without_gre_runs_no_gre_timers(rig_factory):
    r = rig_factory()
    # An acknowledgement is pending when the second call's GRE socket cannot
    # be opened (no route to the client any more).
    ip(r.srv, "route", "add", "unreachable", CLIENT + "/32")
    r.send(1)
    r.ctrl.send(pc.build_out_call_req(call_id=CALL_ID + 1))
    r.h.log("GRE: connect() failed: No route to host")
    harness.wait_until(lambda: len(ppppeer.read_records(r.rec)) == 2, what="second peer")
    # The second peer's hello goes nowhere, and the call goes on; the loop
    # sleeps in its 60 s wait instead of waking every 50 ms.
    time.sleep(0.3)
    before = voluntary_switches(r.h.pid)
    time.sleep(1.0)
    assert voluntary_switches(r.h.pid) - before <= 3
    assert harness.process_alive(r.h.pid)
    assert not r.lines(re.compile(r"^CTRL: PTY read or GRE write failed"))
    ip(r.srv, "route", "del", "unreachable", CLIENT + "/32")
