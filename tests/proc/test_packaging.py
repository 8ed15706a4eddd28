# SPDX-License-Identifier: GPL-2.0-or-later
"""What an operator installs: the installed tree, the manual pages, the
systemd unit, the shipped example configuration, and (slow) the Debian
package installed into a throwaway root."""

import glob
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
    return os.path.exists(os.path.join(harness.BUILD_DIR, "plugin", "vantid.so"))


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
    # vantistat only reads: it sits where every user finds it.
    assert not os.path.exists(p(prefix, "sbin/vantistat"))
    for program in (sbin_vantid, p(prefix, "bin/vantistat"), p(handler_path), p(prefix, "sbin/vantidemux")):
        assert mode(program) == 0o755, program
    # The handler sits where the installed manager starts it from.
    with open(sbin_vantid, "rb") as f:
        assert handler_path.encode() + b"\0" in f.read()
    if plugin_built():
        assert os.path.isfile(p("/usr/lib/vantid/vantid.so"))
    for page in ("man8/vantid.8.gz", "man5/vantid.conf.5.gz", "man8/vantilink.8.gz",
                 "man8/vantistat.8.gz", "man8/vantidemux.8.gz"):
        assert mode(p(prefix, "share/man", page)) == 0o644, page
    docs = p(prefix, "share/doc/vantid/examples")
    for example in ("vantid.conf", "options.vantid", "vantid-metrics.service",
                    "vantid-metrics.timer"):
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
    # The demultiplexer has a unit of its own, which the manager's wants and
    # which a stop of the manager leaves running.
    assert "\nWants=network-online.target vantidemux.service\n" in unit
    with open(p(prefix, "lib/systemd/system/vantidemux.service")) as f:
        demux_unit = f.read()
    assert f"\nExecStart={prefix}/sbin/vantidemux\n" in demux_unit
    assert "\nRestart=always\n" in demux_unit and "PartOf" not in demux_unit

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


def unit_settings(unit):
    """The unit's [Service] settings, name -> value, and each one's comment
    lines just above it."""
    settings, comments, pending, section = {}, {}, [], None
    for line in unit.splitlines():
        if line.startswith("["):
            section, pending = line, []
        elif line.startswith("#"):
            pending.append(line)
        elif "=" in line and section == "[Service]":
            name, value = line.split("=", 1)
            settings[name], comments[name], pending = value, pending, []
        else:
            pending = []
    return settings, comments


# What pppd and its ip-up scripts need, and the sandboxing settings that take
# it away: none of them may be set.
PPPD_NEEDS = [
    ("PrivateDevices", None),         # /dev/ppp
    ("PrivateNetwork", None),         # the clients and the ppp interfaces
    ("ProtectKernelModules", None),   # ppp_generic, ppp_async, ppp_mppe on demand
    ("ProtectKernelTunables", None),  # scripts write /proc/sys/net/...
    ("ProtectClock", None),           # limits the devices to the clock's
    ("DevicePolicy", None),
    ("DeviceAllow", None),
    ("PrivateUsers", None),           # root's powers over the network
    ("User", None),
    ("DynamicUser", None),
    ("ProtectSystem", "yes"),         # full or strict: scripts write /etc/ppp
]


def test_unit_sandbox_keeps_what_pppd_needs(staged):
    root, prefix = staged
    with open(os.path.join(root, prefix.lstrip("/"), "lib/systemd/system/vantid.service")) as f:
        settings, comments = unit_settings(f.read())
    for name, allowed in PPPD_NEEDS:
        assert settings.get(name, allowed) == allowed, name
    sandbox = ["NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp",
               "ProtectKernelLogs", "ProtectControlGroups", "RestrictNamespaces",
               "RestrictSUIDSGID", "SystemCallArchitectures", "RestrictAddressFamilies",
               "SystemCallFilter", "CapabilityBoundingSet"]
    for name in sandbox:
        assert name in settings, name
        # Each says what it prevents.
        assert comments[name], name
    # The raw GRE socket and the control connection are IP; syslog is local.
    assert {"AF_UNIX", "AF_INET", "AF_NETLINK"} <= set(settings["RestrictAddressFamilies"].split())
    # Denied capabilities (a "~" list) never include what pppd and the
    # handler use.
    caps = settings["CapabilityBoundingSet"]
    assert caps.startswith("~")
    for cap in ("CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_MKNOD", "CAP_SYS_ADMIN", "CAP_SYS_MODULE",
                "CAP_SYS_TTY_CONFIG", "CAP_KILL", "CAP_SETUID", "CAP_DAC_OVERRIDE"):
        assert cap not in caps.split(), cap
    assert "@module" not in settings["SystemCallFilter"]


