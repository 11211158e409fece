// End-to-end runs of a desktop tool against the virtual handheld: a scratch
// directory and files in it, the run with its time window and how the
// handheld's session ended, a run without a handheld, the To Do record of
// a line, and the checks every finished sync shares.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/scratch.h"
#include "vhh/vhh.h"

namespace tooltest {

// The To Do record taskdrop makes of one line: no due date, complete,
// priority 4, the line as description, an empty note.
inline vhh::Bytes todo(const std::string &desc) {
  vhh::Bytes b(desc.size() + 5, 0);
  b[0] = 0xFF;
  b[1] = 0xFF;
  b[2] = 0x84;
  std::copy(desc.begin(), desc.end(), b.begin() + 3);
  return b;
}

// The calls an installer makes after its records, each refused once in the
// tests of what the tool does then.
struct ClosingCallCase {
  const char *name;
  std::uint8_t function;
};
inline void PrintTo(const ClosingCallCase &c, std::ostream *os) { *os << c.name; }
inline const ClosingCallCase kClosingCalls[] = {{"dlp_CloseDB", 0x19},
                                                {"dlp_WriteUserInfo", 0x11},
                                                {"dlp_AddSyncLogEntry", 0x2A},
                                                {"dlp_EndOfSync", 0x2F}};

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
      : tool_(HH_BINARY_DIR "/" + name), scratch_(name), dir_(scratch_.path()) {}

  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    vhh::UserInfo u = server_.user();
    u.viewerID = kViewerID;
    server_.set_user(u);
  }

  // Runs the tool on the handheld's port with `args` after it, in `cwd`
  // when it is not empty, for at most `timeout_ms`; keeps the time window,
  // how long it ran, the link's counts, whether the tool opened the line
  // and how the handheld's session ended.
  vhh::RunResult run_tool(const std::vector<std::string> &args, vhh::LinkOptions opt = {},
                          const std::vector<std::pair<std::string, std::string>> &env = {},
                          const std::string &cwd = "", int timeout_ms = kTimeout) {
    vhh::Handheld hh(server_, opt);
    std::vector<std::string> argv = {tool_, "@PORT@"};
    argv.insert(argv.end(), args.begin(), args.end());
    t0_ = std::time(nullptr);
    auto start = std::chrono::steady_clock::now();
    vhh::RunResult r = vhh::run_tool(argv, env, hh, timeout_ms, cwd);
    took_ = std::chrono::steady_clock::now() - start;
    t1_ = std::time(nullptr);
    stats_ = hh.stats();
    end_ = hh.end_reason();
    line_opened_ = hh.line_opened();
    return r;
  }

  // Writes `content` to `name` below the scratch directory (making the
  // folders on its way); its path.
  std::string file(const std::string &name, const std::string &content) const {
    std::string path = scratch_.at(name);
    EXPECT_TRUE(support::write_file(path, content)) << path;
    return path;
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

  std::string tool_;
  support::ScratchDir scratch_;
  const std::string dir_;  // the scratch directory
  vhh::Server server_;
  vhh::LinkStats stats_;
  std::time_t t0_ = 0, t1_ = 0;
  std::chrono::steady_clock::duration took_{};
  vhh::EndReason end_ = vhh::EndReason::Running;
  bool line_opened_ = false;
};

}  // namespace tooltest
