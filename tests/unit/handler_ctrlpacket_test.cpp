// SPDX-License-Identifier: GPL-2.0-or-later
// The control message module over a real non-blocking socket pair: the bytes
// of every message it writes, the reader's paths, and what each logs.
#include "ctrlpacket.h"
#include "ratelimit.h"
#include "log.h"
#include "logcapture.h"
#include "ctrlmsg.h"
#include "netbytes.h"
#include "randomid.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// "00 9C 1A" -> {0x00, 0x9C, 0x1A}
bytes hex(const std::string &text)
{
    // Takes two digits at a time and skips single spaces between pairs. The loop needs two
    // characters ahead, so a lone last character is dropped and empty text gives an empty vector.
    // Text that is not hexadecimal makes std::stoi throw, which fails the test.
    bytes out;
    for (size_t pos = 0; pos + 1 < text.size();) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        out.push_back(uint8_t(std::stoi(text.substr(pos, 2), nullptr, 16)));
        pos += 2;
    }
    return out;
}

bytes operator+(bytes a, const bytes &b)
{
    // The left operand arrives by value and is extended in place, so neither caller's vector
    // changes and several parts can be chained into one message.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The parentheses matter: bytes(n, 0) is n zero bytes, while braces would make a list of the two
// values n and 0.
bytes zeros(size_t n) { return bytes(n, 0); }

bytes text_field(const char *text)
{
    // A fixed field of 64 bytes, zero after the text. The copy has no bound of its own, so the
    // text must be no longer than 64 characters.
    bytes out(64, 0);
    std::memcpy(out.data(), text, std::strlen(text));
    return out;
}

// A received message: the header with the given Length and type, then body,
// padded with zeros or cut to the Length.  Below 11 the header stays whole.
bytes message(int length, uint16_t type, const bytes &body = {}, uint32_t magic = PPTP_MAGIC,
              uint16_t pptp_type = 1)
{
    // The twelve header bytes, high byte first: Length, PPTP message type, magic cookie, control
    // message type, then two zeros. A length of 156 becomes 00 9C. The number in the Length field
    // is written as given, even when it is one the reader must reject.
    bytes m{uint8_t(length >> 8), uint8_t(length), uint8_t(pptp_type >> 8), uint8_t(pptp_type),
            uint8_t(magic >> 24), uint8_t(magic >> 16), uint8_t(magic >> 8), uint8_t(magic),
            uint8_t(type >> 8),   uint8_t(type),       0, 0};
    m = m + body;
    if (length >= PPTP_MIN_CTRL_PCKT_SIZE)
        m.resize(size_t(length), 0);
    return m;
}

const bytes start_request = message(156, START_CTRL_CONN_RQST, hex("01 00 00 00 00 00 00 01"));
const bytes echo_0a0b0c0d = message(16, ECHO_RQST, hex("0A 0B 0C 0D"));
// Call ID 12 34, Maximum BPS 100000, window 64.
const bytes out_call_request =
    message(168, OUT_CALL_RQST,
            hex("12 34 00 01 00 00 01 2C 00 01 86 A0 00 00 00 03 00 00 00 03 00 40 00 00"));

// Copies the integer as it lies in memory instead of shifting it out, because the Echo-Request
// identifier is sent without byte swapping. On a little-endian machine 1 becomes 01 00 00 00, on a
// big-endian one 00 00 00 01.
bytes host_order(uint32_t v)
{
    bytes out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

// For Call IDs as the allocator returns them: they are already in network order, so a plain copy
// gives the bytes as they travel, 01 00 for ID 256.
bytes wire_id(uint16_t id)
{
    bytes out(2);
    std::memcpy(out.data(), &id, 2);
    return out;
}

// The closing line of every case here in which the reader gives up with 0. The line before it
// names the cause, except when memory runs out, where this one stands alone.
const std::string exit_text = "CTRL: couldn't read packet header (exit)";
// Asked of the C library because the wording of the error differs between platforms.
const std::string eagain_text = std::strerror(EAGAIN);

// Gives each test a fresh connected pair and a module without leftovers. The reader's carried
// bytes, the Call ID state, the rate limits, the random source and the allocator live outside the
// fixture, so SetUp or TearDown has to put them back, or one test would change the next.
struct Ctrl : ::testing::Test {
    // The logger is given the address of this, not its value, so a test can switch debug lines on
    // or off halfway through a message.
    int debug = 1;
    int peer = -1;  // the client's end
    int fd = -1;    // the handler's end
    std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> msg{};
    std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> reply{};
    int reply_size = -1;
    log_capture log;
    // Saved when the fixture is built, before a test can replace the global with a failing
    // allocator; TearDown puts it back.
    const ctrlpacket_alloc_fn system_alloc = ctrlpacket_alloc;

    void SetUp() override
    {
        ctrlpacket_reset_for_test();
        ratelimit_reset_for_test();
        // The first Call ID is the base itself, so that replies can be
        // written down byte for byte.
        random_set_source_for_test([] { return 0u; });
        log_set_debug_flag(&debug);
        int sv[2];
        // A stream socket keeps no message boundaries, so the tests can cut and join messages at
        // will. Non-blocking mode makes a read without data return EAGAIN instead of hanging the
        // test.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        peer = sv[0];
        fd = sv[1];
    }
    void TearDown() override
    {
        // A test that hung up has already closed this end. Closing the number again could hit a
        // descriptor opened since.
        if (peer >= 0)
            close(peer);
        close(fd);
        ctrlpacket_reset_for_test();
        ctrlpacket_alloc = system_alloc;
        random_set_source_for_test(nullptr);
        // The flag is a member of the fixture, so the logger must drop the pointer before the
        // fixture is destroyed.
        log_set_debug_flag(nullptr);
    }

    // Also checks that the socket took everything at once. ASSERT_EQ in a helper leaves the helper
    // alone, so after a failure here the calling test still runs on.
    void feed(const bytes &b) { ASSERT_EQ(send(peer, b.data(), b.size(), 0), ssize_t(b.size())); }
    void hang_up()
    {
        close(peer);
        peer = -1;
    }
    // The result is the message type once a whole supported message is in, -1 when there is
    // nothing to act on yet or the type is unsupported, and 0 when the connection has to end.
    int read_one() { return read_pptp_packet(fd, msg.data(), reply.data(), &reply_size); }
    int read_into(std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> &buf)
    {
        return read_pptp_packet(fd, buf.data(), reply.data(), &reply_size);
    }
    // Depends on reply_size, so it may be called only after a read that prepared a reply; the
    // values -1 and -7 would give an invalid range.
    bytes the_reply() const { return bytes(reply.begin(), reply.begin() + reply_size); }
    bytes the_message(size_t n) const { return bytes(msg.begin(), msg.begin() + long(n)); }
    bool socket_empty()
    {
        uint8_t b;
        // MSG_PEEK leaves a waiting byte in place for the next read. End of file makes recv return
        // 0, which does not count as empty here.
        return recv(fd, &b, 1, MSG_PEEK) < 0 && errno == EAGAIN;
    }
    // Marks the reply as untouched, to show that no reply was prepared.
    void poison_reply()
    {
        reply.fill(0xEE);
        reply_size = -7;
    }
    bool reply_untouched() const
    {
        // Both halves are needed: the size shows that no length was reported, the fill that no
        // byte was written, even if the size was left alone.
        return reply_size == -7 &&
               std::all_of(reply.begin(), reply.end(), [](uint8_t b) { return b == 0xEE; });
    }
    std::vector<logged> errors() const
    {
        // Leaves out the debug lines but keeps the order of the rest, so tests can compare the
        // errors exactly without listing what debug mode adds.
        std::vector<logged> out;
        for (const auto &m : log.messages())
            if (m.level != LOG_DEBUG)
                out.push_back(m);
        return out;
    }
};

// ---- Replies and built messages, byte for byte -------------------------------------------

TEST_F(Ctrl, StartRequestGetsTheStartReply)
{
    feed(start_request);
    EXPECT_EQ(read_one(), START_CTRL_CONN_RQST);
    // 28 bytes of fixed fields and two text fields of 64 make the 156 bytes that the Length 00 9C
    // announces.
    const bytes want = hex("00 9C 00 01 1A 2B 3C 4D 00 02 00 00 01 00 01 00 00 00 00 00 00 00 00 00"
                           "00 01 00 01") +
                       text_field("local") + text_field("linux");
    ASSERT_EQ(want.size(), 156u);
    EXPECT_EQ(reply_size, 156);
    EXPECT_EQ(the_reply(), want);
    EXPECT_EQ(the_message(156), start_request);
    EXPECT_TRUE(socket_empty());
    EXPECT_EQ(log.messages(), (std::vector<logged>{
                                  {LOG_DEBUG, "CTRL: Received PPTP Control Message (type: 1)"},
                                  {LOG_DEBUG, "CTRL: Made a START CTRL CONN RPLY packet"},
                              }));
}

TEST_F(Ctrl, StopRequestGetsTheStopReply)
{
    // The body is the single byte 02; message() pads it with three zeros to reach 16.
    feed(message(16, STOP_CTRL_CONN_RQST, hex("02")));
    EXPECT_EQ(read_one(), STOP_CTRL_CONN_RQST);
    EXPECT_EQ(the_reply(), hex("00 10 00 01 1A 2B 3C 4D 00 04 00 00 01 00 00 00"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "CTRL: Made a STOP CTRL CONN RPLY packet"));
}

TEST_F(Ctrl, EchoReplyCarriesTheIdentifierBytesUnchanged)
{
    feed(echo_0a0b0c0d);
    EXPECT_EQ(read_one(), ECHO_RQST);
    EXPECT_EQ(the_reply(), hex("00 14 00 01 1A 2B 3C 4D 00 06 00 00 0A 0B 0C 0D 01 00 00 00"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "CTRL: Made a ECHO RPLY packet"));
}

TEST_F(Ctrl, EchoRequestIdentifierIsInHostOrderAndItsReplyMatches)
{
    // 0x01020304 has four different bytes, so any swap on the way there or back would show; 1 and
    // 7 are small values with one byte set.
    for (int id : {1, 7, 0x01020304}) {
        SCOPED_TRACE(id);
        std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> request{};
        int length = 0;
        make_echo_req_packet(request.data(), &length, id);
        ASSERT_EQ(length, 16);
        const bytes sent(request.begin(), request.begin() + length);
        EXPECT_EQ(sent, hex("00 10 00 01 1A 2B 3C 4D 00 05 00 00") + host_order(uint32_t(id)));
        // The literal bytes hold on a little-endian machine alone, so they are checked there; the
        // comparison above holds on both.
        if (std::endian::native == std::endian::little && id == 1) {
            EXPECT_EQ(bytes(sent.begin() + 12, sent.end()), hex("01 00 00 00"));
        }

        feed(sent);
        ASSERT_EQ(read_one(), ECHO_RQST);
        EXPECT_EQ(bytes(reply.begin() + 12, reply.begin() + 20),
                  host_order(uint32_t(id)) + hex("01 00 00 00"));
        int echoed;
        std::memcpy(&echoed, reply.data() + echo_rply::identifier, 4);
        EXPECT_EQ(echoed, id);
    }
    EXPECT_TRUE(log.contains(LOG_DEBUG, "CTRL: Made a ECHO REQ packet"));
}

TEST_F(Ctrl, StopControlRequestBytes)
{
    std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> buf;
    // The fill is not zero, so a byte that the builder fails to write shows up in the comparison
    // instead of passing as a zero field.
    buf.fill(0xEE);
    int length = 0;
    make_stop_ctrl_req(buf.data(), &length);
    ASSERT_EQ(length, 16);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 16),
              hex("00 10 00 01 1A 2B 3C 4D 00 03 00 00 01 00 00 00"));
    EXPECT_EQ(log.messages(),
              (std::vector<logged>{{LOG_DEBUG, "CTRL: Made a STOP CTRL REQ packet"}}));
}

