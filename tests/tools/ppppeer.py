#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A stand-in for pppd in process tests.

The handler starts it as it starts pppd: the pseudo-terminal's slave side on
standard input and output, pppd's argument list after the program.  The peer
puts its terminal in raw mode and speaks asynchronous HDLC-like framing
(RFC 1662, FCS-16) on it:

- records, when VANTID_TEST_RECORD_DIR is set, the file
  $VANTID_TEST_RECORD_DIR/pppd-<pid>.json: {"pid", "ppid", "argv" (sys.argv,
  every entry), "env" (the whole environment), "tty" (name of stdin's
  terminal or null)}, written before anything else happens;
- tells its handler, as pppd's plugin does, what pppd learned: when its
  arguments name "vantid-notify-fd N", it sends on descriptor N, by
  VANTID_PEER_AUTH:
    "ok" (the default)  the peer authenticated as $VANTID_PEER_USER
                        (default "tester"); then, with VANTID_PEER_IPUP=
                        "LOCAL REMOTE IFNAME", that IPCP came up;
    "none"              nothing (a pppd without the plugin, or a peer that
                        never authenticates);
    "refused"           that pppd refused the peer;
    "hex:<hex>[,<hex>...]"  these datagrams as they are;
- VANTID_PEER_HELLO=<hex>: sends this frame first (the handler reads its GRE
  socket only after pppd has written something);
- answers every LCP Echo-Request (protocol 0xC021, code 9) with an
  Echo-Reply (code 10, same identifier and data, magic number 0);
- appends every good frame it receives, as a hex line, to
  $VANTID_TEST_RECORD_DIR/pppd-<pid>.frames, and each bad one as
  "bad-fcs <count>", "too-short <count>", "aborted <count>" lines (counts so
  far);
