// The tests' own helpers, where a fault would hide in every test that uses
// them: the child runner's waits, kills and captures, the scratch
// directory's removal and the output capture's restoring.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/capture.h"
#include "support/child.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(SupportChild, EnvironmentFolderInputAndBothOutputs) {
  support::ScratchDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  support::Child c;
  ASSERT_TRUE(c.start("sh", {"sh", "-c", "cat; pwd; echo \"$HH_X\" >&2; exit 3"},
                      {.env = {{"HH_X", "set here"}}, .cwd = dir.path(), .input = true}))
      << c.error();
  ASSERT_TRUE(c.write_input("typed\n"));
  ASSERT_TRUE(c.wait_out("typed\n", 10000));
  c.close_input();
  EXPECT_TRUE(c.wait(10000));
  EXPECT_EQ(c.exit_code(), 3);
  EXPECT_EQ(c.out(), "typed\n" + dir.path() + "\n");
  EXPECT_EQ(c.err(), "set here\n");
}

// An overrun is killed at its time-out; a program that cannot be run
// exits with 127; a forked function's return is its exit code.
TEST(SupportChild, TimeOutMissingProgramAndFunction) {
  support::Child slow;
  ASSERT_TRUE(slow.start("/bin/sh", {"sh", "-c", "exec sleep 30"}));
  auto t0 = Clock::now();
  EXPECT_FALSE(slow.wait(200));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(WIFSIGNALED(slow.status()));
  EXPECT_EQ(WTERMSIG(slow.status()), SIGKILL);
  EXPECT_EQ(slow.exit_code(), -1);
  EXPECT_FALSE(slow.wait(1000)) << "a second wait gives the first one's answer";

  support::Child missing;
  ASSERT_TRUE(missing.start("hh-no-such-program"));
  EXPECT_TRUE(missing.wait(10000));
  EXPECT_EQ(missing.exit_code(), 127);
  EXPECT_EQ(missing.err(), "cannot run hh-no-such-program\n");

  support::Child side;
  ASSERT_TRUE(side.start_function([] {
    std::fputs("from the side\n", stderr);
    return 7;
  }));
  EXPECT_TRUE(side.wait(10000));
  EXPECT_EQ(side.exit_code(), 7);
  EXPECT_EQ(side.err(), "from the side\n");
}

// Each child's outputs are read while the test waits on another: neither
// blocks on a full pipe.
TEST(SupportChild, OutputsBeyondAPipeNeverBlock) {
  const std::string big = "head -c 1048576 /dev/zero; head -c 300000 /dev/zero >&2";
  support::Child a, b;
  ASSERT_TRUE(a.start("sh", {"sh", "-c", big}));
  ASSERT_TRUE(b.start("sh", {"sh", "-c", big}));
  EXPECT_TRUE(b.wait(20000));
  EXPECT_TRUE(a.wait(20000));
  for (support::Child *c : {&a, &b}) {
    EXPECT_EQ(c->out().size(), 1048576u);
    EXPECT_EQ(c->err().size(), 300000u);
    EXPECT_TRUE(c->succeeded()) << c->report();
  }
}

TEST(SupportScratchDir, RemovesItsTreeButNothingALinkPointsTo) {
  support::ScratchDir outside("outside");
  ASSERT_TRUE(outside.ok()) << outside.error();
  const std::string kept = outside.at("kept");
  ASSERT_TRUE(support::write_file(kept, "stays"));
  std::string path;
  {
    support::ScratchDir dir;
    ASSERT_TRUE(dir.ok()) << dir.error();
    path = dir.path();
    ASSERT_TRUE(support::write_file(dir.at("a/b/c.txt"), "deep"));
    ASSERT_EQ(symlink(outside.path().c_str(), dir.at("link").c_str()), 0);
    ASSERT_EQ(chmod(dir.at("a/b").c_str(), 0500), 0);
  }
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " is left";
  EXPECT_EQ(support::read_file(kept), "stays");
}

TEST(SupportCapture, TakesStdioRawWritesAndChildrenThenRestores) {
  support::Capture cap(STDERR_FILENO);
  ASSERT_TRUE(cap.ok()) << cap.error();
  std::fputs("stdio ", stderr);
  ASSERT_EQ(write(STDERR_FILENO, "raw ", 4), 4);
  ASSERT_EQ(std::system("printf child >&2"), 0);
  EXPECT_EQ(cap.take(), "stdio raw child");
  EXPECT_EQ(cap.take(), "");
  // Restored: what comes now reaches the capture of an outer one only.
  support::Capture outer(STDOUT_FILENO);
  {
    support::Capture inner(STDOUT_FILENO);
    std::fputs("inner", stdout);
    EXPECT_EQ(inner.take(), "inner");
  }
  std::fputs("outer", stdout);
  EXPECT_EQ(outer.take(), "outer");
}

}  // namespace
