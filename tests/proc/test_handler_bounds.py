# SPDX-License-Identifier: GPL-2.0-or-later
"""Work one control connection can make its handler do stays bounded: at
most one pppd alive however many Outgoing-Call-Requests come, and one start
every 200 ms, Call IDs that
stay inside the handler's range, and a disconnect sequence that ends within
its bound whatever the client sends."""

import stat
import subprocess
import time

import pytest

import harness
import pptpclient as pc
from linkrig import Handler, vector, wait_gone

HANGS_UP = "exec cat"                       # ends when its terminal is hung up
IGNORES_HANGUP = "trap '' HUP; exec sleep 60"  # must be killed
# The peer authenticates, as pppd's plugin tells the handler.
AUTHENTICATES = (f"/usr/bin/python3 -c 'import os, sys; sys.path.insert(0, \"{harness.TOOLS_SRC}\"); "
                 "import ppppeer; ppppeer.tell_handler(sys.argv, os.environ)' \"$@\"")


def stand_in(tmp_path, body):
    """A pppd stand-in that records, as it starts, its pid and the handler's
    other live children, then runs body on the terminal."""
    starts = tmp_path / "starts"
    script = tmp_path / "pppd"
    script.write_text("#!/bin/sh\n"
                      f'echo "$$ $(cat /proc/$PPID/task/$PPID/children)" >> {starts}\n'
                      f"{AUTHENTICATES}\n"
                      f"{body}\n")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(script), starts


def read_starts(starts):
    out = []
    for line in starts.read_text().splitlines():
        pid, *children = (int(x) for x in line.split())
        out.append((pid, [c for c in children if c != pid]))
    return out


@pytest.mark.parametrize("body, requests, killed, paced", [
    (HANGS_UP, 8, False, False),
    # Through the handler's 128 Call IDs and round again: 40 s of starts,
    # each asked for once the call before has authenticated.
    pytest.param(HANGS_UP, 200, False, True, marks=pytest.mark.slow),
    (IGNORES_HANGUP, 4, True, False),
])
def test_outgoing_call_storm_keeps_one_pppd(ns, syslog, tmp_path, body, requests, killed, paced):
    program, starts = stand_in(tmp_path, body)
    h = Handler(ns, syslog, vector(base=256, program=program))
    try:
        c = h.client
        c.start_control()
        sent_at = time.monotonic()
        replies = []

        def reply():
            if replies:
                # The call it replaces is told first: General Error, No-Resource.
                cdn = c.expect(pc.CALL_DISCONN_NTFY, timeout=20)
                assert (cdn.call_id, cdn.result_code, cdn.error_code) == \
                    (replies[-1].call_id, pc.CDN_GENERAL_ERROR, pc.ERR_NO_RESOURCE)
            replies.append(c.expect(pc.OUT_CALL_RPLY, timeout=20))

        if paced:
            for k in range(requests):
                c.send(pc.build_out_call_req(call_id=k + 1))
                reply()
                h.log("CTRL: Peer authenticated as tester", count=k + 1, timeout=10)
        else:
            # Replaced before their peers can authenticate: three calls,
            # then the goodbye for the third.
            c.send(b"".join(pc.build_out_call_req(call_id=k + 1) for k in range(requests)))
            for _ in range(3):
                reply()
            c.expect(pc.CALL_DISCONN_NTFY, timeout=10)
            c.expect(pc.STOP_CTRL_CONN_RQST, timeout=10)
            h.log("CTRL: 3 calls without authentication, closing", level=harness.LOG_INFO)
        starts_made = len(replies)
        # However fast they are asked for, calls start 200 ms apart.
        assert time.monotonic() - sent_at >= 0.2 * (starts_made - 1)
        # Call IDs run through the handler's own 128 from a point drawn in
        # the block of its base 256, then on from the block's start: never
        # into the next handler's range.
        ids = [r.call_id for r in replies]
        start = ids[0] - 0x0100
        assert ids == [0x0100 + (start + k) % 128 for k in range(starts_made)]
        assert [r.peer_call_id for r in replies] == [k + 1 for k in range(starts_made)]
        harness.wait_until(lambda: len(read_starts(starts)) == starts_made, timeout=10,
                           what=f"{starts_made} pppd starts")
        # Each pppd found no other alive beside it when it started.
        assert all(others == [] for _, others in read_starts(starts))
        pids = [pid for pid, _ in read_starts(starts)]
        assert all(not harness.process_alive(p) for p in pids[:-1])
        if killed:
            h.log(f"CTRL: pppd {pids[0]} did not end after its terminal hung up, killing it",
                  level=harness.LOG_WARNING)
        if paced:
            c.call_clear(requests)
        else:
            c.send(pc.build_stop_ctrl_rply())
        assert h.wait_exit(timeout=20) == 1
        # The last one too is gone once the handler has ended.
        wait_gone(pids[-1])
    finally:
        h.close()


def test_disconnect_sequence_is_bounded_whatever_the_client_sends(ns, syslog, tmp_path):
    program, _ = stand_in(tmp_path, HANGS_UP)
    h = Handler(ns, syslog, vector(base=256, program=program))
    try:
        c = h.client
        c.start_control()
        own = c.outgoing_call(call_id=9).call_id
        h.terminate()
        stopped_at = time.monotonic()
        cdn = c.expect(pc.CALL_DISCONN_NTFY)
        assert (cdn.call_id, cdn.result_code, cdn.error_code) == (own, pc.CDN_ADMIN_SHUTDOWN, 0)
        stop = c.expect(pc.STOP_CTRL_CONN_RQST)
        assert stop.reason == 1
        # A Call-Clear-Request every 2 s neither counts as a retry nor ends
        # the wait; only the bound of 10 s on the whole sequence does, well
        # inside the 15 s a service stop waits.
        sent = 0
        deadline = time.monotonic() + 20
        while h.proc.poll() is None and time.monotonic() < deadline:
            try:
                c.send(pc.build_call_clear_req(9))
            except OSError:
                break
            sent += 1
            try:
                h.proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        assert h.proc.poll() == 1
        assert 9.5 <= time.monotonic() - stopped_at < 12
        h.log("CTRL: Disconnect sequence not finished within 10 seconds - giving up",
              level=harness.LOG_WARNING)
        assert 4 <= sent <= 6
        # Nothing more was sent to the client after the stop request.
        assert c.wait_closed() and c.late == []
    finally:
        h.close()
