# SPDX-License-Identifier: GPL-2.0-or-later
"""What an operator installs: the installed tree, the manual pages, the
systemd unit, the shipped example configuration, and (slow) the Debian
package installed into a throwaway root."""

import gzip
import os
import re
import shutil
import signal
import stat
import subprocess

import pytest

import harness

MANPAGES = ["manager/vantid.8", "manager/vantid.conf.5", "handler/vantilink.8", "status/vantistat.8"]
VERSION_LINE = b"vantid v1.3.4\n"


def cache_value(name):
    """A setting of the build under test, from its CMakeCache.txt."""
    with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(rf"{re.escape(name)}:\w+=(.*)$", line)
            if m:
                return m.group(1)
    return None


def plugin_built():
    return os.path.exists(os.path.join(harness.BUILD_DIR, "plugin", "vantid-logwtmp.so"))


def sanitizer_build():
    """A plugin built with the sanitizers cannot load into the system's pppd,
    which lacks their runtime."""
    with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt")) as f:
        return "VANTID_SANITIZE:BOOL=ON" in f.read()


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """The build installed into a staging DESTDIR; (root, prefix)."""
    root = str(tmp_path_factory.mktemp("destdir"))
    r = subprocess.run(["cmake", "--install", harness.BUILD_DIR], env=dict(os.environ, DESTDIR=root),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return root, cache_value("CMAKE_INSTALL_PREFIX")


def test_installed_tree(staged):
    root, prefix = staged

    def p(*parts):
        return os.path.join(root, *(x.lstrip("/") for x in parts))

    def mode(path):
        return stat.S_IMODE(os.stat(path).st_mode)

    sbin_vantid = p(prefix, "sbin/vantid")
    handler_path = cache_value("VANTID_HANDLER_PATH")
    for program in (sbin_vantid, p(prefix, "sbin/vantistat"), p(handler_path)):
        assert mode(program) == 0o755, program
    # The handler sits where the installed manager starts it from.
    with open(sbin_vantid, "rb") as f:
        assert handler_path.encode() + b"\0" in f.read()
    if plugin_built():
        assert os.path.isfile(p("/usr/lib/vantid/vantid-logwtmp.so"))
    for page in ("man8/vantid.8.gz", "man5/vantid.conf.5.gz", "man8/vantilink.8.gz",
                 "man8/vantistat.8.gz"):
        assert mode(p(prefix, "share/man", page)) == 0o644, page
    docs = p(prefix, "share/doc/vantid/examples")
    for example in ("vantid.conf", "options.vantid"):
        assert os.path.isfile(os.path.join(docs, example))
    # vantid.conf(5) names the examples where this prefix put them.
    with gzip.open(p(prefix, "share/man/man5/vantid.conf.5.gz"), "rt") as f:
        page = f.read()
    examples = f"{prefix}/share/doc/vantid/examples".replace("-", "\\-")
    assert f"\n.I {examples}/vantid.conf\n" in page
    assert prefix == "/usr" or "/usr/share/doc/vantid/examples" not in page

    # The operator's own files are never written: no /etc/vantid.conf, and
    # nothing in /etc but the handler's directory.
    assert not os.path.exists(p("/etc/vantid.conf"))
    assert not os.path.exists(p("/etc/ppp"))
    assert sorted(os.listdir(p("/etc"))) == [cache_value("VANTID_HANDLER_PATH").split("/")[2]]

    # The unit starts the manager where it was installed, in the foreground.
    with open(p(prefix, "lib/systemd/system/vantid.service")) as f:
        unit = f.read()
    assert f"\nExecStart={prefix}/sbin/vantid -f " in unit
    assert "\nKillMode=" in unit and "\nRestart=on-failure\n" in unit

    r = subprocess.run([sbin_vantid, "-v"], capture_output=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, VERSION_LINE)


def test_unit_verifies(staged, tmp_path):
    """systemd-analyze accepts the installed unit, its ExecStart and its
    Documentation= pages (looked up among the installed ones)."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    root, prefix = staged
    with open(os.path.join(root, prefix.lstrip("/"), "lib/systemd/system/vantid.service")) as f:
        unit = f.read()
    # The staged copy of the program stands in for the installed one.
    unit = unit.replace(f"ExecStart={prefix}/", f"ExecStart={root}{prefix}/")
    path = tmp_path / "vantid.service"
    path.write_text(unit)
    env = dict(os.environ, MANPATH=os.path.join(root, prefix.lstrip("/"), "share/man"))
    r = subprocess.run(["systemd-analyze", "verify", str(path)], capture_output=True, text=True,
                       env=env, timeout=60)
    assert r.returncode == 0 and r.stderr == "", r.stderr


@pytest.mark.parametrize("page", MANPAGES)
def test_manual_page_lint(page):
    src = os.path.join(harness.SOURCE_DIR, page)
    r = subprocess.run(["groff", "-ww", "-z", "-man", src], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    if shutil.which("mandoc"):
        r = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", src], capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr


def test_manual_page_names_every_option():
    """Every option of the usage text is documented in vantid(8)."""
    usage = subprocess.run([harness.VANTID, "-h"], capture_output=True, text=True, timeout=10).stdout
    pairs = re.findall(r"\[-(\w)\] \[--([\w-]+)", usage)
    assert len(pairs) == 15, usage
    with open(os.path.join(harness.SOURCE_DIR, "manager/vantid.8")) as f:
        page = f.read()
    for short, long in pairs:
        assert re.search(rf'^\.BR \\-{short} ", " \\-\\-{long}\b', page, re.M), (short, long)


def test_example_configuration_starts_the_server(ns, syslog, tmp_path):
    """The example a first-time user reads is accepted as shipped: every key
    parses and its pools give 100 connections."""
    src = os.path.join(harness.SOURCE_DIR, "packaging", "vantid.conf")
    with open(src) as f:
        conf = f.read()
    options = os.path.join(harness.SOURCE_DIR, "packaging", "options.vantid")
    assert "\noption /etc/ppp/options.vantid\n" in conf
    # Its pools keep clear of the home-router ranges that the built-in
    # defaults use, which clients' own LANs would overlap.
    pools = dict(re.findall(r"^(localip|remoteip)[ \t]+(\S+)$", conf, re.M))
    assert sorted(pools) == ["localip", "remoteip"], pools
    assert not [v for v in pools.values() if v.startswith(("192.168.0.", "192.168.1."))], pools
    conf_path = tmp_path / "vantid.conf"
    conf_path.write_text(conf.replace("/etc/ppp/options.vantid", options))
    p = ns.popen([harness.VANTID, "-f", "-c", str(conf_path), "-e", "/bin/true",
                  "-p", str(tmp_path / "pid")], capture=syslog)
    syslog.wait_for("MGR: Maximum of 100 connections available", pid=p.pid, level=harness.LOG_INFO)
    assert not syslog.find(re.compile("config file|Config file"), pid=p.pid)
    os.kill(p.pid, signal.SIGTERM)
    assert p.wait(timeout=10) == 0


def test_system_pppd_accepts_options_and_plugin(ns, syslog):
    """The system's pppd parses the shipped options file and loads the
    plugin with its option, as the handler starts it with logwtmp on.  pppd
    stops at its /dev/ppp check (the private /dev has none) before any link."""
    pppd = "/usr/sbin/pppd"
    plugin = os.path.join(harness.BUILD_DIR, "plugin", "vantid-logwtmp.so")
    if not os.access(pppd, os.X_OK) or not plugin_built():
        pytest.skip("needs the system's pppd (Debian package ppp) and the built plugin")
    if sanitizer_build():
        pytest.skip("the sanitizer build's plugin needs the sanitizer runtime, which pppd lacks")
    options = os.path.join(harness.SOURCE_DIR, "packaging", "options.vantid")
    r = ns.run([pppd, "file", options, "plugin", plugin, "vantid-original-ip", "203.0.113.5",
                "nodetach", "dryrun", "notty"], capture=syslog, text=True, timeout=20)
    out = r.stdout + r.stderr
    assert f"Plugin {plugin} loaded." in out, out
    assert "unrecognized option" not in out and "/dev/ppp" in out, out


# ---- the Debian package (slow: builds its own release tree) ----

def dpkg(root, *args):
    """dpkg acting on the throwaway root only: its own database there, and
    maintainer scripts run with DPKG_ROOT set (no chroot), which confines
    deb-systemd-helper to the root and keeps systemctl out of it."""
    return subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                           "--log=/dev/null", *args], capture_output=True, text=True, timeout=120)


@pytest.mark.slow
def test_debian_package_installs_and_runs(tmp_path):
    build = tmp_path / "build"
    r = subprocess.run([os.path.join(harness.SOURCE_DIR, "packaging", "build-deb.sh"), str(build)],
                       capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    debs = [d for d in os.listdir(build) if d.endswith(".deb")]
    assert len(debs) == 1, debs
    deb = str(build / debs[0])

    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends", "Maintainer"],
                            capture_output=True, text=True, check=True).stdout
    assert "Package: vantid\n" in fields and "Version: 1.3.4-1\n" in fields
    assert re.search(r"^Depends:.*\bppp\b", fields, re.M), fields
    assert re.search(r"^Maintainer: [^<\n]+ <[^@>\s]+@[^@>\s]+\.[a-z]+>$", fields, re.M), fields
    assert "localhost" not in fields and "root@" not in fields, fields

    # lintian finds no error and no warning; the handler's fixed path under
    # /etc is overridden in the package, with its reason.
    r = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True,
                       text=True, timeout=300)
    tags = [t for t in r.stdout.splitlines() if re.match(r"[EW]: ", t)]
    assert r.returncode == 0 and tags == [], r.stdout + r.stderr

    root = tmp_path / "root"
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
        (root / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").write_text("")

    r = dpkg(root, "-i", deb)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([str(root / "usr/sbin/vantid"), "-v"], capture_output=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, VERSION_LINE)
    r = subprocess.run([str(root / "usr/sbin/vantistat"), "-v"], capture_output=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, VERSION_LINE.replace(b"vantid", b"vantistat"))
    assert (root / "usr/share/man/man8/vantistat.8.gz").is_file()
    assert os.access(root / cache_value("VANTID_HANDLER_PATH").lstrip("/"), os.X_OK)
    assert (root / "usr/lib/systemd/system/vantid.service").is_file()
    docs = root / "usr/share/doc/vantid"
    with gzip.open(docs / "changelog.Debian.gz", "rt") as f:
        assert f.readline().startswith("vantid (1.3.4-1) ")
    assert (docs / "copyright").read_text().startswith("Format: https://www.debian.org/")
    overrides = (root / "usr/share/lintian/overrides/vantid").read_text()
    assert f"[{cache_value('VANTID_HANDLER_PATH').lstrip('/')}]" in overrides
    conffiles = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                                "-f=${Conffiles}", "vantid"], capture_output=True, text=True).stdout
    assert sorted(line.split()[0] for line in conffiles.strip().splitlines()) == \
        ["/etc/ppp/options.vantid", "/etc/vantid.conf"]
    # Enabled the Debian way, inside the root only.
    wants = root / "etc/systemd/system/multi-user.target.wants/vantid.service"
    assert os.readlink(wants) == "/usr/lib/systemd/system/vantid.service"

    # Removal keeps an edited configuration and the administrator's choice;
    # purge forgets both.
    with open(root / "etc/vantid.conf", "a") as f:
        f.write("debug\n")
    r = dpkg(root, "-r", "vantid")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not (root / "usr/sbin/vantid").exists()
    assert (root / "etc/vantid.conf").read_text().endswith("debug\n")
    r = dpkg(root, "-P", "vantid")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not (root / "etc/vantid.conf").exists()
    assert not os.path.lexists(wants)
