# SPDX-License-Identifier: GPL-2.0-or-later
"""The whole road: vantid accepts a client and starts the real vantilink,
which places the call on the PPP peer; when the handler ends, the manager
frees its slot and the next client is served with the same addresses."""

import os
import re
import signal
import subprocess

import harness
import ppppeer
import pptpclient as pc
from linkrig import PEER, wait_gone


def test_client_served_by_vantilink_and_slot_freed(ns, syslog, tmp_path):
    rec = tmp_path / "rec"
    rec.mkdir()
    conf = tmp_path / "vantid.conf"
    conf.write_text("localip 203.0.113.1\nremoteip 203.0.113.100\n")
    env = dict(os.environ, VANTID_TEST_RECORD_DIR=str(rec))
    vantid = ns.popen([harness.VANTID_LINK, "-f", "-d", "-C", "1", "-e", PEER, "-c", str(conf),
                       "-p", str(tmp_path / "vantid.pid")], capture=syslog, env=env,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clients = []
    try:
        syslog.wait_for("MGR: Manager process started", pid=vantid.pid)

        def serve(n):
            """Client n: control connection and call; the handler and its peer."""
            c = pc.PptpClient(ns.connect("127.0.0.1", 1723), answer_echo=True)
            clients.append(c)
            c.start_control()
            r = c.outgoing_call(call_id=0x700 + n)
            peer = harness.wait_until(lambda: len(ppppeer.read_records(str(rec))) > n
                                      and ppppeer.read_records(str(rec))[n], what="peer")
            return c, r, peer

        c1, r1, peer1 = serve(0)
        handler1 = peer1["ppid"]
        # The handler's Call ID, drawn by manager and handler, in its title.
        title = f"vantid [127.0.0.1:0700 - {r1.call_id:04X}]".encode()
        assert harness.cmdline(handler1).split(b"\0")[0] == title
        assert peer1["argv"] == [PEER, "local", "115200", "203.0.113.1:203.0.113.100",
                                 "ipparam", "127.0.0.1"]

        # The only slot is taken: a second client waits in the listen queue.
        second = ns.connect("127.0.0.1", 1723)
        syslog.wait_for("MGR: No free connection slots or IPs - no more clients can connect!",
                        pid=vantid.pid)
        second.sendall(pc.build_start_ctrl_req())

        c1.call_clear()
        assert c1.wait_closed()
        wait_gone(peer1["pid"])
        syslog.wait_for(f"MGR: Reaped child {handler1}", pid=vantid.pid)
        syslog.wait_for("CTRL: Client 127.0.0.1 control connection finished", pid=handler1)

        # Freed, the slot serves the waiting client with the same addresses.
        c2 = pc.PptpClient(second, answer_echo=True)
        clients.append(c2)
        assert c2.expect(pc.START_CTRL_CONN_RPLY).result_code == 1
        r2 = c2.outgoing_call(call_id=0x701)
        assert 0 <= r2.call_id < 0xFFFF
        peer2 = harness.wait_until(lambda: len(ppppeer.read_records(str(rec))) > 1
                                   and ppppeer.read_records(str(rec))[1], what="second peer")
        assert peer2["argv"] == peer1["argv"]
        handler2 = peer2["ppid"]
        assert handler2 != handler1

        c2.stop_control()
        assert c2.wait_closed()
        syslog.wait_for(f"MGR: Reaped child {handler2}", pid=vantid.pid)
        assert not harness.process_alive(peer2["pid"])
        assert not [m for m in syslog.messages() if re.match(r"MGR: Reaped unknown child", m.text)]
    finally:
        for c in clients:
            c.close()
        if vantid.poll() is None:
            os.kill(vantid.pid, signal.SIGTERM)
            vantid.wait(timeout=10)
