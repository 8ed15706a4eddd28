# SPDX-License-Identifier: GPL-2.0-or-later
"""vantid's accept loop: the first-packet screen, the handler's argument
vector, descriptors and environment, Call ID bases, delegate mode, a failed
exec, and SIGTERM."""

import glob
import os
import re
import signal

import pytest

import harness
import mgrutil
from harness import LOG_DEBUG, LOG_ERR, LOG_WARNING
from mgrutil import header

SLOW = "MGR: dropped slow initial connection"
SMALL = "MGR: dropped small initial connection"

SCREEN_CASES = [
    (header(length=0), "MGR: initial packet length 0 outside (0 - 220)", LOG_WARNING),
    (header(length=221), "MGR: initial packet length 221 outside (0 - 220)", LOG_WARNING),
    (header(length=0xFFFF), "MGR: initial packet length 65535 outside (0 - 220)", LOG_WARNING),
    # A wrong cookie is reported before a wrong message type.
    (header(magic=0xDEADBEEF, ptype=2), "MGR: initial packet bad magic", LOG_WARNING),
    (header(ptype=2), "MGR: initial packet has bad type", LOG_WARNING),
    (header(ctype=7), "MGR: initial packet has bad ctrl type 0x7", LOG_WARNING),
    (header(ctype=0xAB), "MGR: initial packet has bad ctrl type 0xab", LOG_WARNING),
    (header()[:8], SMALL, LOG_ERR),
    (b"", SLOW, LOG_ERR),
]


