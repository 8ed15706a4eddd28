// SPDX-License-Identifier: GPL-2.0-or-later
// HDLC-like framing on the pseudo-terminal side: the encoder's exact bytes,
// the decoder over a pipe (frames split and joined across reads, every kind
// of bad frame, the held frame and its re-send), and the FCS table.
#include "log.h"
#include "logcapture.h"
#include "fcs16.h"
#include "hdlc.h"
#include "pptpgre.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::vector<bytes> handed;
std::vector<int> results; // consumed front first; empty: 0
int capture(int fd, const void *data, unsigned len)
{
    EXPECT_EQ(fd, 42);
    const auto *p = static_cast<const uint8_t *>(data);
    handed.emplace_back(p, p + len);
    if (results.empty())
        return 0;
    const int r = results.front();
    results.erase(results.begin());
    return r;
}

bytes pattern(size_t n, unsigned seed = 1)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

class HdlcTest : public ::testing::Test {
protected:
    log_capture log; // every message of the test, none to syslog
    int rd = -1, wr = -1;

    void SetUp() override
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        rd = p[0];
        wr = p[1];
        fcntl(rd, F_SETPIPE_SZ, 1 << 20);
        fcntl(rd, F_SETFL, O_NONBLOCK); // as the handler's pty master
        decaps_hdlc_reset_for_test();
        handed.clear();
        results.clear();
    }
    void TearDown() override
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
        decaps_hdlc_reset_for_test();
    }

    // What encaps_hdlc writes for a payload.
    bytes encode(const bytes &payload)
    {
        const int n = encaps_hdlc(wr, payload.data(), unsigned(payload.size()));
        EXPECT_GT(n, 0);
        return drain();
    }
    bytes drain()
    {
        bytes out;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(rd, buf, sizeof buf)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
    void feed(const bytes &b) { ASSERT_EQ(write(wr, b.data(), b.size()), ssize_t(b.size())); }
    int decode_once() { return decaps_hdlc(rd, capture, 42); }
    // Feeds the stream and decodes until the pipe is empty.
    void decode_all(const bytes &stream)
    {
        feed(stream);
        int left;
        while (ioctl_pending(left) && left > 0)
            ASSERT_GE(decode_once(), 0);
    }
    bool ioctl_pending(int &left)
    {
        left = 0;
        return ioctl(rd, FIONREAD, &left) == 0;
    }
};

TEST_F(HdlcTest, EncoderWritesTheExactFrame)
{
    struct {
        bytes payload, frame;
    } const cases[] = {
        {{0x41, 0x42, 0x43}, {0x7E, 0x41, 0x42, 0x43, 0x2F, 0x9F, 0x7E}},
        {{0xFF, 0x03}, {0x7E, 0xFF, 0x7D, 0x23, 0x7D, 0x3C, 0xC2, 0x7E}},
        {{0x7E, 0x7D, 0x11, 0x41},
         {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x31, 0x41, 0xBA, 0xA8, 0x7E}},
        {{}, {0x7E, 0x7D, 0x20, 0x7D, 0x20, 0x7E}},
        // 0x7F and above are never escaped; all of 0x00-0x1F are.
        {{0x7F, 0x80, 0x1F, 0x20}, {}},
    };
    for (const auto &c : cases) {
        const bytes out = encode(c.payload);
        if (!c.frame.empty()) {
            EXPECT_EQ(out, c.frame);
            continue;
        }
        EXPECT_EQ(bytes(out.begin(), out.begin() + 6), (bytes{0x7E, 0x7F, 0x80, 0x7D, 0x3F, 0x20}));
    }
}

TEST_F(HdlcTest, EncoderLengthLimit)
{
    const bytes worst(8196, 0x7E); // every byte escaped
    const int n = encaps_hdlc(wr, worst.data(), 8196);
    const bytes frame = drain();
    EXPECT_EQ(size_t(n), frame.size());
    EXPECT_GE(frame.size(), 1u + 2 * 8196 + 2 + 1);
    EXPECT_EQ(frame.back(), 0x7E);
    log.clear();
    const bytes big(8197, 1);
    EXPECT_EQ(encaps_hdlc(wr, big.data(), 8197), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "GRE: Asked to encapsulate too large packet (len = 8197)"));
    EXPECT_TRUE(drain().empty());
}

