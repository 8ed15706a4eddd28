# SPDX-License-Identifier: GPL-2.0-or-later
"""vantidemux between the network and the handlers: the real vantid,
vantilink and vantidemux in a server namespace, clients in another.

The server namespace holds a few raw GRE sockets that receive however many
calls are up (the demultiplexer's, one for each bucket of source addresses;
its send sockets take in nothing), each call's packets reach only its own
handler, a registration that is not a call's own is
refused, and calls outlive the demultiplexer: when it ends they go on, each
on a GRE socket of its own, and later calls use the next one.  A busy
call moves to a socket of its own while a place is free, and back when it
is idle, without a frame lost or doubled.  A flood from one source address
fills only the queue of its bucket's receiving socket.
"""

import time

import os
import signal
import socket
import struct
import subprocess
import shutil
import tempfile

import pytest

import harness
import loadutil as lu
import netfaults
import pptpclient as pc

nf_ipv4 = netfaults.ipv4

MAGIC = 0x56444D31
RESULT = {"accepted": 0, "malformed": 1, "not_allowed": 2, "not_a_call": 3, "taken": 4}
NOBODY = 65534
LET_GO = "GRE: the demultiplexer let go of the call, opening its GRE path anew"


class Demux:
    """vantidemux in the server's namespace, with its socket under tmp."""

    def __init__(self, syslog, args=()):
        self.syslog = syslog
        self.args = list(args)
        # Under a directory another user may pass through, so that the
        # socket's own directory is what keeps others out.
        self.top = tempfile.mkdtemp(prefix="vantid-demux-")
        os.chmod(self.top, 0o711)
        self.path = os.path.join(self.top, "demux", "gre.sock")
        self.proc = None

    def start(self, server):
        self.ns = server.srv
        self.proc = self.ns.popen([harness.VANTIDEMUX, "-d", "-s", self.path] + self.args,
                                  capture=self.syslog)
        self.syslog.wait_for("DEMUX: receiving GRE for the calls registered on " + self.path,
                             pid=self.proc.pid, timeout=10)

    def stop(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=10)

    def said(self, text):
        return [m.text for m in self.syslog.messages(self.proc.pid) if text in m.text]

    def registered(self, handler):
        return [m for m in self.syslog.messages(self.proc.pid)
                if m.text.startswith("DEMUX: call of ") and m.text.endswith(f"registered by pid {handler}")]


def settle(server, demux):
    """Waits until no handler and no PPP peer is left (the demultiplexer stays)."""
    harness.wait_until(lambda: not [p for p in server.others() if p != demux.proc.pid],
                       timeout=15, interval=0.05, what="every handler and PPP peer to end")


LOOPBACK = "0100007F"
SENDERS = 16  # the demultiplexer's send sockets, bound to the loopback address
RECEIVERS = 4  # its receiving sockets, one for each bucket of source addresses


def gre_sockets(ns):
    """Local addresses (hex, as /proc/net/raw shows them) of the namespace's
    raw protocol-47 sockets: those the kernel looks at for every arriving GRE
    packet.  The ones bound to the loopback address are never given one."""
    out = ns.run(["cat", "/proc/net/raw"], text=True).stdout.splitlines()[1:]
    return [line.split()[1].split(":")[0] for line in out if line.split()[1].endswith(":002F")]


def receiving(ns):
    return [a for a in gre_sockets(ns) if a != LOOPBACK]


@pytest.fixture
def demux_server(netns, syslog, tmp_path, request):
    d = Demux(syslog, getattr(request, "param", ()))
    try:
        server = lu.Server(netns, syslog, tmp_path, slots=6, extra_env={"VANTID_DEMUX_SOCKET": d.path},
                           before_start=d.start)
        yield server, d
    finally:
        shutil.rmtree(d.top, ignore_errors=True)


def register(path, call_id, passed=None, as_uid=None):
    """A registration made by this test in the handler's way: the reply's
    result, the descriptor passed back and the connection (or the errno
    when connecting failed).  as_uid: made by a child with that user id."""
    if as_uid is not None:
        return register_as(path, call_id, passed, as_uid)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(5)
    try:
        s.connect(path)
    except OSError as e:
        s.close()
        return e.errno, None, None
    msg = struct.pack("=IHH", MAGIC, socket.htons(call_id), 0)
    socket.send_fds(s, [msg], [passed.fileno()] if passed is not None else [])
    data, fds, _, _ = socket.recv_fds(s, 64, 1)
    magic, result = struct.unpack("=II", data)
    assert magic == MAGIC
    return result, (fds[0] if fds else None), s


