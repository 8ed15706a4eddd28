# SPDX-License-Identifier: GPL-2.0-or-later
"""Running the real vantilink for a test: a TCP connection made inside a
namespace, its server side handed to the handler as descriptor 0, the
argument vector as the manager would write it, and the test client on the
other side.

    h = Handler(ns, syslog, vector(...))          # client and handler in ns
    h = Handler(srv, syslog, vector(...), client_ns=cli, server=..., client=...)
    h.client                                       # pptpclient.PptpClient
    h.pid, h.wait_exit(), h.title(), h.peers(), h.log(text)
"""

import os
import signal
import socket
import subprocess
import time

import harness
import ppppeer
import pptpclient as pc

PEER = os.path.join(harness.TOOLS_SRC, "ppppeer.py")
# The manager lengthens the handler's first argument by 32 blanks, room for
# the process title.
ARGV0 = harness.VANTILINK + " " * 32
SERVER, CLIENT = "198.51.100.1", "198.51.100.2"


def vector(debug=0, noipparam=0, options=None, speed=None, local=None, remote=None,
           base="0", program=PEER, wtmp="0", auth_wait=None, auth_tries=None):
    """The entries after the program, in the manager's layout.  A trailing
    entry given as None is left out, and so are the ones after it."""
    v = [str(debug), str(noipparam)]
    for text in (options, speed, local, remote):
        v += ["0"] if text is None else ["1", text]
    for entry in (base, program, wtmp, auth_wait, auth_tries):
        if entry is None:
            break
        v.append(str(entry))
    return v


def exec_as(argv0, path, args):
    """A command line that runs path with argv[0] set to argv0, keeping the pid.
    --norc: with a socket on standard input bash would otherwise read the
    user's ~/.bashrc, which may open descriptors or fail under a descriptor
    limit and so change what the handler is given."""
    return ["bash", "--norc", "--noprofile", "-c", 'exec -a "$0" "$@"', argv0, path] + list(args)


class Handler:
    def __init__(self, ns, syslog, entries, client_ns=None, server="127.0.0.1", client=None,
                 record_dir=None, env=None, wrapper=(), argv0=ARGV0, wait_start=True,
                 server_sndbuf=None, client_rcvbuf=None, **popen_kw):
        self.ns, self.syslog, self.record_dir = ns, syslog, record_dir
        listener = ns.socket()
        listener.bind((server, 0))
        listener.listen(1)
        csock = (client_ns or ns).socket()
        if client:
            csock.bind((client, 0))
        if client_rcvbuf:
            csock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, client_rcvbuf)
        csock.settimeout(5)
        csock.connect((server, listener.getsockname()[1]))
        conn, _ = listener.accept()
        listener.close()
        if server_sndbuf:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, server_sndbuf)
        full_env = dict(os.environ)
        if record_dir:
            full_env["VANTID_TEST_RECORD_DIR"] = record_dir
        full_env.update(env or {})
        self.proc = ns.popen(list(wrapper) + exec_as(argv0, harness.VANTILINK, entries),
                             capture=syslog, stdin=conn, env=full_env, **popen_kw)
        conn.close()
        self.pid = self.proc.pid
        self.client = pc.PptpClient(csock)
        if wait_start:
            self.log("CTRL: Client %s control connection started" % (client or server))

    def log(self, text, level=None, timeout=5.0, count=1):
        return self.syslog.wait_for(text, pid=self.pid, level=level, timeout=timeout, count=count)

    def texts(self):
        return self.syslog.texts(pid=self.pid)

    def wait_exit(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def title(self):
        return harness.cmdline(self.pid).split(b"\0")[0].decode()

    def peers(self):
        return ppppeer.read_records(self.record_dir) if self.record_dir else []

    def wait_peers(self, n, timeout=5.0):
        return harness.wait_until(lambda: len(self.peers()) >= n and self.peers(),
                                  timeout=timeout, what=f"{n} PPP peers started")

    def terminate(self, when_idle=True):
        """SIGTERM; by default once the handler sleeps in its select, so that
        the signal interrupts the wait (the other case, a signal that arrives
        while the loop is busy, is found in the signal pipe on the next pass)."""
        if when_idle:
            wait_in_select(self.pid)
        os.kill(self.pid, signal.SIGTERM)

    def close(self):
        self.client.close()


def two_hosts(netns):
    """A server and a client namespace joined by a veth pair."""
    srv, cli = netns("srv"), netns("cli")
    harness.link(srv, cli, SERVER, CLIENT)
    return srv, cli


def gre_endpoint(cli, call_id=0):
    """The client's raw GRE socket; made before the call, so that the
    handler's first packets meet an open socket rather than ICMP."""
    return pc.GreEndpoint(cli.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE),
                          CLIENT, SERVER, call_id=call_id)


# select and pselect6, by machine.
_SELECT_CALLS = {"x86_64": {23, 270}, "aarch64": {72}}.get(os.uname().machine, set())


def wait_in_select(pid, timeout=5.0):
    """Waits until pid sleeps in select (read from /proc/PID/syscall)."""
    def sleeping():
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
        return fields and fields[0].isdigit() and int(fields[0]) in _SELECT_CALLS
    harness.wait_until(sleeping, timeout=timeout, interval=0.005, what=f"process {pid} in select")


def wait_gone(pid, timeout=5.0):
    harness.wait_until(lambda: not harness.process_alive(pid), timeout=timeout,
                       what=f"process {pid} to end")


def stays_alive(pid, seconds):
    """True when pid is still running after seconds (a bounded wait)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not harness.process_alive(pid):
            return False
        time.sleep(0.02)
    return True