def test_unit_security_exposure(staged, tmp_path):
    """systemd-analyze rates the sandboxed unit well below "unsafe"."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    root, prefix = staged
    path = os.path.join(root, prefix.lstrip("/"), "lib/systemd/system/vantid.service")
    r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", path],
                       capture_output=True, text=True, timeout=60)
    if "--offline" in r.stderr and r.returncode != 0:
        pytest.skip("this systemd-analyze cannot rate a unit file offline")
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", r.stdout + r.stderr)
    assert m, r.stdout + r.stderr
    assert float(m.group(1)) <= 6.5 and m.group(2) in ("OK", "MEDIUM"), m.group(0)


# ---- installing from source and uninstalling, as the README says ----

def readme_commands(marker):
    """The README's shell lines that contain marker, in order, without their
    trailing comments."""
    with open(os.path.join(harness.SOURCE_DIR, "README.md")) as f:
        lines = [l[4:] for l in f.read().splitlines() if l.startswith("    ")]
    return [re.sub(r"\s+#.*$", "", l) for l in lines if marker in l]


def sh(command, cwd, env=None, timeout=600):
    """One shell line, as an operator types it; its output on failure."""
    r = subprocess.run(command, shell=True, cwd=cwd, capture_output=True, text=True,
                       env=dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4", **(env or {})),
                       timeout=timeout)
    assert r.returncode == 0, command + "\n" + r.stdout[-3000:] + r.stderr[-3000:]
    return r.stdout + r.stderr


def tree(root):
    """Every path under root, relative to it."""
    out = set()
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(d, name), root))
    return out


def test_install_and_uninstall_recipes_in_a_staging_directory(tmp_path):
    """The README's commands, run in this clone after its test build: the
    install build has a directory of its own (the test build's cached
    settings never reach it) and needs no GoogleTest; the staged install
    holds the programs, and the uninstall with the same DESTDIR takes every
    file and vantid's own directories away again."""
    configure, build, install = readme_commands("build-release")[:3]
    uninstall, = readme_commands("--target uninstall")
    assert configure.startswith("cmake -S . -B build-release ") and "-DVANTID_TESTS=OFF" in configure
    assert (build, install) == ("cmake --build build-release", "cmake --install build-release")
    assert os.path.realpath(os.path.join(harness.SOURCE_DIR, "build-release")) != \
        os.path.realpath(harness.BUILD_DIR)
    # The test's own build directory stands in for build-release, so that a
    # server installed from this clone keeps its build; without GoogleTest.
    here = str(tmp_path / "build-release")
    out = sh(configure.replace("build-release", here) + " -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE",
             harness.SOURCE_DIR)
    assert "GoogleTest" not in out and "GTest" not in out.replace("CMAKE_DISABLE_FIND_PACKAGE_GTest", "")
    sh(build.replace("build-release", here), harness.SOURCE_DIR)

    stage = tmp_path / "stage"
    stage.mkdir()
    (stage / "usr/local/bin").mkdir(parents=True)
    (stage / "usr/local/bin/other-program").write_text("not vantid's\n")
    before = tree(stage)
    sh(install.replace("build-release", here), harness.SOURCE_DIR, env={"DESTDIR": str(stage)})
    installed = tree(stage) - before
    for path in ("usr/local/sbin/vantid", "usr/local/bin/vantistat",
                 HANDLER.lstrip("/"), "usr/local/share/doc/vantid/README.md",
                 "usr/local/share/doc/vantid/deployment.md",
                 "usr/local/lib/systemd/system/vantid.service"):
        assert path in installed, path
    r = subprocess.run([str(stage / "usr/local/bin/vantistat"), "-v"], capture_output=True,
                       timeout=10)
    assert r.returncode == 0 and r.stdout.startswith(b"vantistat v")

    sh(uninstall.replace("build-release", here), harness.SOURCE_DIR, env={"DESTDIR": str(stage)})
    left = tree(stage) - before
    # What stays are the system's shared directories (man8, systemd/...),
    # empty; no file, and none of vantid's own directories.
    assert not [p for p in left if not os.path.isdir(stage / p)], left
    assert not [p for p in left if "vantid" in p or "orvek" in p.split("/")[:2]], left
    assert (stage / "usr/local/bin/other-program").read_text() == "not vantid's\n"


HANDLER = "/etc/orvek/apps/vantid/bin/vantilink"


