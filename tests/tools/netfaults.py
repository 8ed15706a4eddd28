# SPDX-License-Identifier: GPL-2.0-or-later
"""What a hostile or broken network does to a call, built by hand: ICMP
errors about the server's GRE packets (RFC 792), IPv4 packets with any source
address, and floods of them.  Used by the process tests and the flood
benchmark; every socket is made by the caller, inside a namespace the test
created.

    icmp_error(3, 2, quoted_src=SERVER, quoted_dst=CLIENT)   # ICMP bytes
    send_icmp(sock, SERVER, msg)          # sock: raw IPPROTO_ICMP
    ipv4(CLIENT, SERVER, gre_bytes)       # a whole IPv4 packet, proto 47
    send_ipv4(sock, packet)               # sock: raw IPPROTO_RAW (header included)
    flood(sock, packets, count)           # count packets, cycling through packets
"""

import socket
import struct
import time

import pptpclient as pc

IPPROTO_GRE = 47


def checksum(data):
    """The Internet checksum (RFC 1071)."""
    data = bytes(data)
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4_header(src, dst, payload_len, proto=IPPROTO_GRE, ident=0, df=False, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_len, ident, 0x4000 if df else 0, ttl,
                    proto, 0, socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack("!H", checksum(h)) + h[12:]


def ipv4(src, dst, payload, proto=IPPROTO_GRE):
    payload = bytes(payload)
    return ipv4_header(src, dst, len(payload), proto) + payload


def icmp_error(icmp_type, code, quoted_src, quoted_dst, mtu=0, call_id=0, quoted_len=1516):
    """An ICMP error about a GRE packet from quoted_src to quoted_dst: its IP
    header (with DF, as the server once sent them) and first 8 bytes.  mtu is
    the next-hop MTU of a fragmentation-needed message."""
    rest = struct.pack("!HH", 0, mtu) if (icmp_type, code) == (3, 4) else b"\0\0\0\0"
    quoted = ipv4_header(quoted_src, quoted_dst, quoted_len - 20, df=True) + \
        pc.build_gre(call_id, b"", seq=0)[:8]
    body = struct.pack("!BBH", icmp_type, code, 0) + rest + quoted
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


def send_icmp(sock, dst, message):
    sock.sendto(message, (dst, 0))


def send_ipv4(sock, packet):
    dst = socket.inet_ntoa(packet[16:20])
    sock.sendto(packet, (dst, 0))


def flood(sock, packets, count, stop=None):
    """Sends count packets (cycling through packets) as fast as the socket
    takes them; returns (sent, seconds).  A full send buffer is waited out."""
    dst = socket.inet_ntoa(packets[0][16:20])
    n, start = 0, time.monotonic()
    while n < count and not (stop and stop.is_set()):
        try:
            sock.sendto(packets[n % len(packets)], (dst, 0))
            n += 1
        except (BlockingIOError, OSError) as e:
            if getattr(e, "errno", None) not in (11, 105):  # EAGAIN, ENOBUFS
                raise
            time.sleep(0.0005)
    return n, time.monotonic() - start


# Malformed GRE from the client's address: what each kind breaks.
def malformed(call_id, kind):
    frame = b"\xff\x03\x00\x21flood"
    if kind == "bad version":
        return pc.build_gre(call_id, frame, seq=1, version=0x02)
    if kind == "C flag":
        return pc.build_gre(call_id, frame, seq=1, flags=0xB0)
    if kind == "truncated":
        return pc.build_gre(call_id, frame, seq=1)[:6]
    raise ValueError(kind)


def flood_packets(kind, src, dst, call_id, seq):
    """The IPv4 packets of one flood kind (see FLOOD_KINDS) from src to dst:
    GRE for the call call_id (a queued number is seq), or ICMP errors about
    the server's packets to src."""
    if kind == "ICMP protocol unreachable":
        return [ipv4(src, dst, icmp_error(3, 2, dst, src, call_id=call_id), proto=1)]
    if kind in ("bad version", "C flag", "truncated"):
        gre = [malformed(call_id, kind)]
    elif kind == "repeats of a queued number":
        gre = [pc.build_gre(call_id, b"\xff\x03\x00\x21forged", seq=seq)]
    elif kind == "foreign Call ID":
        gre = [pc.build_gre(call_id ^ 0xFFFF, b"\xff\x03\x00\x21forged", seq=seq + n)
               for n in range(64)]
    else:
        raise ValueError(kind)
    return [ipv4(src, dst, g) for g in gre]


FLOOD_KINDS = ("bad version", "C flag", "truncated", "repeats of a queued number",
               "foreign Call ID", "ICMP protocol unreachable")


def main(argv=None):
    """python3 netfaults.py flood SRC DST KIND CALL_ID SEQ COUNT: sends the
    flood from this namespace and prints "sent N in S s"."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["flood"])
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("kind", choices=FLOOD_KINDS)
    ap.add_argument("call_id", type=int)
    ap.add_argument("seq", type=int)
    ap.add_argument("count", type=int)
    a = ap.parse_args(argv)
    packets = flood_packets(a.kind, a.src, a.dst, a.call_id, a.seq)
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    n, seconds = flood(sock, packets, a.count)
    print(f"sent {n} in {seconds:.3f} s", flush=True)
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main())
