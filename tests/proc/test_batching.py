# SPDX-License-Identifier: GPL-2.0-or-later
"""Batches on the data path and the kernel filter, through the real vantid
and vantilink (the test PPP peer echoing every frame).

While a handler is stopped (SIGSTOP) a burst of GRE packets waits on its
socket, so that it takes them in batches when it runs again: what it then
delivers and acknowledges must be what one packet at a time gives.  And a
handler whose client shares its address with another call's client (users
behind one NAT address) is not woken by that call's packets: the kernel
filter keeps them off its socket, which its voluntary context switches show.
"""

import os
import signal
import time

import pytest

import harness
import loadutil as lu


@pytest.fixture
def server(netns, syslog, tmp_path):
    return lu.Server(netns, syslog, tmp_path, slots=4, clients=1)


def delivery_order(seqs):
    """The send indices in the order the receive rules deliver them: by
    number from the first, a repeat of a delivered number dropped."""
    first = {}
    for i, seq in enumerate(seqs):
        first.setdefault(seq, i)
    return [first[seq] for seq in sorted(first) if seq >= seqs[0]]


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def receive_echoes(session, count, timeout=10.0):
    """The payloads of the next count data packets of the session's call, and
    every acknowledgement that came with them or alone."""
    frames, acks = [], []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        try:
            p = session.gre.recv(max(0.01, deadline - time.monotonic()))
        except TimeoutError:
            break
        if p.call_id != session.call_id:
            continue
        if p.ack is not None:
            acks.append(p.ack)
        if p.has_seq and p.payload:
            frames.append(p.payload)
    # A lone acknowledgement may follow the last echo within 50 ms.
    acks += [p.ack for p in session.gre.collect(0.3) if p.call_id == session.call_id and p.ack is not None]
    return frames, acks


BURSTS = {
    "in order": list(range(60)),
    "pairs swapped": [0] + [n for k in range(1, 40, 2) for n in (k + 1, k)],
    "repeats": [n for k in range(30) for n in ((k, k) if k % 3 == 0 else (k,))],
    "gap filled at the end": list(range(10)) + list(range(11, 40)) + [10],
    "larger than the reorder queue's reach": list(range(20)) + [21, 20] + list(range(22, 70)),
}


@pytest.mark.parametrize("name", BURSTS)
def test_burst_taken_in_batches_is_delivered_as_one_by_one(server, name):
    seqs = BURSTS[name]
    s = server.session(0, call_id=0x0101).start().call()
    os.kill(s.handler, signal.SIGSTOP)
    try:
        harness.wait_until(lambda: stopped(s.handler), what="handler stopped")
        sent = s.send(seqs=seqs, size=100)
    finally:
        os.kill(s.handler, signal.SIGCONT)
    want = [sent[i] for i in delivery_order(seqs)]
    frames, acks = receive_echoes(s, len(want))
    assert frames == want
    # Everything delivered is acknowledged, in order, up to the last number.
    assert acks and acks == sorted(acks) and acks[-1] == max(seqs), acks
    # Nothing more comes: no frame delivered twice.
    assert not [p for p in s.gre.collect(0.2) if p.call_id == s.call_id and p.payload]
    s.teardown("call_clear")


def wakeups(pid):
    """Times the process has slept and been woken (voluntary context switches)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError(f"no context switch count for {pid}")


def test_neighbour_calls_packets_never_wake_the_handler(server):
    busy = server.session(0, call_id=0x0201).start().call()
    idle = server.session(0, call_id=0x0202).start().call()
    assert busy.handler != idle.handler and busy.gre.call_id != idle.gre.call_id
    time.sleep(0.2)  # the set-up's own work done
    packets = 150
    before = {pid: wakeups(pid) for pid in (busy.handler, idle.handler)}
    # Paced, so that each packet would wake a handler it reaches on its own.
    for n in range(packets):
        busy.send(1)
        if n % 2:
            # A packet with a Call ID no call has, from the same address.
            busy.gre.send_raw(lu.pc.build_gre(idle.gre.call_id ^ 0x5A5A, b"\xff\x03\x00\x21x", seq=n))
        time.sleep(0.003)
    busy.expect_frames(busy.sent[-packets:], timeout=10)
    woken = {pid: wakeups(pid) - before[pid] for pid in before}
    # The busy handler is woken for its packets (and the echoes), the idle
    # one for next to nothing: its keep-alive has nothing due in this time.
    assert woken[busy.handler] >= packets // 2, woken
    assert woken[idle.handler] < 10, woken
    # Its own packets still reach it.
    lu.pass_traffic([idle], frames=3)
    for s in (busy, idle):
        s.teardown("call_clear")
