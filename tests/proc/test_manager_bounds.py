# SPDX-License-Identifier: GPL-2.0-or-later
"""vantid's bounds per source address: live handlers and waiting connections
per address, sources served in turn, the rate of new connections, the whole
first message within the first-packet time-out, and the counters the manager
keeps of each refusal.  One address, however it behaves, never shuts out a
client from another."""

import os
import re
import signal
import threading
import time

import pytest

import harness
import mgrutil
import pptpclient as pc
from harness import LOG_ERR, LOG_WARNING
from mgrutil import header

SLOW = "MGR: dropped slow initial connection"
SMALL = "MGR: dropped small initial connection"
RATE = "MGR: too many new connections from 127.0.0.5, refused"
NO_RATE = ["-R", "0"]
ATTACKER, GOOD = "127.0.0.5", "127.0.0.2"


def manager(ns, syslog, tmp_path, args=(), **kw):
    status = tmp_path / "status"
    status.mkdir(exist_ok=True)
    return mgrutil.Manager(ns, syslog, tmp_path, args=list(args), status_dir=str(status), **kw)


def stats(m):
    return mgrutil.read_manager_stats(m.status_dir)


def wait_count(m, name, want, timeout=5):
    return harness.wait_until(lambda: (s := stats(m)) and s[name] >= want and s, timeout=timeout,
                              what=f"{name} to reach {want}")


def client_from(m, source, data=None):
    s = m.connect_from(source)
    s.sendall(mgrutil.sccrq() if data is None else data)
    return s


def zero_but(s, names):
    return {k: v for k, v in s.items() if k in mgrutil.COUNT_NAMES and k not in names and v}


# ---- each refusal cause, counted ----

def cause_bad_first(m):
    s = m.client(header(magic=0xDEADBEEF))
    assert mgrutil.closed_by_peer(s)
    return [s], {"accepted": 1, "refused_bad_first": 1}


def cause_first_timeout(m):
    s = m.connect()
    assert mgrutil.closed_by_peer(s, timeout=5)
    return [s], {"accepted": 1, "refused_first_timeout": 1}


def cause_rate(m):
    socks = [m.connect() for _ in range(3)]  # a burst of 2 allowed
    assert mgrutil.closed_by_peer(socks[2])
    return socks, {"accepted": 3, "refused_rate": 1}


def cause_per_source(m):
    socks = [m.connect() for _ in range(3)]  # 2 may wait from one address
    assert mgrutil.closed_by_peer(socks[0])
    return socks, {"accepted": 3, "refused_per_source": 1}


def cause_full_table(m):
    # 4 addresses of 64 fill the 256 places; a fifth address's connection
    # pushes out the oldest of the busiest.
    socks = [m.connect_from(f"127.0.3.{k // 64}") for k in range(256)]
    harness.wait_until(lambda: stats(m)["accepted"] >= 256, what="256 accepted")
    socks.append(m.connect_from("127.0.3.9"))
    assert mgrutil.closed_by_peer(socks[0])
    return socks, {"accepted": 257, "refused_no_slot": 1}


def cause_launch(m):
    s = m.client()
    m.wait_handlers(1)
    return [s], {"accepted": 1, "handlers_launched": 1}


COUNTER_CASES = [
    (cause_bad_first, []),
    (cause_first_timeout, ["-t", "1"]),
    (cause_rate, ["-R", "1", "-B", "2"]),
    (cause_per_source, ["-L", "2", "-t", "30"] + NO_RATE),
    (cause_full_table, ["-t", "30"] + NO_RATE),
    (cause_launch, []),
]


def test_each_refusal_is_counted_and_the_page_goes_at_exit(ns, syslog, tmp_path):
    for k, (cause, args) in enumerate(COUNTER_CASES):
        d = tmp_path / f"case{k}"
        d.mkdir()
        m = manager(ns, syslog, d, args)
        assert stats(m)["pid"] == m.pid
        socks, want = cause(m)
        name = [n for n in want if n != "accepted"][0]
        got = wait_count(m, name, want[name])
        assert {n: got[n] for n in want} == want, cause.__name__
        assert zero_but(got, want) == {}, cause.__name__
        live = got["live_handlers"]
        assert live == (1 if cause is cause_launch else 0), cause.__name__
        for s in socks:
            s.close()
        if cause is cause_launch:
            harness.wait_until(lambda: stats(m)["live_handlers"] == 0, what="live handlers 0")
        assert m.stop() == 0
        assert stats(m) is None, "manager.stats left behind"


