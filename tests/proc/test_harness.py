"""The harness itself: syslog reaches the test through the private /dev/log,
and a program run in a namespace keeps its pid through the wrappers."""

import harness


def test_syslog_capture_and_pid(ns, syslog):
    p = ns.popen(["logger", "-t", "vantid", "-p", "daemon.warning", "hello there"], capture=syslog)
    assert p.wait(timeout=10) == 0
    m = syslog.wait_for("hello there")
    assert (m.facility, m.level, m.ident) == (harness.LOG_DAEMON, harness.LOG_WARNING, "vantid")


def test_popen_pid_is_program_pid(ns, syslog):
    p = ns.popen(["sh", "-c", 'logger -t vantid "pid $$"'], capture=syslog)
    assert p.wait(timeout=10) == 0
    syslog.wait_for(f"pid {p.pid}")