def register_as(path, call_id, passed, uid):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            result, fd, _ = register(path, call_id, passed)
            os.write(w, struct.pack("=ii", result, -1 if fd is None else 1))
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    result, fd = struct.unpack("=ii", data)
    return result, (fd if fd >= 0 else None), None


class TcpFrom:
    """A TCP connection into the server's namespace from a client address:
    the server end is what a handler holds as its control connection."""

    def __init__(self, server, addr, port=1724):
        lst = server.srv.socket()
        lst.bind((lu.SERVER, port))
        lst.listen(1)
        self.client = server.cli.socket()
        self.client.bind((addr, 0))
        self.client.connect((lu.SERVER, port))
        self.conn, _ = lst.accept()
        lst.close()

    def close(self):
        self.conn.close()
        self.client.close()


def test_calls_from_one_address_reach_their_own_handlers(demux_server):
    server, demux = demux_server
    before = gre_sockets(server.srv)
    first = server.session(0, call_id=1).start().call()
    second = server.session(0, call_id=2).start().call()
    assert first.addr == second.addr and first.gre.call_id != second.gre.call_id
    for s in (first, second):
        assert len(demux.registered(s.handler)) == 1, s.log_of_handler()
    # The calls brought no GRE socket of their own.
    assert sorted(before) == sorted(gre_sockets(server.srv))
    assert len(before) == SENDERS + RECEIVERS
    assert receiving(server.srv) == ["00000000"] * RECEIVERS
    lu.pass_traffic([first, second], frames=8)
    lu.pass_traffic([second, first], frames=8, size=1400)
    for s in (first, second):
        s.teardown("call_clear")
    settle(server, demux)


def test_forged_source_with_a_valid_call_id_is_not_delivered(demux_server):
    server, demux = demux_server
    victim = server.session(0, call_id=1).start().call()
    # From another address, the victim call's Call ID and the number its
    # handler expects next: had it been delivered, the echoing peer would
    # send it back through the victim's tunnel.
    forger = pc.GreEndpoint(server.cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                            lu.client_addr(3), lu.SERVER, call_id=victim.gre.call_id)
    forged = b"\xff\x03\x00\x21forged"
    forger.send_data(forged, seq=victim.gre.next_seq)
    # Nor from the call's own address to another address of the server.
    other_local = "198.51.100.250"
    server.srv.run(["ip", "addr", "add", other_local + "/32", "dev", "lo"], check=True)
    sent_astray = nf_ipv4(victim.addr, other_local,
                          pc.build_gre(victim.gre.call_id, b"\xff\x03\x00\x21astray", seq=victim.gre.next_seq))
    raw = server.cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.sendto(sent_astray, (other_local, 0))
    raw.close()
    got = victim.gre.collect(0.5)
    assert not [p for p in got if p.payload in (forged, b"\xff\x03\x00\x21astray")]
    # The victim's own next packet takes that number and comes back.
    victim.expect_frames(victim.send(1))
    forger.sock.close()
    victim.teardown("call_clear")
    settle(server, demux)