TEST_F(Ctrl, OutgoingCallReplyCopiesTheRequestFields)
{
    // With the draw fixed at 0 the first ID is the base itself, 256, which is 01 00 in the reply.
    // The 12 34 after it is the client's own ID, 00 01 86 A0 is 100000 and 00 40 is the window of
    // 64, all taken from the request.
    unique_call_id = 256;
    feed(out_call_request);
    EXPECT_EQ(read_one(), OUT_CALL_RQST);
    EXPECT_EQ(the_reply(), hex("00 20 00 01 1A 2B 3C 4D 00 08 00 00"
                               "01 00 12 34 01 00 00 00 00 01 86 A0 00 40 00 00 00 00 00 00"));
    EXPECT_EQ(log.messages(), (std::vector<logged>{
                                  {LOG_DEBUG, "CTRL: Received PPTP Control Message (type: 7)"},
                                  {LOG_DEBUG, "CTRL: Set parameters to 100000 maxbps, 64 window size"},
                                  {LOG_DEBUG, "CTRL: Made a OUT CALL RPLY packet"},
                              }));
    // The Call ID the reply carried is the one that is released.
    EXPECT_EQ(wire_id(freecall()), hex("01 00"));
}

// Call-Disconnect-Notify, from the reader's Call-Clear-Request and from the
// admin shutdown, with and without an open call.
TEST_F(Ctrl, CallDisconnectNotifyBytes)
{
    struct Case {
        const char *name;
        bool call_open;
        bool from_call_clear;
        // The two ID bytes, then the result code: 04 for a cleared call, 03 for an administrative
        // shutdown. The ID is what freecall gives back, so it is FF FF when no call was open.
        bytes call_id_and_result;
        std::vector<logged> errors;
    };
    const std::string no_call = "CTRL: Asked to free call when no call open, not handled well";
    const std::vector<Case> cases = {
        {"clear, call open", true, true, hex("12 34 04"), {}},
        {"clear, no call", false, true, hex("FF FF 04"),
         {{LOG_ERR, no_call}, {LOG_ERR, "CTRL: Could not free Call ID [call clear]!"}}},
        {"admin, call open", true, false, hex("12 34 03"), {}},
        {"admin, no call", false, false, hex("FF FF 03"),
         {{LOG_ERR, no_call}, {LOG_ERR, "CTRL: Could not free Call ID [admin shutdown]!"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ctrlpacket_reset_for_test();
        unique_call_id = 0x1234;
        if (c.call_open)
            alloccall();
        // The freecall that ends each round finds no call and logs an error of its own, and
        // alloccall runs just above; neither belongs to what is compared below.
        log.clear();
        std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> buf;
        buf.fill(0xEE);
        int length = 0;
        if (c.from_call_clear) {
            feed(message(16, CALL_CLR_RQST, hex("55 55")));  // Call ID not looked at
            ASSERT_EQ(read_pptp_packet(fd, msg.data(), buf.data(), &length), CALL_CLR_RQST);
        } else {
            make_call_disconnect(buf.data(), &length, CDN_ADMIN_SHUTDOWN, 0);
        }
        // 12 header bytes, 3 for the ID and result, 5 zeros and a 128-byte field make 148, or 00
        // 94.
        ASSERT_EQ(length, 148);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + 148),
                  hex("00 94 00 01 1A 2B 3C 4D 00 0D 00 00") + c.call_id_and_result +
                      hex("00 00 00 00 00") + zeros(128));
        EXPECT_EQ(errors(), c.errors);
        EXPECT_TRUE(log.contains(LOG_DEBUG, "CTRL: Made a CALL DISCONNECT RPLY packet"));
        EXPECT_EQ(freecall(), 0xFFFF);  // no call is open afterwards
    }
}

// ---- The reader's paths ------------------------------------------------------------------

// One message delivered in chunks, one call after each: the bytes kept after
// every call, and the message completed by the last.
TEST_F(Ctrl, MessageAssembledAcrossCalls)
{
    // The chunks of a case add up to the 156 bytes of start_request, and kept has one entry fewer
    // than chunks, because the last call leaves nothing over.
    struct Case {
        std::vector<size_t> chunks;
        std::vector<int> kept;  // after each call but the last
    };
    const std::vector<Case> cases = {
        {{156}, {}},
        {{1, 155}, {1}},
        {{1, 2, 153}, {1, 3}},  // the Length completed, then one byte of the rest
        {{2, 154}, {2}},
        {{40, 116}, {40}},
        {{11, 144, 1}, {11, 155}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.chunks));
        ctrlpacket_reset_for_test();
        size_t sent = 0;
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            feed(bytes(start_request.begin() + long(sent),
                       start_request.begin() + long(sent + c.chunks[k])));
            sent += c.chunks[k];
            // Wipes what the previous call left in the buffer. The finished message can then be
            // right only if the module kept the earlier part itself and copied it back.
            msg.fill(0xEE);
            const int r = read_one();
            if (k + 1 < c.chunks.size()) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(ctrlpacket_buffered_for_test(), c.kept[k]);
            } else {
                EXPECT_EQ(r, START_CTRL_CONN_RQST);
                EXPECT_EQ(ctrlpacket_buffered_for_test(), 0);
                EXPECT_EQ(the_message(156), start_request);
                EXPECT_EQ(reply_size, 156);
            }
        }
    }
}

