import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))

import harness  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long-running; skipped unless VANTID_SLOW=1")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("VANTID_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow test; set VANTID_SLOW=1 to run")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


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
