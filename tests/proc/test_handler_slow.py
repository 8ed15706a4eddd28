# SPDX-License-Identifier: GPL-2.0-or-later
"""The handler's long waits, on its real clocks: the 60-second keep-alive
and the 5-second waits of the disconnect sequence.  Cases run side by side
in one test each, so the whole file takes about two minutes."""

import struct
import threading
import time

import pytest

import harness
import pptpclient as pc
from linkrig import Handler, vector

pytestmark = pytest.mark.slow


def echo_identifier(n):
    # The handler writes its counter in its own byte order.
    return struct.pack("=I", n)


def test_keepalive_echo_requests_and_session_time_out(netns, syslog, tmp_path):
    ns = netns("ka")
    rec = tmp_path / "rec"
    rec.mkdir()
    silent = Handler(ns, syslog, vector(debug=1, base=0), record_dir=str(rec))
    answering = Handler(ns, syslog, vector(debug=1, base=128))
    no_call = Handler(ns, syslog, vector(debug=1, base=256))
    try:
        t0 = time.monotonic()
        silent.client.start_control()
        silent.client.outgoing_call(call_id=3)
        answering.client.start_control()
        answering.client.outgoing_call(call_id=4)
        no_call.client.start_control()
        results = {}

        def run_no_call():
            # Closed a minute after its start, without an Echo-Request.
            try:
                m = no_call.client.recv_message(timeout=75)
            except (EOFError, ConnectionError) as e:
                m = e
            results["no_call"] = (m, time.monotonic(), no_call.wait_exit(timeout=10))

        def run_answering():
            c = answering.client
            first = c.recv_message(timeout=75)
            t1 = time.monotonic()
            c.send(pc.build_echo_rply(first.identifier))
            second = c.recv_message(timeout=75)
            results["answering"] = (first, t1, second, time.monotonic())

        th = threading.Thread(target=run_answering)
        th.start()
        th_no_call = threading.Thread(target=run_no_call)
        th_no_call.start()
        c = silent.client
        req = c.recv_message(timeout=75)
        t_req = time.monotonic()
        assert (req.ctype, req.identifier) == (pc.ECHO_RQST, echo_identifier(1))
        assert 59 <= t_req - t0 <= 70
        # Unanswered for 60 s, the request ends the connection; the open
        # call is cleared.
        cdn = c.recv_message(timeout=75)
        t_end = time.monotonic()
        assert cdn.ctype == pc.CALL_DISCONN_NTFY and cdn.result_code == 3
        assert 59.5 <= t_end - t_req <= 61.5
        assert c.recv_message().ctype == pc.STOP_CTRL_CONN_RQST
        c.send(pc.build_stop_ctrl_rply())
        assert silent.wait_exit() == 1
        silent.log("CTRL: Session timed out, ending call", level=harness.LOG_INFO)
        silent.log("CTRL: Sending ECHO REQ id 1", level=harness.LOG_DEBUG)
        assert "CTRL: Sending ECHO REQ id 2" not in silent.texts()

        th.join(timeout=90)
        first, t1, second, t2 = results["answering"]
        assert (first.identifier, second.identifier) == (echo_identifier(1), echo_identifier(2))
        # The next request only after the reply and another quiet minute.
        assert 59 <= t2 - t1 <= 70
        assert harness.process_alive(answering.pid)
        assert "CTRL: Session timed out, ending call" not in answering.texts()

        th_no_call.join(timeout=90)
        m, t_closed, status = results["no_call"]
        assert not isinstance(m, pc.Message), m
        assert 59 <= t_closed - t0 <= 70
        assert status == 1
        no_call.log("CTRL: No call placed within 60 seconds, closing", level=harness.LOG_INFO)
        assert "CTRL: Sending ECHO REQ id 1" not in no_call.texts()
    finally:
        silent.close()
        answering.close()
        no_call.close()


def test_disconnect_waits_five_seconds_per_message(netns, syslog):
    ns = netns("dw")
    silent = Handler(ns, syslog, vector(debug=1))
    clearing = Handler(ns, syslog, vector(debug=1))
    try:
        for h in (silent, clearing):
            h.client.start_control()
            h.client.outgoing_call(call_id=4)
        for h in (silent, clearing):
            h.terminate()
        for h in (silent, clearing):
            assert h.client.recv_message().ctype == pc.CALL_DISCONN_NTFY
            assert h.client.recv_message().ctype == pc.STOP_CTRL_CONN_RQST
        # A Call-Clear-Request every second keeps the waits going until the
        # bound of 10 s on the whole sequence; the silent client's wait ends
        # 5 s after the request.
        t0 = time.monotonic()
        ends, sent = {}, 0
        while len(ends) < 2 and time.monotonic() - t0 < 20:
            now = time.monotonic() - t0
            for h in (silent, clearing):
                if h not in ends and h.proc.poll() is not None:
                    ends[h] = now
            if sent < 7 and now >= sent + 1 and clearing not in ends:
                clearing.client.send(pc.build_call_clear_req(4))
                sent += 1
            time.sleep(0.02)
        assert 4.5 <= ends[silent] <= 6.5
        assert 9.5 <= ends[clearing] <= 11
        assert (silent.proc.returncode, clearing.proc.returncode) == (1, 1)
        clearing.log("CTRL: Exiting now")
        assert clearing.texts().count(
            "CTRL: Got call clear request after call manually shutdown - buggy client") == 7
    finally:
        silent.close()
        clearing.close()
