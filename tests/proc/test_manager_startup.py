# SPDX-License-Identifier: GPL-2.0-or-later
"""vantid's start-up: options, usage and version, start-up failures, key
precedence seen in the log, the pid file and detaching."""

import os
import re
import signal
import subprocess

import pytest

import harness
import mgrutil
from harness import LOG_ERR, LOG_INFO

USAGE = (
    "\nvantid v1.3.4\n"
    "Usage: vantid [options], where options are:\n\n"
    " [-c] [--conf file]        Specifies the config file to read default\n"
    "                           settings from (default is /etc/vantid.conf).\n"
    " [-d] [--debug]            Turns on debugging (to syslog).\n"
    " [-e] [--ppp file]         Use alternate pppd binary, default /usr/sbin/pppd.\n"
    " [-f] [--fg]               Run in foreground.\n"
    " [-h] [--help]             Displays this help message.\n"
    " [-i] [--noipparam]        Suppress the passing of the client's IP address\n"
    "                           to PPP, which is done by default otherwise.\n"
    " [-l] [--listen x.x.x.x]   Specifies IP of local interface to listen to.\n"
    " [-o] [--option file]      Specifies the PPP options file to use\n"
    "                           (default is /etc/ppp/options).\n"
    " [-p] [--pidfile file]     Specifies the file to write the process ID to\n"
    "                           (default is /var/run/vantid.pid).\n"
    " [-s] [--speed baud]       Specifies the baud speed for the PPP daemon\n"
    "                           (default is 115200).\n"
    " [-t] [--stimeout seconds] Specifies the timeout for the first packet. This is a DOS protection\n"
    "                           (default is 10).\n"
    " [-v] [--version]          Displays the vantid version number.\n"
    " [-w] [--logwtmp]          Update wtmp as users login.\n"
    " [-C] [--connections n]    Limit on number of connections.\n"
    " [-D] [--delegate]         Delegate IP allocation to pppd.\n"
    " [-n] [--check]            Check the configuration and exit: 0 when good,\n"
    "                           1 with the message when not.\n"
    " [-S] [--stop-sessions]    End every session of this server in order and exit.\n"
    "      [--authtimeout seconds] A call must authenticate within this time\n"
    "                           (default is 30).\n"
    "      [--authtries n]      Calls a connection may start without one\n"
    "                           authenticating (default is 3).\n"
    "\n\nLogs and debugging go to syslog as DAEMON."
    "\n\nCommand line options will override any default settings and any settings\n"
    "specified in the config file (default config file: /etc/vantid.conf).\n\n"
)
VERSION = "vantid v1.3.4\n"


