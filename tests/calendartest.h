// In-process tests of dayweave's calendar link, conversion and callbacks:
// the program's source is compiled into the test (calwrap.h), and a real
// tclsh child (plain, or running the project's stand-in calendar program)
// answers on the link.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "calwrap.h"
#include "support/files.h"
#include "support/scratch.h"

namespace caltest {

// The folder of the stand-in calendar program.
inline const std::string kStandin = HH_SOURCE_DIR "/standin";

// PATH with the stand-in's folder first, so "ical" is the stand-in.
inline std::string path_with_standin() {
  const char *p = getenv("PATH");
  return kStandin + ":" + (p ? p : "/usr/bin:/bin");
}

// The calendar file without its Uid lines (they name host, process and time).
inline std::string without_uids(const std::string &text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Uid [", 0) != 0) out += line + "\n";
  return out;
}

// A scratch directory and one link to a child on two pipes.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()) << scratch_.error(); }
  void TearDown() override { stop(); }

  // Starts `command` through the shell on the link.
  void start(const std::string &command) {
    const char *what = nullptr;
    ASSERT_EQ(start_link(&link_, command.c_str(), &what), 0) << what;
    running_ = true;
  }

  // Starts the stand-in as dayweave does ("ical -f -" found on PATH), with
  // everything it reads copied to input(), and opens `calfile` in it.
  void start_standin(const std::string &calfile = "") {
    std::string path = path_with_standin();
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", path.c_str(), 1);
    setenv("ICAL_RECORD", (dir_ + "/input").c_str(), 1);
    start("ical -f -");
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("ICAL_RECORD");
    if (!calfile.empty()) {
      ASSERT_EQ(Tcl_VarEval(&link_, "calendar calmain ", tclquote(calfile.c_str()), nullptr), 0)
          << link_.result;
    }
  }

  // Ends the link; the child meets the end of its input and is reaped.
  void stop() {
    if (!running_) return;
    close(link_.w);
    close(link_.r);
    running_ = false;
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }

  // Runs one command; fails the test unless it completed normally.
  std::string eval(const std::string &cmd) {
    int code = Tcl_Eval(&link_, cmd.c_str());
    EXPECT_EQ(code, 0) << cmd << ": " << link_.result;
    return link_.result;
  }

  // The commands the stand-in read, unwrapped; anything else in its input
  // fails the test.
  std::vector<std::string> commands() const {
    std::string bad;
    std::vector<std::string> c = unwrap(support::read_file(dir_ + "/input"), &bad);
    EXPECT_EQ(bad, "");
    return c;
  }

  support::ScratchDir scratch_{"calendar"};
  const std::string dir_ = scratch_.path();
  Tcl_Interp link_{};
  bool running_ = false;
};

}  // namespace caltest
