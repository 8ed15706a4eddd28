// SPDX-License-Identifier: GPL-2.0-or-later
// The pseudo-terminal as the handler drives it, non-blocking: how many reads
// one pass makes and what they take, and what becomes of frames for pppd
// when it takes them only in part, later, or not at all.  An in-memory
// stream stands in for the pty, behind a table that counts the reads and
// can make writes fail.
#include "logcapture.h"
#include "memio.h"
#include "hdlc.h"
#include "pptpgre.h"
#include "ratelimit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr int PTY_FD = 5;
constexpr int ENCODER_FD = 6; // frames encoded here to know their bytes

int reads = 0;
bool write_stuck = false; // pppd does not read its input: EAGAIN
int write_error = 0;      // the next write fails with this errno

ssize_t counted_read(int fd, void *buf, size_t n)
{
    if (fd == PTY_FD)
        ++reads;
    return memio_calls.read(fd, buf, n);
}

ssize_t gated_write(int fd, const void *buf, size_t n)
{
    if (fd == PTY_FD && (write_error || write_stuck)) {
        errno = write_error ? write_error : EAGAIN;
        write_error = 0;
        return -1;
    }
    return memio_calls.write(fd, buf, n);
}

sys_io pty_io()
{
    sys_io io = memio_calls;
    io.read = counted_read;
    io.write = gated_write;
    return io;
}
const sys_io table = pty_io();

// A gathering delivery: frames wait in `gathered` until the flush.
std::vector<bytes> gathered, handed;
int flushes = 0;
int gather(int, const void *p, unsigned n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    gathered.emplace_back(b, b + n);
    return 1;
}
int flush(int)
{
    ++flushes;
    const int n = int(gathered.size());
    handed.insert(handed.end(), gathered.begin(), gathered.end());
    gathered.clear();
    return n;
}

int64_t fixed_clock() { return 1000; }

bytes payload_of(int n, size_t size)
{
    bytes p = {0xFF, 0x03, 0x00, 0x21};
    for (size_t i = 4; i < size; ++i)
        p.push_back(uint8_t(n * 13 + int(i))); // flags and escapes among them
    return p;
}

struct PtyIoTest : ::testing::Test {
    std::unique_ptr<mem_stream> pty = std::make_unique<mem_stream>();
    std::unique_ptr<mem_stream> encoder = std::make_unique<mem_stream>();
    log_capture log;

    void SetUp() override
    {
        memio_bind_stream(PTY_FD, pty.get());
        memio_bind_stream(ENCODER_FD, encoder.get());
        hdlc_set_io_for_test(&table);
        decaps_hdlc_reset_for_test();
        ratelimit_reset_for_test();
        ratelimit_set_clock_for_test(fixed_clock);
        stats = {};
        reads = flushes = 0;
        write_stuck = false;
        write_error = 0;
        gathered.clear();
        handed.clear();
    }
    void TearDown() override
    {
        decaps_hdlc_reset_for_test();
        hdlc_set_io_for_test(nullptr);
        ratelimit_set_clock_for_test(nullptr);
        ratelimit_reset_for_test();
        memio_unbind(PTY_FD);
        memio_unbind(ENCODER_FD);
    }

    // The bytes encaps_hdlc writes for a payload.
    bytes framed(const bytes &payload)
    {
        mem_stream_reset(*encoder);
        EXPECT_GT(encaps_hdlc(ENCODER_FD, payload.data(), unsigned(payload.size())), 0);
        return bytes(encoder->out, encoder->out + encoder->out_len);
    }
    bytes written() const { return bytes(pty->out, pty->out + pty->out_len); }
};

// pppd has written `frames` frames of `size` bytes; the pty gives at most
// max_read bytes a read (0: all it has).  What the first pass reads, and
// that the later passes hand on every frame in order.
struct read_case {
    const char *name;
    int frames;
    size_t size;
    size_t max_read;
    int first_reads;         // reads the first pass makes
    size_t first_taken;      // bytes it takes (SIZE_MAX: all there were)
    int first_flushes;       // flushes it makes
};

const read_case read_cases[] = {
    // A lone frame: read, then the read that finds nothing more.
    {"lone_frame", 1, 64, 0, 2, SIZE_MAX, 1},
    // A burst in small reads: every read of the pass, one flush for all.
    {"burst_in_small_reads", 30, 64, 512, 6, SIZE_MAX, 1},
    // More than the pass may read: it stops at its bound of reads.
    {"beyond_the_read_bound", 100, 64, 256, HDLC_READS_PER_CALL, 256 * HDLC_READS_PER_CALL, 1},
    // More than the buffer holds: one read fills it, and the pass stops.
    {"beyond_the_buffer", 40, 1400, 0, 1, HDLC_READ_BUFFER, 1},
    // Woken with nothing to read: no failure, no message.
    {"nothing_waiting", 0, 64, 0, 1, 0, 0},
};

class PtyReads : public PtyIoTest, public ::testing::WithParamInterface<read_case> {};

