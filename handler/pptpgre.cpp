// SPDX-License-Identifier: GPL-2.0-or-later
// The Enhanced GRE tunnel of one call (RFC 2637 section 4.1): numbering and
// acknowledging data packets, the header test, in-sequence delivery with the
// reorder queue for packets that arrive early.
#include "pptpgre.h"

#include "grefilter.h"
#include "gresock.h"
#include "hdlc.h"
#include "log.h"
#include "netbytes.h"
#include "pqueue.h"
#include "sysio.h"
#include "ratelimit.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr uint8_t GRE_FLAG_C = 0x80;
constexpr uint8_t GRE_FLAG_K = 0x20;
constexpr uint8_t GRE_FLAG_S = 0x10;
constexpr uint8_t GRE_FLAG_A = 0x80; // in the version byte
constexpr uint8_t GRE_VERSION = 0x01;
constexpr uint16_t GRE_PROTO_PPP = 0x880B;
constexpr int GRE_BASE_HEADER = 8;
constexpr int GRE_OPEN_DISCARD_MAX = 1024; // packets read away after the connect

// Offsets in the GRE header.
constexpr int off_flags = 0;
constexpr int off_version = 1;
constexpr int off_protocol = 2;
constexpr int off_payload_len = 4;
constexpr int off_call_id = 6;
constexpr int off_seq = 8;

gre_state_t gre{};

// Until the first packet has been taken, any first number is followed.
bool seq_started = false;
// The first number of the count's own numbering: from it to last_seq every
// number has been taken (delivered, or skipped as lost).
uint32_t first_seq = 0;
// The latest run of data packets outside the window: how many, each at
// most GRE_RESYNC_STEP past the one before, and the last of them.
unsigned run_len = 0;
uint32_t run_last = 0;
// When a packet last arrived in sequence, on the reorder queue's clock (0:
// none yet this call).  It is weighed against the queue's deadlines, so a
// step of the time of day must not move it.
int64_t last_in_sequence_us = 0;
// When the count last moved by a delivery (on arrival or from the queue).
int64_t last_taken_us = 0;

// Numberings the count was taken away from by following a run far off:
// the peer's own after a forged run, or a dead one after the peer really
// moved.  A packet that goes on from one of them (within the window past
// where it was left) goes back to it at once, so a forged run costs the
// peer nothing.  When all are in use, the one that had been followed for
// the shortest time makes room: a forger's runs each need the count quiet
// first, and its numbering stays short-lived.
//
// The call's own numbering (the one it started with) is one no forger
// knows: going back to it says that every numbering followed since it was
// left was not the peer's, and they are forgotten with the one gone back
// from.  A numbering entered by following a run far off may be a forger's,
// who can go on from it at will; going back to one keeps the numbering
// left in its place, so that the peer's, should it be that one, takes the
// count back with its next packet.
struct left_count {
    uint32_t last_seq;
    uint32_t first_seq;
    int64_t followed_us; // how long it was the count; 0: slot unused
    uint64_t order;      // when it was left, counting from the call's start
    bool entered_far_off; // entered by following a run far off
};
left_count left[GRE_LEFT_COUNTS]{};
uint64_t times_left = 0;
// When the count's numbering started being followed, and whether it was
// entered by following a run far off.
int64_t numbering_since_us = 0;
bool numbering_far_off = false;

// A long gap skipped to a queued packet (GRE_RESYNC_STEP numbers or more):
// the count before it and the gap's length.  Until the count moves on in
// sequence, a packet of the gap says the skipped-to packet stood alone (a
// forger's, given up waiting for while the peer was quiet): the count goes
// back to the peer's numbering.  Once it moves on, the skip was a real loss
// and a late packet of the gap is old.
struct skipped_gap {
    bool valid;
    uint32_t from;
    uint32_t gap;
};
skipped_gap skipped{};
// One data packet at a time is timed, from its send to its acknowledgement.
bool timing = false;
// The call has a round-trip estimate: its first sample is taken as it is.
bool round_trip_known = false;

// The tunnel socket's system calls.
const sys_io *io = &system_io;