# ---- live handlers per source, and sources served in turn ----

def test_live_handlers_are_bounded_per_source(ns, syslog, tmp_path):
    m = manager(ns, syslog, tmp_path, ["-L", "2"] + NO_RATE)
    first = [m.client() for _ in range(2)]
    h = m.wait_handlers(2)
    third = m.client(mgrutil.sccrq() + b"THIRD")
    mgrutil.sleep(0.5)
    # The third waits, screened, while another address is served.
    assert m.handlers() == h and mgrutil.still_open(third)
    other = client_from(m, GOOD)
    m.wait_handlers(3)
    assert stats(m)["live_handlers"] == 3
    served = set(m.handlers())
    first[0].close()
    (pid,) = set(m.wait_handlers(4)) - served
    # A handler of the address ended: its waiting client takes the place.
    assert m.stdin(pid, mgrutil.SCCRQ_LEN + 5).endswith(b"THIRD")
    for s in first + [third, other]:
        s.close()
    assert m.stop() == 0


def test_a_freed_place_goes_to_the_next_source_in_turn(ns, syslog, tmp_path):
    m = manager(ns, syslog, tmp_path, ["-C", "2", "-L", "8"] + NO_RATE,
                conf="remoteip 203.0.113.10-19\nlocalip 203.0.113.1\n")
    syslog.wait_for("MGR: one address may hold all 2 places (per-source limit 8)", pid=m.pid,
                    level=LOG_WARNING)
    held = [client_from(m, ATTACKER) for _ in range(2)]
    h = m.wait_handlers(2)
    # More from the same address, then one from another: all wait.
    queued = [client_from(m, ATTACKER, mgrutil.sccrq() + b"A%d" % k) for k in range(4)]
    mgrutil.sleep(0.3)
    late = client_from(m, GOOD, mgrutil.sccrq() + b"GOOD")
    mgrutil.sleep(0.3)
    assert len(m.handlers()) == 2
    held[0].close()
    (nxt,) = set(m.wait_handlers(3)) - set(h)
    # The other address's client goes first, though it came last.
    assert m.stdin(nxt, mgrutil.SCCRQ_LEN + 4).endswith(b"GOOD")
    held[1].close()
    (after,) = set(m.wait_handlers(4)) - set(h) - {nxt}
    assert m.stdin(after, mgrutil.SCCRQ_LEN + 2).endswith(b"A0")  # then the oldest of the first
    for s in held + queued + [late]:
        s.close()
    assert m.stop() == 0


# ---- the slot-holding attack ----

class Holder(threading.Thread):
    """Keeps `count` connections from one address open, each having sent a
    Start-Control-Connection-Request and nothing else; whatever is closed is
    opened again."""

    def __init__(self, m, source, count):
        super().__init__(daemon=True)
        self.m, self.source, self.count = m, source, count
        self.stop_flag = threading.Event()
        self.opened = 0
        self.socks = []

    def open_one(self):
        s = self.m.ns.socket()
        s.bind((self.source, 0))
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", 1723))
            s.sendall(mgrutil.sccrq())
        except OSError:
            s.close()
            return
        s.setblocking(False)
        self.socks.append(s)
        self.opened += 1

    def run(self):
        while not self.stop_flag.is_set():
            alive = []
            for s in self.socks:
                try:
                    gone = s.recv(4096) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    s.close()
                else:
                    alive.append(s)
            self.socks = alive
            while len(self.socks) < self.count and not self.stop_flag.is_set():
                self.open_one()
            time.sleep(0.05)

    def finish(self):
        self.stop_flag.set()
        self.join(timeout=10)
        for s in self.socks:
            s.close()


def handlers_of(m, source):
    tag = f"vantid [{source}".encode()
    out = []
    for pid in harness.children_of(m.pid):
        try:
            if harness.process_alive(pid) and harness.cmdline(pid).startswith(tag):
                out.append(pid)
        except OSError:
            pass
    return out


