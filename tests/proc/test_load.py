# SPDX-License-Identifier: GPL-2.0-or-later
"""Load and churn through the real vantid and vantilink, each session with a
call, its own PPP peer and GRE traffic through the tunnel.

- Every slot busy with a session passing traffic: the next client waits in
  the listen queue until a session ends, then gets that session's slot.
- Churn: sessions set up and torn down in every way the handler knows
  (Call-Clear, Stop-Control-Connection, the client vanishing, SIGTERM to the
  handler, the PPP peer exiting); afterwards no handler or peer is left,
  every slot is free again, and the manager's descriptors and memory are
  where they started.

The quick variants (20 slots, 100 sessions) run by default; the full sizes
(the default limit of 100 connections, 2,000 sessions) only with
VANTID_SLOW=1.
"""

import pytest

import loadutil as lu
import ppppeer
import pptpclient as pc

QUICK, FULL = "quick", "full"
SIZES = {QUICK: dict(slots=20, churn=100, batch=10), FULL: dict(slots=100, churn=2000, batch=50)}
SIZE_PARAMS = [QUICK, pytest.param(FULL, marks=pytest.mark.slow)]


def peer_pair(server, handler):
    """The local:remote address pair the handler passed to its PPP peer."""
    for rec in ppppeer.read_records(server.record_dir):
        if rec["ppid"] == handler:
            return next(a for a in rec["argv"] if a.startswith("203.0.113.1:"))
    raise AssertionError(f"no PPP peer recorded for handler {handler}")


@pytest.mark.parametrize("size", SIZE_PARAMS)
def test_full_house_and_the_next_client_waits(netns, syslog, tmp_path, size):
    n = SIZES[size]["slots"]
    server = lu.Server(netns, syslog, tmp_path, slots=n, record=True)
    sessions = lu.open_sessions(server, n)
    assert len(server.handlers()) == n
    lu.pass_traffic(sessions, 2)

    waiting = server.session(n, 0x7001)
    waiting.ctrl.send(pc.build_start_ctrl_req())
    with pytest.raises(TimeoutError):
        waiting.ctrl.recv_message(timeout=1.0)
    syslog.wait_for(lu.NO_SLOT, pid=server.pid)
    lu.pass_traffic(sessions, 1)  # the waiting client disturbs nobody

    first = sessions.pop(0)
    freed_pair = peer_pair(server, first.handler)
    first.teardown("call_clear")
    waiting.ctrl.expect(pc.START_CTRL_CONN_RPLY, timeout=10)
    waiting.call()
    assert peer_pair(server, waiting.handler) == freed_pair  # the freed slot's addresses
    lu.pass_traffic(sessions + [waiting], 1)
    for s in sessions + [waiting]:
        s.teardown("call_clear")
    server.settle()


@pytest.mark.parametrize("size", SIZE_PARAMS)
def test_churn_leaves_nothing_behind(netns, syslog, tmp_path, size):
    cfg = SIZES[size]
    server = lu.Server(netns, syslog, tmp_path, slots=cfg["slots"])
    fds, kib = lu.fd_count(server.pid), lu.anon_kib(server.pid)

    done = lu.churn(server, cfg["churn"], cfg["batch"])
    assert sum(done.values()) == cfg["churn"] and min(done.values()) > 0

    server.settle()
    assert lu.fd_count(server.pid) == fds
    if not lu.sanitized(server.pid):
        # A page or two of slack for the C library's own buffers.
        assert lu.anon_kib(server.pid) <= kib + 16

    # Every slot is free: the full count is accepted at once, the next waits.
    sessions = lu.open_sessions(server, cfg["slots"], first_call_id=0x6000, call=False)
    extra = server.session(cfg["slots"], 0x7000)
    extra.ctrl.send(pc.build_start_ctrl_req())
    with pytest.raises(TimeoutError):
        extra.ctrl.recv_message(timeout=1.0)
    for s in sessions:
        s.teardown("stop_control")
    extra.ctrl.expect(pc.START_CTRL_CONN_RPLY, timeout=10)
    extra.teardown("stop_control")
    server.settle()
