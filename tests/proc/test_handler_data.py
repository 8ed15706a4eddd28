# SPDX-License-Identifier: GPL-2.0-or-later
"""Failures of the data path end the connection: the handler says which side
failed, with its descriptors, drops the connection and leaves no pppd."""

import os
import signal

import pytest

import harness
import pptpclient as pc
from linkrig import CLIENT, Handler, gre_endpoint, two_hosts, vector

HELLO = pc.lcp_packet(1, 1, b"\x01\x04\x05\xdc")
CLOSE_STDERR = ["bash", "--norc", "--noprofile", "-c", 'exec 2>&-; exec "$@"', "close-stderr"]


# The GRE side no longer fails from the network: an ICMP-reported read error
# (what a client without a GRE socket causes) is survived, and so is a failed
# send (test_network_faults.py).  The pty side still ends the call.
@pytest.mark.parametrize("wrapper,message", [
    # Descriptors: 0 client, 1-2 standard streams, 3-4 signal pipe, 5 syslog,
    # 6 pty master, 7 GRE; one lower each without standard error.
    ([], "CTRL: PTY read or GRE write failed (pty,gre)=(6,7)"),
    (CLOSE_STDERR, "CTRL: PTY read or GRE write failed (pty,gre)=(5,6)"),
])
def test_data_path_failure_drops_the_connection(netns, syslog, tmp_path, wrapper, message):
    srv, cli = two_hosts(netns)
    rec = str(tmp_path)
    # The tunnel holds and the peer's death fails the pty.
    gre = gre_endpoint(cli)
    h = Handler(srv, syslog, vector(), client_ns=cli, server="198.51.100.1", client=CLIENT,
                record_dir=rec, env={"VANTID_PEER_HELLO": HELLO.hex()}, wrapper=wrapper)
    try:
        c = h.client
        c.start_control()
        c.outgoing_call(call_id=0x55)
        peer = h.wait_peers(1)[0]
        first = gre.recv()
        assert (first.call_id, first.payload) == (0x55, HELLO)
        os.kill(peer["pid"], signal.SIGKILL)
        h.log(message, level=harness.LOG_ERR)
        assert h.wait_exit() == 1
        assert c.wait_closed() and c.late == []   # dropped: no Call-Disconnect-Notify
        harness.wait_until(lambda: not harness.process_alive(peer["pid"]), what="peer gone")
    finally:
        gre.close()
        h.close()
