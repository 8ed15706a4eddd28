# SPDX-License-Identifier: GPL-2.0-or-later
"""vantid reaps each handler it launched: many ending at once are all
reaped and their places served again, and a handler the manager holds no
pid descriptor for (the descriptors ran out) is reaped by its pid."""

import ctypes
import os
import re
import resource

import harness
import mgrutil
from harness import LOG_DEBUG, LOG_WARNING

POOL = "remoteip 10.0.0.1-60\nlocalip 10.1.0.1\n"
NO_PIDFD = "MGR: No pid descriptor for a handler (Too many open files): it is reaped by its pid"


def children_of(pid):
    """The manager's children, zombies included (the kernel's list)."""
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return {int(p) for p in f.read().split()}


def pidfds_of(pid):
    """The numbers of the pid descriptors pid holds."""
    out = []
    for n in os.listdir(f"/proc/{pid}/fd"):
        try:
            if "pidfd" in os.readlink(f"/proc/{pid}/fd/{n}"):
                out.append(int(n))
        except FileNotFoundError:
            pass
    return sorted(out)


def test_fifty_handlers_ending_together_are_reaped_and_their_places_served(ns, syslog, tmp_path):
    # Room above the numbers select watches, which the manager's soft limit
    # is raised to.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, 4096))
    status = tmp_path / "status"
    status.mkdir()
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-C", "50", "-d"], conf=POOL,
                        status_dir=str(status))
    first = []
    for _ in range(50):
        s = m.connect_from("127.0.0.2")
        s.sendall(mgrutil.sccrq())
        first.append(s)
    old = set(m.wait_handlers(50, timeout=10))
    assert len(old) == 50 and old <= children_of(m.pid)
    # One descriptor a handler, none among the numbers select watches.
    harness.wait_until(lambda: len(pidfds_of(m.pid)) == 50, timeout=5, what="50 pid descriptors")
    assert min(pidfds_of(m.pid)) >= 1024

    # The table is full: one more waits until a place is freed.
    for s in first:
        s.close()
    for pid in old:
        syslog.wait_for(f"MGR: Reaped child {pid}", pid=m.pid, level=LOG_DEBUG, timeout=10)
    harness.wait_until(lambda: not (old & children_of(m.pid)), timeout=5,
                       what="no zombie left among the manager's children")
    harness.wait_until(lambda: mgrutil.read_manager_stats(str(status))["live_handlers"] == 0,
                       timeout=5, what="no live handler counted")

    second = []
    for _ in range(50):
        s = m.connect_from("127.0.0.3")
        s.sendall(mgrutil.sccrq())
        second.append(s)
    new = set(harness.wait_until(lambda: len(m.handlers()) >= 100 and m.handlers(),
                                 timeout=10, what="50 more handlers")) - old
    assert len(new) == 50
    for pid in new:
        assert m.stdin(pid, mgrutil.SCCRQ_LEN) == mgrutil.sccrq()
    # Every pool address handed out again, each once.
    assert sorted(int(m.argv(pid)[8].rsplit(b".", 1)[1]) for pid in new) == list(range(1, 51))
    assert mgrutil.read_manager_stats(str(status))["live_handlers"] == 50
    assert not syslog.find("MGR: Reaped unknown child", pid=m.pid)
    for s in second:
        s.close()
    harness.wait_until(lambda: not children_of(m.pid), timeout=10, what="all reaped")
    harness.wait_until(lambda: not pidfds_of(m.pid), timeout=5, what="every pid descriptor closed")
    assert not syslog.find(NO_PIDFD, pid=m.pid)
    assert m.stop() == 0


def lowest_free_descriptor(pid):
    used = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
    return next(n for n in range(len(used) + 1) if n not in used)


def test_handler_without_pid_descriptor_is_reaped_by_its_pid(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-C", "1", "-d"], conf=POOL)
    # One free descriptor number left: the client's connection takes it, and
    # the pid descriptor opened after the fork finds none.
    limit = lowest_free_descriptor(m.pid) + 1
    hard = resource.prlimit(m.pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(m.pid, resource.RLIMIT_NOFILE, (limit, hard))
    seen = set()
    for count in (1, 2):  # the second in the place the first freed
        client = m.client()
        (h,) = set(m.wait_handlers(count)) - seen
        seen.add(h)
        syslog.wait_for(NO_PIDFD, pid=m.pid, level=LOG_WARNING)
        client.close()
        syslog.wait_for(f"MGR: Reaped child {h}", pid=m.pid, level=LOG_DEBUG, timeout=5)
        harness.wait_until(lambda: h not in children_of(m.pid), timeout=5,
                           what="the handler reaped")
    assert not syslog.find("MGR: Reaped unknown child", pid=m.pid)
    assert m.stop() == 0


def test_children_left_by_the_starting_process_are_reaped(ns, syslog, tmp_path):
    # The shell leaves two children to the manager it becomes: one that
    # most likely ends before the manager catches SIGCHLD, one that ends
    # after it has started.
    wrapper = tmp_path / "start-with-children"
    wrapper.write_text(f"#!/bin/sh\n/bin/true &\nsleep 1.5 &\nexec {harness.VANTID_STUB} \"$@\"\n")
    wrapper.chmod(0o755)
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-C", "2"], conf=POOL, program=str(wrapper))
    harness.wait_until(lambda: not children_of(m.pid), timeout=10,
                       what="the children the manager was started with reaped")
    assert len(syslog.find(re.compile(r"MGR: Reaped unknown child \d+"), pid=m.pid)) == 2
    # Its own handlers are still reaped through their descriptors.
    client = m.client()
    (h,) = m.wait_handlers(1)
    client.close()
    harness.wait_until(lambda: h not in children_of(m.pid), timeout=5, what="the handler reaped")
    assert m.stop() == 0


def become_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def test_orphans_of_a_subreaper_manager_are_reaped(ns, syslog, tmp_path):
    # A subreaper (as init of a pid namespace) inherits orphans at any time,
    # such as a pppd whose handler was killed: here a process orphaned a
    # second after the manager started.
    wrapper = tmp_path / "start-with-late-orphan"
    wrapper.write_text("#!/bin/sh\n(sleep 1; sleep 1 &) &\n"
                       f"exec {harness.VANTID_STUB} \"$@\"\n")
    wrapper.chmod(0o755)
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-C", "2"], conf=POOL, program=str(wrapper),
                        preexec_fn=become_subreaper)
    harness.wait_until(lambda: len(syslog.find(re.compile(r"MGR: Reaped unknown child \d+"),
                                               pid=m.pid)) == 2 and not children_of(m.pid),
                       timeout=10, what="the child and the late orphan reaped")
    assert m.stop() == 0