- VANTID_PEER_MODE=echo: sends every other received frame back unchanged;
- command frames (the frame's bytes, after an optional FF 03):
    b"EXIT"                  exit at once with status 0;
    b"SEND <n> <size>"       send n frames of size bytes, frame i being
                             pptpclient.traffic_frame(i, size);
    b"STALL <seconds>"       stop reading its input for that long (at most
                             10 s), as a pppd that has stopped taking it;
  command frames are recorded but never echoed;
- exits with status 0 when its terminal is hung up (a read returns end of
  file or fails with EIO), as pppd does.

As a module it offers read_records(directory) -> [dict], one per peer with
the keys of the JSON file and "frames" (bytes of each good frame, in order)
and "bad" (the other lines).
"""

import errno
import json
import os
import socket
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pptpclient as pc  # noqa: E402


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def _command(frame):
    f = frame[2:] if frame[:2] == b"\xff\x03" else frame
    if f.startswith(b"EXIT"):
        return ("exit",)
    if f.startswith(b"SEND "):
        try:
            _, n, size = f.split()[:3]
            return ("send", int(n), int(size))
        except ValueError:
            return None
    if f.startswith(b"STALL "):
        try:
            return ("stall", min(10.0, float(f.split()[1])))
        except (ValueError, IndexError):
            return None
    return None


def notify_fd(argv):
    """The descriptor the arguments name for the plugin's messages, or None."""
    for i, a in enumerate(argv[:-1]):
        if a == "vantid-notify-fd":
            try:
                return int(argv[i + 1])
            except ValueError:
                return None
    return None


def plugin_messages(env):
    """The datagrams the plugin would send, from the environment."""
    mode = env.get("VANTID_PEER_AUTH", "ok")
    if mode == "none":
        return []
    if mode == "refused":
        return [bytes([2])]
    if mode.startswith("hex:"):
        return [bytes.fromhex(h) for h in mode[4:].split(",")]
    name = env.get("VANTID_PEER_USER", "tester").encode()[:255]
    out = [bytes([1, len(name)]) + name]
    ipup = env.get("VANTID_PEER_IPUP")
    if ipup:
        local, remote, ifname = ipup.split()
        name = ifname.encode()[:31]
        out.append(bytes([3]) + socket.inet_aton(local) + socket.inet_aton(remote)
                   + bytes([len(name)]) + name)
    return out


def tell_handler(argv, env):
    fd = notify_fd(argv)
    if fd is None:
        return
    try:
        sock = socket.socket(fileno=fd)  # no copy: pppd holds the one descriptor
    except OSError:
        return
    try:
        for m in plugin_messages(env):
            try:
                sock.send(m)
            except OSError:
                pass
    finally:
        sock.detach()


def run():
    pid = os.getpid()
    record_dir = os.environ.get("VANTID_TEST_RECORD_DIR")
    frames_path = None
    if record_dir:
        try:
            tty_name = os.ttyname(0)
        except OSError:
            tty_name = None
        info = {"pid": pid, "ppid": os.getppid(), "argv": sys.argv, "env": dict(os.environ),
                "tty": tty_name}
        tmp = os.path.join(record_dir, f".pppd-{pid}.json.tmp")
        with open(tmp, "w") as f:
            json.dump(info, f)
        os.rename(tmp, os.path.join(record_dir, f"pppd-{pid}.json"))
        frames_path = os.path.join(record_dir, f"pppd-{pid}.frames")
    frames_out = open(frames_path, "a", buffering=1) if frames_path else None

    if os.isatty(0):
        tty.setraw(0, termios.TCSANOW)
    tell_handler(sys.argv, os.environ)
    hello = os.environ.get("VANTID_PEER_HELLO")
    if hello:
        _write_all(1, pc.hdlc_encode(bytes.fromhex(hello)))
    echo_mode = os.environ.get("VANTID_PEER_MODE") == "echo"

    dec = pc.HdlcDecoder()
    bad_seen = (0, 0, 0)
    while True:
        try:
            data = os.read(0, 65536)
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            if e.errno == errno.EIO:
                return 0
            raise
        if not data:
            return 0
        frames = dec.feed(data)
        bad = (dec.bad_fcs, dec.too_short, dec.aborted)
        if frames_out and bad != bad_seen:
            for name, now, before in zip(("bad-fcs", "too-short", "aborted"), bad, bad_seen):
                if now != before:
                    frames_out.write(f"{name} {now}\n")
            bad_seen = bad
        for frame in frames:
            if frames_out:
                frames_out.write(frame.hex() + "\n")
            cmd = _command(frame)
            if cmd and cmd[0] == "exit":
                return 0
            if cmd and cmd[0] == "stall":
                time.sleep(cmd[1])
                continue
            if cmd and cmd[0] == "send":
                out = b"".join(pc.hdlc_encode(pc.traffic_frame(i, cmd[2])) for i in range(cmd[1]))
                _write_all(1, out)
                continue
            lcp = pc.parse_lcp(frame)
            if lcp and lcp.code == pc.LCP_ECHO_REQUEST:
                reply = pc.lcp_packet(pc.LCP_ECHO_REPLY, lcp.ident, b"\0\0\0\0" + lcp.data[4:],
                                      address_control=frame[:2] == b"\xff\x03")
                _write_all(1, pc.hdlc_encode(reply))
            elif echo_mode:
                _write_all(1, pc.hdlc_encode(frame))


def read_records(directory):
    """What every peer recorded in directory, ordered by pid."""
    out = []
    for name in sorted(os.listdir(directory)):
        if not (name.startswith("pppd-") and name.endswith(".json")):
            continue
        with open(os.path.join(directory, name)) as f:
            rec = json.load(f)
        rec["frames"], rec["bad"] = [], []
        fp = os.path.join(directory, f"pppd-{rec['pid']}.frames")
        if os.path.exists(fp):
            with open(fp) as f:
                text = f.read()
            # The peer may be writing a line as this reads: only whole ones count.
            whole = text[:text.rfind("\n") + 1]
            for line in whole.splitlines():
                if " " in line:
                    rec["bad"].append(line)
                elif line:
                    rec["frames"].append(bytes.fromhex(line))
        out.append(rec)
    return sorted(out, key=lambda r: r["pid"])


if __name__ == "__main__":
    sys.exit(run())
