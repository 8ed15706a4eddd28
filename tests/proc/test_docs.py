# SPDX-License-Identifier: GPL-2.0-or-later
"""The README and the guides in docs/: their links lead somewhere, the
configuration they show is the one shipped and starts the server, and the
firewall rules they give are accepted by nftables."""

import glob
import os
import re
import shutil
import signal

import pytest

import harness

README = os.path.join(harness.SOURCE_DIR, "README.md")
GUIDES = sorted(glob.glob(os.path.join(harness.SOURCE_DIR, "docs", "*.md")))
PAGES = [README] + GUIDES


def read(path):
    with open(path) as f:
        return f.read()


def code_blocks(text):
    """The indented code blocks of a Markdown text, each as one string."""
    blocks, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    ") or (current and line == ""):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current).strip("\n"))
            current = []
    return [b for b in blocks if b]


def anchors(text):
    """The anchors of a page's headings, as the usual Markdown renderers make
    them: lower case, punctuation dropped, blanks as hyphens."""
    out = set()
    for heading in re.findall(r"^#+ (.+)$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower().replace("`", "")).replace(" ", "-")
        out.add(slug)
    return out


def test_links_lead_to_files_and_headings():
    checked = 0
    for page in PAGES:
        text = read(page)
        for link in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", link):
                continue
            path, _, anchor = link.partition("#")
            target = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            assert os.path.isfile(target), (page, link)
            if anchor:
                assert anchor in anchors(read(target)), (page, link)
            checked += 1
    assert checked >= 20, checked


def test_readme_points_to_every_guide():
    text = read(README)
    for guide in GUIDES:
        assert f"(docs/{os.path.basename(guide)})" in text, guide


def test_performance_figures_are_the_latest_only():
    """One set of figures, no log of runs: no dates, commit hashes or load
    averages."""
    text = read(os.path.join(harness.SOURCE_DIR, "docs", "performance.md"))
    months = "January|February|March|April|May|June|July|August|September|October|November|December"
    assert not re.search(rf"\b\d{{1,2}} ({months})\b|\b({months}) \d{{1,2}}\b|\b20\d\d-\d\d-\d\d\b",
                         text)
    assert not re.search(r"\bcommit\b|\b[0-9a-f]{7,40}\b", text)
    assert "load average" not in text


def shipped_options():
    lines = read(os.path.join(harness.SOURCE_DIR, "packaging", "options.vantid")).splitlines()
    return [l for l in lines if l.strip() and not l.startswith("#")]


def readme_minimal_configuration():
    """The README's vantid.conf and pppd options blocks."""
    text = read(README)
    section = text[text.index("## A minimal configuration"):]
    section = section[:section.index("\n## ", 1)]
    conf, options = code_blocks(section)[:2]
    return conf, options


def test_readme_options_are_the_shipped_ones():
    _, options = readme_minimal_configuration()
    assert options.splitlines() == shipped_options()


def test_readme_configuration_starts_the_server(ns, syslog, tmp_path):
    conf, _ = readme_minimal_configuration()
    shipped = read(os.path.join(harness.SOURCE_DIR, "packaging", "vantid.conf"))
    keys = lambda text: sorted(tuple(l.split()) for l in text.splitlines()
                               if l.strip() and not l.startswith("#"))
    assert keys(conf) == keys(shipped)
    options = os.path.join(harness.SOURCE_DIR, "packaging", "options.vantid")
    path = tmp_path / "vantid.conf"
    path.write_text(conf.replace("/etc/ppp/options.vantid", options) + "\n")
    p = ns.popen([harness.VANTID, "-f", "-c", str(path), "-e", "/bin/true",
                  "-p", str(tmp_path / "pid")], capture=syslog)
    syslog.wait_for("MGR: Maximum of 100 connections available", pid=p.pid)
    syslog.wait_for("MGR: Listening on 0.0.0.0 port 1723", pid=p.pid)
    assert not syslog.find(re.compile("config file|Config file"), pid=p.pid)
    os.kill(p.pid, signal.SIGTERM)
    assert p.wait(timeout=10) == 0


def nft_rule_sets():
    text = read(os.path.join(harness.SOURCE_DIR, "docs", "deployment.md"))
    return [b for b in code_blocks(text) if b.lstrip().startswith("table ")]


def test_deployment_guide_has_the_firewall_rules():
    rules = "\n".join(nft_rule_sets())
    for needed in ("tcp dport 1723", "meta l4proto gre", "masquerade",
                   "tcp option maxseg size set rt mtu", 'type "pptp" protocol tcp',
                   'ct helper set "pptp"', "meta l4proto gre update @gre_sources"):
        assert needed in rules, needed


@pytest.mark.parametrize("index", range(4))
def test_firewall_rules_are_accepted_by_nftables(ns, tmp_path, index):
    """Each rule set checks clean (nft -c) in a namespace of the test's."""
    if shutil.which("nft") is None:
        pytest.skip("nft is not installed (Debian package nftables)")
    sets = nft_rule_sets()
    assert len(sets) == 4
    path = tmp_path / "rules.nft"
    path.write_text(sets[index] + "\n")
    r = ns.run(["nft", "-c", "-f", str(path)], text=True)
    assert r.returncode == 0, sets[index] + "\n" + r.stdout + r.stderr