def test_screen_rejects_bad_first_packets_and_keeps_serving(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-t", "1"])
    syslog.wait_for("MGR: Listening on 0.0.0.0 port 1723", pid=m.pid)
    for data, message, level in SCREEN_CASES:
        before = len(syslog.messages(pid=m.pid))
        seen = len(syslog.find(message, pid=m.pid))
        s = m.client(data)
        assert mgrutil.closed_by_peer(s), message
        syslog.wait_for(message, pid=m.pid, count=seen + 1)
        # One verdict per client: the first fault found, nothing else.
        assert [(x.level, x.text) for x in syslog.messages(pid=m.pid)[before:]] == [(level, message)]
        s.close()
    assert m.handlers() == []

    # The length bounds 1 and 220 pass (with the whole message there);
    # rejected clients did not use up Call ID bases.
    clients = [m.client(header(length=1)), m.client(header(length=220) + bytes(208)),
               m.client()]
    pids = m.wait_handlers(3)
    bases = [int(m.argv(pid)[9]) for pid in pids]
    assert len(set(bases)) == 3 and all(b % 128 == 0 and 0 <= b <= 65408 for b in bases)
    for c in clients:
        c.close()
    assert m.stop() == 0


def test_handler_ending_during_first_packet_wait_drops_nobody(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-t", "3", "-d"])
    leaving = m.client()
    (old,) = m.wait_handlers(1)
    waiting = m.connect()
    mgrutil.sleep(0.2)  # the manager now waits for this client's first packet
    leaving.close()
    mgrutil.stopped(old)  # its SIGCHLD arrives during that wait
    waiting.sendall(mgrutil.sccrq())
    new = set(m.wait_handlers(2)) - {old}
    assert len(new) == 1 and not syslog.find(SLOW)
    syslog.wait_for(f"MGR: Reaped child {old}", pid=m.pid)
    waiting.close()
    assert m.stop() == 0


def test_valid_first_packet_reaches_handler_unread(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path)
    request = mgrutil.sccrq()
    c = m.client(request + b"more")
    (pid,) = m.wait_handlers(1)
    assert m.stdin(pid, len(request) + 4) == request + b"more"
    c.close()
    assert m.stop() == 0


def test_handler_gets_client_on_stdin_and_manager_environment(ns, syslog, tmp_path, monkeypatch):
    monkeypatch.setenv("VANTID_TEST_MARK", "passed on")
    m = mgrutil.Manager(ns, syslog, tmp_path)
    c = m.client()
    (pid,) = m.wait_handlers(1)
    fds = dict(line.split(" ", 1) for line in m.record(pid, "fds").decode().splitlines())
    # Neither the listening socket nor the signal pipe reaches the handler.
    assert sorted(int(fd) for fd in fds) == [0, 1, 2]
    assert fds["0"].startswith("socket:")
    assert b"VANTID_TEST_MARK=passed on" in m.record(pid, "env").split(b"\0")
    c.close()
    assert m.stop() == 0


def signal_state(text):
    """{"SigBlk": mask, ...} from lines of /proc/PID/status."""
    return {k: int(v, 16) for k, v in (line.split(":\t") for line in text.splitlines())
            if k in ("SigBlk", "SigIgn", "SigCgt")}


def test_handler_starts_with_the_managers_mask_and_ignored_signals(ns, syslog, tmp_path):
    # SIGUSR2 ignored before the manager starts: the handler inherits that,
    # as across any exec, and its mask is the manager's: signals are
    # blocked only while the child is being set up.
    ignored = 1 << (signal.SIGUSR2 - 1)
    m = mgrutil.Manager(ns, syslog, tmp_path,
                        preexec_fn=lambda: signal.signal(signal.SIGUSR2, signal.SIG_IGN))
    manager = signal_state(open(f"/proc/{m.pid}/status").read())
    caught = {signal.SIGCHLD, signal.SIGTERM, signal.SIGHUP}
    assert all(manager["SigCgt"] & (1 << (s - 1)) for s in caught) and manager["SigIgn"] & ignored
    clients = [m.client() for _ in range(2)]
    for pid in m.wait_handlers(2):
        got = signal_state(m.record(pid, "signals").decode())
        assert (got["SigBlk"], got["SigIgn"]) == (manager["SigBlk"], manager["SigIgn"])
    for c in clients:
        c.close()
    assert m.stop() == 0


def test_handler_gets_none_of_the_managers_pid_descriptors(ns, syslog, tmp_path):
    # The manager holds a pid descriptor above 1023 for each live handler,
    # and the sockets of clients still in the first-packet wait below it; a
    # handler started while others run and others wait sees only its own
    # client and 1 and 2: no other client's connection reaches it.
    m = mgrutil.Manager(ns, syslog, tmp_path)
    waiting = [m.connect() for _ in range(2)] + [m.client(mgrutil.sccrq()[:50])]
    clients = [m.client() for _ in range(3)]
    pids = m.wait_handlers(3)
    assert len(m.handlers()) == 3  # the waiting ones have none
    high = [fd for fd in os.listdir(f"/proc/{m.pid}/fd") if int(fd) >= 1024]
    assert len(high) >= 2
    for pid in pids:
        fds = dict(line.split(" ", 1) for line in m.record(pid, "fds").decode().splitlines())
        assert sorted(int(fd) for fd in fds) == [0, 1, 2] and fds["0"].startswith("socket:")
    for c in clients + waiting:
        c.close()
    assert m.stop() == 0


def options_file(tmp_path, name):
    path = tmp_path / name
    path.write_text("# pppd options\n")
    return str(path)


STUB = mgrutil.program_entry(harness.STUB_HANDLER)


@pytest.mark.parametrize("case", [
    "defaults", "all-options", "file-keys", "options-win", "empty-speed", "delegate",
    "delegate-key", "ppp-key", "auth-options", "auth-keys", "auth-options-win",
])
def test_handler_argument_vector(ns, syslog, tmp_path, case):
    opt1, opt2 = options_file(tmp_path, "opt1"), options_file(tmp_path, "opt2")
    pool = [b"1", b"192.168.0.1", b"1", b"192.168.1.1"]
    args, conf, ppp = [], "", "/bin/true"
    auth = [b"30", b"3"]  # the authentication bound's defaults, always last
    if case == "defaults":
        want = [b"0", b"0", b"0", b"0"] + pool + [b"0", b"/bin/true", b"0"]
    elif case == "all-options":
        args = ["-d", "-i", "-w", "-o", opt1, "-s", "9600"]
        want = [b"1", b"1", b"1", opt1.encode(), b"1", b"9600"] + pool + [b"0", b"/bin/true", b"1"]
    elif case == "file-keys":
        # A flag key turns its flag on whatever its value.
        conf = (f"debug 0\nnoipparam\nlogwtmp no\noption {opt2}\nspeed 38400\n"
                "remoteip 10.0.0.7-9\nlocalip 10.1.0.1\n")
        want = [b"1", b"1", b"1", opt2.encode(), b"1", b"38400",
                b"1", b"10.1.0.1", b"1", b"10.0.0.7", b"0", b"/bin/true", b"1"]
    elif case == "options-win":
        args = ["--option", opt1, "--speed", "9600", "--ppp", "/bin/true"]
        conf = f"option {opt2}\nspeed 38400\nppp /bin/false\n"
        want = [b"0", b"0", b"1", opt1.encode(), b"1", b"9600"] + pool + [b"0", b"/bin/true", b"0"]
    elif case == "empty-speed":
        conf = "speed\n"
        want = [b"0", b"0", b"0", b"1", b""] + pool + [b"0", b"/bin/true", b"0"]
    elif case == "delegate":
        args = ["-D"]
        want = [b"0", b"0", b"0", b"0", b"0", b"0", b"0", b"/bin/true", b"0"]
    elif case == "delegate-key":
        conf = "delegate\n"
        args = ["-s", "1"]
        want = [b"0", b"0", b"0", b"1", b"1", b"0", b"0", b"0", b"/bin/true", b"0"]
    elif case == "auth-options":
        args = ["--authtimeout", "45", "--authtries", "5"]
        want = [b"0", b"0", b"0", b"0"] + pool + [b"0", b"/bin/true", b"0"]
        auth = [b"45", b"5"]
    elif case == "auth-keys":
        conf = "authtimeout 3600\nauthtries 1\n"
        want = [b"0", b"0", b"0", b"0"] + pool + [b"0", b"/bin/true", b"0"]
        auth = [b"3600", b"1"]
    elif case == "auth-options-win":
        args = ["--authtimeout", "5"]
        conf = "authtimeout 60\nauthtries 9\n"
        want = [b"0", b"0", b"0", b"0"] + pool + [b"0", b"/bin/true", b"0"]
        auth = [b"5", b"9"]
    else:  # "ppp-key": no -e, the key names the program
        ppp, conf = None, "ppp /bin/true\n"
        want = [b"0", b"0", b"0", b"0"] + pool + [b"0", b"/bin/true", b"0"]
    m = mgrutil.Manager(ns, syslog, tmp_path, args=args, conf=conf, ppp=ppp)
    c = m.client()
    got = m.only_handler_argv()
    want += auth
    # The Call ID base (fifth from the end) is drawn: a multiple of 128.
    assert want[-5] == b"0" and int(got[-5]) % 128 == 0 and 0 <= int(got[-5]) <= 65408
    assert got[:-5] + got[-4:] == [STUB] + want[:-5] + want[-4:]
    c.close()
    assert m.stop() == 0


def test_delegate_mode_takes_every_client(ns, syslog, tmp_path):
    # No limit set: only the built-in ceiling holds handlers back.
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-D", "-d"])
    clients = [m.client() for _ in range(3)]
    pids = m.wait_handlers(3)
    # Debug on; no options file, no speed, no addresses.
    assert all(m.argv(pid)[1:7] == [b"1", b"0", b"0", b"0", b"0", b"0"] for pid in pids)
    bases = [int(m.argv(pid)[7]) for pid in pids]
    assert len(set(bases)) == 3 and all(b % 128 == 0 for b in bases)
    clients[0].close()
    syslog.wait_for(re.compile(r"^MGR: Reaped child \d+$"), pid=m.pid, level=LOG_DEBUG)
    assert not syslog.find("MGR: No free connection slots or IPs - no more clients can connect!")
    for c in clients[1:]:
        c.close()
    assert m.stop() == 0


def test_failed_exec_is_reported_and_slot_freed(ns, syslog, tmp_path):
    # The harness shows the programs an empty handler directory, so the
    # exec fails here whatever the machine has installed.
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-C", "1", "-d"], program=harness.VANTID)
    failed = "MGR: Failed to exec /etc/orvek/apps/vantid/bin/vantilink!"
    for n in (1, 2):
        c = m.client()
        assert mgrutil.closed_by_peer(c)
        # The manager learns of the failure from its child and says so; the
        # child has exited and is reaped, which frees the only slot again.
        syslog.wait_for(failed, pid=m.pid, level=LOG_ERR, count=n)
        syslog.wait_for(re.compile(r"^MGR: Reaped child \d+$"), pid=m.pid, level=LOG_DEBUG, count=n)
        c.close()
    syslog.wait_for("MGR: Launching /etc/orvek/apps/vantid/bin/vantilink to handle client",
                    pid=m.pid, level=LOG_DEBUG, count=2)
    assert m.stop() == 0


def test_sigterm_ends_manager_and_leaves_handlers_running(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path)
    c = m.client()
    (pid,) = m.wait_handlers(1)
    assert m.stop() == 0
    assert harness.process_alive(pid)
    assert os.path.exists(m.pidfile)
    c.sendall(b"still there")
    assert m.stdin(pid, mgrutil.SCCRQ_LEN + 11).endswith(b"still there")
    c.close()
    mgrutil.stopped(pid)


def test_call_id_bases_are_drawn_over_the_whole_space(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-D"])
    bases = []
    for _ in range(64):
        c = m.client()
        (pid,) = m.wait_handlers(1)
        bases.append(int(m.argv(pid)[7]))
        # Records go once read: pids may come round again.
        for path in glob.glob(os.path.join(m.record_dir, f"handler-{pid}.*")):
            os.unlink(path)
        c.close()
    # One handler at a time, each base drawn among the 512: not in order,
    # not from the start, and seldom the same twice.
    assert all(b % 128 == 0 and 0 <= b <= 65408 for b in bases)
    assert bases != sorted(bases) and max(bases) > 64 * 128 and len(set(bases)) > 48
    assert m.stop() == 0
