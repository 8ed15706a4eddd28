# SPDX-License-Identifier: GPL-2.0-or-later
"""The harness itself: syslog reaches the test through the private /dev/log,
a program run in a namespace keeps its pid through the wrappers, and
programs under test find the handler's fixed directory empty."""

import os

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


def test_handler_directory_is_private_and_empty(ns, syslog, tmp_path, monkeypatch):
    """A handler installed at the fixed path stays out of the tests' sight
    (a stand-in directory plays the installed one); the machine's own
    directory keeps its file."""
    installed = tmp_path / "apps" / "bin"
    installed.mkdir(parents=True)
    (installed / "vantilink").write_text("installed")
    monkeypatch.setattr(harness, "HANDLER_PATH", str(installed / "vantilink"))
    assert harness.private_dirs() == [str(installed)]
    seen = ns.run(["ls", "-A", str(installed)], capture=syslog, text=True)
    assert (seen.returncode, seen.stdout) == (0, "")
    outside = ns.run(["ls", "-A", str(installed)], text=True)
    assert outside.stdout == "vantilink\n"
    assert os.listdir(installed) == ["vantilink"]


def test_handler_path_is_the_builds():
    assert harness.HANDLER_PATH == harness.build_setting("VANTID_HANDLER_PATH")
    assert os.path.isabs(harness.HANDLER_PATH)