// Where sends go while the call is demultiplexed (fd -1: on the descriptor
// named, a connected socket of the call's own).
struct send_route {
    int fd = -1;
    marker_fn take_marker = nullptr; // the demultiplexer's, while shared
    sockaddr_in peer{};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))]{};
};
send_route route;

int send_fd(int fd) { return route.fd >= 0 ? route.fd : fd; }

void address(msghdr &m)
{
    if (route.fd < 0)
        return;
    m.msg_name = &route.peer;
    m.msg_namelen = sizeof route.peer;
    m.msg_control = route.control;
    m.msg_controllen = sizeof route.control;
}

// One packet of iov: on the call's own socket as a writev, on the shared one
// addressed.
ssize_t send_packet(int fd, iovec *iov, int iovcnt)
{
    if (route.fd < 0)
        return iovcnt == 1 ? io->write(fd, iov[0].iov_base, iov[0].iov_len) : io->writev(fd, iov, iovcnt);
    mmsghdr m{};
    m.msg_hdr.msg_iov = iov;
    m.msg_hdr.msg_iovlen = size_t(iovcnt);
    address(m.msg_hdr);
    const int n = io->sendmmsg(route.fd, &m, 1, 0);
    return n == 1 ? ssize_t(m.msg_len) : -1;
}

// The round trip is timed on the reorder queue's monotonic clock too: a
// step of the time of day must not become a sample.
uint32_t now_us() { return uint32_t(pqueue_now_us()); }

// The count moved in sequence within the last packet timeout: the peer is
// live, and a packet that waited its time ahead of it is not behind a loss.
bool count_moving()
{
    return last_in_sequence_us && pqueue_now_us() - last_in_sequence_us < packet_timeout_usecs;
}

// Nothing delivered for GRE_RESYNC_QUIET_US: whatever numbering the peer
// had, it has not gone on from the count.
bool count_quiet() { return pqueue_now_us() - last_taken_us >= GRE_RESYNC_QUIET_US; }

bool ack_pending() { return gre.last_seq != gre.last_ack_out; }

uint16_t own_call_id() { return uint16_t(gre.call_id_pair); }
uint16_t peer_call_id() { return uint16_t(gre.call_id_pair >> 16); }

// Serial distance of n past the expected number last_seq + 1.
uint32_t ahead_of_expected(uint32_t n) { return n - (gre.last_seq + 1); }

// A number the count has already taken: from first_seq up to last_seq, at
// most half the number space back.  Such a packet is a repeat or late, and
// never moves the count.
bool already_taken(uint32_t n)
{
    const uint32_t behind = gre.last_seq - n;
    return behind <= gre.last_seq - first_seq && behind < 0x80000000u;
}

// The numbering left behind that n goes on from, or nullptr.
left_count *left_count_of(uint32_t n)
{
    for (left_count &l : left)
        if (l.followed_us && n - l.last_seq - 1 < GRE_SEQ_WINDOW)
            return &l;
    return nullptr;
}

bool in_skipped_gap(uint32_t n) { return skipped.valid && n - skipped.from - 1 < skipped.gap; }

// The count's numbering is left for another: kept, unless every slot holds
// one followed for longer.
void remember_left_count()
{
    const int64_t now = pqueue_now_us();
    const left_count current = {gre.last_seq, first_seq, now > numbering_since_us ? now - numbering_since_us : 1,
                                ++times_left, numbering_far_off};
    left_count *room = &left[0];
    for (left_count &l : left)
        if (l.followed_us < room->followed_us)
            room = &l;
    if (room->followed_us < current.followed_us)
        *room = current;
    numbering_since_us = now;
}

// The count goes back to numbering l, which leaves the list.  Back to the
// call's own, the numberings left after it are forgotten; back to one
// entered far off, the count's numbering takes its place.
left_count take_left_count(left_count &l)
{
    const left_count back = l;
    l = {};
    if (back.entered_far_off) {
        remember_left_count();
    } else {
        for (left_count &later : left)
            if (later.order > back.order)
                later = {};
    }
    numbering_since_us = pqueue_now_us() - back.followed_us;
    numbering_far_off = back.entered_far_off;
    return back;
}

