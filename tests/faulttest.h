// Whole syncs of the tools against the virtual handheld on a line with
// faults: how the handheld's session ended, and what a completed or a
// cut-short sync leaves on the handheld.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "calendartest.h"
#include "tooltest.h"
#include "vhh/vhh.h"

namespace faulttest {

using FF = vhh::FrameFault;

inline const std::string kDatebook = HH_SOURCE_DIR "/tests/fixtures/datebook.txt";
inline const std::string kCalendar = HH_SOURCE_DIR "/tests/fixtures/datebook.cal";

// Lines of the tool's standard error other than the one a lost
// acknowledgement leaves ("Missing ack": the answer stood in for it).
inline std::string unexpected_lines(const std::string &err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line))
    if (line != "Missing ack") out += line + "\n";
  return out;
}

using tooltest::todo;

class LineTest : public tooltest::ToolTest {
 protected:
  explicit LineTest(const std::string &tool) : ToolTest(tool) {}

  // The sync ended as the tool meant it to: one End-of-Sync, normal code.
  void expect_ended_normally() const {
    EXPECT_EQ(end_, vhh::EndReason::EndOfSync) << vhh::end_reason_name(end_);
    EXPECT_EQ(server_.end_of_sync_count(), 1u);
    EXPECT_EQ(server_.end_of_sync_code(), 0);
  }
};

class TaskdropLine : public LineTest {
 protected:
  TaskdropLine() : LineTest("taskdrop") {}
  std::vector<std::string> lines_ = {"one", "two", "three"};

  vhh::RunResult install(vhh::LinkOptions opt, int timeout_ms = kTimeout) {
    std::string text;
    for (const auto &l : lines_) text += l + "\n";
    return run_tool({file("t.txt", text)}, opt, {}, "", timeout_ms);
  }

  // The records on the handheld, as the lines they were made of.
  std::vector<vhh::Bytes> installed() const {
    std::vector<vhh::Bytes> got;
    for (const auto &rec : server_.records("ToDoDB")) got.push_back(rec.data);
    return got;
  }
  std::vector<vhh::Bytes> first_lines(std::size_t n) const {
    std::vector<vhh::Bytes> want;
    for (std::size_t i = 0; i < n && i < lines_.size(); i++) want.push_back(todo(lines_[i]));
    return want;
  }

  // Every line on the handheld exactly once, in order.
  void expect_every_line_once() const {
    EXPECT_EQ(installed(), first_lines(lines_.size()));
    EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Wrote ToDo to Pilot.\n"});
  }

  // A sync cut short by the line: what reached the handheld is the first
  // lines, each once, and nothing claims the sync was done.
  void expect_cut_short() const {
    std::vector<vhh::Bytes> got = installed();
    EXPECT_LT(got.size(), lines_.size());
    EXPECT_EQ(got, first_lines(got.size()));
    EXPECT_TRUE(server_.sync_log().empty());
    EXPECT_EQ(server_.end_of_sync_count(), 0u);
  }
};

class DayweaveLine : public LineTest {
 protected:
  DayweaveLine() : LineTest("dayweave") {}
  void SetUp() override {
    LineTest::SetUp();
    std::string why;
    ASSERT_TRUE(server_.load_fixture(kDatebook, &why)) << why;
    calfile_ = dir_ + "/cal.cal";
  }
  vhh::RunResult sync(vhh::LinkOptions opt, int timeout_ms = kTimeout) {
    return run_tool({calfile_}, opt, {{"PATH", caltest::path_with_standin()}}, "", timeout_ms);
  }
  std::string calfile_;
};

}  // namespace faulttest