def test_one_address_holding_connections_never_shuts_out_another(ns, syslog, tmp_path):
    m = manager(ns, syslog, tmp_path, ["-C", "20", "-L", "8"] + NO_RATE,
                conf="remoteip 203.0.113.10-40\nlocalip 203.0.113.1\n", program=harness.VANTID_LINK)
    holder = Holder(m, ATTACKER, 200)
    holder.start()
    try:
        harness.wait_until(lambda: holder.opened >= 200, timeout=20, what="the attack in place")
        # From here on the attacker keeps reopening what the manager closes.
        waits = []
        for _ in range(5):
            t0 = time.monotonic()
            c = pc.PptpClient(m.connect_from(GOOD))
            assert c.start_control(timeout=1.0).result_code == 1
            waits.append(time.monotonic() - t0)
            c.close()
        # Connected and answered within a second: no SYN of the good client
        # was lost to a full listen queue (its retry would come after 1 s).
        assert max(waits) < 1.0
        # The attacker has its bound of handlers and no more (each shows its
        # client in its process title).
        assert len(handlers_of(m, ATTACKER)) == 8
        assert stats(m)["refused_per_source"] > 0
    finally:
        holder.finish()
    assert m.stop() == 0


# ---- the churn flood ----

def churn(m, source, seconds):
    """Connects from source, sends a Start-Control-Connection-Request (so
    that the connection passes the first-packet screen) and closes at once,
    as fast as it can."""
    end = time.monotonic() + seconds
    msg = mgrutil.sccrq()
    n = 0
    while time.monotonic() < end:
        s = m.ns.socket()
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", 1723))
            s.sendall(msg)
            n += 1
        except OSError:
            pass
        s.close()
    return n


def test_a_churning_address_is_held_to_its_rate_and_its_lines_are_bounded(ns, syslog, tmp_path):
    # The defaults: 10 new connections a second, a burst of 64.
    m = manager(ns, syslog, tmp_path, program=harness.VANTID_LINK)
    before = len(syslog.messages())
    t0 = time.monotonic()
    tried = churn(m, ATTACKER, 3.0)
    # A client from elsewhere is served in the middle of it all.
    flood = threading.Thread(target=churn, args=(m, ATTACKER, 2.0), daemon=True)
    flood.start()
    c = pc.PptpClient(m.connect_from(GOOD))
    assert c.start_control(timeout=2.0).result_code == 1
    c.close()
    flood.join(timeout=10)
    elapsed = time.monotonic() - t0
    s = wait_count(m, "refused_rate", 1)
    assert tried > 300
    # Forks held to the bucket: the burst, then 10 a second (and the good one).
    assert s["handlers_launched"] <= 64 + 10 * elapsed + 1 + 5
    assert s["refused_rate"] >= tried - s["handlers_launched"]
    mgrutil.sleep(1.5)  # handlers of the flood end, and their lines come in
    lines = syslog.messages()[before:]
    handler_lines = [x for x in lines if x.pid != m.pid]
    manager_lines = [x for x in lines if x.pid == m.pid]
    # Handlers while the bucket is more than half full write their six
    # lines; later ones (and the good client's) hold theirs back.
    assert len(handler_lines) <= 6 * 33 + 6
    # Each manager line repeats at most 5 times a second, then is counted.
    assert len(manager_lines) <= 14 * (elapsed + 2.5)
    syslog.wait_for(RATE, pid=m.pid, level=LOG_WARNING)
    # The refusals beyond the first few are counted, not written.
    syslog.wait_for(re.compile(r'^\(\d+ similar lines suppressed: "MGR: too many new '
                               r'connections from %s, refused"\)$'), pid=m.pid, level=LOG_WARNING)
    assert m.stop() == 0


def test_a_churning_address_gets_handlers_that_hold_their_lines(ns, syslog, tmp_path):
    m = manager(ns, syslog, tmp_path, ["-B", "4", "-R", "1"])
    socks = [m.client() for _ in range(4)]
    pids = m.wait_handlers(4)
    marked = [p for p in pids if b"VANTID_SOURCE_CHURNING=1" in m.record(p, "env")]
    # Tokens 3 and 2 left: passed; 1 and 0 left: the source is churning.
    assert len(marked) == 2
    syslog.wait_for("MGR: 127.0.0.1 opens connections fast: its handler holds back its lines "
                    "until a call is placed", pid=m.pid)
    for s in socks:
        s.close()
    assert m.stop() == 0


# ---- the whole first message within the time-out ----

