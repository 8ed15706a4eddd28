# SPDX-License-Identifier: GPL-2.0-or-later
"""Soak: 20 sessions under mixed traffic and faults for a long time; the
manager's and the long-lived handlers' memory and descriptors stay flat.

Not part of any default run.  The documented command (10 minutes):

    VANTID_SLOW=1 VANTID_SOAK_SECONDS=600 /usr/bin/python3 -m pytest -s tests/proc/test_load_soak.py

(VANTID_BUILD_DIR names another build directory than build/.)

Ten sessions live the whole time: every second each passes frames of mixed
sizes (64 to 1400 bytes) both ways, and in turn they get lost, duplicated and
reordered packets and floods of Echo-Requests.  The other ten are replaced
one every two seconds, each ending in the next of the handler's ways
(Call-Clear, Stop-Control-Connection, the client vanishing, SIGTERM, the PPP
peer exiting, garbage on the control connection).  Every 30 seconds the test
prints the manager's memory and descriptors and the long-lived handlers'
memory (anonymous pages: heap and stack, counted the same whether or not a
fresh fork shares them at that moment).
"""

import os
import time

import pytest

import harness
import loadutil as lu
import pptpclient as pc

SOAK = int(os.environ.get("VANTID_SOAK_SECONDS", "0"))
pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(SOAK <= 0, reason="set VANTID_SOAK_SECONDS (600 for the soak)")]

STEADY, CHURNING = 10, 10
ENDINGS = lu.TEARDOWNS + ("garbage",)
SIZES = (64, 200, 576, 1400)


def disturb(s, turn):
    """A fault a session survives: lost, duplicated and reordered packets, or
    a flood of Echo-Requests."""
    if turn % 2 == 0:
        base = s.gre.next_seq
        f = {k: s.frame(10_000 + k) for k in range(6)}
        for k in (0, 2, 1, 3, 3, 5):  # 2 before 1, 3 twice, 4 lost
            s.gre.send_data(f[k], seq=base + k)
        time.sleep(0.35)
        s.gre.send_data(f[5], seq=base + 6)  # releases 5 after its wait
        s.gre.next_seq = base + 7
        s.expect_frames([f[0], f[1], f[2], f[3], f[5], f[5]])
    else:
        s.ctrl.send(b"".join(pc.build_echo_req(i) for i in range(200)))
        for _ in range(200):
            assert s.ctrl.recv_message(5).ctype == pc.ECHO_RPLY


def end(server, s, way):
    if way == "garbage":
        s.ctrl.send(pc.build_raw(pc.ECHO_RQST, b"\0" * 4, magic=0))
        assert s.ctrl.wait_closed(5)
        s.close()
    else:
        s.teardown(way)


def test_soak(netns, syslog, tmp_path):
    server = lu.Server(netns, syslog, tmp_path, slots=STEADY + CHURNING + 4, clients=STEADY + CHURNING)
    steady = lu.open_sessions(server, STEADY, first_call_id=0x100)
    churning = lu.open_sessions(server, CHURNING, first_call_id=0x200, start_index=STEADY)
    next_call_id = 0x300
    samples = []
    t0 = time.monotonic()
    second = turn = 0
    while time.monotonic() - t0 < SOAK:
        second += 1
        lu.pass_traffic(steady + churning, 1, size=SIZES[second % len(SIZES)])
        for s in steady + churning:
            s.keepalive()
        if second % 2 == 0:
            k = turn % CHURNING
            old = churning[k]
            end(server, old, ENDINGS[turn % len(ENDINGS)])
            harness.wait_until(lambda: not harness.process_alive(old.handler), timeout=10,
                               what="the ended session's handler to go")
            churning[k] = server.session(STEADY + k, next_call_id).start().call()
            next_call_id = next_call_id % 0xFFF0 + 1
            disturb(steady[turn % STEADY], turn // STEADY)
            turn += 1
        if second % 30 == 1:
            samples.append((round(time.monotonic() - t0), lu.anon_kib(server.pid), lu.fd_count(server.pid),
                            [lu.anon_kib(s.handler) for s in steady], len(server.others())))
            print("t=%4ds vantid %d KiB anonymous, %d fds; steady handlers %s KiB; %d processes"
                  % samples[-1])
        time.sleep(max(0.0, t0 + second - time.monotonic()))

    for s in steady + churning:
        s.teardown("call_clear")
    server.settle()
    first, last = samples[min(1, len(samples) - 1)], samples[-1]  # after the first half minute
    print(f"{turn} sessions replaced; samples: {len(samples)}")
    assert lu.fd_count(server.pid) == samples[0][2]
    if not lu.sanitized(server.pid):
        assert last[1] <= first[1] + 16, "the manager's memory grew"
        for before, after in zip(first[3], last[3]):
            assert after <= before + 16, "a long-lived handler's memory grew"
