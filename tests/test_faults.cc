// Whole syncs on a line that loses and damages frames: the tools against the
// virtual handheld, with one fault at every frame of a small sync, with a
// lost acknowledgement in the middle of a calendar copy, with frames lost
// and damaged at random, and with a handheld that goes away mid-sync.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "faulttest.h"
#include "support/files.h"

namespace {

using namespace std::string_literals;
using namespace faulttest;

// A fault-free run of the scanned sync: the scan below covers each of its
// frames (the wakeup's repeats take no number).
constexpr unsigned kScanFrames = 22;

TEST_F(TaskdropLine, ScannedSyncHasItsFrameCount) {
  vhh::RunResult r = install({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stats_.frames_received, kScanFrames);
  EXPECT_EQ(stats_.frames_sent - (stats_.wakeups_sent - 1), kScanFrames);
}

using ScanCase = std::tuple<FF::Dir, FF::Action, unsigned>;

std::string scan_name(const ScanCase &c) {
  return std::string(std::get<0>(c) == FF::Dir::Received ? "Received" : "Sent") +
         (std::get<1>(c) == FF::Action::Drop ? "Lost" : "Damaged") + std::to_string(std::get<2>(c));
}

class TaskdropScan : public TaskdropLine, public ::testing::WithParamInterface<ScanCase> {};

// One frame of the sync lost or damaged, in turn every frame of it in both
// directions: the sync completes with every line installed once.
TEST_P(TaskdropScan, EveryFrameMayBeLostOrDamaged) {
  auto [dir, action, nth] = GetParam();
  vhh::LinkOptions opt;
  opt.faults = {FF{dir, action, nth, -1}};
  vhh::RunResult r = install(opt);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unexpected_lines(r.err), "");
  EXPECT_EQ(r.out, "desc: one\ndesc: two\ndesc: three\n");
  expect_every_line_once();
  expect_ended_normally();
  EXPECT_EQ(stats_.dropped_received + stats_.dropped_sent + stats_.corrupted_received + stats_.corrupted_sent,
            1u);
}

INSTANTIATE_TEST_SUITE_P(Frames, TaskdropScan,
                         ::testing::Combine(::testing::Values(FF::Dir::Received, FF::Dir::Sent),
                                            ::testing::Values(FF::Action::Drop, FF::Action::Corrupt),
                                            ::testing::Range(1u, kScanFrames + 1)),
                         [](const auto &info) { return scan_name(info.param); });

// Frames lost and damaged at random in both directions, acknowledgements
// and the handshake included: with a handful of retransmissions each sync
// still completes, every line installed once.
struct RandomCase {
  double rate;
  std::uint32_t seed;
};
std::string random_name(const RandomCase &c) {
  return "Percent" + std::to_string(int(c.rate * 100 + 0.5)) + "Seed" + std::to_string(c.seed);
}
void PrintTo(const RandomCase &c, std::ostream *os) { *os << random_name(c); }

class TaskdropRandom : public TaskdropLine, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(TaskdropRandom, SyncCompletes) {
  lines_ = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  vhh::LinkOptions opt;
  opt.loss = opt.damage = GetParam().rate;
  opt.seed = GetParam().seed;
  vhh::RunResult r = install(opt);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unexpected_lines(r.err), "");
  expect_every_line_once();
  expect_ended_normally();
  EXPECT_GT(stats_.dropped_received + stats_.dropped_sent + stats_.corrupted_received + stats_.corrupted_sent,
            0u)
      << "the seed must bring faults";
}

INSTANTIATE_TEST_SUITE_P(Seeds, TaskdropRandom,
                         ::testing::Values(RandomCase{0.05, 1}, RandomCase{0.05, 2}, RandomCase{0.05, 3}),
                         [](const auto &info) { return random_name(info.param); });

// The handheld's end of the line goes away mid-sync (pulled from its
// cradle): the tool ends at once, naming the call that failed, with
// status 1; what was installed before stays, and nothing says the sync was
// done.
TEST_F(TaskdropLine, HandheldGoneMidSyncEndsTheRunAtOnce) {
  lines_.clear();
  for (int i = 0; i < 200; i++) lines_.push_back("task " + std::to_string(i));
  vhh::LinkOptions opt;
  opt.faults = {FF{FF::Dir::Received, FF::Action::HangUp, 60, -1}};
  vhh::RunResult r = install(opt);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": dlp_WriteRecord: "s + std::strerror(EIO) + "\n"), std::string::npos) << r.err;
  EXPECT_LT(took_, std::chrono::seconds(20));
  EXPECT_EQ(end_, vhh::EndReason::HungUp);
  expect_cut_short();
}

// The handheld goes away in the middle of the copy: the calendar file is
// left byte for byte as it was, and the run ends at once with status 1.
TEST_F(DayweaveLine, HandheldGoneMidCopyLeavesTheCalendar) {
  const std::string before = "Calendar [v2.0]\ndeleted [0123]\n";
  ASSERT_TRUE(support::write_file(calfile_, before));
  vhh::UserInfo user = server_.user();
  vhh::LinkOptions opt;
  opt.faults = {FF{FF::Dir::Received, FF::Action::HangUp, 20, -1}};
  vhh::RunResult r = sync(opt);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("dlp_ReadRecordByIndex: "s + std::strerror(EIO)), std::string::npos) << r.err;
  EXPECT_LT(took_, std::chrono::seconds(20));
  EXPECT_EQ(support::read_file(calfile_), before);
  EXPECT_TRUE(server_.sync_log().empty());
  EXPECT_EQ(server_.user().lastSyncPC, user.lastSyncPC);
}

class DayweaveRandom : public DayweaveLine, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(DayweaveRandom, CalendarHoldsEveryItem) {
  vhh::LinkOptions opt;
  opt.loss = opt.damage = GetParam().rate;
  opt.seed = GetParam().seed;
  vhh::RunResult r = sync(opt);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unexpected_lines(r.err), "");
  EXPECT_EQ(caltest::without_uids(support::read_file(calfile_)), support::read_file(kCalendar));
  expect_ended_normally();
}

INSTANTIATE_TEST_SUITE_P(Seeds, DayweaveRandom, ::testing::Values(RandomCase{0.05, 1}, RandomCase{0.05, 2}),
                         [](const auto &info) { return random_name(info.param); });

class DayweaveLostAck : public DayweaveLine, public ::testing::WithParamInterface<unsigned> {};

// One of the handheld's acknowledgements damaged in the middle of the copy:
// the calendar still holds every item.
TEST_P(DayweaveLostAck, CalendarKeepsEveryItem) {
  vhh::LinkOptions opt;
  opt.faults = {FF{FF::Dir::Sent, FF::Action::Corrupt, GetParam(), -1}};
  vhh::RunResult r = sync(opt);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unexpected_lines(r.err), "");
  EXPECT_EQ(caltest::without_uids(support::read_file(calfile_)), support::read_file(kCalendar));
  EXPECT_EQ(stats_.corrupted_sent, 1u);
  expect_ended_normally();
}

// The handheld's frames 9 to 45 carry the acknowledgements of the record
// reads at the odd numbers.
INSTANTIATE_TEST_SUITE_P(MidCopy, DayweaveLostAck, ::testing::Values(9u, 21u, 33u, 45u));

}  // namespace