def run(ns, syslog, args, timeout=10):
    p = ns.popen([harness.VANTID] + args, capture=syslog, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


@pytest.mark.parametrize("args, status, stdout, stderr_has", [
    (["-h"], 0, USAGE, None),
    (["--help"], 0, USAGE, None),
    (["-v"], 0, VERSION, None),
    (["--version"], 0, VERSION, None),
    (["stray", "words", "-v"], 0, VERSION, None),
    (["-x"], 1, USAGE, "invalid option"),
    (["--bogus"], 1, USAGE, "unrecognized option"),
    (["-c"], 1, USAGE, "requires an argument"),
    (["--conf"], 1, USAGE, "requires an argument"),
    # -v and -h end option processing where they stand.
    (["-v", "-c", "/nonexistent/vantid.conf"], 0, VERSION, None),
    (["-h", "-x"], 0, USAGE, None),
    (["-c", "/nonexistent/vantid.conf", "-v"], 1, "", None),
])
def test_usage_and_version(ns, syslog, args, status, stdout, stderr_has):
    rc, out, err = run(ns, syslog, args)
    assert (rc, out) == (status, stdout)
    if stderr_has:
        assert stderr_has in err
    else:
        # No configuration file was read, so no complaint about one either.
        assert err == ""


def test_unreadable_conf_before_version_is_logged(ns, syslog):
    rc, _, _ = run(ns, syslog, ["-c", "/nonexistent/vantid.conf", "-v"])
    assert rc == 1
    syslog.wait_for("MGR: Config file not found!", level=LOG_ERR)


@pytest.fixture
def text_file(tmp_path):
    """A file that exists but is not executable."""
    path = tmp_path / "plain"
    path.write_text("not a program\n")
    os.chmod(path, 0o644)
    return str(path)


@pytest.mark.parametrize("args, conf, message", [
    (["-c", "/nonexistent/vantid.conf"], "", "MGR: Config file not found!"),
    (["-l", "no-such-host.invalid"], "", "MGR: Invalid listening address: no-such-host.invalid!"),
    ([], "listen no-such-host.invalid\n", "MGR: Invalid listening address: no-such-host.invalid!"),
    ([], "remoteip 10.0.0.1-5,300.1.1.1\n", "MGR: Bad IP address (300.1.1.1) in config file!"),
    ([], "localip 10.1.0.250-256\n", "MGR: Bad IP address (10.1.0.256) in config file!"),
    ([], "localip 1.2.3.4-\n", "MGR: Bad IP address (1.2.3.4-) in config file!"),
    ([], "remoteip 1..2.3-4\n", "MGR: Bad IP address (1..2.3-4) in config file!"),
    (["-e", "/nonexistent/pppd"], "", "MGR: PPP binary /nonexistent/pppd not executable"),
    (["-e", "TEXT_FILE"], "", "MGR: PPP binary TEXT_FILE not executable"),
    (["-o", "/nonexistent/options"], "", "MGR: PPP options file /nonexistent/options not readable"),
    ([], "option /nonexistent/options\n", "MGR: PPP options file /nonexistent/options not readable"),
    (["-C", "-1"], "", "MGR: Invalid number of connections: -1!"),
    (["--authtimeout", "4"], "", 'MGR: authtimeout must be a whole number from 5 to 3600, not "4"'),
    ([], "authtimeout 30s\n", 'MGR: authtimeout must be a whole number from 5 to 3600, not "30s"'),
    (["--authtries", "0"], "", 'MGR: authtries must be a whole number from 1 to 100, not "0"'),
    ([], "authtries 101\n", 'MGR: authtries must be a whole number from 1 to 100, not "101"'),
], ids=["conf", "listen-opt", "listen-key", "pool-host", "pool-range", "range-no-high",
        "range-empty-part", "ppp-missing", "ppp-not-exec", "options-opt", "options-key",
        "negative-connections", "authtimeout-opt", "authtimeout-key", "authtries-opt",
        "authtries-key"])
def test_startup_failure(ns, syslog, tmp_path, text_file, args, conf, message):
    args = [a.replace("TEXT_FILE", text_file) for a in args]
    message = message.replace("TEXT_FILE", text_file)
    m = mgrutil.Manager(ns, syslog, tmp_path, args=args, conf=conf, program=harness.VANTID,
                        wait_started=False)
    assert mgrutil.wait_exit(m.proc) == 1
    msg = syslog.wait_for(message, pid=m.pid)
    assert msg.level == LOG_ERR
    assert not syslog.find(mgrutil.STARTED)
    assert not os.path.exists(m.pidfile)


@pytest.mark.parametrize("args, conf, limit", [
    (["-C", "50"], "connections 20\n", 20),
    (["-C", "50"], "connections 0\n", 100),
    (["-C", "50"], "connections many\n", 100),
    (["-C", "50"], "", 50),
    (["--connections", "-1"], "connections 20\n", 20),  # the file's value replaces it
    ([], "remoteip 10.0.0.1-2\n", 2),
    ([], "remoteip 10.0.0.5-1\n", 0),
    (["-C", "0"], "", 0),
    # Several lines make one pool, in file order; a network leaves out its
    # network and broadcast addresses.
    (["-C", "50"], "remoteip 10.0.0.1-2\nspeed 9600\nremoteip 10.0.0.9\n", 3),
    (["-C", "50"], "remoteip 10.64.0.0/29\nremoteip 10.0.0.1\n", 7),
    # A line of 60 ranges, longer than lines used to be.
    (["-C", "500"], "remoteip " + ",".join(f"10.{i}.0.1-3" for i in range(60)) +
     "\nlocalip 10.255.0.1\n", 180),
])
def test_connection_limit(ns, syslog, tmp_path, args, conf, limit):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=args, conf=conf)
    msg = syslog.wait_for(f"MGR: Maximum of {limit} connections available", pid=m.pid)
    assert msg.level == LOG_INFO
    if limit == 0:
        syslog.wait_for("MGR: No free connection slots or IPs - no more clients can connect!",
                        pid=m.pid, level=LOG_ERR)
    assert m.stop() == 0