TEST_F(Ctrl, OneBytePerCall)
{
    // Stops one byte short: after 155 single bytes the reader must still return -1, and the 156th
    // completes the message.
    for (size_t k = 0; k + 1 < start_request.size(); ++k) {
        feed({start_request[k]});
        ASSERT_EQ(read_one(), -1) << "byte " << k;
        ASSERT_EQ(ctrlpacket_buffered_for_test(), int(k + 1));
    }
    feed({start_request.back()});
    EXPECT_EQ(read_one(), START_CTRL_CONN_RQST);
    EXPECT_EQ(the_message(156), start_request);
    EXPECT_EQ(reply_size, 156);
}

TEST_F(Ctrl, IncompletePartsLogOnlyInDebugMode)
{
    feed(hex("00"));
    EXPECT_EQ(read_one(), -1);
    EXPECT_EQ(log.messages(),
              (std::vector<logged>{{LOG_DEBUG, "CTRL: Incomplete ctrl packet length, retry later"}}));
    log.clear();
    // 39 more bytes bring the total to 40, so this call first takes up the single byte kept before
    // and then, with the Length now known, still lacks 116.
    feed(bytes(start_request.begin() + 1, start_request.begin() + 40));
    EXPECT_EQ(read_one(), -1);
    EXPECT_EQ(log.messages(), (std::vector<logged>{
                                  {LOG_DEBUG, "CTRL: Read in previous incomplete ctrl packet"},
                                  {LOG_DEBUG, "CTRL: Incomplete ctrl packet, retry later"},
                              }));
    // Switched off in the middle of the message. The remaining 60 and 56 bytes must be handled the
    // same way, but with no line logged.
    debug = 0;
    log.clear();
    feed(bytes(start_request.begin() + 40, start_request.begin() + 100));
    EXPECT_EQ(read_one(), -1);
    feed(bytes(start_request.begin() + 100, start_request.end()));
    EXPECT_EQ(read_one(), START_CTRL_CONN_RQST);
    EXPECT_TRUE(log.messages().empty());
}