@pytest.fixture(scope="module")
def private_install(tmp_path_factory):
    """A release build whose every install path lies under a directory of the
    test: its "live" installs (no DESTDIR) never touch the machine's files."""
    top = tmp_path_factory.mktemp("private")
    live = top / "live"
    build = top / "build"
    # The pppd plugin goes to a fixed system path: it is left out.
    sh(f"cmake -S . -B {build} -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTID_TESTS=OFF "
       f"-DVANTID_PPPD_PLUGIN=OFF -DCMAKE_INSTALL_PREFIX={live}/usr "
       f"-DVANTID_HANDLER_PATH={live}/libexec/vantid/vantilink", harness.SOURCE_DIR)
    sh(f"cmake --build {build}", harness.SOURCE_DIR)
    # Before anything is installed: every rule of a plain install (the
    # package's own components aside) writes under live.
    destinations = []
    for script in glob.glob(os.path.join(build, "**", "cmake_install.cmake"), recursive=True):
        with open(script) as f:
            for block in f.read().split("\nif(CMAKE_INSTALL_COMPONENT STREQUAL ")[1:]:
                if block.split("\n", 1)[0].endswith("OR NOT CMAKE_INSTALL_COMPONENT)"):
                    destinations += re.findall(r'file\(INSTALL DESTINATION "([^"]*)"', block)
    assert destinations
    outside = [d for d in destinations
               if not d.replace("${CMAKE_INSTALL_PREFIX}", f"{live}/usr").startswith(str(live))]
    assert not outside, outside
    return top, live, build


def test_uninstall_undoes_only_the_install_it_recorded(private_install, tmp_path):
    top, live, build = private_install

    def uninstall(destdir=None):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir is not None:
            env["DESTDIR"] = str(destdir)
        return subprocess.run(["cmake", "--build", str(build), "--target", "uninstall"], env=env,
                              capture_output=True, text=True, timeout=120)

    sh(f"cmake --install {build}", harness.SOURCE_DIR)
    live_files = {p for p in tree(live) if os.path.isfile(live / p)}
    assert "usr/sbin/vantid" in live_files and "usr/bin/vantistat" in live_files
    # A staged install: the manifest now lists the same paths, without the
    # staging directory.  An uninstall without DESTDIR, or with another one,
    # is refused and removes nothing, staged or live.
    stage = tmp_path / "stage"
    sh(f"cmake --install {build}", harness.SOURCE_DIR, env={"DESTDIR": str(stage)})
    staged = tree(stage)
    for wrong in (None, tmp_path / "elsewhere"):
        r = uninstall(wrong)
        assert r.returncode != 0
        assert f"had DESTDIR {stage}" in r.stdout + r.stderr, r.stdout + r.stderr
        assert tree(stage) == staged
        assert {p for p in tree(live) if os.path.isfile(live / p)} == live_files
    # The right DESTDIR (a trailing slash is the same directory) undoes the
    # staged install, and the live one stays.
    r = uninstall(f"{stage}/")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not [p for p in tree(stage) if os.path.isfile(stage / p)]
    assert {p for p in tree(live) if os.path.isfile(live / p)} == live_files
    # Nothing recorded any more: a second uninstall says so.
    r = uninstall(stage)
    assert r.returncode != 0 and "nothing installed" in r.stdout + r.stderr
    # The live install, installed again so that it is the one recorded,
    # goes with an uninstall without DESTDIR, its own directory with it.
    sh(f"cmake --install {build}", harness.SOURCE_DIR)
    r = uninstall()
    assert r.returncode == 0, r.stdout + r.stderr
    assert not [p for p in tree(live) if os.path.isfile(live / p)]
    assert not (live / "libexec/vantid").exists() and not (live / "usr/share/doc/vantid").exists()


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
    assert len(pairs) == 17, usage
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
    plugin with its options, as the handler starts it with logwtmp on.  pppd
    stops at its /dev/ppp check (the private /dev has none) before any link."""
    pppd = "/usr/sbin/pppd"
    plugin = os.path.join(harness.BUILD_DIR, "plugin", "vantid.so")
    if not os.access(pppd, os.X_OK) or not plugin_built():
        pytest.skip("needs the system's pppd (Debian package ppp) and the built plugin")
    if sanitizer_build():
        pytest.skip("the sanitizer build's plugin needs the sanitizer runtime, which pppd lacks")
    options = os.path.join(harness.SOURCE_DIR, "packaging", "options.vantid")
    r = ns.run([pppd, "file", options, "plugin", plugin, "vantid-notify-fd", "7", "vantid-logwtmp",
                "vantid-original-ip", "203.0.113.5",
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
    r = subprocess.run([str(root / "usr/bin/vantistat"), "-v"], capture_output=True, timeout=10)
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