// The encoder against the rule byte by byte, with each byte that needs
// escaping (and its neighbours that do not) at every offset of a payload.
TEST_F(HdlcTest, EncoderEscapesAtEveryOffset)
{
    auto by_the_rule = [](const bytes &payload) {
        bytes frame = {0x7E};
        auto put = [&](uint8_t c) {
            if (c < 0x20 || c == 0x7D || c == 0x7E) {
                frame.push_back(0x7D);
                frame.push_back(uint8_t(c ^ 0x20));
            } else {
                frame.push_back(c);
            }
        };
        uint16_t fcs = PPPINITFCS16;
        for (uint8_t c : payload) {
            fcs = pppfcs16(fcs, c);
            put(c);
        }
        fcs ^= 0xFFFF;
        put(uint8_t(fcs));
        put(uint8_t(fcs >> 8));
        frame.push_back(0x7E);
        return frame;
    };
    for (size_t n : {1, 7, 8, 9, 15, 16, 17, 33}) {
        for (size_t at = 0; at < n; ++at) {
            for (uint8_t c : {0x00, 0x1F, 0x20, 0x5D, 0x7C, 0x7D, 0x7E, 0x7F, 0xE0, 0xFF}) {
                bytes payload(n, 0x41);
                payload[at] = c;
                EXPECT_EQ(encode(payload), by_the_rule(payload)) << n << " " << at << " " << int(c);
            }
        }
    }
}

TEST_F(HdlcTest, RoundTripForEveryDeliverableSize)
{
    std::vector<size_t> sizes;
    for (size_t n = 2; n <= 300; ++n)
        sizes.push_back(n);
    for (size_t n = 301; n < 8190; n += 97)
        sizes.push_back(n);
    for (size_t n = 8190; n <= 8194; ++n)
        sizes.push_back(n);
    for (size_t n : sizes) {
        // Plain bytes, and bytes that all need escaping (two reads or more).
        for (const bytes &payload : {pattern(n, unsigned(n)), bytes(n, 0x7D)}) {
            handed.clear();
            decode_all(encode(payload));
            ASSERT_EQ(handed.size(), 1u) << n;
            EXPECT_EQ(handed[0], payload) << n;
        }
    }
}

// A sender may escape any byte (7D 7D is 0x5D); frames escaped every which
// way, cut into two reads at every point, come out whole.
TEST_F(HdlcTest, AnyBytesEscapedAndCutAnywhere)
{
    const bytes payload = [] {
        bytes p = pattern(45, 7);
        p[3] = 0x5D;
        p[4] = 0x5D; // escaped: 7D 7D 7D 7D
        p[20] = 0x7D;
        p[21] = 0x7E;
        return p;
    }();
    bytes plain = payload;
    uint16_t fcs = PPPINITFCS16;
    for (uint8_t c : payload)
        fcs = pppfcs16(fcs, c);
    fcs ^= 0xFFFF;
    plain.push_back(uint8_t(fcs));
    plain.push_back(uint8_t(fcs >> 8));

    // Which bytes to escape besides 7D and 7E: none, all, every third one
    // (never 0x5E, which would be sent as 7D 7E, the abort sequence).
    for (unsigned every : {0u, 1u, 3u}) {
        bytes frame = {0x7E};
        for (size_t i = 0; i < plain.size(); ++i) {
            const uint8_t c = plain[i];
            if (c == 0x7D || c == 0x7E || (every && i % every == 0 && c != 0x5E)) {
                frame.push_back(0x7D);
                frame.push_back(uint8_t(c ^ 0x20));
            } else {
                frame.push_back(c);
            }
        }
        frame.push_back(0x7E);
        for (size_t cut = 1; cut < frame.size(); ++cut) {
            handed.clear();
            feed(bytes(frame.begin(), frame.begin() + long(cut)));
            EXPECT_EQ(decode_once(), 0);
            feed(bytes(frame.begin() + long(cut), frame.end()));
            EXPECT_EQ(decode_once(), 0);
            ASSERT_EQ(handed, (std::vector<bytes>{payload})) << every << " " << cut;
        }
    }
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(HdlcTest, DecodesTheKnownFrame)
{
    feed({0x7E, 0x41, 0x42, 0x43, 0x2F, 0x9F, 0x7E});
    EXPECT_EQ(decode_once(), 0);
    EXPECT_EQ(handed, (std::vector<bytes>{{0x41, 0x42, 0x43}}));
}

TEST_F(HdlcTest, FramesTooShortOrTooLongForTheDecoder)
{
    struct {
        size_t payload;
        const char *message;
    } const cases[] = {
        {0, "GRE: Received too short packet from pppd."},
        {1, "GRE: Received too short packet from pppd."},
        {8195, "GRE: Received too long packet from pppd."},
        {8196, "GRE: Received too long packet from pppd."},
    };
    for (const auto &c : cases) {
        decaps_hdlc_reset_for_test();
        handed.clear();
        log.clear();
        decode_all(encode(pattern(c.payload)));
        EXPECT_TRUE(handed.empty()) << c.payload;
        EXPECT_TRUE(log.contains(LOG_ERR, c.message)) << c.payload;
    }
}

TEST_F(HdlcTest, TwoFramesInOneReadAndOneFrameOverTwo)
{
    bytes two = encode({1, 2, 3});
    const bytes second = encode({4, 5, 6, 7});
    two.insert(two.end(), second.begin(), second.end());
    feed(two);
    EXPECT_EQ(decode_once(), 0);
    EXPECT_EQ(handed, (std::vector<bytes>{{1, 2, 3}, {4, 5, 6, 7}}));

    handed.clear();
    const bytes frame = encode({9, 8, 7, 6, 5});
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        handed.clear();
        feed(bytes(frame.begin(), frame.begin() + long(cut)));
        EXPECT_EQ(decode_once(), 0);
        EXPECT_TRUE(handed.empty()) << cut;
        feed(bytes(frame.begin() + long(cut), frame.end()));
        EXPECT_EQ(decode_once(), 0);
        EXPECT_EQ(handed, (std::vector<bytes>{{9, 8, 7, 6, 5}})) << cut;
    }
}