def test_only_a_calls_own_registration_is_accepted(demux_server):
    server, demux = demux_server
    call = server.session(0, call_id=1).start().call()
    own_id = call.gre.call_id
    same_client = TcpFrom(server, call.addr)
    udp = server.srv.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        cases = [
            # (what, Call ID, descriptor passed, user, result)
            ("another handler of the same client, the call's Call ID", own_id, same_client.conn,
             None, "taken"),
            ("no control connection passed", own_id ^ 1, None, None, "malformed"),
            ("a descriptor that is no TCP connection", own_id ^ 1, udp, None, "not_a_call"),
        ]
        for what, cid, passed, uid, want in cases:
            result, fd, conn = register(demux.path, cid, passed, uid)
            assert (result, fd) == (RESULT[want], None), what
            if conn:
                conn.close()
        # Another user cannot reach the socket, and would be refused if the
        # directory let it through.
        assert register(demux.path, own_id ^ 1, same_client.conn, NOBODY)[0] == 13  # EACCES
        os.chmod(os.path.dirname(demux.path), 0o711)
        os.chmod(demux.path, 0o666)  # the demultiplexer's own check is what is left
        assert register(demux.path, own_id ^ 1, same_client.conn, NOBODY)[:2] == \
            (RESULT["not_allowed"], None)
        os.chmod(demux.path, 0o600)
        os.chmod(os.path.dirname(demux.path), 0o700)
        # The same connection registering a Call ID of its own is accepted,
        # and gets that Call ID's packets from that client, with the IP
        # header in front; the call's own packets still go to its handler.
        result, send_fd, conn = register(demux.path, own_id ^ 1, same_client.conn)
        assert result == RESULT["accepted"] and send_fd is not None
        os.close(send_fd)
        other = pc.GreEndpoint(server.cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                               call.addr, lu.SERVER, call_id=own_id ^ 1)
        other.send_data(b"\xff\x03\x00\x21mine", seq=0)
        conn.settimeout(5)
        packet = conn.recv(65536)
        assert packet[12:16] == socket.inet_aton(call.addr)
        assert pc.parse_gre(packet[20:]).payload == b"\xff\x03\x00\x21mine"
        call.expect_frames(call.send(2))
        conn.close()
        other.sock.close()
    finally:
        udp.close()
        same_client.close()
    call.teardown("call_clear")
    settle(server, demux)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_calls_outlive_the_demultiplexer(demux_server, sig):
    server, demux = demux_server
    calls = [server.session(i, call_id=1 + i).start().call() for i in range(3)]
    lu.pass_traffic(calls, frames=2)
    old = demux.proc.pid
    demux.stop(sig)
    # Each handler sees its connection end and goes on, on a GRE socket of
    # its own (what the clients sent in between is lost, as on a link).
    for s in calls:
        server.syslog.wait_for(LET_GO, pid=s.handler, timeout=5)
    lu.pass_traffic(calls, frames=4)
    assert len(gre_sockets(server.srv)) == len(receiving(server.srv)) == len(calls)
    # A demultiplexer started again takes the next calls; the earlier ones
    # stay on their own sockets.
    demux.start(server)
    assert demux.proc.pid != old
    late = server.session(3, call_id=9).start().call()
    assert len(demux.registered(late.handler)) == 1
    lu.pass_traffic(calls + [late], frames=4)
    assert len(receiving(server.srv)) == len(calls) + RECEIVERS
    assert len(gre_sockets(server.srv)) == len(calls) + RECEIVERS + SENDERS
    for s in calls + [late]:
        s.teardown("call_clear")
    settle(server, demux)
    assert receiving(server.srv) == ["00000000"] * RECEIVERS


ON_OWN = "GRE: the call receives on its own socket"
BACK = "GRE: the call receives through the demultiplexer again"


@pytest.fixture
def hybrid_server(netns, syslog, tmp_path):
    """Two own-socket places, so one per client address; handlers log debug."""
    d = Demux(syslog, ["-k", "2"])
    try:
        server = lu.Server(netns, syslog, tmp_path, slots=6, args=("-d",),
                           extra_env={"VANTID_DEMUX_SOCKET": d.path}, before_start=d.start)
        yield server, d
    finally:
        shutil.rmtree(d.top, ignore_errors=True)


