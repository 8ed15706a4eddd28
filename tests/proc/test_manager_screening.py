# SPDX-License-Identifier: GPL-2.0-or-later
"""vantid's first-packet wait without stalls: connections that send nothing
or too little wait beside the accept loop, each with its own deadline, while
well-behaved clients are served; the bounds on waiting connections, the
listen queue, the limit on live handlers in delegate mode, and Call ID bases
that no live handler holds."""

import glob
import os
import re
import subprocess

import pytest

import harness
import mgrutil
from harness import LOG_ERR, LOG_WARNING
from mgrutil import header

SLOW = "MGR: dropped slow initial connection"
SMALL = "MGR: dropped small initial connection"
PER_SOURCE = 64
WAITING = 256
# No bound on the rate of new connections, for tests that open many at once.
NO_RATE = ["-R", "0"]


def suppressed(fmt, n):
    return f'({n} similar lines suppressed: "{fmt}")'


def test_silent_and_trickling_connections_hold_up_nobody(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-t", "4"])
    silent = [m.connect() for _ in range(20)]
    # A client that sends its first bytes a few at a time is judged on what
    # has come: fewer than 12 bytes is a small first packet, at once.
    trickling = [m.client(header()[:n]) for n in (1, 4, 11)]
    for s in trickling:
        assert mgrutil.closed_by_peer(s)
    syslog.wait_for(SMALL, pid=m.pid, count=3)
    good = [m.client() for _ in range(10)]
    pids = m.wait_handlers(10)
    assert len(pids) == 10
    # Every well-behaved client was served while the silent ones still wait.
    assert all(mgrutil.still_open(s) for s in silent)
    assert not syslog.find(SLOW, pid=m.pid)
    # Each silent one is dropped once its own deadline has passed.
    for s in silent:
        assert mgrutil.closed_by_peer(s, timeout=10)
    syslog.wait_for(SLOW, pid=m.pid, level=LOG_ERR)
    for s in silent + trickling + good:
        s.close()
    assert m.stop() == 0


def test_waiting_connections_are_bounded_per_source(ns, syslog, tmp_path):
    """Many users behind one NAT address: at the address's bound its oldest
    waiting connection makes room, so that a client from there that sends
    its first message is still served."""
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-t", "30"] + NO_RATE)
    held = [m.connect() for _ in range(PER_SOURCE)]
    harness.wait_until(lambda: count_established(ns) >= PER_SOURCE, what="every connection taken in")
    good = m.client()
    m.wait_handlers(1)
    syslog.wait_for("MGR: too many connections awaiting a first packet from 127.0.0.1, "
                    "dropped the oldest", pid=m.pid, level=LOG_WARNING)
    assert mgrutil.closed_by_peer(held[0])
    assert all(mgrutil.still_open(s) for s in held[1:])
    # Another address is not held back by the first one's connections.
    other = m.connect_from("127.0.0.2")
    other.sendall(mgrutil.sccrq())
    m.wait_handlers(2)
    for s in held + [good, other]:
        s.close()
    assert m.stop() == 0


def test_a_full_wait_table_drops_its_oldest_silent_connection(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-t", "60"])
    sources = [f"127.0.1.{k}" for k in range(WAITING // PER_SOURCE)]
    silent = [m.connect_from(src) for src in sources for _ in range(PER_SOURCE)]
    harness.wait_until(lambda: count_established(ns) >= WAITING, what="every connection taken in")
    good = m.connect_from("127.0.0.2")
    good.sendall(mgrutil.sccrq())
    m.wait_handlers(1)
    syslog.wait_for("MGR: too many connections awaiting a first packet, dropped the oldest",
                    pid=m.pid, level=LOG_WARNING)
    # The oldest made room; the rest still wait.
    assert mgrutil.closed_by_peer(silent[0])
    assert all(mgrutil.still_open(s) for s in silent[1:])
    for s in silent + [good]:
        s.close()
    assert m.stop() == 0


def test_out_of_descriptors_the_manager_waits_instead_of_spinning(ns, syslog, tmp_path):
    """accept fails with EMFILE while a connection stays queued: the manager
    leaves the listener alone for a while instead of finding it readable at
    once, again and again; once descriptors are free it takes the queue."""
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-t", "30"])
    subprocess.run(["prlimit", f"--pid={m.pid}", "--nofile=12:12"], check=True)
    silent = []
    for _ in range(12):
        silent.append(m.connect())
    syslog.wait_for("accept: Too many open files", pid=m.pid, level=LOG_ERR)
    before = mgrutil.cpu_seconds(m.pid)
    mgrutil.sleep(1.5)
    # A spinning loop would have used the whole 1.5 s.
    assert mgrutil.cpu_seconds(m.pid) - before < 0.5
    for s in silent:
        s.close()
    good = m.client()
    assert len(m.wait_handlers(1)) == 1
    good.close()
    assert m.stop() == 0


def count_established(ns):
    r = ns.run(["ss", "-Htn", "state", "established", "sport", "=", ":1723"], timeout=5)
    return len(r.stdout.decode().splitlines())


def test_burst_of_clients_fits_the_listen_queue(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path)
    # The handshakes below are not retried: the socket must be listening.
    syslog.wait_for(re.compile(r"^MGR: Listening on "), pid=m.pid)
    before = mgrutil.listen_overflows(ns)
    # 64 handshakes at once (from four addresses, each within its bound of
    # waiting connections), before the manager has taken any of them.
    socks = []
    for k in range(64):
        s = ns.socket()
        s.bind((f"127.0.2.{k % 4}", 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 1723))
        socks.append(s)
    for s in socks:
        s.settimeout(5)
        s.sendall(mgrutil.sccrq())
    m.wait_handlers(64, timeout=20)
    assert mgrutil.listen_overflows(ns) == before
    for s in socks:
        s.close()
    assert m.stop() == 0


def test_repeated_screening_lines_are_rate_limited_with_a_count(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path)
    bad = header(magic=0xDEADBEEF)
    for _ in range(30):
        s = m.client(bad)
        assert mgrutil.closed_by_peer(s)
        s.close()
    syslog.wait_for("MGR: initial packet bad magic", pid=m.pid, count=5)
    mgrutil.sleep(1.1)
    s = m.client(bad)
    assert mgrutil.closed_by_peer(s)
    syslog.wait_for(suppressed("MGR: initial packet bad magic", 25), pid=m.pid, level=LOG_WARNING)
    syslog.wait_for("MGR: initial packet bad magic", pid=m.pid, count=6)
    mgrutil.sleep(0.2)
    assert len(syslog.find("MGR: initial packet bad magic", pid=m.pid)) == 6
    s.close()
    assert m.stop() == 0


@pytest.mark.parametrize("how, args, conf", [
    ("option", ["-C", "2"], ""),
    ("key", [], "connections 2\n"),
])
def test_delegate_mode_holds_live_handlers_to_the_set_limit(ns, syslog, tmp_path, how, args, conf):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-D", "-d"] + args, conf=conf)
    first, second = m.client(), m.client()
    h0, h1 = m.wait_handlers(2)
    third = m.client()
    syslog.wait_for("MGR: Limit of 2 handlers reached - no more clients can connect!",
                    pid=m.pid, level=LOG_ERR)
    # Held back: the third waits in the listen queue, not screened, not served.
    mgrutil.sleep(0.5)
    assert len(m.handlers()) == 2 and mgrutil.still_open(third)
    first.close()
    (h2,) = set(m.wait_handlers(3)) - {h0, h1}
    assert m.stdin(h2, mgrutil.SCCRQ_LEN) == mgrutil.sccrq()
    for s in (second, third):
        s.close()
    assert m.stop() == 0


def test_delegate_mode_without_a_set_limit_takes_many_clients(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-D", "-L", "200"] + NO_RATE)
    clients = [m.client() for _ in range(120)]
    assert len(m.wait_handlers(120, timeout=20)) == 120
    assert not syslog.find(re.compile(r"^MGR: Limit of \d+ handlers reached"), pid=m.pid)
    for c in clients:
        c.close()
    assert m.stop() == 0


def forget(m, pid):
    """Drops a handler's records once read: pids may come round again."""
    for path in glob.glob(os.path.join(m.record_dir, f"handler-{pid}.*")):
        os.unlink(path)


@pytest.mark.parametrize("mode", ["pool", "delegate"])
def test_no_live_handler_shares_a_call_id_base(ns, syslog, tmp_path, mode):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=(["-D"] if mode == "delegate" else []) + NO_RATE)
    entry = 7 if mode == "delegate" else 9
    kept = m.client()
    (kept_pid,) = m.wait_handlers(1)
    kept_base = int(m.argv(kept_pid)[entry])
    launched, batch = 0, 40
    while launched < 600:
        clients = [m.client() for _ in range(batch)]
        pids = [p for p in m.wait_handlers(batch + 1, timeout=10) if p != kept_pid]
        bases = [int(m.argv(p)[entry]) for p in pids]
        assert len(bases) == batch
        # Among the live handlers no base is held twice, the kept call's
        # base least of all, though the counter wraps after 512 launches.
        assert len(set(bases)) == batch and kept_base not in bases
        assert all(b % 128 == 0 and 0 <= b <= 65408 for b in bases)
        for c in clients:
            c.close()
        for p in pids:
            mgrutil.stopped(p)
            forget(m, p)
        launched += batch
    assert harness.process_alive(kept_pid)
    kept.close()
    assert m.stop() == 0
