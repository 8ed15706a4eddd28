// SPDX-License-Identifier: GPL-2.0-or-later
// The in-memory stand-ins the fuzz targets use in place of sockets and the
// pseudo-terminal: each behaves as the kernel does for the calls made, and
// each module's calls really go through the table it is given.
#include "ctrlmsg.h"
#include "ctrlpacket.h"
#include "log.h"
#include "logcapture.h"
#include "memio.h"
#include "netbytes.h"
#include "hdlc.h"
#include "pptpgre.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <vector>

namespace {

// Puts one in-memory stream and one datagram object behind fixed descriptor numbers, then drives
// them directly through memio_calls and, in the later tests, through the control-packet, GRE and
// HDLC functions once those have been handed the same table. Input goes in with the feed
// functions; output is read back from s->out or with mem_dgram_take. Those functions keep state
// outside the fixture, so their tests reset it before use and again at the end.
constexpr int stream_fd = 5;
constexpr int dgram_fd = 6;

// googletest builds a new fixture for each test, so both objects start fresh and no bytes carry
// over between tests.
struct MemioTest : ::testing::Test {
    std::unique_ptr<mem_stream> s = std::make_unique<mem_stream>();
    std::unique_ptr<mem_dgram> d = std::make_unique<mem_dgram>();
    void SetUp() override
    {
        memio_bind_stream(stream_fd, s.get());
        memio_bind_dgram(dgram_fd, d.get());
    }
    // Runs even when a fatal ASSERT ends the test early. The descriptors are unbound while s and d
    // still exist, so no binding outlives its object, and a table set by one test does not reach
    // the next.
    void TearDown() override
    {
        memio_unbind(stream_fd);
        memio_unbind(dgram_fd);
        ctrlpacket_set_io_for_test(nullptr);
        pptp_gre_set_io_for_test(nullptr);
        hdlc_set_io_for_test(nullptr);
    }
    // Built from out_len rather than a terminator, so zero bytes in the output are kept.
    std::string out() const { return std::string(reinterpret_cast<const char *>(s->out), s->out_len); }
};

// A stream read: (bytes waiting, peer closed, max_read, asked) -> result, errno.
struct read_case {
    const char *name;
    const char *waiting;
    bool closed;
    // Upper bound on what one read returns; 0 means no bound.
    size_t max_read;
    size_t asked;
    long result;
    // Compared only when result is negative, so the successful rows hold 0.
    int error;
};

// The smallest of bytes waiting, asked and a nonzero max_read wins: 6 waiting, 16 asked and
// max_read 2 give 2. With nothing waiting, closed decides between end of file (0) and EAGAIN.
const read_case read_cases[] = {
    {"whole", "abcdef", false, 0, 16, 6, 0},
    {"cut to the request", "abcdef", false, 0, 4, 4, 0},
    {"cut to max_read", "abcdef", false, 2, 16, 2, 0},
    {"empty open stream", "", false, 0, 16, -1, EAGAIN},
    {"empty closed stream", "", true, 0, 16, 0, 0},
    {"bytes before the end of file", "ab", true, 0, 16, 2, 0},
    {"zero-length read", "ab", false, 0, 0, 0, 0},
};

class StreamRead : public MemioTest, public ::testing::WithParamInterface<read_case> {};

TEST_P(StreamRead, ReturnsWhatTheKernelWould)
{
    const read_case &c = GetParam();
    mem_stream_feed(*s, c.waiting, std::strlen(c.waiting));
    s->peer_closed = c.closed;
    s->max_read = c.max_read;
    char buf[16];
    // Cleared so that an EAGAIN left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(memio_calls.read(stream_fd, buf, c.asked), c.result);
    if (c.result < 0)
        EXPECT_EQ(errno, c.error);
    else
        EXPECT_EQ(std::string(buf, size_t(c.result)), std::string(c.waiting).substr(0, size_t(c.result)));
}

// googletest accepts only letters, digits and underscores in parameter names, so "zero-length
// read" becomes "zero_length_read". The results must stay distinct.
std::string case_name(const ::testing::TestParamInfo<read_case> &param)
{
    std::string n = param.param.name;
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamRead, ::testing::ValuesIn(read_cases), case_name);

TEST_F(MemioTest, StreamReadsContinueWhereTheLastStopped)
{
    mem_stream_feed(*s, "hello", 5);
    // Five bytes at two a read arrive as 2, 2 and 1; the fourth read fails and ends the loop.
    s->max_read = 2;
    char buf[8];
    std::string got;
    for (ssize_t n; (n = memio_calls.read(stream_fd, buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(errno, EAGAIN);
    int n = -1;
    EXPECT_EQ(memio_calls.ioctl(stream_fd, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0);
    mem_stream_feed(*s, "xyz", 3);
    EXPECT_EQ(memio_calls.ioctl(stream_fd, FIONREAD, &n), 0);
    EXPECT_EQ(n, 3);
    // The peek is held to max_read as well, so it returns 2 of the 3 bytes, and it consumes none
    // of them.
    EXPECT_EQ(memio_calls.recv(stream_fd, buf, sizeof buf, MSG_PEEK), 2);
    EXPECT_EQ(mem_stream_pending(*s), 3u);
}

TEST_F(MemioTest, StreamWrites)
{
    // The limit covers a whole call, not each segment: the writev below offers "gh" and "ij" and
    // takes "ghi", ending inside the second segment.
    s->max_write = 3;
    EXPECT_EQ(memio_calls.write(stream_fd, "abcdef", 6), 3);
    iovec iov[2] = {{const_cast<char *>("gh"), 2}, {const_cast<char *>("ij"), 2}};
    EXPECT_EQ(memio_calls.writev(stream_fd, iov, 2), 3);
    EXPECT_EQ(out(), "abcghi");

    s->pending_error = ECONNRESET; // reported once
    EXPECT_EQ(memio_calls.send(stream_fd, "k", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(memio_calls.send(stream_fd, "k", 1, MSG_NOSIGNAL), 1);

    s->max_write = 0;
    // Leaves room for one byte, so a two-byte write is taken in part and the next finds the buffer
    // full.
    s->out_len = sizeof s->out - 1;
    EXPECT_EQ(memio_calls.write(stream_fd, "lm", 2), 1);
    EXPECT_EQ(memio_calls.write(stream_fd, "n", 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Emptied first, so that the failure comes from the closed peer and not from a full buffer.
    s->out_len = 0;
    s->peer_closed = true;
    EXPECT_EQ(memio_calls.write(stream_fd, "o", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(MemioTest, FeedKeepsUnreadBytesWhenItCompacts)
{
    std::vector<uint8_t> big(MEMIO_STREAM_BYTES - 2, 'a');
    ASSERT_EQ(mem_stream_feed(*s, big.data(), big.size()), big.size());
    char buf[4];
    ASSERT_EQ(memio_calls.read(stream_fd, buf, 4), 4);
    EXPECT_EQ(mem_stream_feed(*s, "bcdefgh", 7), 6u); // 2 free at the end, 4 reclaimed
    // The count ends exactly at capacity: less 2 at the start, less 4 read, plus 6 accepted. The
    // seventh byte is refused, not written over unread ones.
    EXPECT_EQ(mem_stream_pending(*s), MEMIO_STREAM_BYTES);
}

TEST_F(MemioTest, DatagramIsCutToTheReadersBuffer)
{
    ASSERT_TRUE(mem_dgram_feed(*d, "0123456789", 10));
    ASSERT_TRUE(mem_dgram_feed(*d, "ab", 2));
    int n = -1;
    // Reports the first datagram's 10 bytes, not the 12 waiting in both.
    EXPECT_EQ(memio_calls.ioctl(dgram_fd, FIONREAD, &n), 0);
    EXPECT_EQ(n, 10);
    char buf[4];
    EXPECT_EQ(memio_calls.read(dgram_fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(memio_calls.recv(dgram_fd, buf, sizeof buf, MSG_TRUNC), 2); // the rest was lost
    EXPECT_EQ(memio_calls.read(dgram_fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(MemioTest, BatchedDatagramCalls)
{
    for (const char *p : {"first", "second-long", "3"})
        ASSERT_TRUE(mem_dgram_feed(*d, p, std::strlen(p)));
    // Eight bytes each, so "second-long" with its 11 is cut to 8 and flagged MSG_TRUNC, while its
    // neighbours fit.
    char bufs[4][8];
    iovec iov[4];
    mmsghdr msgs[4]{};
    for (int k = 0; k < 4; ++k) {
        iov[k] = {bufs[k], sizeof bufs[k]};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
    }
    // Four slots are offered but three datagrams wait: the call returns 3 and does not wait for a
    // fourth.
    ASSERT_EQ(memio_calls.recvmmsg(dgram_fd, msgs, 4, 0, nullptr), 3);
    EXPECT_EQ(msgs[0].msg_len, 5u);
    EXPECT_EQ(msgs[0].msg_hdr.msg_flags, 0);
    EXPECT_EQ(msgs[1].msg_len, 8u);
    EXPECT_EQ(msgs[1].msg_hdr.msg_flags, MSG_TRUNC);
    EXPECT_EQ(std::string(bufs[2], msgs[2].msg_len), "3");
    EXPECT_EQ(memio_calls.recvmmsg(dgram_fd, msgs, 4, 0, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);

    // msgs still points at these iovec entries, so changing them is enough to set up the two
    // datagrams to send.
    iov[0] = {const_cast<char *>("x"), 1};
    iov[1] = {const_cast<char *>("yz"), 2};
    ASSERT_EQ(memio_calls.sendmmsg(dgram_fd, msgs, 2, 0), 2);
    char got[8];
    EXPECT_EQ(mem_dgram_take(*d, got, sizeof got), 1);
    EXPECT_EQ(mem_dgram_take(*d, got, sizeof got), 2);
    EXPECT_EQ(std::string(got, 2), "yz");
    EXPECT_EQ(mem_dgram_take(*d, got, sizeof got), -1);
}

TEST_F(MemioTest, DatagramSendLimitsAndReportedError)
{
    for (int k = 0; k < MEMIO_DGRAM_SLOTS; ++k)
        ASSERT_EQ(memio_calls.write(dgram_fd, "p", 1), 1);
    EXPECT_EQ(memio_calls.write(dgram_fd, "p", 1), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // Frees the slots, so the next write fails for its size and not for lack of room.
    mem_dgram_reset(*d);
    std::vector<uint8_t> huge(MEMIO_DGRAM_BYTES + 1);
    EXPECT_EQ(memio_calls.write(dgram_fd, huge.data(), huge.size()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_FALSE(mem_dgram_feed(*d, huge.data(), huge.size()));

    d->pending_error = ECONNREFUSED;
    char buf[4];
    EXPECT_EQ(memio_calls.read(dgram_fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // The pending error was used up by the first read, so this one reports just an empty queue.
    EXPECT_EQ(memio_calls.read(dgram_fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(MemioTest, UnboundDescriptor)
{
    char buf[4];
    int n;
    EXPECT_EQ(memio_calls.read(9, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(memio_calls.write(9, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(memio_calls.ioctl(9, FIONREAD, &n), -1);
    EXPECT_EQ(errno, EBADF);
}

// The modules' seams.

TEST_F(MemioTest, ControlReaderAndSenderUseTheirTable)
{
    ctrlpacket_set_io_for_test(&memio_calls);
    ctrlpacket_reset_for_test();
    uint8_t echo[16] = {0, 16, 0, 1, 0x1A, 0x2B, 0x3C, 0x4D, 0, ECHO_RQST, 0, 0, 1, 2, 3, 4};
    mem_stream_feed(*s, echo, sizeof echo);
    s->max_read = 5; // the message arrives in pieces
    uint8_t msg[PPTP_MAX_CTRL_PCKT_SIZE], reply[PPTP_MAX_CTRL_PCKT_SIZE];
    int size = 0, calls = 0, type = -1;
    // The bound of 10 keeps a reader that never completes from hanging the test. Once type is set,
    // the && stops before the increment, so calls is the exact number of reads made.
    while (type == -1 && calls++ < 10)
        type = read_pptp_packet(stream_fd, msg, reply, &size);
    EXPECT_EQ(type, ECHO_RQST);
    EXPECT_EQ(calls, 3); // the Length and 5 bytes, then 5, then the last 4
    EXPECT_EQ(size, echo_rply::size);
    EXPECT_EQ(send_pptp_packet(stream_fd, reply, size), size);
    ASSERT_EQ(s->out_len, size_t(size));
    EXPECT_EQ(get16(s->out + ctrl_packet_header::ctrl_type), ECHO_RPLY);

    s->peer_closed = true; // the end of file ends the connection
    EXPECT_EQ(read_pptp_packet(stream_fd, msg, reply, &size), 0);
    ctrlpacket_reset_for_test();
}

int delivered_len = -1;
// Keeps the length in a global, since the callback is a plain function. Tests set delivered_len to
// -1 first, which then means that nothing was delivered.
int take_delivery(int, const void *, unsigned len)
{
    delivered_len = int(len);
    return 0;
}

TEST_F(MemioTest, TunnelUsesItsTable)
{
    pptp_gre_set_io_for_test(&memio_calls);
    // The shift binds before the |, giving 0x56781234. The low half, 0x1234, is what the bytes 34
    // 12 at offset 6 of the returned packet match.
    pptp_gre_reset_for_test(0x5678 << 16 | 0x1234);
    ASSERT_GT(encaps_gre(dgram_fd, "abc", 3), 0);
    uint8_t sent[32];
    // 12 bytes of header and 3 of payload.
    ASSERT_EQ(mem_dgram_take(*d, sent, sizeof sent), 15);
    EXPECT_EQ(std::memcmp(sent + 12, "abc", 3), 0);

    // The packet as the peer would send it back to us, with our Call ID.
    uint8_t packet[15];
    std::memcpy(packet, sent, sizeof packet);
    std::memcpy(packet + 6, "\x34\x12", 2);
    delivered_len = -1;
    ASSERT_TRUE(mem_dgram_feed(*d, packet, sizeof packet));
    EXPECT_EQ(decaps_gre(dgram_fd, take_delivery, 0), 0);
    EXPECT_EQ(delivered_len, 3);
    // Nothing waits: EAGAIN is no failure of the tunnel, and not counted.
    delivered_len = -1;
    EXPECT_EQ(decaps_gre(dgram_fd, take_delivery, 0), 0);
    EXPECT_EQ(delivered_len, -1);
    EXPECT_EQ(stats.read_errors, 0u);
    pptp_gre_reset_for_test(0);
}

TEST_F(MemioTest, PseudoTerminalUsesItsTable)
{
    log_capture quiet;
    hdlc_set_io_for_test(&memio_calls);
    decaps_hdlc_reset_for_test();
    const int written = encaps_hdlc(stream_fd, "\xFF\x03\xC0\x21", 4);
    ASSERT_GT(written, 0);
    ASSERT_EQ(s->out_len, size_t(written));
    // pppd sends the same frame back in two pieces.
    delivered_len = -1;
    // Three bytes do not complete a frame, so nothing is delivered; the decoder must hold them
    // until the next call brings the rest.
    mem_stream_feed(*s, s->out, 3);
    EXPECT_EQ(decaps_hdlc(stream_fd, take_delivery, 0), 0);
    EXPECT_EQ(delivered_len, -1);
    mem_stream_feed(*s, s->out + 3, s->out_len - 3);
    EXPECT_EQ(decaps_hdlc(stream_fd, take_delivery, 0), 0);
    // Only the 4 payload bytes count: framing, escapes and checksum are gone by then.
    EXPECT_EQ(delivered_len, 4);
    // With all input consumed, the next read meets end of file, which is reported as -1, unlike a
    // frame still incomplete.
    s->peer_closed = true;
    EXPECT_EQ(decaps_hdlc(stream_fd, take_delivery, 0), -1);
    decaps_hdlc_reset_for_test();
}

TEST(LogDiscard, DropsMessagesAndSaysSo)
{
    // Needs the sink that earlier tests left behind to be one that wants messages.
    EXPECT_TRUE(log_wanted());
    log_set_sink(log_sink_discard);
    EXPECT_FALSE(log_wanted());
    log_err("dropped %s", "unformatted");
    log_set_sink(nullptr);
    EXPECT_TRUE(log_wanted());
    // Created after the discarding sink is removed, so it sees only the second message.
    log_capture capture;
    log_err("kept %d", 1);
    EXPECT_TRUE(capture.contains(LOG_ERR, "kept 1"));
}

} // namespace
