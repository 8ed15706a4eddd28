// SPDX-License-Identifier: GPL-2.0-or-later
// The whole-handler fuzz target in the normal build: its seed scenarios run
// through the real loop in memory with its checks (a broken one aborts the
// test), each with the outcome it was written for; and the checks themselves
// shown to catch what they are there for.
#include "whole/whole.h"

#include "ctrlmsg.h"
#include "netbytes.h"
#include "pptpgre.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<uint8_t> seed(const std::string &name)
{
    std::ifstream f(std::string(WHOLE_SEEDS_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f) << name;
    return {std::istreambuf_iterator<char>(f), {}};
}

struct scenario {
    const char *seed;
    bool ends;      // the process ended before the script did
    int to_pppd;    // tagged frames delivered to pppd
    int to_client;  // tagged frames from pppd sent to the client
};

// What each seed was written to show.
const scenario scenarios[] = {
    {"call_data", true, 5, 4},            // in-order data both ways, keep-alive answered, Call-Clear
    {"reorder_and_gap", true, 4, 1},      // an old number dropped, the next delivered
    {"icmp_errors", true, 3, 3},          // four ICMP-reported errors, the call goes on
    {"second_call", true, 2, 2},          // a frame in each call, none crosses
    {"second_call_held_frame", true, 0, 2}, // the first call's held frame is not sent in the second
    {"second_call_gre_fails", true, 1, 1}, // no GRE socket: keep-alive still runs and ends it
    {"client_stops_reading", true, 0, 1}, // replies held back, then a Stop request
    {"sigterm_waiting", true, 1, 1},
    {"sigterm_busy", true, 1, 1},
    {"keepalive_timeout", true, 0, 0},
    {"keepalive_answered", true, 0, 0},
    {"pppd_ends", true, 1, 1},
    {"spoofed_far_ahead", true, 12, 1}, // the forged number is dropped, the real ones flow
    {"too_large_payload", true, 3, 1},  // the three oversized payloads dropped, the call goes on
    {"send_failures", true, 0, 6},      // one frame given up after its re-sends, the rest sent
    {"split_messages", true, 0, 0},
    {"acks_and_wrap", true, 4, 2},      // numbers across 2^32, acknowledgements alone and carried
    {"client_closes", true, 1, 1},
    {"foreign_call_id", true, 1, 1}, // two packets for other Call IDs not delivered
    {"late_packet_after_gap", true, 3, 1}, // the late packet (twice) not delivered
    {"queue_full_bytes", true, 50, 1}, // 48 packets of 8196 bytes behind a gap: the gap given up
    {"queue_full_count", true, 132, 1}, // 130 small packets behind a gap
    {"pppd_stops_reading", true, 33, 1}, // the frame taken and the 32 the socket held, in order
    {"pppd_reads_slowly", true, 16, 1},  // frames split over many partial writes, all whole
};

class WholeSeed : public ::testing::TestWithParam<scenario> {};

TEST_P(WholeSeed, RunsWithItsOutcome)
{
    const scenario &s = GetParam();
    const std::vector<uint8_t> input = seed(s.seed);
    ASSERT_FALSE(input.empty());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    EXPECT_EQ(whole::world_ended(), s.ends);
    EXPECT_EQ(whole::tagged_frames_to_pppd(), s.to_pppd);
    EXPECT_EQ(whole::tagged_frames_to_client(), s.to_client);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WholeSeed, ::testing::ValuesIn(scenarios),
                         [](const auto &p) { return std::string(p.param.seed); });

// The checks on their own, fed what a faulty handler would write.
struct WholeChecks : ::testing::Test {
    static void SetUpTestSuite()
    {
        setenv("WHOLE_FUZZ_PENDING", "", 1); // every check on
        whole::world_setup();
        whole::read_pending_checks();
        unsetenv("WHOLE_FUZZ_PENDING"); // the seeds run with the built-in list
    }
    void SetUp() override
    {
        whole::world_reset({0, 0, 10000, true, 0xFFFF});
        whole::on_call_start(1);
    }

    // The frame the handler would write to pppd for inbound tag t.
    static std::vector<uint8_t> pty_frame(int tag, size_t len)
    {
        std::vector<uint8_t> payload(len), frame(2 * len + 8);
        whole::make_tagged(payload.data(), len, uint32_t(tag));
        frame.resize(whole::hdlc_frame(payload.data(), len, frame.data()));
        return frame;
    }
    // Sends inbound frames with these numbers (and Call IDs) and has the handler read them.
    static void arrive(std::initializer_list<std::pair<uint32_t, bool>> frames)
    {
        for (auto [seq, right] : frames)
            whole::on_gre_read(whole::new_tag(right, seq, 1, 40));
    }
    static void to_pppd(int tag)
    {
        const std::vector<uint8_t> f = pty_frame(tag, 40);
        whole::on_pty_out(1, f.data(), f.size());
    }
};

TEST_F(WholeChecks, InOrderDeliveryPasses)
{
    arrive({{7, true}, {9, true}, {8, true}}); // read out of order, delivered in order
    to_pppd(0);
    to_pppd(2);
    to_pppd(1);
    EXPECT_EQ(whole::tagged_frames_to_pppd(), 3);
}

// The handler followed the peer's numbering back (a resync) between two
// writes to pppd: a later packet may carry the number last delivered, or a
// lower one.
TEST_F(WholeChecks, NumberGoesBackOnlyAfterAResync)
{
    arrive({{7, true}});
    to_pppd(0);
    arrive({{7, true}, {6, true}});
    ++stats.resyncs;
    to_pppd(1);
    ++stats.resyncs;
    to_pppd(2);
    EXPECT_EQ(whole::tagged_frames_to_pppd(), 3);
}

using WholeChecksDeathTest = WholeChecks;

TEST_F(WholeChecksDeathTest, SameNumberAgainWithoutAResync)
{
    arrive({{7, true}});
    to_pppd(0);
    arrive({{7, true}});
    EXPECT_DEATH(to_pppd(1), "delivered after number 7");
}

TEST_F(WholeChecksDeathTest, FrameDeliveredTwice)
{
    arrive({{7, true}});
    to_pppd(0);
    EXPECT_DEATH(to_pppd(0), "delivered to pppd twice");
}

TEST_F(WholeChecksDeathTest, FrameOutOfOrder)
{
    arrive({{7, true}, {8, true}});
    to_pppd(1);
    EXPECT_DEATH(to_pppd(0), "delivered after number 8");
}

TEST_F(WholeChecksDeathTest, FrameForAnotherCallId)
{
    arrive({{7, false}});
    EXPECT_DEATH(to_pppd(0), "sent with another Call ID");
}

TEST_F(WholeChecksDeathTest, FrameNeverRead)
{
    whole::new_tag(true, 7, 1, 40);
    EXPECT_DEATH(to_pppd(0), "before the handler read it");
}

TEST_F(WholeChecksDeathTest, PartialMessageFollowedByAnother)
{
    uint8_t m[echo_rply::size] = {};
    put16(m, echo_rply::size);
    put16(m + 2, PPTP_CTRL_MESSAGE);
    put32(m + 4, PPTP_MAGIC);
    put16(m + 8, ECHO_RPLY);
    whole::on_ctrl_accepted(m, sizeof m); // a whole one passes
    whole::on_ctrl_accepted(m, 10);       // cut short, then the next one
    EXPECT_DEATH(whole::on_ctrl_accepted(m, sizeof m), "control stream out of step");
}

// A partial write to a full pty whose unsent tail is lost: the next frame's
// bytes follow the cut one.
TEST_F(WholeChecksDeathTest, FrameCutShortOnThePty)
{
    arrive({{7, true}, {8, true}});
    const std::vector<uint8_t> first = pty_frame(0, 40), second = pty_frame(1, 40);
    whole::on_pty_out(1, first.data(), first.size() / 2);
    EXPECT_DEATH(whole::on_pty_out(1, second.data(), second.size()), "bad FCS");
}

TEST_F(WholeChecksDeathTest, PppdFrameSentTwice)
{
    const int tag = whole::new_pppd_tag(1, 40);
    std::vector<uint8_t> p(12 + 40);
    p[0] = 0x30;
    p[1] = 0x01;
    put16(&p[2], 0x880B);
    put16(&p[4], 40);
    put32(&p[8], 0);
    whole::make_tagged(&p[12], 40, uint32_t(tag));
    whole::on_gre_out(1, 0, p.data(), p.size());
    put32(&p[8], 1);
    EXPECT_DEATH(whole::on_gre_out(1, 0, p.data(), p.size()), "sent twice or out of order");
}

} // namespace
