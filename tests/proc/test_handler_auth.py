# SPDX-License-Identifier: GPL-2.0-or-later
"""What pppd tells vantilink through its plugin, and the bound it serves: a
call whose peer has not authenticated 30 s after its start is ended with the
goodbye, and a connection that has started three calls none of which
authenticated is closed at its next Outgoing-Call-Request.  The stand-in
pppd (tests/tools/ppppeer.py) sends the plugin's messages on the socket the
handler names in its arguments, or none.  A single call that never
authenticates, ended at its bound, is in test_status.py (its summary)."""

import re
import time

import pytest

import harness
import pptpclient as pc
from linkrig import Handler, vector


@pytest.fixture
def rec(tmp_path):
    d = tmp_path / "rec"
    d.mkdir()
    return str(d)


def start(ns, syslog, rec, env, **settings):
    h = Handler(ns, syslog, vector(base=256, **settings), record_dir=rec, env=env)
    h.client.start_control()
    return h


def expect_goodbye(h):
    """The call cleared, then the connection; the handler ends."""
    c = h.client
    c.expect(pc.CALL_DISCONN_NTFY, timeout=10)
    c.expect(pc.STOP_CTRL_CONN_RQST, timeout=10)
    c.send(pc.build_stop_ctrl_rply())
    assert h.wait_exit(timeout=10) == 1


def place_call(c, call_id):
    """An Outgoing-Call-Request; a call it replaces is told of its end first."""
    replaced = c.peer_call_id
    c.send(pc.build_out_call_req(call_id=call_id))
    if replaced is not None:
        assert c.expect(pc.CALL_DISCONN_NTFY).call_id == replaced
    r = c.expect(pc.OUT_CALL_RPLY)
    c.call_id, c.peer_call_id = call_id, r.call_id
    return r


def test_authenticated_call_names_its_user(ns, syslog, rec):
    h = start(ns, syslog, rec, {"VANTID_PEER_USER": "alice",
                                "VANTID_PEER_IPUP": "198.51.100.1 198.51.100.9 ppp3"})
    try:
        h.client.outgoing_call(call_id=0x11)
        h.log("CTRL: Peer authenticated as alice", level=harness.LOG_INFO)
        h.client.call_clear(0x11)
        m = h.log(re.compile(r"^CTRL: Call summary: client 127\.0\.0\.1, user alice, call 0011/[0-9A-F]{4}, "
                             r"ended by the client's Call-Clear-Request after "), level=harness.LOG_INFO)
        assert m.pid == h.pid
        assert h.wait_exit() == 1
    finally:
        h.close()


@pytest.mark.parametrize("env,logged", [
    ({"VANTID_PEER_AUTH": "refused"}, "CTRL: pppd refused the peer's authentication"),
    # Garbage first: each message is skipped, and the good one after still counts.
    ({"VANTID_PEER_AUTH": "hex:63,0105,0105626f62627901,01076d616c6c6f7279"},
     "CTRL: Discarding a malformed message from pppd's plugin"),
])
def test_what_pppd_says_is_logged(ns, syslog, rec, env, logged):
    h = start(ns, syslog, rec, env)
    try:
        h.client.outgoing_call()
        h.log(logged)
        if "hex" in env["VANTID_PEER_AUTH"]:
            h.log("CTRL: Peer authenticated as mallory")
        h.client.call_clear()
        assert h.wait_exit() == 1
    finally:
        h.close()


def test_fourth_call_without_authentication_closes(ns, syslog, rec):
    h = start(ns, syslog, rec, {"VANTID_PEER_AUTH": "none"})
    try:
        c = h.client
        for k in range(3):
            place_call(c, 0x21 + k)
        h.wait_peers(3)
        c.send(pc.build_out_call_req(call_id=0x24))
        expect_goodbye(h)
        h.log("CTRL: 3 calls without authentication, closing", level=harness.LOG_INFO)
        h.log(re.compile(r"^CTRL: Call summary: client 127\.0\.0\.1, user \(none\), call 0023/[0-9A-F]{4}, "
                         r"ended by too many calls without authentication after "))
        assert len(h.peers()) == 3  # no fourth pppd
    finally:
        h.close()


@pytest.mark.parametrize("wait,tries", [(5, 3), (6, 1)])
def test_bound_set_by_the_manager(ns, syslog, rec, wait, tries):
    """The manager's authtimeout and authtries: a call that never
    authenticates is ended at its bound; with one try, a second request
    ends the connection at once."""
    h = start(ns, syslog, rec, {"VANTID_PEER_AUTH": "none"}, auth_wait=wait, auth_tries=tries)
    try:
        c = h.client
        c.outgoing_call()
        placed = time.monotonic()
        if tries == 1:
            c.send(pc.build_out_call_req(call_id=0x42))
            expect_goodbye(h)
            assert time.monotonic() - placed < wait - 1
            h.log("CTRL: 1 calls without authentication, closing")
        else:
            expect_goodbye(h)
            assert wait - 0.5 <= time.monotonic() - placed <= wait + 3
            h.log(f"CTRL: Call not authenticated within {wait} seconds, ending it")
    finally:
        h.close()


@pytest.mark.slow
def test_call_request_every_25_seconds_is_ended(ns, syslog, rec):
    """The holder: a new Outgoing-Call-Request before each pppd gives up.
    Its three calls run 25 s each, its fourth request ends the connection;
    without the tries it would be the third call's bound (80 s)."""
    h = start(ns, syslog, rec, {"VANTID_PEER_AUTH": "none"})
    try:
        c = h.client
        began = time.monotonic()
        for k in range(3):
            place_call(c, 0x31 + k)
            time.sleep(max(0.0, began + 25 * (k + 1) - time.monotonic()))
        c.send(pc.build_out_call_req(call_id=0x34))
        expect_goodbye(h)
        assert time.monotonic() - began < 3 * 30
        assert len(h.peers()) == 3
    finally:
        h.close()
