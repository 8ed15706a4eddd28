// SPDX-License-Identifier: GPL-2.0-or-later
// The pseudo-terminal side of the call's data path: PPP in the asynchronous
// HDLC-like framing of RFC 1662, between pppd's byte stream and frames.
#pragma once

#include "delivery.h"
#include "sysio.h"

// Largest frame on the pseudo-terminal after un-escaping, FCS included.
constexpr int HDLC_MAX_FRAME = 8196;
// Reads of the non-blocking pseudo-terminal one decaps_hdlc call makes
// while pppd has written more, into a buffer of HDLC_READ_BUFFER bytes; a
// read is asked for only with at least HDLC_READ_MIN bytes of room.
constexpr int HDLC_READS_PER_CALL = 8;
constexpr int HDLC_READ_BUFFER = 32768;
constexpr int HDLC_READ_MIN = 4096;
// Failed re-sends of a held frame (one per 50 ms wait) before it is dropped
// and counted in send_dropped: a second of failing sends.
constexpr int HDLC_RESEND_LIMIT = 20;

// Frames one payload and writes it to the pseudo-terminal.
int encaps_hdlc(int fd, const void *pack, unsigned len);
// The gathering form: the frame is added to those waiting for hdlc_flush,
// which writes them with one write (written before, when the next frame
// might not fit).  What a non-blocking pty does not take stays in the
// buffer, in order, for the next flush; a frame that still does not fit is
// dropped (0), counted in pty_dropped.
int encaps_hdlc_gather(int fd, const void *pack, unsigned len);
int hdlc_flush(int fd);
// Framed bytes wait for the pty to take them; congested: the last write
// left some behind (pppd reads more slowly than frames arrive), or they
// fill over half the buffer.
bool hdlc_output_pending();
bool hdlc_output_congested();

// Reads fd (until it has nothing more, up to HDLC_READS_PER_CALL reads; 0
// at once when it had nothing) and decodes, handing each good frame to
// cb(cb_arg, ...); with flush, cb gathers the frames of the reads and
// flush(cb_arg) ends the call.  A frame whose delivery fails is held (the
// call returns the failure); while one is held, a call re-sends it, as
// hdlc_resend_held does (with flush, gathered and flushed alone), and goes
// on with the rest of the last read instead of reading fd.
int decaps_hdlc(int fd, delivery_fn cb, int cb_arg, flush_fn flush = nullptr);
// A frame whose delivery failed is held for a re-send.
bool hdlc_frame_held();
// Hands the held frame to cb(cb_arg, ...) again and, once it is taken,
// decodes the rest of the read it came from.  -1 when no frame is held; the
// failure when the delivery fails again (the frame stays held, until the
// HDLC_RESEND_LIMIT-th failure drops it).
int hdlc_resend_held(delivery_fn cb, int cb_arg);

// The frames of the current read that decaps_hdlc has handed to its
// gathering function and not yet flushed: its side of the lockstep with
// the gatherer (delivery.h).
int hdlc_gathered();
// Pairs the decoder with the gatherer it hands its frames to when given
// flush (the GRE batch: gre_flush, gre_gathered): held counts that
// gatherer's items, the other side of the lockstep that the checks compare.
void hdlc_pair_with(flush_fn flush, int (*held)());

// A new call's pppd starts a new byte stream: forgets what the decoder holds
// of the previous one (the rest of its last read, a partial frame, a frame
// held for a re-send), so that none of it goes out in the new call.
void decaps_hdlc_restart();

// Test support: a reset of the decoder (as decaps_hdlc_restart), and the
// system calls made on the pseudo-terminal (nullptr restores the C
// library's; the reset leaves them as they are).
void decaps_hdlc_reset_for_test();
void hdlc_set_io_for_test(const sys_io *io);
