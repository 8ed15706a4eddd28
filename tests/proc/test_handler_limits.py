# SPDX-License-Identifier: GPL-2.0-or-later
"""Limits of the machine and of one connection, with the real programs: a
handler that cannot get a pseudo-terminal or a descriptor refuses the call in
order and says which limit to raise, the manager counts it, and a client
that floods its control connection costs a bounded share of a core."""

import os
import re
import threading
import time

import harness
import pptpclient as pc
from linkrig import PEER, Handler, vector
from mgrutil import Manager

LIMIT_STATUS = 3

# A private pseudo-terminal instance with room for one, which the wrapper
# takes and passes on (inherited) to what it starts: the next openpty
# finds none left, as at kernel.pty.max.  (When the machine's other
# terminals leave a private instance none at all, the wrapper's own openpty
# fails and the handler's does too.)
HOLD_ONE_PTY = ("import os, sys\n"
                "try:\n"
                "    for fd in os.openpty():\n"
                "        os.set_inheritable(fd, True)\n"
                "except OSError:\n"
                "    pass\n"
                "os.execvp(sys.argv[1], sys.argv[1:])\n")
ONE_PTY_TAKEN = [
    "unshare", "-m", "sh", "-c",
    "mount -t devpts -o newinstance,max=1,ptmxmode=666 devpts /dev/pts && "
    "mount --bind /dev/pts/ptmx /dev/ptmx && "
    'exec /usr/bin/python3 -c "$0" "$@"', HOLD_ONE_PTY]


def descriptor_limit(n):
    return ["/usr/bin/python3", "-c",
            f"import os, resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, ({n}, {n})); "
            "os.execvp(sys.argv[1], sys.argv[1:])"]


def refused_in_order(h, call_id, line):
    c = h.client
    c.start_control()
    r = c.outgoing_call(call_id=call_id)
    assert (r.result_code, r.error_code, r.peer_call_id) == \
        (pc.OCRP_GENERAL_ERROR, pc.ERR_NO_RESOURCE, call_id)
    assert c.expect_stop() and c.late == [] and not c.reset
    m = h.log(line, level=harness.LOG_ERR)
    assert h.wait_exit() == LIMIT_STATUS
    return m


def test_out_of_pseudo_terminals(ns, syslog):
    h = Handler(ns, syslog, vector(program=PEER), wrapper=ONE_PTY_TAKEN)
    try:
        refused_in_order(h, 0x41, re.compile(
            r"^CTRL: Call refused: out of pseudo-terminals \(kernel\.pty\.max=\d+, \d+ in use\): "
            r"raise it with sysctl kernel\.pty\.max$"))
        assert "CTRL: Starting call (launching pppd, opening GRE)" in h.texts()
    finally:
        h.close()


def test_out_of_descriptors(ns, syslog):
    # Descriptors 0-2, the signal pipe and the log take six: the
    # pseudo-terminal's two do not fit under seven.
    h = Handler(ns, syslog, vector(program=PEER), wrapper=descriptor_limit(7))
    try:
        refused_in_order(h, 0x42, "CTRL: Call refused: out of file descriptors (RLIMIT_NOFILE=7): "
                                  "raise the unit's LimitNOFILE=")
    finally:
        h.close()


def test_manager_counts_handlers_ended_on_a_limit(ns, syslog, tmp_path):
    wrapper = tmp_path / "vantid"
    wrapper.write_text("#!/bin/sh\nexec " + " ".join(f"'{a}'" for a in ONE_PTY_TAKEN)
                       + f" '{harness.VANTID_LINK}' \"$@\"\n")
    wrapper.chmod(0o755)
    m = Manager(ns, syslog, tmp_path, program=str(wrapper), ppp=PEER,
                conf="localip 198.51.100.1\nremoteip 198.51.100.10-19\n")
    try:
        for k in (1, 2):
            c = pc.PptpClient(m.connect())
            c.start_control()
            r = c.outgoing_call(call_id=k)
            assert (r.result_code, r.error_code) == (pc.OCRP_GENERAL_ERROR, pc.ERR_NO_RESOURCE)
            assert c.expect_stop()
            c.close()
            syslog.wait_for(re.compile(rf"^MGR: Handler \d+ refused its call on a system limit "
                                       rf"\({k} so far\); its own line says which limit and how to "
                                       r"raise it$"), pid=m.pid, level=harness.LOG_WARNING)
    finally:
        m.proc.terminate()
        m.proc.wait(timeout=10)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_control_flood_is_read_at_a_bounded_rate(ns, syslog):
    h = Handler(ns, syslog, vector(program=PEER))
    try:
        c = h.client
        c.start_control()
        c.outgoing_call(call_id=0x43)
        seconds = 3.0
        stop = threading.Event()
        sent = [0]

        def flood():
            batch = b"".join(pc.build_echo_req(i) for i in range(64))
            c.sock.settimeout(0.2)
            while not stop.is_set():
                try:
                    c.sock.sendall(batch)
                    sent[0] += 64
                except (TimeoutError, OSError):
                    pass

        cpu0 = cpu_seconds(h.pid)
        t0 = time.monotonic()
        th = threading.Thread(target=flood)
        th.start()
        replies = 0
        try:
            while time.monotonic() - t0 < seconds:
                try:
                    m = c.recv_message(timeout=0.5)
                except TimeoutError:
                    continue
                assert m.ctype == pc.ECHO_RPLY
                replies += 1
        finally:
            stop.set()
            th.join(timeout=5)
        elapsed = time.monotonic() - t0
        cpu = cpu_seconds(h.pid) - cpu0
        # The burst of 100, then 200 a second; the rest waits in the socket.
        assert sent[0] > 2 * replies
        assert 100 + 150 * seconds <= replies <= 100 + 200 * elapsed + 10
        # A core's worth before the budget; now a small share of one.
        assert cpu <= 0.2 * elapsed, f"{cpu:.2f} s of CPU in {elapsed:.2f} s"
        assert harness.process_alive(h.pid)
    finally:
        h.close()