TEST_F(HdlcTest, SmallestFrameAndEscapes)
{
    struct {
        bytes stream;
        std::vector<bytes> handed;
        std::vector<std::string> messages;
    } const cases[] = {
        // Two data bytes and a good FCS: the smallest frame handed on.
        {encode({0x11, 0x22}), {{0x11, 0x22}}, {}},
        {{0x7E, 0x41, 0x42, 0x43, 0x7E}, {}, {"GRE: Received too short packet from pppd."}},
        {{0x7E, 0x7E}, {}, {}},
        {{0x7E, 0x41, 0x7D, 0x7E},
         {},
         {"GRE: Received too short packet from pppd.", "GRE: Received bad packet from pppd."}},
        {{0x7E, 0x7D, 0x7E}, {}, {"GRE: Received bad packet from pppd."}},
        // The abort sequence after a long enough frame.
        {{0x7E, 1, 2, 3, 4, 5, 0x7D, 0x7E}, {}, {"GRE: Received bad packet from pppd."}},
    };
    for (const auto &c : cases) {
        decaps_hdlc_reset_for_test();
        handed.clear();
        log.clear();
        feed(c.stream);
        EXPECT_EQ(decode_once(), 0);
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(log.texts(), c.messages);
    }

    // 7D 5E is 0x7E, 7D 7D is 0x5D, an unescaped 0x11 stays as data.
    decaps_hdlc_reset_for_test();
    handed.clear();
    const bytes want = {0x7E, 0x5D, 0x11, 0x41};
    const bytes encoded = encode(want); // 7E 7D 5E 5D 7D 31 41 FCS.. 7E
    ASSERT_EQ(encoded[6], 0x41);
    bytes frame = {0x7E, 0x7D, 0x5E, 0x7D, 0x7D, 0x11, 0x41};
    frame.insert(frame.end(), encoded.begin() + 7, encoded.end());
    feed(frame);
    EXPECT_EQ(decode_once(), 0);
    EXPECT_EQ(handed, (std::vector<bytes>{want}));
}

TEST_F(HdlcTest, BadChecksumThenGoodFrameInTheSameRead)
{
    bytes stream = encode({0x10, 0x20, 0x30});
    stream[2] ^= 0x01; // 0x7D 0x30 -> 0x7D 0x31: data 0x11 in place of 0x10
    const bytes good = encode({0x44, 0x55, 0x66});
    stream.insert(stream.end(), good.begin(), good.end());
    log.clear();
    feed(stream);
    EXPECT_EQ(decode_once(), 0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"GRE: Bad checksum from pppd."}));
    EXPECT_EQ(handed, (std::vector<bytes>{{0x44, 0x55, 0x66}}));
}

