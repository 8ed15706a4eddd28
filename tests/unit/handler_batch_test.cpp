// SPDX-License-Identifier: GPL-2.0-or-later
// Batching on the data path: what one pass over a ready descriptor takes and
// hands on.  The batched forms must deliver exactly what the one-at-a-time
// forms deliver (the same bytes, in the same order, with the same numbers,
// acknowledgements and counters), with one system call per direction and
// batch.  Socket pairs stand in for the tunnel socket and the pseudo-terminal;
// a counting table of system calls shows how many were made.
#include "log.h"
#include "logcapture.h"
#include "netbytes.h"
#include "hdlc.h"
#include "pptpgre.h"
#include "pqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Own Call ID 12 34, the peer's AB CD, both in wire form.
constexpr uint32_t CALL_PAIR = 0x3412 | uint32_t(0xCDAB) << 16;

struct call_counts {
    int recvmmsg = 0;
    int sendmmsg = 0;
    int write = 0;
    int writev = 0;
};
call_counts calls;
// A sendmmsg that sends this many packets and then fails with ENOBUFS
// (once); -1: no failure.
int sendmmsg_fails_after = -1;

ssize_t counted_write(int fd, const void *buf, size_t n)
{
    ++calls.write;
    return system_io.write(fd, buf, n);
}
ssize_t counted_writev(int fd, const iovec *iov, int n)
{
    ++calls.writev;
    return system_io.writev(fd, iov, n);
}
int counted_recvmmsg(int fd, mmsghdr *m, unsigned n, int flags, timespec *t)
{
    ++calls.recvmmsg;
    return system_io.recvmmsg(fd, m, n, flags, t);
}
int counted_sendmmsg(int fd, mmsghdr *m, unsigned n, int flags)
{
    ++calls.sendmmsg;
    if (sendmmsg_fails_after < 0)
        return system_io.sendmmsg(fd, m, n, flags);
    if (sendmmsg_fails_after == 0) {
        // As the kernel does: the messages before the failing one are
        // reported sent, the error comes with the next call.
        sendmmsg_fails_after = -1;
        errno = ENOBUFS;
        return -1;
    }
    const unsigned k = std::min(n, unsigned(sendmmsg_fails_after));
    const int sent = system_io.sendmmsg(fd, m, k, flags);
    sendmmsg_fails_after -= sent;
    return sent;
}

sys_io counted_io()
{
    sys_io io = system_io;
    io.write = counted_write;
    io.writev = counted_writev;
    io.recvmmsg = counted_recvmmsg;
    io.sendmmsg = counted_sendmmsg;
    return io;
}
const sys_io counting = counted_io();