// Errors that a connected raw socket reports from ICMP messages about the
// packets it sent (destination unreachable of every kind, fragmentation
// needed, parameter problem).  They say something about one packet and may
// be forged by anyone who knows the two addresses: never the end of a call.
// A peer that is really gone is found by the control connection's
// keep-alive.
bool icmp_reported(int err)
{
    switch (err) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case ECONNREFUSED:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

// Read failures the next read may not see again: ICMP-reported ones, an
// interrupted call, a moment without memory.
bool read_error_is_transient(int err)
{
    return icmp_reported(err) || err == EINTR || err == EAGAIN || err == EWOULDBLOCK ||
           err == ENOBUFS || err == ENOMEM;
}

void count_send_failure(int err)
{
    ++stats.send_errors;
    if (icmp_reported(err))
        ++stats.icmp_errors;
}

void start_timing(uint32_t seq)
{
    if (timing)
        return;
    timing = true;
    stats.timed_seq = seq;
    stats.timed_send_us = now_us();
}

// After last_ack_in moved: an acknowledgement of exactly the timed packet
// gives a sample; one beyond it (cumulative, or the timed packet was lost)
// ends this timing without one, so the next data packet sent is timed.
void round_trip_step()
{
    if (!timing)
        return;
    if (gre.last_ack_in == stats.timed_seq) {
        const uint32_t sample = now_us() - stats.timed_send_us;
        stats.round_trip_us = round_trip_known ? uint32_t((uint64_t(sample) + stats.round_trip_us) / 2)
                                               : sample;
        round_trip_known = true;
        timing = false;
    } else if (int32_t(gre.last_ack_in - stats.timed_seq) > 0) {
        timing = false;
    }
}

// An acknowledgement moves last_ack_in forward, modulo 2^32 (through the
// wrap), onto a number sent since: from last_ack_in + 1 up to the last
// number sent.  An older one arriving late, or one of a number never sent
// (forged, or from an earlier call), changes nothing.
bool ack_is_newer(uint32_t ack, uint32_t last)
{
    const uint32_t last_sent = gre.next_seq - 1;
    return ack - last - 1 < last_sent - last;
}

void take_ack(uint32_t ack)
{
    if (ack_is_newer(ack, gre.last_ack_in))
        gre.last_ack_in = ack;
    round_trip_step();
}

// The queued entry that comes next in sequence.  The queue is in signed
// order, which is sequence order except when its entries straddle 0x7FFFFFFF
// and 0x80000000, so the closest entry ahead of last_seq is looked for.
// Entries overtaken while queued (taken on arrival after a failed release)
// are discarded on the way: they were delivered already.
pqueue_entry *next_queued()
{
    pqueue_entry *best = nullptr;
    uint32_t best_dist = 0;
    for (pqueue_entry *e = pqueue_head(); e;) {
        pqueue_entry *next = e->next;
        const uint32_t dist = uint32_t(e->seq) - gre.last_seq;
        if (seq_started && int32_t(dist) <= 0) {
            log_debug("GRE: discarding duplicate or old packet #%d (expecting #%d)", e->seq,
                      int32_t(gre.last_seq + 1));
            pqueue_del(e);
        } else if (!best || dist < best_dist) {
            best = e;
            best_dist = dist;
        }
        e = next;
    }
    return best;
}

// Delivers what comes next in sequence and what has waited its time; with
// give_up_head, the first entry is taken as having waited its time.
void release_from_queue(delivery_fn cb, int cb_arg, bool give_up_head = false)
{
    while (pqueue_entry *head = next_queued()) {
        const uint32_t seq = uint32_t(head->seq);
        if (seq != gre.last_seq + 1) {
            if (!give_up_head && pqueue_expiry_time(head) > 0)
                break;
            // Skipping its gap would leave the live peer's packets behind
            // the count: a number forged ahead of a call would deafen it.
            // (A full queue is a gap lost, whatever the count does.)
            if (!give_up_head && count_moving()) {
                log_debug("GRE: dropping #%d from queue, the count moved on without it", head->seq);
                ++stats.stale_queued;
                pqueue_del(head);
                continue;
            }
            // A first number equal to the initial last_seq skips nothing.
            const uint32_t gap = seq == gre.last_seq ? 0 : seq - gre.last_seq - 1;
            stats.lost_packets += gap;
            log_debug("GRE: timeout waiting for %d packets", int32_t(gap));
            // A short gap is loss or lateness: a packet of it that arrives
            // late is old.  A long one may be a forged packet's doing.
            skipped = {gap >= GRE_RESYNC_STEP, gre.last_seq, gap};
            give_up_head = false;
        } else {
            skipped.valid = false; // the count moved on in sequence
        }
        log_debug("GRE: accepting #%d from queue", head->seq);
        gre.last_seq = seq;
        seq_started = true;
        last_taken_us = pqueue_now_us();
        ++stats.frames_in;
        stats.bytes_in += unsigned(head->length);
        const int status = cb(cb_arg, head->data, unsigned(head->length));
        pqueue_del(head);
        if (status < 0)
            break;
    }
}

bool header_ok(const uint8_t *h)
{
    return (h[off_version] & 0x7F) == GRE_VERSION && get16(h + off_protocol) == GRE_PROTO_PPP &&
           (h[off_flags] & GRE_FLAG_C) == 0 && (h[off_flags] & 0x60) == GRE_FLAG_K &&
           (h[off_flags] & 0x0F) == 0;
}

int reject_header()
{
    LOG_RATELIMITED(LOG_ERR, "GRE: Discarding packet by header check");
    ++stats.header_rejects;
    return 0;
}

// The HDLC encoder takes at most HDLC_MAX_FRAME bytes; a longer payload
// (the receive buffer holds up to 8228) is dropped here rather than
// failing the delivery, which would end the call.
bool fits_encoder(int32_t len)
{
    if (len <= HDLC_MAX_FRAME)
        return true;
    LOG_RATELIMITED(LOG_ERR, "GRE: Asked to encapsulate too large packet (len = %d)", int(len));
    ++stats.too_large_in;
    return false;
}

// The packet next in sequence: it moves the count whether or not it can be
// delivered, so that an undeliverable one does not hold up those after it.
int take_in_sequence(uint32_t seq, const uint8_t *payload, int32_t len, delivery_fn cb, int cb_arg)
{
    // A first number equal to the initial last_ack_out (0xFFFFFFFF) must
    // still make its acknowledgement pending.
    if (!seq_started && seq == gre.last_ack_out)
        gre.last_ack_out = seq - 1;
    if (!seq_started) {
        first_seq = seq;
        numbering_since_us = pqueue_now_us();
    }
    gre.last_seq = seq;
    seq_started = true;
    run_len = 0;
    skipped.valid = false;
    last_in_sequence_us = last_taken_us = pqueue_now_us();
    if (!fits_encoder(len))
        return 0;
    log_debug("GRE: accepting packet #%d", int32_t(seq));
    ++stats.delivered;
    ++stats.frames_in;
    stats.bytes_in += unsigned(len);
    return cb(cb_arg, payload, unsigned(len));
}

void flush_queue()
{
    while (pqueue_entry *held = pqueue_head())
        pqueue_del(held);
}

void drop_old(uint32_t seq)
{
    log_debug("GRE: discarding duplicate or old packet #%d (expecting #%d)", int32_t(seq),
              int32_t(gre.last_seq + 1));
    ++stats.out_of_window;
}

// The count goes to seq as the next in sequence, from numbering it had
// left: what the queue holds was numbered against the count it leaves.
int follow_to(uint32_t seq, uint32_t from_seq, uint32_t from_first, const uint8_t *payload, int32_t len,
              delivery_fn cb, int cb_arg)
{
    ++stats.resyncs;
    flush_queue();
    stats.lost_packets += seq - from_seq - 1;
    first_seq = from_first;
    gre.last_seq = seq - 1;
    return take_in_sequence(seq, payload, len, cb, cb_arg);
}

// A packet that goes on from the peer's numbering the count was taken away
// from: back to it at once.
int go_back(uint32_t seq, uint32_t from_seq, uint32_t from_first, const uint8_t *payload, int32_t len,
            delivery_fn cb, int cb_arg)
{
    LOG_RATELIMITED(LOG_WARNING, "GRE: peer's numbering goes on from #%d, back to it at #%d "
                                 "(expecting #%d)",
                    int32_t(from_seq), int32_t(seq), int32_t(gre.last_seq + 1));
    return follow_to(seq, from_seq, from_first, payload, len, cb, cb_arg);
}

// A data packet outside the window and not one the count has taken:
// dropped, unless it completes a run that shows the peer numbering
// elsewhere while the count has stood still for GRE_RESYNC_QUIET_US; the
// count then follows it.  A live peer's count never stands still that
// long, so packets far off (forged, or from the network's past) cannot
// take it away.
int out_of_window(uint32_t seq, const uint8_t *payload, int32_t len, delivery_fn cb, int cb_arg)
{
    drop_old(seq);
    run_len = run_len > 0 && seq - run_last - 1 < GRE_RESYNC_STEP ? run_len + 1 : 1;
    run_last = seq;
    if (run_len < GRE_RESYNC_RUN || !count_quiet())
        return 0;
    --stats.out_of_window; // followed after all
    LOG_RATELIMITED(LOG_WARNING, "GRE: peer's numbering is outside the window, following it "
                                 "from #%d (expecting #%d)",
                    int32_t(seq), int32_t(gre.last_seq + 1));
    remember_left_count();
    numbering_far_off = true;
    return follow_to(seq, seq - 1, seq, payload, len, cb, cb_arg);
}

bool queue_full(int32_t len)
{
    return pqueue_count() >= GRE_QUEUE_MAX_PACKETS || pqueue_bytes() + len > GRE_QUEUE_MAX_BYTES;
}

void queue_packet(uint32_t seq, const uint8_t *payload, int32_t len, delivery_fn cb, int cb_arg)
{
    if (!fits_encoder(len))
        return;
    // A queue filled behind a gap says the gap is lost: waiting out its
    // time would drop every packet until then.  The gap is skipped now,
    // making room.
    if (queue_full(len))
        release_from_queue(cb, cb_arg, true);
    if (queue_full(len)) {
        ++stats.queue_overflow;
        log_debug("GRE: reorder queue full, dropping packet #%d", int32_t(seq));
        return;
    }
    ++stats.queued;
    log_debug("GRE: buffering packet #%d (expecting #%d, lost or reordered)", int32_t(seq),
              int32_t(gre.last_seq + 1));
    pqueue_add(int32_t(seq), payload, len);
}

// The receive rules for one packet as the socket gave it (status bytes,
// IP header in front).
int take_packet(const uint8_t *buffer, int32_t status, delivery_fn cb, int cb_arg)
{
    int ip_len = 0;
    if ((buffer[0] >> 4) == 4)
        ip_len = (buffer[0] & 0x0F) * 4;
    // Fewer bytes than an IP header and the base GRE header cannot be tested.
    if (status < ip_len + GRE_BASE_HEADER)
        return reject_header();
    const uint8_t *header = buffer + ip_len;
    const int32_t received = int32_t(status) - ip_len;

    if (!header_ok(header))
        return reject_header();
    uint16_t call_id;
    std::memcpy(&call_id, header + off_call_id, 2); // wire form, as kept
    if (call_id != own_call_id())
        return 0;

    const bool has_seq = header[off_flags] & GRE_FLAG_S;
    const bool has_ack = header[off_version] & GRE_FLAG_A;
    // The numbers the flags announce must be there to be read.
    if (received < GRE_BASE_HEADER + (has_seq ? 4 : 0) + (has_ack ? 4 : 0)) {
        ++stats.short_packets;
        return 0;
    }
    if (has_ack)
        take_ack(get32(header + (has_seq ? 12 : 8)));
    if (!has_seq)
        return 0;

    const int header_len = has_ack ? 16 : 12;
    const int32_t payload_len = get16(header + off_payload_len);
    if (received < header_len + payload_len) {
        ++stats.short_packets;
        return 0;
    }
    const uint8_t *payload = header + header_len;

    const uint32_t seq = get32(header + off_seq);
    if (!seq_started || seq == gre.last_seq + 1)
        return take_in_sequence(seq, payload, payload_len, cb, cb_arg);
    if (seq == gre.last_seq) {
        log_debug("GRE: discarding duplicate or old packet #%d (expecting #%d)", int32_t(seq),
                  int32_t(gre.last_seq + 1));
        return 0;
    }
    if (ahead_of_expected(seq) < GRE_SEQ_WINDOW) {
        queue_packet(seq, payload, payload_len, cb, cb_arg);
        return 0;
    }
    if (in_skipped_gap(seq)) {
        stats.lost_packets -= skipped.gap; // counted again from where it goes back to
        return go_back(seq, skipped.from, first_seq, payload, payload_len, cb, cb_arg);
    }
    if (left_count *l = left_count_of(seq)) {
        const left_count back = take_left_count(*l);
        return go_back(seq, back.last_seq, back.first_seq, payload, payload_len, cb, cb_arg);
    }
    if (already_taken(seq)) {
        drop_old(seq);
        return 0;
    }
    return out_of_window(seq, payload, payload_len, cb, cb_arg);
}

// Packets taken from the socket in one recvmmsg, each in a buffer of its own.
struct in_batch {
    uint8_t buffers[GRE_RECV_BATCH][GRE_RECV_BUFFER];
    iovec iov[GRE_RECV_BATCH];
    mmsghdr msgs[GRE_RECV_BATCH];
};
in_batch in;

// Every packet waiting, up to the bound, without waiting for one: the
// count, or -1 (errno set).
int receive_batch(int fd)
{
    for (int i = 0; i < GRE_RECV_BATCH; ++i) {
        in.iov[i] = {in.buffers[i], GRE_RECV_BUFFER};
        in.msgs[i] = {};
        in.msgs[i].msg_hdr.msg_iov = &in.iov[i];
        in.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return io->recvmmsg(fd, in.msgs, GRE_RECV_BATCH, MSG_DONTWAIT, nullptr);
}

int finish_batch(flush_fn flush, int fd) { return flush && flush(fd) < 0 ? -1 : 0; }

int read_failed(int fd, int status, int err)
{
    log_err("GRE: read(fd=%d,buffer=%lx,len=%d) from network failed: status = %d error = %s", fd,
            (unsigned long)in.buffers[0], GRE_RECV_BUFFER, status,
            status == 0 ? "No error" : std::strerror(err));
    ++stats.read_errors;
    return -1;
}

bool fits_packet(unsigned len)
{
    if (len <= GRE_MAX_PAYLOAD)
        return true;
    log_err("GRE: packet is too large %d", int(len));
    ++stats.too_large_out;
    return false;
}

// The header of the next data packet, numbered, with the acknowledgement
// when one is pending; its length.
size_t data_header(uint8_t *u, unsigned len)
{
    const uint16_t peer = peer_call_id();
    u[0] = GRE_FLAG_K | GRE_FLAG_S;
    u[1] = GRE_VERSION;
    put16(u + off_protocol, GRE_PROTO_PPP);
    put16(u + off_payload_len, uint16_t(len));
    std::memcpy(u + off_call_id, &peer, 2);
    put32(u + off_seq, gre.next_seq);
    start_timing(gre.next_seq);
    ++gre.next_seq;
    if (!ack_pending())
        return 12;
    u[1] = GRE_FLAG_A | GRE_VERSION;
    put32(u + 12, gre.last_seq);
    gre.last_ack_out = gre.last_seq;
    return 16;
}

// Data packets gathered for one sendmmsg: their headers, the payloads they
// point to, and what a failed send must take back.
struct out_batch {
    uint8_t headers[GRE_SEND_BATCH][16];
    iovec iov[GRE_SEND_BATCH][2];
    mmsghdr msgs[GRE_SEND_BATCH];
    int count = 0;
    uint32_t first_seq = 0;
    int timed_index = -1; // the packet whose send started the timing
};
out_batch out;

// A new call's count: nothing taken, nothing left behind.
void reset_numbering()
{
    seq_started = false;
    first_seq = 0;
    run_len = 0;
    last_in_sequence_us = last_taken_us = numbering_since_us = 0;
    for (left_count &l : left)
        l = {};
    times_left = 0;
    numbering_far_off = false;
    skipped = {};
}

// Reads away what a socket took in before it was connected.  Nothing of
// the call is lost: at a call's start the client has not been answered yet,
// and a call moving off the demultiplexer still gets its packets from there
// until it has asked.  Bounded, in case the client is already sending fast.
void discard_queued(int fd)
{
    uint8_t sink[64];
    for (int n = 0; n < GRE_OPEN_DISCARD_MAX; ++n)
        if (recv(fd, sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC) < 0)
            break;
}

} // namespace

int pptp_gre_socket(uint32_t call_id_pair, const in_addr *addrs)
{
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_GRE);
    if (s < 0) {
        log_err("GRE: socket() failed");
        return -1;
    }
    // Until it is connected the socket takes in GRE from any address: the
    // filter, which names the client, goes on first, and what came in before
    // it is read away below, so no other address's packet with this Call ID
    // is queued.
    gre_filter_attach(s, uint16_t(call_id_pair), addrs[1].s_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = addrs[0];
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        log_err("GRE: bind() failed: %s", std::strerror(errno));
        log_err("GRE: continuing, but may not work if multi-homed");
    }
    gre_socket_sending_options(s);
    // Room for a burst: a flood from the client's address (which the
    // handler reads at least as fast as it arrives, but not always at
    // once) must not crowd out the call's own packets.  Bounded per call;
    // the kernel caps it at net.core.rmem_max.
    const int rcvbuf = GRE_SOCKET_RCVBUF;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    addr.sin_addr = addrs[1];
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        log_err("GRE: connect() failed: %s", std::strerror(errno));
        close(s);
        return -1;
    }
    discard_queued(s);
    return s;
}

