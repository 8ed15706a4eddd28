# SPDX-License-Identifier: GPL-2.0-or-later
"""vantid's slots in pool mode: a full table leaves new clients waiting in
the listen backlog; a reaped handler's slot goes to the waiting client."""

import harness
import mgrutil
from harness import LOG_DEBUG, LOG_ERR

NO_SLOT = "MGR: No free connection slots or IPs - no more clients can connect!"


def test_full_table_holds_client_until_slot_zero_is_freed(ns, syslog, tmp_path):
    m = mgrutil.Manager(ns, syslog, tmp_path, args=["-C", "2", "-d"],
                        conf="remoteip 10.0.0.1-9\nlocalip 10.1.0.1-9\n")
    first = m.client()
    (h0,) = m.wait_handlers(1)
    second = m.client()
    h0, h1 = m.wait_handlers(2)
    if m.argv(h0)[6] != b"10.1.0.1":
        h0, h1 = h1, h0
    assert [m.argv(h0)[i] for i in (6, 8)] == [b"10.1.0.1", b"10.0.0.1"]
    assert [m.argv(h1)[i] for i in (6, 8)] == [b"10.1.0.2", b"10.0.0.2"]
    assert m.argv(h0)[9] != m.argv(h1)[9]  # Call ID bases that no live handler shares
    syslog.wait_for(NO_SLOT, pid=m.pid, level=LOG_ERR)

    # The third is screened and waits for a place.
    third = m.client()
    mgrutil.sleep(0.5)
    assert len(m.handlers()) == 2

    first.close()
    syslog.wait_for(f"MGR: Reaped child {h0}", pid=m.pid, level=LOG_DEBUG)
    pids = m.wait_handlers(3)
    (h2,) = set(pids) - {h0, h1}
    assert [m.argv(h2)[i] for i in (6, 8)] == [b"10.1.0.1", b"10.0.0.1"]
    assert m.argv(h2)[9] != m.argv(h1)[9]
    assert m.stdin(h2, mgrutil.SCCRQ_LEN) == mgrutil.sccrq()

    second.close()
    third.close()
    harness.wait_until(lambda: not harness.process_alive(h1) and not harness.process_alive(h2),
                       what="handlers to end")
    assert m.stop() == 0
