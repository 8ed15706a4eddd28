# SPDX-License-Identifier: GPL-2.0-or-later
"""Two calls from one client address (clients behind one NAT) through the
real vantid and vantilink: however many handlers were launched in between,
the later call never gets the Call ID of the earlier one while that is still
up, and neither call's packets reach the other's pppd."""

import harness
import loadutil as lu
import pptpclient as pc

BASES = 512  # Call ID bases of 128 in the 16-bit space


def quick_launches(server, count, batch=16):
    """count handlers launched and ended: each client opens the control
    connection and goes."""
    done = 0
    while done < count:
        k = min(batch, count - done)
        server.wait_free(k)
        clients = []
        for i in range(k):
            s = server.cli.socket()
            s.bind((lu.client_addr(1 + i), 0))
            s.settimeout(5)
            s.connect((lu.SERVER, 1723))
            c = pc.PptpClient(s)
            c.start_control()
            clients.append(c)
        for c in clients:
            c.close()
        done += k


def test_calls_from_one_address_never_share_a_call_id(netns, syslog, tmp_path):
    server = lu.Server(netns, syslog, tmp_path, slots=20)
    first = server.session(0, call_id=1).start().call()
    # The launch counter goes once round the whole space while the first
    # call stays up; the next launch would get the first call's base again.
    quick_launches(server, BASES - 1)
    second = server.session(0, call_id=2).start().call()
    assert second.gre.call_id != first.gre.call_id
    assert second.handler != first.handler
    # Each call's frames come back through its own handler and peer only.
    lu.pass_traffic([first, second], frames=4)
    lu.pass_traffic([second, first], frames=4)
    assert harness.process_alive(first.handler) and harness.process_alive(second.handler)
    for s in (first, second):
        s.teardown("call_clear")
    server.settle()