def paced_traffic(calls, seconds, rate=200, burst=10):
    """Each call sends `rate` frames a second in bursts, every frame coming
    back once and in order through its handler and its echoing peer."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = time.monotonic()
        lu.pass_traffic(calls, frames=burst)
        time.sleep(max(0.0, burst / rate - (time.monotonic() - started)))


def handler_said(server, call, text):
    return [m for m in server.syslog.messages(call.handler) if m.text.startswith(text)]


def no_more_data(calls, seconds=0.3):
    """Nothing but what was asked for came back: no frame was doubled."""
    for c in calls:
        extra = [p for p in c.gre.collect(seconds) if p.has_seq and p.payload and p.call_id == c.call_id]
        assert not extra, f"{c.addr}: frames came back twice: {extra}"


def test_busy_calls_move_to_their_own_sockets_within_the_places_and_back(hybrid_server):
    server, demux = hybrid_server
    # Two calls from one address, one from another: the first address may
    # hold one of the two places.
    first, second = (server.session(0, call_id=i).start().call() for i in (1, 2))
    other = server.session(1, call_id=3).start().call()
    idle = server.session(2, call_id=4).start().call()
    busy = [first, second, other]
    harness.wait_until(lambda: paced_traffic(busy, 0.2) or len(demux.said("on its own socket")) == 2,
                       timeout=10, interval=0, what="two busy calls on their own sockets")
    paced_traffic(busy, 1.5)  # and on, across the move
    movers = [c for c in busy if handler_said(server, c, ON_OWN)]
    assert other in movers and len(movers) == 2, [c.log_of_handler() for c in busy]
    stayed = (set(busy) - set(movers)).pop()
    assert stayed in (first, second)
    assert "(2 of 2 places)" in demux.said("on its own socket")[-1]
    # The demultiplexer's sockets and the two calls' own; the other busy
    # call and the idle one stay with the demultiplexer.
    assert len(receiving(server.srv)) == RECEIVERS + 2
    assert not handler_said(server, stayed, ON_OWN) and not handler_said(server, idle, ON_OWN)
    lu.pass_traffic([idle], frames=4)
    no_more_data(busy + [idle])
    # Quiet, the calls give their places back and use the demultiplexer again.
    for c in movers:
        server.syslog.wait_for(BACK, pid=c.handler, timeout=12)
    assert len(demux.said("back from its own socket")) == 2
    assert receiving(server.srv) == ["00000000"] * RECEIVERS
    lu.pass_traffic(busy + [idle], frames=8)
    no_more_data(busy + [idle])
    for c in busy + [idle]:
        c.teardown("call_clear")
    settle(server, demux)



def receiving_drops(ns, pid):
    """Packets each of the demultiplexer's receiving sockets dropped for a
    full queue, in the order it opened them (bucket 0 first)."""
    lines = ns.run(["cat", "/proc/net/raw"], text=True).stdout.splitlines()[1:]
    drops = {f[9]: int(f[-1]) for f in (line.split() for line in lines)
             if f[1] == "00000000:002F"}
    links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int)]
    inodes = [link[len("socket:["):-1] for link in links if link.startswith("socket:[")]
    return [drops[i] for i in inodes if i in drops]


def receiving_queues(ns, pid):
    """Bytes waiting on each of the demultiplexer's receiving sockets."""
    lines = ns.run(["cat", "/proc/net/raw"], text=True).stdout.splitlines()[1:]
    queued = {f[9]: int(f[4].split(":")[1], 16) for f in (line.split() for line in lines)
              if f[1] == "00000000:002F"}
    links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int)]
    inodes = [link[len("socket:["):-1] for link in links if link.startswith("socket:[")]
    return [queued[i] for i in inodes if i in queued]


def bucket_by_test(server, demux, raw, source, call_id):
    """The receiving socket a packet from source lands on, seen from outside
    (the hash's key is drawn at random at each start): with the
    demultiplexer stopped, the one whose queue grows."""
    before = receiving_queues(server.srv, demux.proc.pid)
    raw.sendto(nf_ipv4(source, lu.SERVER, pc.build_gre(call_id, b"\xff\x03\x00\x21", seq=1)),
               (lu.SERVER, 0))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        now = receiving_queues(server.srv, demux.proc.pid)
        grown = [b for b, (x, y) in enumerate(zip(before, now)) if y > x]
        if grown:
            assert len(grown) == 1, (before, now)
            return grown[0]
        time.sleep(0.01)
    raise AssertionError(f"no receiving socket took the packet from {source}")


FORGED = "198.51.100.200"  # no client's; on the clients' link, so the path check passes it
FLOOD_BOUND = 200000


@pytest.mark.parametrize("demux_server, receivers", [((), RECEIVERS), (("-r", "1"), 1)],
                         ids=["buckets", "one_socket"], indirect=["demux_server"])
def test_a_flood_from_one_source_fills_only_its_buckets_queue(demux_server, receivers):
    server, demux = demux_server
    victim = server.session(0, call_id=1).start().call()
    lu.pass_traffic([victim], frames=2)
    assert len(receiving_drops(server.srv, demux.proc.pid)) == receivers
    raw = server.cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    # The demultiplexer stops sorting: in effect, a flood faster than it
    # sorts.  The flood fills its bucket's queue until the kernel drops, and
    # ends there (bounded in packets).
    os.kill(demux.proc.pid, signal.SIGSTOP)
    try:
        # A forged source in another bucket than the victim's (with one
        # socket, every address shares it); the packets that find the
        # buckets are of no call.
        forged = FORGED
        if receivers > 1:
            victim_bucket = bucket_by_test(server, demux, raw, victim.addr, 0xFFFF)
            forged = next(a for a in (f"198.51.100.{200 + i}" for i in range(40))
                          if bucket_by_test(server, demux, raw, a, 0xFFFF) != victim_bucket)
        flood_bucket = bucket_by_test(server, demux, raw, forged, 0xFFFF)
        packet = nf_ipv4(forged, lu.SERVER,
                         pc.build_gre(victim.gre.call_id, b"\xff\x03\x00\x21" + bytes(1000), seq=1))
        sent = 0
        while receiving_drops(server.srv, demux.proc.pid)[flood_bucket] == 0:
            assert sent < FLOOD_BOUND, "the flood never filled its queue"
            sent += netfaults.flood(raw, [packet], 2000)[0]
        frames = victim.send(8)
    finally:
        os.kill(demux.proc.pid, signal.SIGCONT)
        raw.close()
    drops = receiving_drops(server.srv, demux.proc.pid)
    if receivers == 1:
        # One shared queue: the flood deafens the call.
        got = victim.gre.collect(1.0)
        assert not [p for p in got if p.payload in frames]
        assert drops[0] > 0
    else:
        victim.expect_frames(frames, timeout=10)
        assert drops[victim_bucket] == 0, drops
        assert [b for b, d in enumerate(drops) if d] == [flood_bucket], drops
    # The call goes on.
    lu.pass_traffic([victim], frames=2)
    victim.teardown("call_clear")
    settle(server, demux)