// A call that finds no data keeps what it holds and logs at error level.
TEST_F(Ctrl, WouldBlockKeepsTheCarriedPart)
{
    struct Case {
        size_t held;
        std::string text;
    };
    // With 0 or 1 bytes held the Length is not known yet, so the error names the length read. From
    // 2 bytes on it is known, and the text gives it as 156.
    const std::vector<Case> cases = {
        {0, "CTRL: Error reading ctrl packet length (bytes_ttl=0): " + eagain_text},
        {1, "CTRL: Error reading ctrl packet length (bytes_ttl=1): " + eagain_text},
        {2, "CTRL: Error reading ctrl packet (bytes_ttl=2,length=156): " + eagain_text},
        {40, "CTRL: Error reading ctrl packet (bytes_ttl=40,length=156): " + eagain_text},
        {155, "CTRL: Error reading ctrl packet (bytes_ttl=155,length=156): " + eagain_text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.held);
        ctrlpacket_reset_for_test();
        // Starts each case with a full allowance of log lines, so that the rate limit cannot
        // swallow the expected error.
        ratelimit_reset_for_test();
        if (c.held) {
            feed(bytes(start_request.begin(), start_request.begin() + long(c.held)));
            ASSERT_EQ(read_one(), -1);
        }
        log.clear();
        // Nothing was fed since the last read, so this one meets EAGAIN. It must return -1 and not
        // 0: an empty socket is no reason to end the connection.
        EXPECT_EQ(read_one(), -1);
        EXPECT_EQ(errors(), (std::vector<logged>{{LOG_ERR, c.text}}));
        EXPECT_EQ(ctrlpacket_buffered_for_test(), int(c.held));
        feed(bytes(start_request.begin() + long(c.held), start_request.end()));
        EXPECT_EQ(read_one(), START_CTRL_CONN_RQST);
        EXPECT_EQ(the_message(156), start_request);
    }
}