def test_pool_of_65536_addresses_loads(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-C", "65536"],
                        conf="remoteip 10.64.0.0/14\nlocalip 10.255.255.1\n")
    syslog.wait_for("MGR: Maximum of 65536 connections available", pid=m.pid, level=LOG_INFO)
    assert m.stop() == 0


@pytest.mark.parametrize("conf, line, why", [
    ("speed 9600\n# pools\nremoteip " + ",".join(["10.0.0.1-2"] * 500) + "\n", 3,
     "it is longer than 4096 characters"),
    ("debug\nremoteip 10.0.0.1\0\n", 2, "it holds a NUL byte"),
], ids=["long-line", "nul-byte"])
def test_unreadable_config_line_is_refused_with_its_number(ns, syslog, tmp_path, conf, line, why):
    """Never the default pool in its place: the manager does not start."""
    m = mgrutil.Manager(ns, syslog, tmp_path, conf=conf, program=harness.VANTID,
                        wait_started=False)
    assert mgrutil.wait_exit(m.proc) == 1
    msg = syslog.wait_for(f"MGR: Config file {m.conf} refused: line {line}: {why}", pid=m.pid)
    assert msg.level == LOG_ERR
    assert not syslog.find(mgrutil.STARTED)


def test_huge_connection_limit_is_no_crash(ns, syslog, tmp_path, monkeypatch):
    # The table is one zero-filled block; where the machine cannot give it,
    # start-up refuses instead of crashing.  (ASan must report the failed
    # allocation to the caller like the C library does.)
    monkeypatch.setenv("ASAN_OPTIONS", "allocator_may_return_null=1")
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-D", "-C", "2147483647"], wait_started=False)
    started = re.compile(f"^({re.escape(mgrutil.STARTED)}|MGR: Not enough memory for 2147483647 connection slots!)$")
    msg = syslog.wait_for(started, pid=m.pid)
    if msg.text == mgrutil.STARTED:
        c = m.client()
        m.wait_handlers(1)
        c.close()
        assert m.stop() == 0
    else:
        assert msg.level == LOG_ERR
        assert mgrutil.wait_exit(m.proc) == 1


def test_delegate_mode_reads_no_pools(ns, syslog, tmp_path):
    # Bad pools would end start-up, were they read.
    m = mgrutil.Manager(ns, syslog, tmp_path, conf="delegate 0\nremoteip 300.0.0.1\nlocalip bad..\n")
    c = m.client()
    m.wait_handlers(1)  # the listening socket is up: set-up has logged all it will
    assert not syslog.find(re.compile("Maximum of"))
    c.close()
    assert m.stop() == 0


@pytest.mark.parametrize("args, conf, delay, accepted", [
    (["-t", "0"], "", 0.8, False),            # waits for nothing
    (["-t", "0"], "stimeout 2\n", 0.3, True),  # the key counts only after -t 0
    ([], "stimeout 1\n", 1.3, True),           # without -t the key is not read: 10 s
    (["-t", "-5"], "stimeout 2\n", 0.8, False),  # a negative wait waits no time
])
def test_first_packet_timeout_setting(ns, syslog, tmp_path, args, conf, delay, accepted):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=args, conf=conf)
    s = m.connect()
    mgrutil.sleep(delay)
    try:
        s.sendall(mgrutil.sccrq())
    except OSError:
        pass  # already dropped
    if accepted:
        m.wait_handlers(1)
    else:
        syslog.wait_for("MGR: dropped slow initial connection", pid=m.pid)
        assert m.handlers() == []
    s.close()
    assert m.stop() == 0