void gre_route_shared(int fd, in_addr local, in_addr peer, marker_fn take_marker)
{
    gre_route_release();
    route.fd = fd;
    route.take_marker = take_marker;
    route.peer = {};
    route.peer.sin_family = AF_INET;
    route.peer.sin_addr = peer;
    msghdr m{};
    m.msg_control = route.control;
    m.msg_controllen = sizeof route.control;
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = local; // the source, as the call's own socket was bound
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
}

void gre_route_release()
{
    if (route.fd >= 0)
        close(route.fd);
    route.fd = -1;
    route.take_marker = nullptr;
}

bool gre_route_is_shared() { return route.fd >= 0; }

void gre_tunnel_begin(uint32_t call_id_pair)
{
    gre.last_ack_out = 0xFFFFFFFF;
    gre.last_ack_in = 0xFFFFFFFF;
    gre.next_seq = 0;
    gre.last_seq = 0xFFFFFFFF;
    gre.call_id_pair = call_id_pair;
    reset_numbering();
    timing = false;
    round_trip_known = false;
    stats.round_trip_us = 0; // this call's own estimate
    // Packets held for an earlier call must not reach this call's pppd, nor
    // move its numbering: the new call's count starts afresh.
    flush_queue();
}

bool gre_ack_pending() { return ack_pending(); }