TEST_F(Ctrl, LengthBounds)
{
    struct Case {
        int length;
        uint16_t type;
        int result;
    };
    // 11 and 220 are the smallest and largest lengths accepted, with 10 and 221 just outside. At
    // 11 the last header byte is cut off, but the type in bytes 8 and 9 is still there.
    const std::vector<Case> cases = {
        {0, ECHO_RQST, 0},
        {10, ECHO_RQST, 0},
        {11, STOP_CTRL_CONN_RPLY, STOP_CTRL_CONN_RPLY},
        {220, START_CTRL_CONN_RQST, START_CTRL_CONN_RQST},
        {221, ECHO_RQST, 0},
        {0xFFFF, ECHO_RQST, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        ctrlpacket_reset_for_test();
        bytes m = message(c.length, c.type);
        if (c.result == 0)
            m.resize(12);  // only the Length is read before the connection ends
        feed(m);
        log.clear();
        poison_reply();
        EXPECT_EQ(read_one(), c.result);
        if (c.result == 0) {
            EXPECT_EQ(errors(), (std::vector<logged>{
                                    {LOG_ERR, "CTRL: 11 < Control packet (length=" +
                                                  std::to_string(c.length) +
                                                  ") < PPTP_MAX_CTRL_PCKT_SIZE (220)"},
                                    {LOG_ERR, exit_text},
                                }));
            EXPECT_TRUE(reply_untouched());
        } else {
            EXPECT_TRUE(errors().empty());
            EXPECT_TRUE(socket_empty());  // exactly Length bytes were taken
        }
        EXPECT_EQ(ctrlpacket_buffered_for_test(), 0);
        uint8_t rest[16];  // what a rejected message left behind
        // The fixture's socket is shared by the cases. Of the 12 bytes of a rejected message the
        // reader takes the two of the Length, and the other 10 would be read as the start of the
        // next case's message.
        while (recv(fd, rest, sizeof rest, 0) > 0) {
        }
    }
}

TEST_F(Ctrl, MagicCookieDecidesNotTheMessageType)
{
    // The PPTP message type is 2 here instead of 1, with the right cookie, and the message is
    // still answered. Below, a cookie that is wrong in its last byte alone ends the connection.
    feed(message(16, ECHO_RQST, hex("0A 0B 0C 0D"), PPTP_MAGIC, 2));
    EXPECT_EQ(read_one(), ECHO_RQST);
    EXPECT_TRUE(errors().empty());

    feed(message(16, ECHO_RQST, {}, 0x1A2B3C4E));
    poison_reply();
    EXPECT_EQ(read_one(), 0);
    EXPECT_EQ(errors(),
              (std::vector<logged>{
                  {LOG_ERR,
                   "CTRL: Bad magic cookie - lost syncronization, closing control connection."},
                  {LOG_ERR, exit_text},
              }));
    EXPECT_TRUE(reply_untouched());
}

// End of file and hard errors, at every point of a message.
TEST_F(Ctrl, EndOfFileAndHardErrorsAreFatal)
{
    const std::string in_length = "CTRL: EOF or bad error reading ctrl packet length.";
    const std::string in_rest = "CTRL: EOF or bad error reading ctrl packet.";
    struct Case {
        size_t held;
        bool bad_descriptor;
        std::string text;
    };
    // held sets the stage at which the failure comes: below 2 the reader is still after the
    // Length, from 2 on after the rest, and the error text follows from that.
    const std::vector<Case> cases = {
        {0, false, in_length}, {1, false, in_length}, {2, false, in_rest},
        {40, false, in_rest},  {0, true, in_length},  {40, true, in_rest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.held << (c.bad_descriptor ? " EBADF" : " EOF"));
        ctrlpacket_reset_for_test();
        int sv[2];
        // Uses a pair of its own, because each case closes its ends and the fixture's must stay
        // open for TearDown.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        ASSERT_EQ(send(sv[0], start_request.data(), c.held, 0), ssize_t(c.held));
        if (c.held) {
            // Takes the held bytes out of the socket first, so that the read after the close meets
            // the end of file at once.
            ASSERT_EQ(read_pptp_packet(sv[1], msg.data(), reply.data(), &reply_size), -1);
        }
        close(sv[0]);
        int from = sv[1];
        if (c.bad_descriptor) {
            close(sv[1]);
            // A number far above those in use, meant to give EBADF. The closed number itself could
            // be handed out again by the system.
            from = sv[1] + 1000;
        }
        log.clear();
        poison_reply();
        EXPECT_EQ(read_pptp_packet(from, msg.data(), reply.data(), &reply_size), 0);
        EXPECT_EQ(errors(), (std::vector<logged>{{LOG_ERR, c.text}, {LOG_ERR, exit_text}}));
        EXPECT_EQ(ctrlpacket_buffered_for_test(), 0);
        EXPECT_TRUE(reply_untouched());
        if (!c.bad_descriptor)
            close(sv[1]);
    }
}

TEST_F(Ctrl, NoMemoryForTheCarriedPartIsFatal)
{
    // The allocator is needed when a part of a message must be kept for a later call, so this
    // makes every such attempt fail.
    ctrlpacket_alloc = [](size_t) -> void * { return nullptr; };
    struct Case {
        size_t held;    // bytes carried before the failing call (allocated normally)
        size_t added;   // bytes that arrive for the failing call
    };
    // In the cases that add 0 bytes the read finds no data, yet it needs memory to go on keeping
    // what it already held, so it fails as well.
    for (const Case c : {Case{0, 1}, Case{0, 40}, Case{1, 0}, Case{40, 0}, Case{40, 10}}) {
        SCOPED_TRACE(::testing::Message() << c.held << "+" << c.added);
        ctrlpacket_reset_for_test();
        if (c.held) {
            // The first part has to be stored successfully before the failure can be tried, so the
            // real allocator is back for this one read.
            ctrlpacket_alloc = system_alloc;
            feed(bytes(start_request.begin(), start_request.begin() + long(c.held)));
            ASSERT_EQ(read_one(), -1);
            ctrlpacket_alloc = [](size_t) -> void * { return nullptr; };
        }
        feed(bytes(start_request.begin() + long(c.held),
                   start_request.begin() + long(c.held + c.added)));
        log.clear();
        EXPECT_EQ(read_one(), 0);
        // No retry message: the fatal one alone, and nothing kept.
        EXPECT_EQ(errors(), (std::vector<logged>{{LOG_ERR, exit_text}}));
        EXPECT_FALSE(log.contains(LOG_DEBUG, "CTRL: Incomplete ctrl packet, retry later"));
        EXPECT_EQ(ctrlpacket_buffered_for_test(), 0);
    }
}

TEST_F(Ctrl, TwoMessagesInOneSegmentComeOutOneByOne)
{
    // The reader must stop at the 16 bytes that the first Length gives. Reading further would take
    // bytes of the start request out of the socket, and they would be lost to the next call.
    feed(echo_0a0b0c0d + start_request);
    EXPECT_EQ(read_one(), ECHO_RQST);
    EXPECT_EQ(reply_size, 20);
    EXPECT_FALSE(socket_empty());
    EXPECT_EQ(read_one(), START_CTRL_CONN_RQST);
    EXPECT_EQ(the_message(156), start_request);
    EXPECT_EQ(read_one(), -1);
}

TEST_F(Ctrl, UnsupportedTypesAreConsumedAndLogged)
{
    for (int type : {0, 2, 8, 9, 10, 11, 14, 16, 0xFFFF}) {
        SCOPED_TRACE(type);
        // The types share one message format, and the rate limit would drop the later ones without
        // a fresh start for each.
        ratelimit_reset_for_test();
        // The echo request behind it shows that an unsupported message is consumed to its full 32
        // bytes, so the stream stays aligned.
        feed(message(32, uint16_t(type)) + echo_0a0b0c0d);
        log.clear();
        poison_reply();
        EXPECT_EQ(read_one(), -1);
        EXPECT_EQ(errors(), (std::vector<logged>{
                                {LOG_ERR, "CTRL: PPTP Control Message type " +
                                              std::to_string(type) + " not supported."}}));
        EXPECT_TRUE(reply_untouched());
        EXPECT_EQ(read_one(), ECHO_RQST);  // the next message is read normally
    }
}

TEST_F(Ctrl, AnswersAndNotificationsFromThePeerGetNoReply)
{
    for (uint16_t type : {STOP_CTRL_CONN_RPLY, ECHO_RPLY, CALL_DISCONN_NTFY}) {
        SCOPED_TRACE(type);
        feed(message(20, type, hex("01 02 03 04")));
        log.clear();
        poison_reply();
        EXPECT_EQ(read_one(), type);
        EXPECT_TRUE(reply_untouched());
        EXPECT_TRUE(errors().empty());
        EXPECT_EQ(the_message(20), message(20, type, hex("01 02 03 04")));
    }
}

TEST_F(Ctrl, SetLinkInfoChecksBothAccms)
{
    struct Case {
        const char *accms;  // Send then Receive
        int debug;
        std::vector<logged> logs;
    };
    // A debug line, so it is expected only while debug is 1. The line for real ACCMs is an error
    // and appears with debug at 0 too.
    const logged standard{LOG_DEBUG, "CTRL: Got a SET LINK INFO packet with standard ACCMs"};
    const logged real{LOG_ERR, "CTRL: Ignored a SET LINK INFO packet with real ACCMs!"};
    const std::vector<Case> cases = {
        {"FF FF FF FF FF FF FF FF", 1, {standard}},
        {"FF FF FF FF FF FF FF FF", 0, {}},
        {"00 00 00 00 FF FF FF FF", 0, {real}},
        {"FF FF FF FF FF FF FF FE", 1, {real}},
        {"FF FF FF FF 00 00 00 00", 1, {real}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.accms);
        debug = c.debug;
        // Four bytes, then the two ACCMs of four each, fill the 24 bytes after the header. An ACCM
        // counts as standard only when all its bits are set: FF FF FF FE already brings the error.
        feed(message(24, SET_LINK_INFO, hex("12 34 00 00") + hex(c.accms)));
        log.clear();
        poison_reply();
        EXPECT_EQ(read_one(), SET_LINK_INFO);
        std::vector<logged> got;
        // Other debug lines, such as the one for a received message, are left out so that the
        // table lists the line under test alone.
        for (const auto &m : log.messages())
            if (m.text.find("SET LINK INFO") != std::string::npos)
                got.push_back(m);
        EXPECT_EQ(got, c.logs);
        EXPECT_TRUE(reply_untouched());
    }
}

TEST_F(Ctrl, MessageBegunInOneBufferIsFinishedInAnother)
{
    std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> loop_buf{};
    std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> disconnect_buf;
    disconnect_buf.fill(0xEE);
    feed(bytes(out_call_request.begin(), out_call_request.begin() + 50));
    // The first 50 of 168 bytes go in through one buffer and the other 118 through another. The
    // carried part must therefore belong to the module and not to the buffer in which it was first
    // read.
    ASSERT_EQ(read_into(loop_buf), -1);
    loop_buf.fill(0x77);  // the first caller's buffer no longer matters
    feed(bytes(out_call_request.begin() + 50, out_call_request.end()));
    EXPECT_EQ(read_into(disconnect_buf), OUT_CALL_RQST);
    EXPECT_EQ(bytes(disconnect_buf.begin(), disconnect_buf.begin() + 168), out_call_request);
}

// A message shorter than its layout: what it did not carry reads as zero,
// never as the bytes of an earlier message in the same buffer.
TEST_F(Ctrl, ShortMessageNeverShowsEarlierBytes)
{
    unique_call_id = 0x0100;
    feed(out_call_request);
    ASSERT_EQ(read_one(), OUT_CALL_RQST);
    // Closes the call so that the next request gets the following ID, 01 01, without the error for
    // a call that is still open.
    freecall();
    // Only the Call ID 56 78 and two zeros follow the header. The reply must then show speed and
    // window as 0, not the 100000 and 64 that the previous request left at those places in msg.
    feed(message(16, OUT_CALL_RQST, hex("56 78 00 00")));
    ASSERT_EQ(read_one(), OUT_CALL_RQST);
    EXPECT_EQ(the_reply(), hex("00 20 00 01 1A 2B 3C 4D 00 08 00 00"
                               "01 01 56 78 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_TRUE(std::all_of(msg.begin() + 16, msg.end(), [](uint8_t b) { return b == 0; }));

    feed(echo_0a0b0c0d);
    ASSERT_EQ(read_one(), ECHO_RQST);
    // Twelve bytes are a bare header without an identifier, so the reply carries zeros where 0A 0B
    // 0C 0D would show if the earlier echo were still visible.
    feed(message(12, ECHO_RQST));
    ASSERT_EQ(read_one(), ECHO_RQST);
    EXPECT_EQ(bytes(reply.begin() + 12, reply.begin() + 20), hex("00 00 00 00 01 00 00 00"));
}

// ---- Sending -----------------------------------------------------------------------------

TEST_F(Ctrl, SendWritesTheWholeMessageOnce)
{
    int length = 0;
    std::array<uint8_t, PPTP_MAX_CTRL_PCKT_SIZE> buf{};
    make_stop_ctrl_req(buf.data(), &length);
    log.clear();
    EXPECT_EQ(send_pptp_packet(fd, buf.data(), length), 16);
    // Larger than the message, so a second copy would be received with the first and make the
    // count 32 instead of 16.
    uint8_t got[64];
    ASSERT_EQ(recv(peer, got, sizeof got, 0), 16);
    EXPECT_EQ(bytes(got, got + 16), bytes(buf.begin(), buf.begin() + 16));
    EXPECT_EQ(log.messages(), (std::vector<logged>{
                                  {LOG_DEBUG, "CTRL: I wrote 16 bytes to the client."},
                                  {LOG_DEBUG, "CTRL: Sent packet to client"},
                              }));
}

TEST_F(Ctrl, SendToAPeerThatHasGoneFailsWithoutEndingTheProcess)
{
    // Writing to a closed stream normally raises SIGPIPE, which by default ends the process. The
    // send has to hold that back and report -1.
    hang_up();
    const uint8_t buf[16] = {};
    EXPECT_EQ(send_pptp_packet(fd, buf, 16), -1);
    EXPECT_EQ(log.messages(),
              (std::vector<logged>{{LOG_ERR, "CTRL: Couldn't write packet to client."}}));
}

TEST_F(Ctrl, SendAlsoWritesToADescriptorThatIsNotASocket)
{
    // The send call refuses a descriptor that is not a socket, so a pipe shows that the function
    // can also write without it.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(send_pptp_packet(p[1], buf, 4), 4);
    uint8_t got[4] = {};
    EXPECT_EQ(read(p[0], got, 4), 4);
    EXPECT_EQ(std::memcmp(got, buf, 4), 0);
    close(p[0]);
    close(p[1]);
}

} // namespace

// ---- Output the client does not take at once ---------------------------------------------

namespace output {

// Splits a byte stream by the messages' Length fields; false when a message
// is torn or a Length is impossible.
bool split(const bytes &stream, std::vector<bytes> &out)
{
    for (size_t at = 0; at < stream.size();) {
        if (at + 2 > stream.size())
            return false;
        const size_t len = get16(&stream[at]);
        // A Length below 12 cannot hold a header, and 0 would keep the loop at the same place for
        // ever. The second test catches a message whose end has not arrived. Messages split off
        // before a failure stay in out.
        if (len < 12 || at + len > stream.size())
            return false;
        out.emplace_back(stream.begin() + long(at), stream.begin() + long(at + len));
        at += len;
    }
    return true;
}

bytes drain(int fd)
{
    bytes got;
    uint8_t buf[4096];
    ssize_t n;
    // Stops when the socket is empty, at end of file or on an error; all of them simply end the
    // collected bytes.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.insert(got.end(), buf, buf + n);
    return got;
}

// Message number k: an Echo-Reply of 20 bytes or a Call-Disconnect-Notify of
// 148, alternately, each marked with k.
bytes numbered(int k)
{
    bytes m = message(k % 2 ? 148 : 20, k % 2 ? CALL_DISCONN_NTFY : ECHO_RPLY);
    // The mark sits right after the header and has 16 bits, so it repeats after 65536 messages.
    // The tests build the expected message with the same cut, so longer runs still compare
    // correctly.
    put16(&m[12], uint16_t(k));
    return m;
}

} // namespace output

TEST_F(Ctrl, AFullSocketKeepsTheTailAndSendsWholeMessagesInOrder)
{
    bytes stream;
    int sent = 0;
    // The full size is expected even when the socket takes part of the message or none of it: the
    // result means accepted, whether the bytes were sent or queued.
    auto send_next = [&] {
        const bytes m = output::numbered(sent++);
        ASSERT_EQ(send_pptp_packet(fd, m.data(), int(m.size())), int(m.size())) << sent;
    };
    // Until the socket is full and a message has been cut short.
    while (!ctrl_output_pending() && sent < 100000)
        send_next();
    ASSERT_TRUE(ctrl_output_pending());
    // The client reads in small steps while more messages follow; the loop
    // flushes when the socket is writable.
    for (int round = 0; round < 300; ++round) {
        // The client may take 301 bytes a round while a message adds 20 or 148, so it can catch up
        // and the queue must not overflow. Two messages make 168 bytes, so the reads end at ever
        // different points inside messages.
        uint8_t buf[301];
        const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            stream.insert(stream.end(), buf, buf + n);
        ASSERT_EQ(ctrl_output_flush(fd), 0);
        send_next();
        ASSERT_FALSE(ctrl_output_overflowed()) << round;
    }
    // Each drain makes room for the next flush. The limit on the rounds keeps a queue that never
    // empties from hanging the test.
    for (int k = 0; k < 10000 && ctrl_output_pending(); ++k) {
        const bytes rest = output::drain(peer);
        stream.insert(stream.end(), rest.begin(), rest.end());
        ASSERT_EQ(ctrl_output_flush(fd), 0);
    }
    EXPECT_FALSE(ctrl_output_pending());
    // The last flush came after the last drain, so the end of the stream can still be waiting in
    // the socket.
    const bytes rest = output::drain(peer);
    stream.insert(stream.end(), rest.begin(), rest.end());
    std::vector<bytes> got;
    ASSERT_TRUE(output::split(stream, got));
    ASSERT_EQ(int(got.size()), sent);
    // Compares whole messages and not just their count, so a swapped, repeated or damaged one is
    // found at its number.
    for (int k = 0; k < sent; ++k)
        ASSERT_EQ(got[size_t(k)], output::numbered(k)) << k;
}

TEST_F(Ctrl, AClientThatDoesNotReadOverflowsTheBoundedQueue)
{
    // Nothing is read: the socket fills, then the queue, and what did reach
    // the client is whole messages only.
    int sent = 0;
    // The loop breaks before sent is raised, so sent counts accepted messages alone and equals the
    // index of the refused one.
    int result = 0;
    for (; sent < 100000; ++sent) {
        const bytes m = output::numbered(sent);
        result = send_pptp_packet(fd, m.data(), int(m.size()));
        if (result < 0)
            break;
    }
    ASSERT_EQ(result, -1);
    EXPECT_TRUE(ctrl_output_overflowed());
    EXPECT_TRUE(log.contains(LOG_ERR, "CTRL: Client is not reading its control messages, closing"));
    std::vector<bytes> got;
    bytes stream;
    for (int k = 0; k < 1000; ++k) {
        const bytes more = output::drain(peer);
        stream.insert(stream.end(), more.begin(), more.end());
        // After the overflow the messages already accepted must still go out, so the queue is
        // flushed in turn with the reads until nothing is pending.
        ctrl_output_flush(fd);
        if (!ctrl_output_pending())
            break;
    }
    const bytes more = output::drain(peer);
    stream.insert(stream.end(), more.begin(), more.end());
    ASSERT_TRUE(output::split(stream, got));
    // Everything accepted arrives; the refused message and those after it
    // never do.
    EXPECT_EQ(int(got.size()), sent);
}

// Each line a message can bring about, sent 20 times: the first lines, then
// the count of the rest with the next one after the interval.  Call-Clear-
// Requests without a call come back to back in the disconnect sequence.
TEST_F(Ctrl, RepeatedLinesAClientCanTriggerAreRateLimitedWithACount)
{
    // Static, because the clock is a lambda without captures, which can reach only variables that
    // are not automatic. The time runs on from one case to the next.
    static int64_t now = 1000;
    ratelimit_set_clock_for_test([] { return now; });
    struct line {
        // text is the line as logged, and format is the pattern with its placeholder, which the
        // line counting the dropped ones quotes.
        std::string text, format;
    };
    const struct {
        const char *what;
        bytes msg;
        int result;
        std::vector<line> lines; // logged in this order for each message
    } cases[] = {
        {"unsupported type", message(16, 9), -1,
         {{"CTRL: PPTP Control Message type 9 not supported.",
           "CTRL: PPTP Control Message type %d not supported."}}},
        {"call clear without a call", message(16, CALL_CLR_RQST), CALL_CLR_RQST,
         {{"CTRL: Asked to free call when no call open, not handled well",
           "CTRL: Asked to free call when no call open, not handled well"},
          {"CTRL: Could not free Call ID [call clear]!", "CTRL: Could not free Call ID [call clear]!"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ctrlpacket_reset_for_test();
        ratelimit_reset_for_test();
        log.clear();
        for (int k = 0; k < 20; ++k) {
            feed(c.msg);
            EXPECT_EQ(read_one(), c.result);
        }
        std::vector<logged> want;
        // For each message inside the burst all its lines appear together, so with two lines the
        // list alternates between them. Each line has its own allowance: the second does not use
        // up the first one's.
        for (unsigned k = 0; k < RATELIMIT_BURST; ++k)
            for (const line &l : c.lines)
                want.push_back({LOG_ERR, l.text});
        EXPECT_EQ(errors(), want);
        log.clear();
        // One interval later each line may be logged again. Of the 20 sent before, 20 -
        // RATELIMIT_BURST were dropped, and that count comes just before the line's next
        // appearance.
        now += RATELIMIT_INTERVAL_MS;
        feed(c.msg);
        EXPECT_EQ(read_one(), c.result);
        want.clear();
        for (const line &l : c.lines) {
            want.push_back({LOG_ERR, suppressed_line(20 - RATELIMIT_BURST, l.format)});
            want.push_back({LOG_ERR, l.text});
        }
        EXPECT_EQ(errors(), want);
    }
    // TearDown does not touch the clock, so without this later tests would run on the stopped one.
    ratelimit_set_clock_for_test(nullptr);
}