def test_listen_address_option_and_key(ns, syslog, tmp_path):
    # -l wins over the key; the key alone is used; a host name is resolved.
    for args, conf, good, bad in [
        (["-l", "127.0.0.2"], "listen 127.0.0.3\n", "127.0.0.2", "127.0.0.1"),
        ([], "listen 127.0.0.3\n", "127.0.0.3", "127.0.0.1"),
        (["--listen", "localhost"], "", "127.0.0.1", "127.0.0.2"),
    ]:
        m = mgrutil.Manager(ns, syslog, tmp_path, args=args, conf=conf)
        m.connect(good).close()
        s = ns.socket()
        with pytest.raises(ConnectionRefusedError):
            s.connect((bad, 1723))
        s.close()
        assert m.stop() == 0


def test_pid_file_holds_pid_and_newline(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path)
    with open(m.pidfile) as f:
        assert f.read() == f"{m.pid}\n"
    assert m.stop() == 0
    assert os.path.exists(m.pidfile)  # never removed


def test_pid_file_option_wins_over_key(ns, syslog, tmp_path):
    keyed = tmp_path / "from-key.pid"
    m = mgrutil.Manager(ns, syslog, tmp_path, conf=f"pidfile {keyed}\n")
    assert open(m.pidfile).read() == f"{m.pid}\n"
    assert not keyed.exists()
    assert m.stop() == 0


def test_pid_file_key_used_without_option(ns, syslog, tmp_path):
    keyed = tmp_path / "from-key.pid"
    conf = tmp_path / "vantid.conf"
    conf.write_text(f"pidfile {keyed}\n")
    p = ns.popen([harness.VANTID_STUB, "-f", "-c", str(conf), "-e", "/bin/true"], capture=syslog)
    syslog.wait_for(mgrutil.STARTED, pid=p.pid)
    assert keyed.read_text() == f"{p.pid}\n"
    os.kill(p.pid, signal.SIGTERM)
    assert p.wait(timeout=5) == 0


# The pid file may lie in a directory others can write to: only a regular
# file is written, never what a symlink there points to, and a FIFO does not
# hold up start-up.
@pytest.mark.parametrize("kind, errno_", [
    ("symlink to a file", 40), ("dangling symlink", 40), ("fifo", 6), ("directory", 21),
    ("longer regular file", None),
])
def test_pid_file_is_written_only_as_a_regular_file(ns, syslog, tmp_path, kind, errno_):
    pidfile = tmp_path / "run" / "vantid.pid"
    pidfile.parent.mkdir()
    target = tmp_path / "precious"
    if kind == "symlink to a file":
        target.write_text("precious data\n")
        pidfile.symlink_to(target)
    elif kind == "dangling symlink":
        pidfile.symlink_to(target)
    elif kind == "fifo":
        os.mkfifo(pidfile)
    elif kind == "directory":
        pidfile.mkdir()
    else:
        pidfile.write_text("9" * 100 + "\n")
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-p", str(pidfile)])
    if errno_ is None:
        assert pidfile.read_text() == f"{m.pid}\n"
    else:
        msg = syslog.wait_for(f"VANTID: failed to open({pidfile}), errno={errno_}\n", pid=m.pid)
        assert msg.level == LOG_ERR
    if kind == "symlink to a file":
        assert target.read_text() == "precious data\n"
    if kind == "dangling symlink":
        assert not target.exists()
    c = m.client()
    m.wait_handlers(1)
    c.close()
    assert m.stop() == 0


