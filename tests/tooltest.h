// End-to-end runs of a desktop tool against the virtual handheld: a scratch
// directory, the run with its time window, a run without a handheld, and
// the checks every finished sync shares.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/scratch.h"
#include "vhh/vhh.h"

namespace tooltest {

// A program run without a handheld.
struct Plain {
  int status = -1;
  std::string out, err;
};

// Runs `prog` with `argv` (argv[0] as given) for at most a minute.
inline Plain run_plain(const std::string &prog, const std::vector<std::string> &argv) {
  support::Child c;
  Plain r;
  if (!c.start(prog, argv)) {
    r.err = c.error();
    return r;
  }
  c.wait(60000);
  r.status = c.exit_code();
  r.out = c.out();
  r.err = c.err();
  return r;
}

// A test of the tool HH_BINARY_DIR/name, in a scratch directory of its own.
class ToolTest : public ::testing::Test {
 protected:
  // A viewer ID the tool has no reason to know: it must go back as read.
  static constexpr std::uint32_t kViewerID = 0xA5C3E1F7u;
  static constexpr int kTimeout = 60000;

  explicit ToolTest(const std::string &name)
      : name_(name), tool_(HH_BINARY_DIR "/" + name), scratch_(name), dir_(scratch_.path()) {}

  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    vhh::UserInfo u = server_.user();
    u.viewerID = kViewerID;
    server_.set_user(u);
  }

  // Runs the tool on the handheld's port with `args` after it, in `cwd`
  // when it is not empty; keeps the time window and the link's counts.
  vhh::RunResult run_tool(const std::vector<std::string> &args, vhh::LinkOptions opt = {},
                          const std::vector<std::pair<std::string, std::string>> &env = {},
                          const std::string &cwd = "") {
    vhh::Handheld hh(server_, opt);
    std::vector<std::string> argv = {tool_, "@PORT@"};
    argv.insert(argv.end(), args.begin(), args.end());
    t0_ = std::time(nullptr);
    vhh::RunResult r = vhh::run_tool(argv, env, hh, kTimeout, cwd);
    t1_ = std::time(nullptr);
    stats_ = hh.stats();
    return r;
  }

  // The tool run without a handheld.
  Plain run_plain(const std::vector<std::string> &argv) const { return tooltest::run_plain(tool_, argv); }

  // The argument bytes of every request of one function, in order.
  std::vector<vhh::Bytes> args_of(std::uint8_t function) const {
    std::vector<vhh::Bytes> out;
    for (const auto &rq : server_.requests())
      if (rq.function == function && !rq.args.empty()) out.push_back(rq.args[0].data);
    return out;
  }

  // The one log entry, one End-of-Sync with the normal code, and the user
  // record written back after it was read, stamped within the run.
  void expect_sync_finished(const std::string &log) const {
    EXPECT_EQ(server_.sync_log(), std::vector<std::string>{log});
    EXPECT_EQ(server_.end_of_sync_count(), 1u);
    EXPECT_EQ(server_.end_of_sync_code(), 0);
    vhh::UserInfo u = server_.user();
    EXPECT_EQ(u.lastSyncPC, 0x10000u);
    EXPECT_EQ(u.userID, 1001u);
    EXPECT_EQ(u.viewerID, kViewerID);
    EXPECT_EQ(u.username, "Virtual User");
    EXPECT_GE(u.lastSyncDate, t0_);
    EXPECT_LE(u.lastSyncDate, t1_);
  }

  std::string name_, tool_;
  support::ScratchDir scratch_;
  const std::string dir_;  // the scratch directory
  vhh::Server server_;
  vhh::LinkStats stats_;
  std::time_t t0_ = 0, t1_ = 0;
};

}  // namespace tooltest