TEST_P(PtyReads, PassReadsUntilNothingMoreUpToItsBounds)
{
    const read_case &c = GetParam();
    std::vector<bytes> payloads;
    bytes stream;
    for (int i = 0; i < c.frames; ++i) {
        payloads.push_back(payload_of(i, c.size));
        const bytes f = framed(payloads.back());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    if (!stream.empty()) {
        ASSERT_EQ(mem_stream_feed(*pty, stream.data(), stream.size()), stream.size());
    }
    pty->max_read = c.max_read;

    EXPECT_EQ(decaps_hdlc(PTY_FD, gather, 0, flush), 0);
    EXPECT_EQ(reads, c.first_reads);
    const size_t taken = c.first_taken == SIZE_MAX ? stream.size() : c.first_taken;
    EXPECT_EQ(mem_stream_pending(*pty), stream.size() - taken);
    EXPECT_EQ(flushes, c.first_flushes);
    EXPECT_TRUE(gathered.empty()); // nothing left unflushed

    for (int pass = 0; pass < 100 && mem_stream_pending(*pty) > 0; ++pass)
        ASSERT_EQ(decaps_hdlc(PTY_FD, gather, 0, flush), 0);
    // Each frame with its FCS, which the decoder leaves off.
    ASSERT_EQ(handed.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ(handed[i], payloads[i]) << i;
    EXPECT_TRUE(log.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyReads, ::testing::ValuesIn(read_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// The pty takes a little at a time: what it does not take waits, in order,
// and nothing is lost or repeated.
TEST_F(PtyIoTest, PartialWritesKeepTheRestInOrder)
{
    // Encoded first: the encoder has one output buffer, whatever the fd.
    bytes expected;
    for (int i = 0; i < 5; ++i) {
        const bytes f = framed(payload_of(i, 300));
        expected.insert(expected.end(), f.begin(), f.end());
    }
    for (int i = 0; i < 5; ++i) {
        const bytes p = payload_of(i, 300);
        ASSERT_EQ(encaps_hdlc_gather(PTY_FD, p.data(), unsigned(p.size())), 1);
    }
    pty->max_write = 100;
    EXPECT_EQ(hdlc_flush(PTY_FD), 5); // all handed on: the rest waits for room
    EXPECT_EQ(pty->out_len, 100u);
    EXPECT_TRUE(hdlc_output_pending());
    for (int pass = 0; pass < 100 && hdlc_output_pending(); ++pass)
        ASSERT_EQ(hdlc_flush(PTY_FD), 0);
    EXPECT_FALSE(hdlc_output_pending());
    EXPECT_EQ(written(), expected);
    EXPECT_EQ(stats.pty_dropped, 0u);
    EXPECT_TRUE(log.messages().empty());
}

// pppd stops reading: frames wait up to the buffer's bound, later ones are
// dropped whole and counted; once pppd reads again, exactly the kept frames
// reach it, and new ones follow.
TEST_F(PtyIoTest, StuckPppdDropsWholeFramesBeyondTheBound)
{
    std::vector<bytes> frames;
    for (int i = 0; i < 100; ++i)
        frames.push_back(framed(payload_of(i, 1400)));
    const bytes later = payload_of(900, 64);
    const bytes later_framed = framed(later);

    write_stuck = true;
    bytes expected;
    int kept = 0;
    for (int i = 0; i < 100; ++i) {
        const bytes p = payload_of(i, 1400);
        const bytes &f = frames[size_t(i)];
        const int status = encaps_hdlc_gather(PTY_FD, p.data(), unsigned(p.size()));
        ASSERT_GE(status, 0) << i;
        ASSERT_GE(hdlc_flush(PTY_FD), 0) << i; // the write is refused, not failed
        if (status == 0)
            break;
        expected.insert(expected.end(), f.begin(), f.end());
        ++kept;
    }
    ASSERT_GE(kept, 2);
    ASSERT_LT(kept, 100);
    for (int i = 0; i < 9; ++i) {
        const bytes p = payload_of(500 + i, 1400);
        EXPECT_EQ(encaps_hdlc_gather(PTY_FD, p.data(), unsigned(p.size())), 0);
    }
    EXPECT_TRUE(hdlc_output_pending());
    EXPECT_EQ(stats.pty_dropped, 10u);
    EXPECT_EQ(pty->out_len, 0u);
    // At most a burst of the drop message in the limiter's window.
    std::vector<std::string> expected_texts;
    for (unsigned i = 1; i <= RATELIMIT_BURST; ++i)
        expected_texts.push_back("GRE: pppd is not reading, dropped a frame for it (" +
                                 std::to_string(i) + " so far)");
    EXPECT_EQ(log.texts(), expected_texts);

    write_stuck = false;
    for (int pass = 0; pass < 100 && hdlc_output_pending(); ++pass)
        ASSERT_GE(hdlc_flush(PTY_FD), 0);
    EXPECT_EQ(written(), expected);

    expected.insert(expected.end(), later_framed.begin(), later_framed.end());
    EXPECT_GT(encaps_hdlc(PTY_FD, later.data(), unsigned(later.size())), 0);
    EXPECT_EQ(written(), expected);
}

// A write that fails for another reason than a full pty is the pty's end.
TEST_F(PtyIoTest, FailedWriteIsReported)
{
    const bytes p = payload_of(1, 64);
    ASSERT_EQ(encaps_hdlc_gather(PTY_FD, p.data(), unsigned(p.size())), 1);
    write_error = EIO;
    EXPECT_EQ(hdlc_flush(PTY_FD), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(hdlc_output_pending());
}

} // namespace