@pytest.mark.parametrize("value", ["0", "17", "4x", ""])
def test_receiving_sockets_out_of_range_are_refused(value):
    r = subprocess.run([harness.VANTIDEMUX, "-r", value, "-s", "/nonexistent/gre.sock"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 2
    assert "vantidemux: -r takes 1 to 16 receiving sockets" in r.stderr


def test_places_are_lowered_to_the_filter_swap_the_kernel_allows(ns, syslog):
    """With net.core.optmem_max at older kernels' default, the kernel swaps
    no program leaving out 256 calls of one bucket: the demultiplexer starts
    with as many places as it can swap a program for, and says why."""
    ns.run(["sysctl", "-qw", "net.core.optmem_max=20480"], check=True)

    class InNamespace:
        srv = ns

    d = Demux(syslog, ["-k", "256"])
    try:
        d.start(InNamespace)
        lowered = d.said("places on sockets of their own, not 256")
        assert len(lowered) == 1, lowered
        places = int(lowered[0].split()[1])
        assert 8 <= places < 256, lowered
        assert lowered[0].endswith("the kernel swaps no larger socket filter (net.core.optmem_max)")
        # The default 32 fits there: nothing to say.
        d.stop(signal.SIGTERM)
        d = Demux(syslog)
        d.start(InNamespace)
        assert d.said("places on sockets of their own") == []
    finally:
        if d.proc and d.proc.poll() is None:
            d.stop(signal.SIGTERM)
        shutil.rmtree(d.top, ignore_errors=True)


def test_a_give_back_the_kernel_will_not_swap_a_filter_for_leaves_no_call_deaf(hybrid_server):
    """The kernel refuses every filter once the call is on its own socket
    (net.core.optmem_max at 0): when it gives its place back, the old
    program, which leaves it out, is taken off, and the demultiplexer sorts
    the unfiltered socket's packets: the call, and a call of another bucket,
    get theirs, once each.  With room again, the filter goes back on."""
    server, demux = hybrid_server
    mover = server.session(0, call_id=1).start().call()
    # Another client, whose packets a socket without its filter also gets
    # when their buckets differ (the hash's key is drawn at each start).
    other = server.session(1, call_id=2).start().call()
    harness.wait_until(lambda: paced_traffic([mover], 0.2) or demux.said("on its own socket"),
                       timeout=10, interval=0, what="the busy call on its own socket")
    harness.wait_until(lambda: handler_said(server, mover, ON_OWN), timeout=5, interval=0.05,
                       what="the handler on its own socket")
    optmem = server.srv.run(["sysctl", "-n", "net.core.optmem_max"], text=True).stdout.strip()
    server.srv.run(["sysctl", "-qw", "net.core.optmem_max=0"], check=True)
    try:
        server.syslog.wait_for(BACK, pid=mover.handler, timeout=12)
        assert [line for line in demux.said("DEMUX: receiving socket ")
                if "without its filter" in line], demux.said("DEMUX")
        lu.pass_traffic([mover, other], frames=8)
        no_more_data([mover, other])
    finally:
        server.srv.run(["sysctl", "-qw", f"net.core.optmem_max={optmem}"], check=True)
    harness.wait_until(lambda: demux.said("has its filter again"), timeout=5, interval=0.1,
                       what="the filter back on")
    lu.pass_traffic([mover, other], frames=8)
    no_more_data([mover, other])
    for c in (mover, other):
        c.teardown("call_clear")
    settle(server, demux)
