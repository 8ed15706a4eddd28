# SPDX-License-Identifier: GPL-2.0-or-later
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))

import harness  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long-running; skipped unless VANTID_SLOW=1")


def slow_enabled():
    return os.environ.get("VANTID_SLOW") == "1"


def pytest_report_header(config):
    if not slow_enabled():
        return "slow cases are deselected; set VANTID_SLOW=1 to run them"
    return None


def pytest_collection_modifyitems(config, items):
    # Deselected rather than skipped: a run whose every case is slow then
    # collects nothing and ends with status 5, which ctest reports as
    # "Skipped" (tests/CMakeLists.txt), instead of a pass.
    if slow_enabled():
        return
    slow = [item for item in items if "slow" in item.keywords]
    if slow:
        config.hook.pytest_deselected(items=slow)
        items[:] = [item for item in items if "slow" not in item.keywords]


@pytest.fixture
def syslog(tmp_path):
    cap = harness.SyslogCapture(str(tmp_path))
    yield cap
    cap.close()


@pytest.fixture
def netns():
    """Factory of network namespaces, all removed at the end of the test."""
    made = []

    def make(tag="ns"):
        ns = harness.NetNS(tag)
        made.append(ns)
        return ns

    yield make
    for ns in reversed(made):
        ns.close()


@pytest.fixture
def ns(netns):
    """One namespace with only loopback up."""
    return netns("s")
