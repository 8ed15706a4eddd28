# SPDX-License-Identifier: GPL-2.0-or-later
"""The scale benchmark starts, holds a handful of sessions, measures them and
sets calls up beside them (its figures themselves are not checked here)."""

import os
import subprocess
import sys

import pytest

BUILD = os.environ.get("VANTID_BUILD_DIR", "")
SOURCE = os.environ.get("VANTID_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "bench", "system", "scale.py")


@pytest.mark.skipif(not os.access(os.path.join(BUILD, "bench", "system", "vantid-greclient"), os.X_OK),
                    reason="benchmark tools not built (VANTID_BENCH=ON)")
@pytest.mark.parametrize("receive", [[], ["--demux"]], ids=["own-sockets", "demux"])
def test_scale_benchmark_runs_a_handful_of_sessions(receive):
    r = subprocess.run([sys.executable, SCRIPT, "--build", BUILD, "--sessions", "6", "--per-addr", "3",
                        "--idle", "0.5", "--calls", "8", "--parallel", "2"] + receive,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    rows = [l.split() for l in r.stdout.splitlines() if l.lstrip().startswith("6 ")]
    assert len(rows) == 1, r.stdout
    sessions, peers, *_ = rows[0]
    assert peers == "6/6"  # a handler and a stand-in for each held call
    assert rows[0][9] == "8/0"  # set-ups done / failed
    assert "all calls cleared by their clients: yes" in r.stdout
    assert ("GRE received by vantidemux" in r.stdout) == bool(receive), r.stdout
    assert "set-up parts with 6 sessions up, ms p50/p99: to the control reply" in r.stdout, r.stdout
