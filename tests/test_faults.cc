// Whole syncs on a line that loses and damages frames: the tools against the
// virtual handheld, with one fault at every frame of a small sync, with a
// lost acknowledgement in the middle of a calendar copy.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "calendartest.h"
#include "tooltest.h"
#include "vhh/vhh.h"

namespace {

using FF = vhh::FrameFault;

const std::string kDatebook = HH_SOURCE_DIR "/tests/fixtures/datebook.txt";
const std::string kCalendar = HH_SOURCE_DIR "/tests/fixtures/datebook.cal";

// Lines of the tool's standard error other than the one a lost
// acknowledgement leaves ("Missing ack": the answer stood in for it).
std::string unexpected_lines(const std::string &err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line))
    if (line != "Missing ack") out += line + "\n";
  return out;
}

// The To Do record of one installed line.
vhh::Bytes todo(const std::string &desc) {
  vhh::Bytes b(desc.size() + 5, 0);
  b[0] = 0xFF;
  b[1] = 0xFF;
  b[2] = 0x84;
  std::copy(desc.begin(), desc.end(), b.begin() + 3);
  return b;
}

class LineTest : public tooltest::ToolTest {
 protected:
  explicit LineTest(const std::string &tool) : ToolTest(tool) {}

  std::string file(const std::string &name, const std::string &content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs the tool and keeps how the handheld's session ended.
  vhh::RunResult run(const std::vector<std::string> &args, vhh::LinkOptions opt,
                     const std::vector<std::pair<std::string, std::string>> &env = {}) {
    vhh::Handheld hh(server_, opt);
    std::vector<std::string> argv = {tool_, "@PORT@"};
    argv.insert(argv.end(), args.begin(), args.end());
    vhh::RunResult r = vhh::run_tool(argv, env, hh, kTimeout);
    stats_ = hh.stats();
    end_ = hh.end_reason();
    return r;
  }

  // The sync ended as the tool meant it to: one End-of-Sync, normal code.
  void expect_ended_normally() const {
    EXPECT_EQ(end_, vhh::EndReason::EndOfSync) << vhh::end_reason_name(end_);
    EXPECT_EQ(server_.end_of_sync_count(), 1u);
    EXPECT_EQ(server_.end_of_sync_code(), 0);
  }

  vhh::EndReason end_ = vhh::EndReason::Running;
};

class TaskdropLine : public LineTest {
 protected:
  TaskdropLine() : LineTest("taskdrop") {}
  const std::vector<std::string> lines_ = {"one", "two", "three"};

  vhh::RunResult install(vhh::LinkOptions opt) {
    std::string text;
    for (const auto &l : lines_) text += l + "\n";
    return run({file("t.txt", text)}, opt);
  }

  // Every line on the handheld exactly once, in order.
  void expect_every_line_once() const {
    std::vector<vhh::Bytes> got, want;
    for (const auto &rec : server_.records("ToDoDB")) got.push_back(rec.data);
    for (const auto &l : lines_) want.push_back(todo(l));
    EXPECT_EQ(got, want);
    EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Wrote ToDo to Pilot.\n"});
  }
};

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
  EXPECT_EQ(stats_.dropped_received + stats_.dropped_sent + stats_.corrupted_received +
                stats_.corrupted_sent,
            1u);
}

INSTANTIATE_TEST_SUITE_P(Frames, TaskdropScan,
                         ::testing::Combine(::testing::Values(FF::Dir::Received, FF::Dir::Sent),
                                            ::testing::Values(FF::Action::Drop, FF::Action::Corrupt),
                                            ::testing::Range(1u, kScanFrames + 1)),
                         [](const auto &info) { return scan_name(info.param); });

class DayweaveLine : public LineTest {
 protected:
  DayweaveLine() : LineTest("dayweave") {}
  void SetUp() override {
    LineTest::SetUp();
    std::string why;
    ASSERT_TRUE(server_.load_fixture(kDatebook, &why)) << why;
    calfile_ = dir_ + "/cal.cal";
  }
  vhh::RunResult sync(vhh::LinkOptions opt) {
    const char *p = std::getenv("PATH");
    return run({calfile_}, opt, {{"PATH", caltest::kStandin + ":" + (p ? p : "/usr/bin:/bin")}});
  }
  std::string calfile_;
};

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
  EXPECT_EQ(caltest::without_uids(caltest::slurp(calfile_)), caltest::slurp(kCalendar));
  EXPECT_EQ(stats_.corrupted_sent, 1u);
  expect_ended_normally();
}

// The handheld's frames 9 to 45 carry the acknowledgements of the record
// reads at the odd numbers.
INSTANTIATE_TEST_SUITE_P(MidCopy, DayweaveLostAck, ::testing::Values(9u, 21u, 33u, 45u));

}  // namespace