TEST_F(HdlcTest, TooLongFrameSkipsToTheNextFlag)
{
    const bytes good = encode({0xC0, 0x21, 0x01});
    // In a later read: 8196 + 2 unescaped bytes, then the good frame.
    {
        log.clear();
        bytes stream = {0x7E};
        stream.resize(1 + 8198, 0x55);
        stream.insert(stream.end(), good.begin(), good.end());
        decode_all(stream);
        EXPECT_EQ(handed, (std::vector<bytes>{{0xC0, 0x21, 0x01}}));
        EXPECT_TRUE(log.contains(LOG_ERR, "GRE: Received too long packet from pppd."));
    }
    // The closing flag only in a third read: the over-long frame is then
    // judged like any other.
    handed.clear();
    log.clear();
    bytes first = {0x7E};
    first.resize(8196, 0x55);
    feed(first);
    EXPECT_EQ(decode_once(), 0);
    feed(bytes(100, 0x55));
    EXPECT_EQ(decode_once(), 0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"GRE: Received too long packet from pppd."}));
    feed(good);
    EXPECT_EQ(decode_once(), 0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"GRE: Received too long packet from pppd.",
                                                     "GRE: Bad checksum from pppd."}));
    EXPECT_EQ(handed, (std::vector<bytes>{{0xC0, 0x21, 0x01}}));
}

TEST_F(HdlcTest, HeldFrameIsOfferedAgainBeforeAnythingIsRead)
{
    bytes two = encode({1, 1, 1});
    const bytes second = encode({2, 2, 2});
    two.insert(two.end(), second.begin(), second.end());
    feed(two);

    log.clear();
    results = {-3};
    errno = 0;
    EXPECT_EQ(decode_once(), -3);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"GRE: xmit failed from decaps_hdlc: Success"}));
    EXPECT_TRUE(hdlc_frame_held());
    EXPECT_TRUE(hdlc_frame_held()); // the query changes nothing

    // New bytes wait in the pipe: the normal call re-sends without reading.
    const bytes third = encode({3, 3, 3});
    feed(third);
    results = {-1};
    log.clear();
    EXPECT_EQ(decode_once(), -1);
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].text.rfind("GRE: re-xmit failed from decaps_hdlc: ", 0), 0u);
    EXPECT_TRUE(hdlc_frame_held());

    // The re-send form succeeds, and the rest of the first read follows.
    EXPECT_EQ(hdlc_resend_held(capture, 42), 0);
    EXPECT_EQ(handed, (std::vector<bytes>{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 2, 2}}));
    EXPECT_FALSE(hdlc_frame_held());
    int left = 0;
    ASSERT_TRUE(ioctl_pending(left));
    EXPECT_EQ(left, int(third.size()));

    EXPECT_EQ(decode_once(), 0);
    EXPECT_EQ(handed.back(), (bytes{3, 3, 3}));
}

// A path that keeps failing: the held frame is given up after
// HDLC_RESEND_LIMIT failed re-sends, counted, and the rest of the read goes
// on; a success before the limit keeps the frame and starts the count anew.
TEST_F(HdlcTest, HeldFrameIsDroppedAfterItsResendLimit)
{
    bytes two = encode({1, 1, 1});
    const bytes second = encode({2, 2, 2});
    two.insert(two.end(), second.begin(), second.end());
    feed(two);
    const uint32_t dropped = stats.send_dropped;

    results = {-1};
    ASSERT_EQ(decode_once(), -1); // held
    for (int i = 1; i < HDLC_RESEND_LIMIT; ++i) {
        results = {-1};
        ASSERT_EQ(hdlc_resend_held(capture, 42), -1) << i;
        ASSERT_TRUE(hdlc_frame_held()) << i;
    }
    EXPECT_EQ(stats.send_dropped, dropped);
    results = {-1};
    log.clear();
    EXPECT_EQ(hdlc_resend_held(capture, 42), 0); // the last failure gives it up
    EXPECT_EQ(stats.send_dropped, dropped + 1);
    EXPECT_TRUE(log.contains(LOG_WARNING, "GRE: dropping a frame from pppd after " +
                                              std::to_string(HDLC_RESEND_LIMIT) +
                                              " failed re-sends"));
    // The next frame of the read followed.
    EXPECT_EQ(handed.back(), (bytes{2, 2, 2}));
    EXPECT_FALSE(hdlc_frame_held());

    // Failures short of the limit, then a success: nothing dropped, and
    // the next frame starts with a fresh count.
    feed(encode({3, 3, 3}));
    results = {-1};
    ASSERT_EQ(decode_once(), -1);
    for (int i = 1; i < HDLC_RESEND_LIMIT - 1; ++i) {
        results = {-1};
        ASSERT_EQ(hdlc_resend_held(capture, 42), -1);
    }
    EXPECT_EQ(hdlc_resend_held(capture, 42), 0);
    EXPECT_EQ(handed.back(), (bytes{3, 3, 3}));
    feed(encode({4, 4, 4}));
    results = {-1};
    ASSERT_EQ(decode_once(), -1);
    for (int i = 1; i < HDLC_RESEND_LIMIT; ++i) { // held throughout: the count began again
        results = {-1};
        EXPECT_EQ(hdlc_resend_held(capture, 42), -1) << i;
    }
    EXPECT_EQ(stats.send_dropped, dropped + 1);
}

