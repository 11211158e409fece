// taskdrop end to end against the virtual handheld: what the handheld holds
// after the sync, not only what the tool printed.
#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hhproto/dlp.h"
#include "tooltest.h"
#include "vhh/vhh.h"

namespace {

using tooltest::ClosingCallCase;
using tooltest::Plain;
using tooltest::todo;

class Taskdrop : public tooltest::ToolTest {
 protected:
  Taskdrop() : ToolTest("taskdrop") {}

  vhh::RunResult run(const std::vector<std::string> &files, vhh::LinkOptions opt = {},
                     const std::vector<std::pair<std::string, std::string>> &env = {}) {
    return run_tool(files, opt, env);
  }

  std::vector<vhh::Bytes> todo_data() const {
    std::vector<vhh::Bytes> out;
    for (const auto &rec : server_.records("ToDoDB")) out.push_back(rec.data);
    return out;
  }

  // A complete run: user record written back after it was read, the log
  // entry, one End-of-Sync with the normal code, and the calls in order.
  void expect_complete_sync(std::size_t records) {
    std::vector<std::uint8_t> fns = {0x10, 0x2E, 0x17};
    fns.insert(fns.end(), records, 0x21);
    for (std::uint8_t f : {0x19, 0x11, 0x2A, 0x2F}) fns.push_back(f);
    EXPECT_EQ(server_.functions(), fns);
    expect_sync_finished("Wrote ToDo to Pilot.\n");
    for (const auto &rec : server_.records("ToDoDB")) {
      EXPECT_EQ(rec.category, 0);
      EXPECT_EQ(rec.attr, 0);
    }
    // Card 0, read-write; every write a new record (ID 0) with flags 0 and
    // category 0 into the handle that is closed at the end.
    EXPECT_EQ(args_of(0x17), (std::vector<vhh::Bytes>{{0x00, 0xC0, 'T', 'o', 'D', 'o', 'D', 'B', 0x00}}));
    std::vector<vhh::Bytes> closes = args_of(0x19);
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_EQ(closes[0].size(), 1u);
    for (const auto &w : args_of(0x21)) {
      ASSERT_GE(w.size(), 8u);
      EXPECT_EQ(vhh::Bytes(w.begin(), w.begin() + 8), (vhh::Bytes{closes[0][0], 0, 0, 0, 0, 0, 0, 0}));
    }
  }
};

struct LinesCase {
  const char *name;
  std::vector<std::string> contents;  // one file each
  std::vector<std::string> lines;     // descriptions installed, in order
  std::string out;                    // standard output
};
// Failure reports name the case, not its bytes.
void PrintTo(const LinesCase &c, std::ostream *os) { *os << c.name; }

class TaskdropLines : public Taskdrop, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(TaskdropLines, InstallsEachLineOnce) {
  const LinesCase &c = GetParam();
  std::vector<std::string> files;
  for (std::size_t i = 0; i < c.contents.size(); ++i)
    files.push_back(file("f" + std::to_string(i) + ".txt", c.contents[i]));
  vhh::RunResult r = run(files);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  std::vector<vhh::Bytes> want;
  for (const auto &l : c.lines) want.push_back(todo(l));
  EXPECT_EQ(todo_data(), want);
  expect_complete_sync(c.lines.size());
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Files, TaskdropLines,
    ::testing::Values(
        LinesCase{"TwoFilesInOrder",
                  {"a\nb\n", "c\nd\n"},
                  {"a", "b", "c", "d"},
                  "desc: a\ndesc: b\ndesc: c\ndesc: d\n"},
        LinesCase{"CrLfLineEnds", {"one\r\ntwo\r\n"}, {"one", "two"}, "desc: one\ndesc: two\n"},
        LinesCase{"LoneCrStays", {"a\rb\n"}, {"a\rb"}, "desc: a\rb\n"},
        LinesCase{"NoFinalLineFeed", {"a\nb"}, {"a"}, "desc: a\n"},
        LinesCase{"EmptyLine", {"\n"}, {""}, "desc: \n"},
        LinesCase{"NulEndsDescription", {"ab\0cd\nef\n"s}, {"ab", "ef"}, "desc: ab\ndesc: ef\n"},
        LinesCase{"EmptyFile", {""}, {}, ""}, LinesCase{"NoLineFeedAtAll", {"just text"}, {}, ""},
        LinesCase{"FinalCtrlZDropped", {"x\r\n\x1a"}, {"x"}, "desc: x\n"},
        LinesCase{"CtrlZInsideKept", {"a\x1a\n"}, {"a\x1a"}, "desc: a\x1a\n"},
        LinesCase{"CtrlZBeforeLastLineFeedKept", {"a\n\x1a\n"}, {"a", "\x1a"}, "desc: a\ndesc: \x1a\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A handheld whose wakeup was repeating long before the tool was ready to
// answer: the copies that piled up are no new connection, and each record
// goes in once.
TEST_F(Taskdrop, WakeupRepeatedEvery300msBeforeTheToolListens) {
  vhh::LinkOptions o;
  o.wakeup_retry_ms = 300;
  vhh::RunResult r = run({file("a.txt", "one\ntwo\nthree\n")}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(todo_data(), (std::vector<vhh::Bytes>{todo("one"), todo("two"), todo("three")}));
  expect_complete_sync(3);
  EXPECT_GE(stats_.wakeups_sent, 3u);  // it had been repeating while the port settled
}

// The full path of a device under /dev, as a Linux user types it.
TEST_F(Taskdrop, FullDevicePathAsPort) {
  vhh::Handheld hh(server_, {});
  ASSERT_LE(hh.port().size(), 11u);
  vhh::RunResult r = vhh::run_tool({tool_, hh.device(), file("a.txt", "x\n")}, {}, hh, kTimeout);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(todo_data(), std::vector<vhh::Bytes>{todo("x")});
}

TEST_F(Taskdrop, EmptyLineIsTheFiveByteRecord) {
  run({file("e.txt", "\n")});
  ASSERT_EQ(todo_data().size(), 1u);
  EXPECT_EQ(todo_data()[0], (vhh::Bytes{0xFF, 0xFF, 0x84, 0x00, 0x00}));
}

TEST_F(Taskdrop, MissingSecondFileStopsAfterTheFirst) {
  vhh::RunResult r = run({file("a.txt", "a\nb\n"), dir_ + "/missing.txt", file("c.txt", "c\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "desc: a\ndesc: b\n");
  EXPECT_EQ(r.err, "fopen: "s + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(todo_data(), (std::vector<vhh::Bytes>{todo("a"), todo("b")}));
  // No close, no user record, no log entry; the exit hook still ends the sync.
  EXPECT_EQ(server_.count(0x19), 0u);
  EXPECT_EQ(server_.count(0x11), 0u);
  EXPECT_TRUE(server_.sync_log().empty());
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
  EXPECT_EQ(server_.end_of_sync_code(), 0);
}

TEST_F(Taskdrop, DirectoryIsRefusedLikeAMissingFile) {
  vhh::RunResult r = run({dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fopen: "s + std::strerror(EISDIR) + "\n");
  EXPECT_TRUE(todo_data().empty());
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
}

TEST_F(Taskdrop, MissingToDoDB) {
  ASSERT_TRUE(server_.remove_database("ToDoDB"));
  vhh::RunResult r = run({file("a.txt", "a\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to open ToDoDB\n");
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Unable to open ToDoDB.\n"});
  EXPECT_EQ(server_.count(0x21), 0u);
  EXPECT_EQ(server_.count(0x11), 0u);
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
  EXPECT_EQ(server_.end_of_sync_code(), 0);
}

TEST_F(Taskdrop, UnreadUserRecordIsNotWrittenBack) {
  server_.fail_call(0x10, vhh::kErrSystem);
  vhh::RunResult r = run({file("a.txt", "a\n")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(todo_data(), std::vector<vhh::Bytes>{todo("a")});
  EXPECT_EQ(server_.count(0x11), 0u);
  EXPECT_EQ(server_.user().lastSyncPC, 0u);
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Wrote ToDo to Pilot.\n"});
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
}

struct WriteFaultCase {
  const char *name;
  vhh::Fault fault;    // on the second record write
  const char *reason;  // as the report gives it
};
void PrintTo(const WriteFaultCase &c, std::ostream *os) { *os << c.name; }

class TaskdropWriteFault : public Taskdrop, public ::testing::WithParamInterface<WriteFaultCase> {};

// A write that fails is reported with its line; the other lines go in, the
// sync ends as usual, and the exit status says that not all went in.
TEST_P(TaskdropWriteFault, ReportedAndTheOtherLinesInstalled) {
  server_.add_fault(GetParam().fault);
  std::string path = file("a.txt", "a\nb\nc\n");
  vhh::RunResult r = run({path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "desc: a\ndesc: b\ndesc: c\n");
  EXPECT_EQ(r.err,
            tool_ + ": line 2 of " + path + " not installed: dlp_WriteRecord: " + GetParam().reason + "\n");
  EXPECT_EQ(todo_data(), (std::vector<vhh::Bytes>{todo("a"), todo("c")}));
  expect_complete_sync(3);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TaskdropWriteFault,
    ::testing::Values(WriteFaultCase{"Refused",
                                     {0x21, vhh::Fault::Kind::Error, vhh::kErrSpace, {}, 0, 2},
                                     "Not enough space"},
                      // An answer without the new record's ID; the handheld stored nothing.
                      WriteFaultCase{"AnswerWithoutID",
                                     {0x21, vhh::Fault::Kind::Raw, 0, {0xA1, 0, 0, 0}, 0, 2},
                                     "unexpected answer (-128)"}),
    [](const auto &info) { return std::string(info.param.name); });

class TaskdropClosingCall : public Taskdrop, public ::testing::WithParamInterface<ClosingCallCase> {};

// A call after the records that the handheld refuses is reported by name;
// the steps after it are still made, and the exit status is 1.
TEST_P(TaskdropClosingCall, RefusalReportedAndTheSyncEnded) {
  server_.fail_call(GetParam().function, vhh::kErrSystem, 1);
  vhh::RunResult r = run({file("a.txt", "a\nb\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tool_ + ": " + GetParam().name + ": General System error\n");
  EXPECT_EQ(todo_data(), (std::vector<vhh::Bytes>{todo("a"), todo("b")}));
  std::vector<std::uint8_t> fns = {0x10, 0x2E, 0x17, 0x21, 0x21, 0x19, 0x11, 0x2A, 0x2F};
  if (GetParam().function == 0x2F) fns.push_back(0x2F);  // the close sends it again
  EXPECT_EQ(server_.functions(), fns);
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, TaskdropClosingCall, ::testing::ValuesIn(tooltest::kClosingCalls),
                         [](const auto &info) { return std::string(info.param.name); });

// Standard output is a pipe whose reader ended before the tool started: the
// "desc:" lines cannot be written, but the sync goes on to its end.
TEST_F(Taskdrop, ClosedStandardOutputDoesNotCutTheSyncShort) {
  std::string text;
  std::vector<vhh::Bytes> want;
  for (int i = 0; i < 200; ++i) {  // more "desc:" text than one output buffer
    std::string line = "line " + std::to_string(i) + std::string(60, '.');
    text += line + "\n";
    want.push_back(todo(line));
  }
  std::string path = file("a.txt", text);
  // The tool has to ignore SIGPIPE itself: it inherits the default.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  vhh::Handheld hh(server_, {});
  t0_ = std::time(nullptr);
  vhh::RunResult r = vhh::run_tool(
      {"/bin/bash", "-c", "exec > >(exec true); wait $!; exec \"$0\" \"$@\"", tool_, "@PORT@", path}, {}, hh,
      kTimeout);
  t1_ = std::time(nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r.timed_out);
  // 141 is the death by SIGPIPE; the rest is checked only after a whole run.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(todo_data() == want);
  expect_complete_sync(want.size());
}

// The longest line that fits one record write goes in whole; one byte more
// is reported and skipped, and the next line still goes in.
TEST_F(Taskdrop, LineTooLongForOneRecordIsReportedNotCut) {
  // The record: 3 bytes of head, the description and two NULs.
  std::string fits(DLP_MAX_RECORD_DATA - 5, 'x'), over(DLP_MAX_RECORD_DATA - 4, 'y');
  vhh::RunResult r = run({file("big.txt", fits + "\n" + over + "\nafter\n")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "desc: " + fits + "\ndesc: after\n");
  EXPECT_NE(r.err.find("line 2 of " + dir_ + "/big.txt is too long"), std::string::npos) << r.err;
  EXPECT_EQ(todo_data(), (std::vector<vhh::Bytes>{todo(fits), todo("after")}));
  expect_complete_sync(2);
}

// A pipe cannot be sized by seeking: it is read to its end all the same.
TEST_F(Taskdrop, PipeIsReadToItsEnd) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text;
  std::vector<std::string> lines;
  for (int i = 0; i < 800; ++i) {  // more than one pipe buffer
    lines.push_back("line " + std::to_string(i) + std::string(60, '.'));
    text += lines.back() + "\n";
  }
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  vhh::RunResult r = run({fifo});
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<vhh::Bytes> want;
  for (const auto &l : lines) want.push_back(todo(l));
  EXPECT_EQ(todo_data(), want);
}

struct LineFaultCase {
  const char *name;
  vhh::FrameFault fault;
};
// Failure reports name the case, not its bytes.
void PrintTo(const LineFaultCase &c, std::ostream *os) { *os << c.name; }

class TaskdropLineFault : public Taskdrop, public ::testing::WithParamInterface<LineFaultCase> {};

// A frame lost or damaged on the line during the sync: PADP sends it again
// and the handheld still gets every line exactly once.
TEST_P(TaskdropLineFault, EveryLineInstalledExactlyOnce) {
  vhh::LinkOptions opt;
  opt.faults = {GetParam().fault};
  std::vector<std::string> lines = {"alpha", "beta", "gamma", "delta", "epsilon"};
  std::string text;
  for (const auto &l : lines) text += l + "\n";
  vhh::RunResult r = run({file("a.txt", text)}, opt);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<vhh::Bytes> want;
  for (const auto &l : lines) want.push_back(todo(l));
  EXPECT_EQ(todo_data(), want);
  EXPECT_EQ(stats_.dropped_received + stats_.dropped_sent + stats_.corrupted_received + stats_.corrupted_sent,
            1u);
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Wrote ToDo to Pilot.\n"});
}

using FF = vhh::FrameFault;
INSTANTIATE_TEST_SUITE_P(
    Faults, TaskdropLineFault,
    ::testing::Values(
        // On this five-line sync the handheld receives the second record
        // write as frame 11 and the desktop's acknowledgement of its answer
        // as frame 12; it sends its acknowledgement of that write as frame 11
        // and the answer as frame 12.
        LineFaultCase{"RequestDropped", {FF::Dir::Received, FF::Action::Drop, 11, -1}},
        LineFaultCase{"AckDropped", {FF::Dir::Received, FF::Action::Drop, 12, -1}},
        LineFaultCase{"RequestCorrupted", {FF::Dir::Received, FF::Action::Corrupt, 13, -1}},
        // The desktop sends the write again; the handheld must not store it twice.
        LineFaultCase{"HandheldAckDropped", {FF::Dir::Sent, FF::Action::Drop, 11, -1}},
        LineFaultCase{"ResponseDropped", {FF::Dir::Sent, FF::Action::Drop, 12, -1}},
        LineFaultCase{"ResponseHeaderCorrupted", {FF::Dir::Sent, FF::Action::Corrupt, 14, 9}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Taskdrop, UsageWithOnlyAPort) {
  Plain r = run_plain({"taskdrop", "pts/0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage:taskdrop com# file [file] ...\n");
  EXPECT_EQ(r.out, "");
}

// A port name that does not fit the address's 11 characters is refused, not
// cut (a cut name could open another device).
TEST_F(Taskdrop, PortNameTooLongIsRefused) {
  Plain r = run_plain({"taskdrop", "pts/12345678", file("a.txt", "a\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pi_bind: "s + std::strerror(ENAMETOOLONG) + "\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Taskdrop, PortThatCannotBeOpened) {
  Plain r = run_plain({"taskdrop", "nosuchtty9", file("a.txt", "a\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pi_bind: "s + std::strerror(ENOENT) + "\n");
}

}  // namespace
