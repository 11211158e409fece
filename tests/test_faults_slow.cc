// A handheld that falls silent mid-sync (still on the line, answering
// nothing): the tool ends after one call's retry budget, 140
// transmissions 0.4 s apart, not one budget per remaining call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "faulttest.h"
#include "support/files.h"

namespace {

using namespace std::string_literals;
using namespace faulttest;

// One budget is 56 s; the rest of a run (its start, the second's pause of
// the port) is a few seconds more.
constexpr auto kOneBudget = std::chrono::seconds(56);
constexpr auto kBound = std::chrono::seconds(80);

TEST_F(TaskdropLine, HandheldFallingSilentCostsOneCallsBudget) {
  lines_.clear();
  for (int i = 0; i < 100; i++) lines_.push_back("task " + std::to_string(i));
  vhh::LinkOptions opt;
  opt.faults = {FF{FF::Dir::Received, FF::Action::Silence, 40, -1}};
  vhh::RunResult r = install(opt, 150000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": dlp_WriteRecord: "s + std::strerror(ETIMEDOUT) + "\n"), std::string::npos) << r.err;
  EXPECT_GE(took_, kOneBudget);
  EXPECT_LT(took_, kBound);
  expect_cut_short();
}

TEST_F(DayweaveLine, HandheldFallingSilentLeavesTheCalendar) {
  const std::string before = "Calendar [v2.0]\ndeleted [0123]\n";
  ASSERT_TRUE(support::write_file(calfile_, before));
  vhh::LinkOptions opt;
  opt.faults = {FF{FF::Dir::Received, FF::Action::Silence, 20, -1}};
  vhh::RunResult r = sync(opt, 150000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("dlp_ReadRecordByIndex: "s + std::strerror(ETIMEDOUT)), std::string::npos) << r.err;
  EXPECT_GE(took_, kOneBudget);
  EXPECT_LT(took_, kBound);
  EXPECT_EQ(support::read_file(calfile_), before);
  EXPECT_TRUE(server_.sync_log().empty());
}

}  // namespace