// A new call's pppd: the old stream's held frame, the rest of its last read
// and its partial frame are gone; the new stream decodes from its first flag.
TEST_F(HdlcTest, RestartForgetsTheOldStream)
{
    bytes old_stream = encode({1, 1, 1});
    const bytes second = encode({2, 2, 2});
    old_stream.insert(old_stream.end(), second.begin(), second.end());
    const bytes partial = encode({4, 4, 4, 4});
    old_stream.insert(old_stream.end(), partial.begin(), partial.end() - 3);
    feed(old_stream);
    results = {-1};
    EXPECT_EQ(decode_once(), -1);
    EXPECT_TRUE(hdlc_frame_held());

    decaps_hdlc_restart();
    EXPECT_FALSE(hdlc_frame_held());
    handed.clear();
    const bytes rest(partial.end() - 3, partial.end()); // the old frame's tail: no frame
    const bytes fresh = encode({5, 5, 5});
    bytes stream = rest;
    stream.insert(stream.end(), fresh.begin(), fresh.end());
    decode_all(stream);
    EXPECT_EQ(handed, (std::vector<bytes>{{5, 5, 5}}));
}

TEST_F(HdlcTest, ResendFromTheNormalFormAndWithNothingHeld)
{
    {
        log.clear();
        EXPECT_EQ(hdlc_resend_held(capture, 42), -1);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"GRE: Re-xmit called with nothing queued"}));
    }
    feed(encode({7, 7, 7}));
    results = {-1};
    EXPECT_EQ(decode_once(), -1);
    EXPECT_EQ(decode_once(), 0); // re-send through the normal form
    EXPECT_EQ(handed, (std::vector<bytes>{{7, 7, 7}, {7, 7, 7}}));
    EXPECT_FALSE(hdlc_frame_held());
}

TEST_F(HdlcTest, ReadFailures)
{
    // One debug line, in words: the loop says what the end means.
    int debug = 1;
    log_set_debug_flag(&debug);
    close(wr);
    wr = -1;
    log.clear();
    EXPECT_EQ(decode_once(), -1);
    EXPECT_EQ(log.messages(),
              (std::vector<logged>{{LOG_DEBUG, "GRE: pppd's terminal has closed (end of file)"}}));
    // A pty master whose slave side is gone reads EIO, as when pppd ends.
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    close(slave);
    log.clear();
    EXPECT_EQ(decaps_hdlc(master, capture, 42), -1);
    close(master);
    EXPECT_EQ(log.messages(), (std::vector<logged>{
                                  {LOG_DEBUG, "GRE: pppd's terminal has closed (Input/output error)"}}));
    log_set_debug_flag(nullptr);
}

TEST(FcsTable, MatchesTheGeneratorBitByBit)
{
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int i = 0; i < 8; ++i)
            v = v & 1 ? (v >> 1) ^ 0x8408 : v >> 1;
        EXPECT_EQ(fcstab[b], v) << b;
    }
    EXPECT_EQ(fcstab[3], 0x329B);
    EXPECT_EQ(fcstab[255], 0x0F78);

    // The slicing tables: each slice is the one before it followed by a zero
    // byte, and the block form equals the byte form at any length and offset.
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t v = fcstab[b];
        for (const auto &slice : fcstab_slice) {
            v = pppfcs16(v, 0);
            EXPECT_EQ(slice[b], v) << b;
        }
    }
    const bytes data = pattern(80, 3);
    for (size_t from = 0; from < 8; ++from) {
        for (size_t n = 0; from + n <= data.size(); ++n) {
            uint16_t one = 0x1234;
            for (size_t i = from; i < from + n; ++i)
                one = pppfcs16(one, data[i]);
            ASSERT_EQ(pppfcs16_block(0x1234, data.data() + from, n), one) << from << " " << n;
        }
    }

    // A frame followed by its complemented FCS, low byte first, checks good.
    uint16_t fcs = PPPINITFCS16;
    for (uint8_t c : {0x41, 0x42, 0x43})
        fcs = pppfcs16(fcs, c);
    fcs ^= 0xFFFF;
    EXPECT_EQ(fcs, 0x9F2F);
    uint16_t check = PPPINITFCS16;
    for (uint8_t c : {0x41, 0x42, 0x43, 0x2F, 0x9F})
        check = pppfcs16(check, c);
    EXPECT_EQ(check, PPPGOODFCS16);
}

} // namespace