bytes gre_data(uint32_t seq, const bytes &payload)
{
    bytes p(12 + payload.size());
    p[0] = 0x30;
    p[1] = 0x01;
    put16(&p[2], 0x880B);
    put16(&p[4], uint16_t(payload.size()));
    p[6] = 0x12;
    p[7] = 0x34;
    put32(&p[8], seq);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

bytes payload_of(uint32_t n, size_t size)
{
    bytes p = {0xFF, 0x03, 0x00, 0x21};
    for (size_t i = 4; i < size; ++i)
        p.push_back(uint8_t(n * 7 + i)); // flag and escape bytes included
    return p;
}

bytes read_all(int fd)
{
    bytes out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

std::vector<bytes> datagrams(int fd)
{
    std::vector<bytes> out;
    uint8_t buf[9000];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
        out.emplace_back(buf, buf + n);
    return out;
}

class BatchTest : public ::testing::Test {
protected:
    log_capture log;
    int gre = -1, client = -1; // the tunnel socket and its far end
    int pty = -1, pppd = -1;   // the pseudo-terminal and its far end

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        gre = sv[0];
        client = sv[1];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        pty = sv[0];
        pppd = sv[1];
        fcntl(pty, F_SETFL, O_NONBLOCK); // as the handler's pty master
        for (int fd : {gre, client, pty, pppd}) {
            int size = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            timeval bound{5, 0}; // no read below waits longer
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        }
        pptp_gre_set_io_for_test(&counting);
        hdlc_set_io_for_test(&counting);
        hdlc_pair_with(gre_flush, gre_gathered);
        fresh_call();
    }
    void TearDown() override
    {
        pptp_gre_set_io_for_test(nullptr);
        hdlc_set_io_for_test(nullptr);
        pptp_gre_reset_for_test(0xFFFFFFFF);
        decaps_hdlc_reset_for_test();
        for (int fd : {gre, client, pty, pppd})
            close(fd);
    }
    void fresh_call()
    {
        pptp_gre_reset_for_test(CALL_PAIR);
        decaps_hdlc_reset_for_test();
        calls = {};
        sendmmsg_fails_after = -1;
    }
    void client_sends(const std::vector<uint32_t> &seqs, size_t size)
    {
        for (uint32_t seq : seqs) {
            const bytes p = gre_data(seq, payload_of(seq, size));
            ASSERT_EQ(send(client, p.data(), p.size(), 0), ssize_t(p.size()));
        }
    }
    // pppd writes these frames at once, framed as the handler frames them.
    void pppd_writes(int frames, size_t size)
    {
        const sys_io *saved = &counting;
        hdlc_set_io_for_test(nullptr);
        for (int n = 0; n < frames; ++n) {
            const bytes p = payload_of(uint32_t(n), size);
            ASSERT_GT(encaps_hdlc(pppd, p.data(), unsigned(p.size())), 0);
        }
        hdlc_set_io_for_test(saved);
    }
};

// What reaches the pseudo-terminal from packets waiting on the socket, and
// the counters after, taken once one at a time (one read, one write per
// packet) and once batched.
struct gre_to_pty_case {
    const char *name;
    std::vector<uint32_t> seqs;
    size_t size;
    int passes;   // decaps_gre calls until everything is taken
    int receives; // recvmmsg calls they make
};

std::vector<uint32_t> numbers(uint32_t n)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

const gre_to_pty_case gre_cases[] = {
    {"lone_packet", {0}, 64, 1, 1},
    {"in_order", {0, 1, 2, 3, 4, 5}, 64, 1, 1},
    {"reordered_within_the_batch", {0, 2, 1, 4, 3, 5}, 64, 1, 1},
    {"duplicate_and_old", {0, 1, 1, 2, 0, 3}, 64, 1, 1},
    {"gap_held_in_the_queue", {0, 1, 3, 4}, 1400, 1, 1},
    {"large_frames", {0, 1, 2, 3}, 4000, 1, 1},
    // A full batch is followed by another system call at once.
    {"exactly_one_batch", numbers(GRE_RECV_BATCH), 64, 1, 2},
    {"more_than_one_batch", numbers(GRE_RECV_BATCH + 3), 64, 1, 2},
    // The rounds of one call are bounded; the rest waits for the next.
    {"more_than_one_call_takes", numbers(GRE_RECV_BATCH * GRE_RECV_ROUNDS + 6), 64, 2, GRE_RECV_ROUNDS + 1},
};

class GreToPty : public BatchTest, public ::testing::WithParamInterface<gre_to_pty_case> {};

TEST_P(GreToPty, BatchDeliversWhatSinglePacketsDeliver)
{
    const gre_to_pty_case &c = GetParam();
    // One at a time: one decaps_gre per packet, frames written at once.
    client_sends(c.seqs, c.size);
    for (size_t i = 0; i < c.seqs.size(); ++i)
        ASSERT_EQ(decaps_gre(gre, encaps_hdlc, pty), 0);
    const bytes single = read_all(pppd);
    const gre_stats_t single_stats = stats;
    const gre_state_t single_state = pptp_gre_state_for_test();
    const int single_queued = pqueue_count();

    fresh_call();
    client_sends(c.seqs, c.size);
    for (int i = 0; i < c.passes; ++i)
        ASSERT_EQ(decaps_gre(gre, encaps_hdlc_gather, pty, hdlc_flush), 0);
    EXPECT_EQ(read_all(pppd), single);
    EXPECT_EQ(calls.recvmmsg, c.receives);
    EXPECT_EQ(calls.write, c.passes); // one write per call
    EXPECT_EQ(std::memcmp(&stats, &single_stats, sizeof stats), 0);
    EXPECT_EQ(pptp_gre_state_for_test().last_seq, single_state.last_seq);
    EXPECT_EQ(pqueue_count(), single_queued);
    EXPECT_TRUE(datagrams(gre).empty()); // nothing was left behind
}

INSTANTIATE_TEST_SUITE_P(Packets, GreToPty, ::testing::ValuesIn(gre_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(BatchTest, NothingWaitingWritesNothing)
{
    EXPECT_EQ(decaps_gre(gre, encaps_hdlc_gather, pty, hdlc_flush), 0);
    EXPECT_EQ(calls.write, 0);
    EXPECT_EQ(stats.read_errors, 0u);
}

// The GRE packets that frames from one read of the pseudo-terminal become,
// one at a time and batched.
struct pty_to_gre_case {
    const char *name;
    int frames;
    size_t size;
    bool ack_pending; // a data packet was received and not yet acknowledged
    int sends;        // sendmmsg calls expected
};

const pty_to_gre_case pty_cases[] = {
    {"lone_frame", 1, 64, false, 1},
    {"lone_frame_with_ack", 1, 64, true, 1},
    {"burst", 20, 64, true, 1},
    {"large_frames", 2, 1400, false, 1},
    {"more_frames_than_a_batch", GRE_SEND_BATCH + 10, 40, true, 2},
};

class PtyToGre : public BatchTest, public ::testing::WithParamInterface<pty_to_gre_case> {
protected:
    void prepare(const pty_to_gre_case &c)
    {
        if (c.ack_pending) {
            client_sends({0}, 16);
            ASSERT_EQ(decaps_gre(gre, encaps_hdlc, pty), 0);
            read_all(pppd);
        }
        pppd_writes(c.frames, c.size);
        calls = {};
    }
    // Reads of the pseudo-terminal until that many packets were numbered.
    void read_pty_until(unsigned packets, delivery_fn cb, flush_fn flush)
    {
        for (int pass = 0; pass < 100 && pptp_gre_state_for_test().next_seq < packets; ++pass)
            ASSERT_EQ(decaps_hdlc(pty, cb, gre, flush), 0);
    }
};

TEST_P(PtyToGre, BatchSendsWhatSingleFramesSend)
{
    const pty_to_gre_case &c = GetParam();
    prepare(c);
    read_pty_until(unsigned(c.frames), encaps_gre, nullptr);
    const std::vector<bytes> single = datagrams(client);
    ASSERT_EQ(single.size(), size_t(c.frames));
    const gre_stats_t single_stats = stats;

    fresh_call();
    prepare(c);
    read_pty_until(unsigned(c.frames), encaps_gre_gather, gre_flush);
    const std::vector<bytes> batched = datagrams(client);
    EXPECT_EQ(batched, single);
    EXPECT_EQ(calls.sendmmsg, c.sends);
    EXPECT_EQ(calls.writev, 0);
    EXPECT_EQ(stats.frames_out, single_stats.frames_out);
    EXPECT_EQ(stats.bytes_out, single_stats.bytes_out);
    EXPECT_EQ(stats.send_errors, 0u);
    // Each its own number; the acknowledgement on the first that can carry it.
    for (size_t i = 0; i < batched.size(); ++i) {
        EXPECT_EQ(get32(batched[i].data() + 8), uint32_t(i));
        EXPECT_EQ(batched[i][1] == 0x81, c.ack_pending && i == 0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, PtyToGre, ::testing::ValuesIn(pty_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// A send that fails part-way: the packets before the failure are out, the
// failed one is held for the re-send with the next number (its own number
// is used, as a failed single send uses it), and those after it follow in
// order, numbered after it.
TEST_F(BatchTest, FailedSendHoldsTheFailedFrameAndResumesAfterIt)
{
    pppd_writes(6, 64);
    sendmmsg_fails_after = 2;
    EXPECT_EQ(decaps_hdlc(pty, encaps_gre_gather, gre, gre_flush), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "GRE: xmit failed from decaps_hdlc: No buffer space available"));
    EXPECT_TRUE(hdlc_frame_held()); // a frame is held
    EXPECT_EQ(pptp_gre_state_for_test().next_seq, 3u);
    std::vector<bytes> out = datagrams(client);
    ASSERT_EQ(out.size(), 2u);

    // The loop's re-send, one at a time, then the rest of the read.
    EXPECT_EQ(hdlc_resend_held(encaps_gre, gre), 0);
    EXPECT_FALSE(hdlc_frame_held());
    for (bytes &p : datagrams(client))
        out.push_back(std::move(p));
    ASSERT_EQ(out.size(), 6u);
    const uint32_t numbers[6] = {0, 1, 3, 4, 5, 6};
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(get32(out[i].data() + 8), numbers[i]) << i;
        const bytes frame(out[i].begin() + 12, out[i].end());
        EXPECT_EQ(frame, payload_of(uint32_t(i), 64)) << i;
    }
}

TEST_F(BatchTest, FailedFirstSendHoldsTheFirstFrame)
{
    pppd_writes(3, 64);
    sendmmsg_fails_after = 0;
    EXPECT_EQ(decaps_hdlc(pty, encaps_gre_gather, gre, gre_flush), -1);
    EXPECT_TRUE(datagrams(client).empty());
    EXPECT_EQ(pptp_gre_state_for_test().next_seq, 1u);
    EXPECT_EQ(hdlc_resend_held(encaps_gre, gre), 0);
    const std::vector<bytes> out = datagrams(client);
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(get32(out[i].data() + 8), uint32_t(i + 1));
        EXPECT_EQ(bytes(out[i].begin() + 12, out[i].end()), payload_of(uint32_t(i), 64));
    }
}

// The loop re-sends a held frame one at a time; a gathering caller that
// finds a frame held gets it sent first, alone, then the rest of the read
// gathered, with nothing left waiting for a flush that never comes.
TEST_F(BatchTest, HeldFrameTakenByTheGatheringFormIsFlushed)
{
    pppd_writes(4, 64);
    sendmmsg_fails_after = 1;
    EXPECT_EQ(decaps_hdlc(pty, encaps_gre_gather, gre, gre_flush), -1);
    ASSERT_EQ(datagrams(client).size(), 1u);
    calls = {};
    EXPECT_EQ(decaps_hdlc(pty, encaps_gre_gather, gre, gre_flush), 0);
    EXPECT_FALSE(hdlc_frame_held());
    const std::vector<bytes> out = datagrams(client);
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(get32(out[i].data() + 8), uint32_t(i + 2)); // 1 was the failed send's
        EXPECT_EQ(bytes(out[i].begin() + 12, out[i].end()), payload_of(uint32_t(i + 1), 64));
    }
    EXPECT_EQ(calls.sendmmsg, 2); // the held frame, then the rest together
}

TEST_F(BatchTest, FrameSplitOverReadsIsHandedOnWhenComplete)
{
    pppd_writes(2, 200);
    bytes stream = read_all(pty);
    // Put back all but the last 50 bytes, then the rest on a later read.
    ASSERT_EQ(send(pppd, stream.data(), stream.size() - 50, 0), ssize_t(stream.size() - 50));
    ASSERT_EQ(decaps_hdlc(pty, encaps_gre_gather, gre, gre_flush), 0);
    EXPECT_EQ(datagrams(client).size(), 1u);
    ASSERT_EQ(send(pppd, stream.data() + stream.size() - 50, 50, 0), 50);
    ASSERT_EQ(decaps_hdlc(pty, encaps_gre_gather, gre, gre_flush), 0);
    const std::vector<bytes> second = datagrams(client);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(bytes(second[0].begin() + 12, second[0].end()), payload_of(1, 200));
    EXPECT_EQ(calls.sendmmsg, 2);
}

// The lockstep of delivery.h, where its checks are compiled in (debug and
// sanitizer builds): counts in step pass, others stop the process.
TEST(BatchLockstep, CountsOutOfStepStop)
{
    if (!batch_checks)
        GTEST_SKIP() << "the batching checks are compiled in debug and sanitizer builds";
    batch_check_lockstep(0, 0, "at rest");
    batch_check_lockstep(GRE_SEND_BATCH, GRE_SEND_BATCH, "with a full batch");
    EXPECT_DEATH(batch_check_lockstep(2, 3, "here"), "batching out of step here: 2 recorded, 3 held");
    EXPECT_DEATH(batch_check_lockstep(3, 2, "here"), "batching out of step here: 3 recorded, 2 held");
    EXPECT_DEATH(batch_check_lockstep(GRE_SEND_BATCH + 1, GRE_SEND_BATCH + 1, "here"),
                 "batching out of step here");
}

// A packet gathered into the GRE batch behind the decoder's back puts the
// counts out of step: the next read stops before it sends anything.
TEST_F(BatchTest, PacketGatheredBehindTheDecoderStopsTheRead)
{
    if (!batch_checks)
        GTEST_SKIP() << "the batching checks are compiled in debug and sanitizer builds";
    pppd_writes(2, 64);
    const uint8_t stray[1] = {0x21};
    ASSERT_EQ(encaps_gre_gather(gre, stray, 1), 1);
    EXPECT_DEATH(decaps_hdlc(pty, encaps_gre_gather, gre, gre_flush),
                 "batching out of step as a read began: 0 recorded, 1 held");
    EXPECT_EQ(gre_flush(gre), 1); // this process's batch, emptied
}

} // namespace
