# SPDX-License-Identifier: GPL-2.0-or-later
"""The end of pppd ends the call: the handler says so in one line, tells the
client with a Call-Disconnect-Notify and the Stop-Control-Connection
exchange, and leaves no pppd."""

import os
import re
import signal

import pytest

import harness
import pptpclient as pc
from linkrig import CLIENT, Handler, gre_endpoint, two_hosts, vector

HELLO = pc.lcp_packet(1, 1, b"\x01\x04\x05\xdc")
CLOSE_STDERR = ["bash", "--norc", "--noprofile", "-c", 'exec 2>&-; exec "$@"', "close-stderr"]


# The GRE side no longer fails from the network: an ICMP-reported read error
# (what a client without a GRE socket causes) is survived, and so is a failed
# send (test_network_faults.py).  The pty side still ends the call, with or
# without the handler's standard error.
@pytest.mark.parametrize("wrapper", [[], CLOSE_STDERR])
def test_pppd_end_is_told_to_the_client(netns, syslog, tmp_path, wrapper):
    srv, cli = two_hosts(netns)
    rec = str(tmp_path)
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
        # Within its first seconds: the call failed to start.
        c.expect_goodbye(pc.CDN_GENERAL_ERROR, pc.ERR_PAC_ERROR)
        h.log(re.compile(r"^CTRL: Call failed: pppd ended \d+\.\d{3} s after it started \(its own "
                         r"messages say why\); the client is told General Error$"),
              level=harness.LOG_ERR)
        assert h.wait_exit() == 1
        assert not [t for t in h.texts() if "buffer=" in t]
        harness.wait_until(lambda: not harness.process_alive(peer["pid"]), what="peer gone")
    finally:
        gre.close()
        h.close()