def test_unopenable_pid_file_is_reported_and_service_goes_on(ns, syslog, tmp_path):
    pidfile = "/nonexistent-dir/vantid.pid"
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-p", pidfile])
    msg = syslog.wait_for(f"VANTID: failed to open({pidfile}), errno=2\n", pid=m.pid)
    assert msg.level == LOG_ERR
    c = m.client()
    m.wait_handlers(1)
    c.close()
    assert m.stop() == 0


@pytest.mark.skipif(os.path.exists("/etc/vantid.conf"), reason="/etc/vantid.conf exists here")
def test_without_config_file_defaults_apply(ns, syslog, tmp_path):
    record = tmp_path / "records"
    record.mkdir()
    pidfile = tmp_path / "vantid.pid"
    env = dict(os.environ, VANTID_TEST_RECORD_DIR=str(record))
    p = ns.popen([harness.VANTID_STUB, "-f", "-p", str(pidfile), "-e", "/bin/true"],
                 capture=syslog, env=env, stderr=subprocess.PIPE, text=True)
    syslog.wait_for("MGR: Maximum of 100 connections available", pid=p.pid)
    c = ns.connect("127.0.0.1")
    c.sendall(mgrutil.sccrq())
    path = harness.wait_until(lambda: [f for f in os.listdir(record) if f.endswith(".argv")],
                              what="handler record")[0]
    argv = (record / path).read_bytes().split(b"\0")[:-1]
    assert argv[5:9] == [b"1", b"192.168.0.1", b"1", b"192.168.1.1"]
    c.close()
    os.kill(p.pid, signal.SIGTERM)
    _, err = p.communicate(timeout=5)
    assert p.returncode == 0
    # One complaint, although every key was looked up.
    assert err == "/etc/vantid.conf: No such file or directory\n"


def test_detaches_without_foreground_flag(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, foreground=False, wait_started=False)
    assert mgrutil.wait_exit(m.proc) == 0
    daemon_pid = int(harness.wait_until(lambda: os.path.exists(m.pidfile) and open(m.pidfile).read(),
                                        what="pid file"))
    try:
        assert daemon_pid != m.pid
        syslog.wait_for(mgrutil.STARTED, pid=daemon_pid)
        assert os.readlink(f"/proc/{daemon_pid}/cwd") == "/"
        for fd in (0, 1, 2):
            assert os.readlink(f"/proc/{daemon_pid}/fd/{fd}") == "/dev/null"
        c = m.client()
        m.wait_handlers(1)
        c.close()
    finally:
        os.kill(daemon_pid, signal.SIGTERM)
    mgrutil.stopped(daemon_pid)


@pytest.mark.parametrize("case, first, second", [
    ("port-taken", "MGR: Couldn't create host socket", "createHostSocket: Address already in use"),
    ("address-not-here", "MGR: Couldn't create host socket",
     "createHostSocket: Cannot assign requested address"),
    ("no-descriptors", "MGR: unable to setup sigchld pipe!", "sigpipe_create: Too many open files"),
])
def test_fatal_setup_errors_exit_255(ns, syslog, tmp_path, monkeypatch, case, first, second):
    args, prefix, holder = [], [], None
    if case == "port-taken":
        holder = ns.socket()
        holder.bind(("0.0.0.0", 1723))
        holder.listen(1)
    elif case == "address-not-here":
        args = ["-l", "198.51.100.1"]
    else:
        # Room for the configuration file but not for the signal pipe (nor
        # for the leak checker of a sanitizer build at exit).
        prefix = ["prlimit", "--nofile=4"]
        monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=0")
    conf = tmp_path / "vantid.conf"
    conf.write_text("")
    argv = prefix + [harness.VANTID_STUB, "-f", "-p", str(tmp_path / "pid"), "-c", str(conf),
                     "-e", "/bin/true"] + args
    p = ns.popen(argv, capture=syslog)
    assert mgrutil.wait_exit(p) == 255
    a = syslog.wait_for(first, level=LOG_ERR)
    b = syslog.wait_for(second, level=LOG_ERR)
    texts = syslog.texts(pid=a.pid)
    assert a.pid == b.pid and texts.index(second) == texts.index(first) + 1
    if holder:
        holder.close()