int gre_send_ack_only(int fd)
{
    if (!ack_pending())
        return 0;
    static uint8_t u[12];
    const uint16_t peer = peer_call_id();
    u[0] = GRE_FLAG_K;
    u[1] = GRE_FLAG_A | GRE_VERSION;
    put16(u + off_protocol, GRE_PROTO_PPP);
    put16(u + off_payload_len, 0);
    std::memcpy(u + off_call_id, &peer, 2);
    put32(u + 8, gre.last_seq);
    gre.last_ack_out = gre.last_seq;
    iovec ack{u, sizeof u};
    const int n = int(send_packet(fd, &ack, 1));
    if (n < 0)
        count_send_failure(errno);
    return n;
}

int encaps_gre(int fd, const void *pack, unsigned len)
{
    static uint8_t u[16];
    if (!fits_packet(len))
        return 0;
    const size_t header_len = data_header(u, len);
    iovec iov[2] = {{u, header_len}, {const_cast<void *>(pack), len}};
    const int n = int(send_packet(fd, iov, 2));
    if (n < 0) {
        count_send_failure(errno); // errno kept for the caller's message
    } else {
        ++stats.frames_out;
        stats.bytes_out += len;
    }
    return n;
}

int encaps_gre_gather(int /*fd*/, const void *pack, unsigned len)
{
    if (!fits_packet(len))
        return 0;
    if (out.count == GRE_SEND_BATCH) {
        errno = ENOBUFS; // the caller flushes before this
        return -1;
    }
    const int i = out.count++;
    if (i == 0)
        out.first_seq = gre.next_seq;
    const bool was_timing = timing;
    const size_t header_len = data_header(out.headers[i], len);
    if (!was_timing && timing)
        out.timed_index = i;
    out.iov[i][0] = {out.headers[i], header_len};
    out.iov[i][1] = {const_cast<void *>(pack), len};
    out.msgs[i] = {};
    out.msgs[i].msg_hdr.msg_iov = out.iov[i];
    out.msgs[i].msg_hdr.msg_iovlen = 2;
    address(out.msgs[i].msg_hdr);
    return 1;
}