def test_a_trickled_first_message_is_dropped_at_the_time_out(ns, syslog, tmp_path):
    m = manager(ns, syslog, tmp_path, ["-t", "2"])
    msg = mgrutil.sccrq()
    trickle = m.connect_from(ATTACKER)
    trickle.sendall(msg[:12])
    t0 = time.monotonic()
    cpu = mgrutil.cpu_seconds(m.pid)
    # Meanwhile a client from elsewhere is served.
    good = client_from(m, GOOD)
    (pid,) = m.wait_handlers(1)
    k = 12
    while time.monotonic() - t0 < 1.5:
        trickle.sendall(msg[k:k + 1])
        k += 1
        time.sleep(0.25)
    assert mgrutil.closed_by_peer(trickle, timeout=3)
    assert time.monotonic() - t0 < 3.5
    syslog.wait_for(SLOW, pid=m.pid, level=LOG_ERR)
    assert m.handlers() == [pid]
    # Waiting for the rest did not keep the loop busy.
    assert mgrutil.cpu_seconds(m.pid) - cpu < 0.5
    assert wait_count(m, "refused_first_timeout", 1)["handlers_launched"] == 1
    for s in (trickle, good):
        s.close()
    assert m.stop() == 0


def test_a_first_message_in_pieces_passes_once_whole(ns, syslog, tmp_path):
    m = manager(ns, syslog, tmp_path, ["-t", "5"])
    msg = mgrutil.sccrq()
    c = m.connect()
    c.sendall(msg[:12])
    mgrutil.sleep(0.3)
    c.sendall(msg[12:100])
    mgrutil.sleep(0.3)
    assert m.handlers() == []
    c.sendall(msg[100:])
    (pid,) = m.wait_handlers(1)
    # The handler reads the message itself, every byte of it.
    assert m.stdin(pid, len(msg)) == msg
    # A client that closes before its message is whole is dropped as small.
    short = m.connect()
    short.sendall(msg[:40])
    mgrutil.sleep(0.2)
    short.close()
    syslog.wait_for(SMALL, pid=m.pid, level=LOG_ERR)
    assert wait_count(m, "refused_bad_first", 1)["handlers_launched"] == 1
    c.close()
    assert m.stop() == 0


# ---- keys, options and their precedence ----

@pytest.mark.parametrize("args, conf, waiting", [
    ([], "sourcelimit 1\nsourcerate 0\n", 1),         # the key
    (["-L", "3"], "sourcelimit 1\nsourcerate 0\n", 3),  # the option wins
    (["--source-limit", "2", "--source-rate", "0"], "", 2),
    (["-L", "0", "-R", "0"], "", 64),                  # invalid: the default
])
def test_source_limit_key_and_option(ns, syslog, tmp_path, args, conf, waiting):
    m = manager(ns, syslog, tmp_path, ["-t", "30"] + args, conf=conf)
    socks = [m.connect() for _ in range(waiting + 1)]
    # The first of one more than the limit makes room for the last.
    assert mgrutil.closed_by_peer(socks[0])
    assert all(mgrutil.still_open(s) for s in socks[1:])
    assert wait_count(m, "refused_per_source", 1)["refused_per_source"] == 1
    if args[:2] == ["-L", "0"]:
        syslog.wait_for("MGR: Invalid per-source limit: 0, using 64", pid=m.pid, level=LOG_ERR)
    for s in socks:
        s.close()
    assert m.stop() == 0


@pytest.mark.parametrize("args, conf", [
    ([], "sourcerate 1\nsourceburst 2\n"),
    (["-R", "1", "--source-burst", "2"], "sourcerate 0\nsourceburst 50\n"),
])
def test_source_rate_keys_and_options(ns, syslog, tmp_path, args, conf):
    m = manager(ns, syslog, tmp_path, args, conf=conf)
    socks = [m.connect() for _ in range(3)]
    assert mgrutil.closed_by_peer(socks[2])
    assert all(mgrutil.still_open(s) for s in socks[:2])
    syslog.wait_for("MGR: too many new connections from 127.0.0.1, refused", pid=m.pid,
                    level=LOG_WARNING)
    for s in socks:
        s.close()
    assert m.stop() == 0


def test_a_reload_applies_new_source_bounds(ns, syslog, tmp_path):
    m = manager(ns, syslog, tmp_path, ["-t", "30"], conf="sourcelimit 1\nsourcerate 0\n")
    first, second = m.connect(), m.connect()
    assert mgrutil.closed_by_peer(first)
    with open(m.conf, "w") as f:
        f.write("sourcelimit 3\nsourcerate 0\n")
    os.kill(m.pid, signal.SIGHUP)
    syslog.wait_for(re.compile(r"^MGR: Configuration reloaded"), pid=m.pid)
    more = [m.connect() for _ in range(2)]
    mgrutil.sleep(0.3)
    # Three from one address may wait now: none of them was pushed out.
    assert all(mgrutil.still_open(s) for s in [second] + more)
    assert stats(m)["refused_per_source"] == 1
    for s in [first, second] + more:
        s.close()
    assert m.stop() == 0
