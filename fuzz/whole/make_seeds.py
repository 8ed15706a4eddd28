#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the seed scripts of handler_whole_fuzz into fuzz/corpus/handler_whole_fuzz/.

Each seed is a scenario in the script language that fuzz/handler_whole_fuzz.cpp
describes: a call set up, data both ways, and one of the things a network, a
client or pppd does to it.  Run from anywhere; it overwrites the seeds it names.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "corpus", "handler_whole_fuzz")


def op(kind, a=0):
    return bytes([kind | a << 4])


# Client messages (event 1, kind a).
def sccrq():
    return op(1, 0)


def ocrq(call_id=0x0007, serial=1, window=16):
    return op(1, 1) + call_id.to_bytes(2, "big") + serial.to_bytes(2, "big") + bytes([window])


def ocrq_again():
    return op(1, 13) + (2).to_bytes(2, "big") + bytes([16])


def echo_request(ident=0x11223344):
    return op(1, 2) + ident.to_bytes(4, "big")


def echo_reply():
    return op(1, 3)


def call_clear():
    return op(1, 5)


def stop_request():
    return op(1, 6)


def split(kind, cut, extra=b""):
    return op(1, 15) + bytes([kind]) + extra + bytes([cut])


def client_raw(data):
    return op(0) + bytes([len(data)]) + data


def client_close(reset=False):
    return op(2, 1 if reset else 0)


def client_window(a):
    return op(3, a)


# GRE: size class, mode byte, fields.
def gre(size=2, mode=0, *fields):
    return op(4, size) + bytes([mode]) + bytes(fields)


def gre_ack_only(delta=0):
    return op(4, 0) + bytes([0x40 | 0x08, delta & 0xFF])


def icmp(which):
    return op(6, which)


def send_fail(which, count):
    return op(7, which | count << 2)


def pppd_frame(size=2):
    return op(8, size)


def idle(a):
    return op(10, a)


def jump(a):
    return op(11, a)


def sigterm(while_waiting):
    return op(12, 1 if while_waiting else 0)


def pppd_ends():
    return op(13)


PPPD_ROOM = [0, -1, 0, 1, 7, 100, 1000, 1500, 4000, 8000, 12000, 16000, 24000, 32000, 40000, 100000]


def pppd_reads(room):
    """pppd reads everything from now on (None), or room more bytes and then stops."""
    return op(13, 1 if room is None else PPPD_ROOM.index(room, 2))


def gre_open_fails():
    return op(14)


REPEATS = [2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 20, 24, 32, 48, 64, 130]


def repeat(times, event):
    return op(15, REPEATS.index(times)) + event


def call():
    # The call is answered, pppd speaks first (the GRE socket is read from then on).
    return sccrq() + ocrq() + pppd_frame()


HEADER = bytes([0x00, 0x00])

SEEDS = {
    "call_data": call() + repeat(5, gre()) + repeat(3, pppd_frame(3)) + idle(10) + echo_reply()
    + call_clear(),
    "reorder_and_gap": call() + gre(2, 6) + gre() + gre() + gre(2, 7, 2) + idle(3) + gre()
    + stop_request(),
    "icmp_errors": call() + gre() + icmp(0) + gre() + icmp(1) + icmp(2) + gre() + pppd_frame()
    + icmp(3) + pppd_frame() + stop_request(),
    "second_call": call() + gre() + ocrq_again() + pppd_frame() + gre() + call_clear(),
    # A frame of the first call's pppd held for a re-send when the second call starts.
    "second_call_held_frame": call() + send_fail(0, 0) + pppd_frame() + ocrq_again() + pppd_frame()
    + idle(1) + call_clear(),
    "client_stops_reading": call() + client_window(1) + repeat(16, echo_request())
    + client_window(0) + echo_request() + stop_request(),
    "sigterm_waiting": call() + gre() + sigterm(True) + echo_reply(),
    "sigterm_busy": call() + gre() + sigterm(False) + op(1, 7),
    "keepalive_timeout": sccrq() + idle(15),
    "keepalive_answered": sccrq() + idle(11) + echo_reply() + idle(11) + echo_reply() + stop_request(),
    "pppd_ends": call() + gre() + pppd_ends(),
    "second_call_gre_fails": call() + gre() + gre_open_fails() + ocrq_again() + pppd_frame()
    + idle(14),
    "spoofed_far_ahead": call() + repeat(3, gre()) + gre(2, 5) + idle(3) + repeat(6, gre())
    + idle(3) + repeat(3, gre()) + stop_request(),
    # 8197 and 8228 bytes fit the receive buffer but not a frame: dropped, their
    # numbers taken; 8240 bytes are cut to the buffer: dropped as short, the
    # number left missing until the reorder queue gives up on it.
    "too_large_payload": call() + gre() + gre(13) + gre(14) + gre() + gre(15) + gre() + idle(3)
    + stop_request(),
    "send_failures": call() + send_fail(0, 1) + pppd_frame() + jump(3) + pppd_frame()
    + send_fail(1, 3) + repeat(4, pppd_frame()) + idle(5) + stop_request(),
    "split_messages": split(0, 7) + split(1, 100, b"\x00\x09\x00\x01\x10") + pppd_frame()
    + client_raw(bytes([0, 16, 0, 1, 0x1A, 0x2B])) + client_raw(bytes([0x3C, 0x4D, 0, 5, 0, 0, 1, 2, 3, 4]))
    + stop_request(),
    "acks_and_wrap": call() + gre(2, 4, 0xFF, 0xFF, 0xFF, 0xFE) + gre() + gre() + gre_ack_only()
    + pppd_frame() + gre(2, 8, 0) + idle(1) + stop_request(),
    "client_closes": call() + gre() + client_close(),
    # A short gap given up, then its packet arriving late, twice.
    "late_packet_after_gap": call() + gre() + gre(2, 6) + idle(3) + gre(2, 7, 1) + gre(2, 1)
    + gre() + stop_request(),
    # Packets behind a gap fill the reorder queue to its bounds: the gap is given up.
    "queue_full_bytes": call() + gre() + gre(2, 6) + repeat(48, gre(12)) + idle(3) + stop_request(),
    "queue_full_count": call() + gre() + gre(2, 6) + repeat(130, gre(0)) + idle(3) + stop_request(),
    # pppd reads nothing while 48 full-size frames come: the handler keeps
    # the frame the pty refused and reads no more while it waits; the
    # socket's queue holds 32 datagrams and loses the rest, as a real one
    # would.  Once pppd reads, it gets the 33, in order.
    "pppd_stops_reading": call() + pppd_reads(0) + repeat(48, gre(10)) + idle(3) + pppd_reads(None)
    + idle(1) + gre() + idle(1) + stop_request(),
    # pppd takes a little at a time: frames reach it split over many writes.
    "pppd_reads_slowly": call() + pppd_reads(1000) + repeat(16, gre(10)) + pppd_reads(4000) + idle(1)
    + pppd_reads(8000) + idle(1) + pppd_reads(None) + idle(1) + stop_request(),
    "foreign_call_id": call() + gre(2, 0x20) + gre(2, 0x30, 0x12, 0x34) + gre() + stop_request(),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, body in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(HEADER + body)


if __name__ == "__main__":
    main()
