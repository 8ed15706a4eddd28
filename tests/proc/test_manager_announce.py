# SPDX-License-Identifier: GPL-2.0-or-later
"""What the manager says about itself: where it listens once the socket is
bound, and, on SIGTERM, that it shuts down and how many sessions it leaves
to their handlers."""

import re

import pytest

import harness
import mgrutil
from harness import LOG_INFO

LISTENING = re.compile(r"^MGR: Listening on ")
SHUTDOWN = re.compile(r"^MGR: Shutting down")


@pytest.mark.parametrize("args, conf, address, reach", [
    ([], "", "0.0.0.0", "127.0.0.1"),
    (["-l", "127.0.0.2"], "", "127.0.0.2", "127.0.0.2"),
    ([], "listen 127.0.0.3\n", "127.0.0.3", "127.0.0.3"),
    (["--listen", "localhost"], "", "127.0.0.1", "127.0.0.1"),
])
def test_listening_address_is_logged_once(ns, syslog, tmp_path, args, conf, address, reach):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=args, conf=conf, wait_started=False)
    syslog.wait_for(f"MGR: Listening on {address} port 1723", pid=m.pid, level=LOG_INFO)
    # Said once the socket is bound: a client connects at the first try.
    s = ns.socket()
    s.settimeout(5)
    s.connect((reach, 1723))
    s.close()
    assert m.stop() == 0
    syslog.wait_for(SHUTDOWN, pid=m.pid)
    assert len(syslog.find(LISTENING, pid=m.pid)) == 1


def test_no_listening_line_when_the_port_is_taken(ns, syslog, tmp_path):
    first = mgrutil.Manager(ns, syslog, tmp_path / "a", wait_started=False)
    syslog.wait_for(LISTENING, pid=first.pid)
    second = mgrutil.Manager(ns, syslog, tmp_path / "b", wait_started=False)
    assert mgrutil.wait_exit(second.proc) == 255
    assert syslog.find("MGR: Couldn't create host socket", pid=second.pid)
    assert not syslog.find(LISTENING, pid=second.pid)
    assert not syslog.find(SHUTDOWN, pid=second.pid)
    assert first.stop() == 0


@pytest.mark.parametrize("conf", ["", "delegate\n"], ids=["pool", "delegate"])
@pytest.mark.parametrize("clients", [0, 1, 3])
def test_shutdown_says_how_many_sessions_are_left(ns, syslog, tmp_path, conf, clients):
    m = mgrutil.Manager(ns, syslog, tmp_path, conf=conf)
    socks = [m.client() for _ in range(clients)]
    pids = m.wait_handlers(clients) if clients else []
    assert m.stop() == 0
    line = f"MGR: Shutting down on SIGTERM; sessions left running: {clients}"
    syslog.wait_for(line, pid=m.pid, level=LOG_INFO)
    assert len(syslog.find(SHUTDOWN, pid=m.pid)) == 1
    # The handlers were indeed left running: they end with their clients.
    assert all(harness.process_alive(pid) for pid in pids)
    for s in socks:
        s.close()
    for pid in pids:
        assert mgrutil.stopped(pid)


def test_ended_handlers_are_not_counted(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path)
    gone, stays = m.client(), m.client()
    pids = m.wait_handlers(2)
    gone.close()
    # One handler ends with its client; the other still has its session.
    harness.wait_until(lambda: sum(map(harness.process_alive, pids)) == 1, timeout=5,
                       what="one handler to end")
    assert m.stop() == 0
    syslog.wait_for("MGR: Shutting down on SIGTERM; sessions left running: 1", pid=m.pid)
    stays.close()
    for pid in pids:
        assert mgrutil.stopped(pid)