int gre_flush(int fd)
{
    const int count = out.count;
    int sent = 0;
    while (sent < count) {
        const int n = io->sendmmsg(send_fd(fd), out.msgs + sent, unsigned(count - sent), 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        sent += n;
    }
    for (int i = 0; i < sent; ++i) {
        ++stats.frames_out;
        stats.bytes_out += out.iov[i][1].iov_len;
    }
    out.count = 0;
    const int timed_index = out.timed_index;
    out.timed_index = -1;
    if (sent < count) {
        const int err = errno;
        count_send_failure(err);
        errno = err; // kept for the caller's message
        // The failed packet's number is used, as by a failed encaps_gre; the
        // ones after it never left, so the next packet takes the next number.
        // Only the first of a batch can carry the acknowledgement.
        gre.next_seq = out.first_seq + uint32_t(sent) + 1;
        if (timed_index > sent)
            timing = false;
    }
    return sent;
}

int gre_gathered() { return out.count; }

int decaps_gre(int fd, delivery_fn cb, int cb_arg, flush_fn flush)
{
    release_from_queue(cb, cb_arg);
    // While the batches come back full, more is waiting: it is taken in the
    // same call, without another select, up to GRE_RECV_ROUNDS batches.
    for (int round = 0; round < GRE_RECV_ROUNDS; ++round) {
        const int count = receive_batch(fd);
        for (int i = 0; i < count; ++i) {
            // Each packet finds the queue as a read of its own would have.
            if (round > 0 || i > 0)
                release_from_queue(cb, cb_arg);
            // A datagram of no bytes is what a read reports as its end.
            if (in.msgs[i].msg_len == 0) {
                finish_batch(flush, cb_arg);
                return route.fd >= 0 ? GRE_RX_CLOSED : read_failed(fd, 0, 0);
            }
            // The demultiplexer's markers come in the stream of packets.
            if (route.fd >= 0 && route.take_marker &&
                route.take_marker(in.buffers[i], in.msgs[i].msg_len))
                continue;
            const int status = take_packet(in.buffers[i], int32_t(in.msgs[i].msg_len), cb, cb_arg);
            if (status < 0)
                return status;
        }
        if (count < 0 && !read_error_is_transient(errno)) {
            const int err = errno;
            finish_batch(flush, cb_arg);
            return read_failed(fd, count, err);
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int err = errno;
            ++stats.read_errors;
            if (icmp_reported(err))
                ++stats.icmp_errors;
            LOG_RATELIMITED(LOG_ERR,
                            "GRE: read(fd=%d,buffer=%lx,len=%d) from network failed: status = %d "
                            "error = %s",
                            fd, (unsigned long)in.buffers[0], GRE_RECV_BUFFER, count,
                            std::strerror(err));
        }
        if (count < GRE_RECV_BATCH)
            break; // an EAGAIN here only says that nothing more was there
        if (hdlc_output_congested())
            break;
    }
    return finish_batch(flush, cb_arg);
}

int32_t gre_queue_wait_us()
{
    pqueue_entry *next = next_queued();
    if (!next)
        return -1;
    if (uint32_t(next->seq) == gre.last_seq + 1)
        return 0;
    const int32_t wait = pqueue_expiry_time(next);
    return wait > 0 ? wait : 0;
}

void gre_release_queue(delivery_fn cb, int cb_arg) { release_from_queue(cb, cb_arg); }

gre_state_t &pptp_gre_state_for_test() { return gre; }

void pptp_gre_reset_for_test(uint32_t call_id_pair)
{
    gre = {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, call_id_pair};
    reset_numbering();
    timing = false;
    round_trip_known = false;
    stats = {};
    pqueue_reset_for_test();
}

void pptp_gre_set_io_for_test(const sys_io *calls) { io = calls ? calls : &system_io; }
