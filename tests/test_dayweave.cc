// dayweave end to end: the program against the virtual handheld, with the
// stand-in calendar program first on PATH; what the calendar file and the
// handheld hold afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "calendartest.h"
#include "support/files.h"
#include "tooltest.h"
#include "vhh/wire.h"

namespace {

using caltest::without_uids;
using support::read_file;
using support::write_file;

const std::string kFixture = HH_SOURCE_DIR "/tests/fixtures/datebook.txt";
// The calendar the fixture's Datebook becomes (Uid lines left out).
const std::string kExpected = HH_SOURCE_DIR "/tests/fixtures/datebook.cal";

// A calendar with one item, as an earlier run could have left it.
const char kOldCalendar[] =
    "Calendar [v2.0]\ndeleted [0123]\nNote [\nLength [30]\nUid [old_1]\nContents [Old item]\n"
    "Remind [1]\nHilite [always]\nDates [Single 1/1/2020 End\n]\nsync_id [99]\n]\n";

class Dayweave : public tooltest::ToolTest {
 protected:
  Dayweave() : ToolTest("dayweave") {}

  void SetUp() override {
    ToolTest::SetUp();
    calfile_ = dir_ + "/cal.cal";
    before_ = server_.user();
  }

  std::vector<std::pair<std::string, std::string>> env(const std::string &path = "") const {
    return {{"PATH", path.empty() ? caltest::path_with_standin() : path}};
  }

  vhh::RunResult run(const std::string &path = "") { return run_tool({calfile_}, {}, env(path)); }

  // The user record as read, lastSyncPC aside.
  void expect_user_kept(std::uint32_t lastSyncPC) const {
    vhh::UserInfo u = server_.user();
    EXPECT_EQ(u.lastSyncPC, lastSyncPC);
    EXPECT_EQ(u.userID, before_.userID);
    EXPECT_EQ(u.viewerID, kViewerID);
    EXPECT_EQ(u.username, before_.username);
    EXPECT_EQ(u.lastSyncDate, before_.lastSyncDate);
  }

  std::string calfile_;
  vhh::UserInfo before_;
};

TEST_F(Dayweave, ReplacesTheCalendarWithTheDatebook) {
  std::string why;
  ASSERT_TRUE(server_.load_fixture(kFixture, &why)) << why;
  std::size_t records = server_.records("DatebookDB").size();
  ASSERT_TRUE(write_file(calfile_, kOldCalendar));
  std::string marker = "/tmp/dayweave-owned";
  std::remove(marker.c_str());

  vhh::RunResult r = run();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_uids(read_file(calfile_)), read_file(kExpected));
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "a description was evaluated";

  std::vector<std::uint8_t> fns = {0x10, 0x2E, 0x17};
  fns.insert(fns.end(), records + 1, 0x20);  // the last read finds no record
  for (std::uint8_t f : {0x26, 0x19, 0x10, 0x11, 0x2A, 0x2F}) fns.push_back(f);
  EXPECT_EQ(server_.functions(), fns);
  EXPECT_EQ(args_of(0x17),
            (std::vector<vhh::Bytes>{{0x00, 0xC0, 'D', 'a', 't', 'e', 'b', 'o', 'o', 'k', 'D', 'B', 0x00}}));
  expect_user_kept(0xDEADBEEF);
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Read datebook from Pilot.\n"});
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
  EXPECT_EQ(server_.end_of_sync_code(), 0);
  // The clean-up dropped the deleted and the archived record.
  EXPECT_EQ(server_.records("DatebookDB").size(), records - 2);
}

TEST_F(Dayweave, EmptyDatebookLeavesAnEmptyCalendar) {
  ASSERT_TRUE(write_file(calfile_, kOldCalendar));
  vhh::RunResult r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(calfile_), "Calendar [v2.0]\ndeleted []\n");
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Read datebook from Pilot.\n"});
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
}

TEST_F(Dayweave, MissingDatebookLeavesTheCalendarAlone) {
  ASSERT_TRUE(server_.remove_database("DatebookDB"));
  ASSERT_TRUE(write_file(calfile_, kOldCalendar));
  vhh::RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to open DatebookDB\n");
  EXPECT_EQ(read_file(calfile_), kOldCalendar);
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Unable to open DatebookDB.\n"});
  EXPECT_EQ(server_.count(0x11), 0u);
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
  EXPECT_EQ(server_.end_of_sync_code(), 0);
}

// A user record that cannot be read again is not written; the run goes on.
TEST_F(Dayweave, SecondUserReadFailingLeavesTheUserRecord) {
  server_.fail_call(0x10, vhh::kErrSystem, 2);
  vhh::RunResult r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_.count(0x10), 2u);
  EXPECT_EQ(server_.count(0x11), 0u);
  expect_user_kept(before_.lastSyncPC);
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Read datebook from Pilot.\n"});
  EXPECT_EQ(read_file(calfile_), "Calendar [v2.0]\ndeleted []\n");
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
}

// A Datebook read refused in the middle: the copy did not reach the end,
// so the calendar file stays byte for byte as it was and nothing records
// the sync as done; the Datebook is closed and the sync ended.
TEST_F(Dayweave, CopyCutShortSavesNothingAndRecordsNoSync) {
  std::string why;
  ASSERT_TRUE(server_.load_fixture(kFixture, &why)) << why;
  std::size_t records = server_.records("DatebookDB").size();
  ASSERT_GT(records, 3u);
  ASSERT_TRUE(write_file(calfile_, kOldCalendar));
  server_.fail_call(0x20, vhh::kErrSystem, 3);
  vhh::RunResult r = run();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, tool_ + ": dlp_ReadRecordByIndex: General System error\n" + tool_ +
                       ": the Datebook was not read to its end; " + calfile_ + " was not changed\n");
  EXPECT_EQ(read_file(calfile_), kOldCalendar);
  // No clean-up, no second user read, no user write, no log entry.
  EXPECT_EQ(server_.functions(), (std::vector<std::uint8_t>{0x10, 0x2E, 0x17, 0x20, 0x20, 0x20, 0x19, 0x2F}));
  expect_user_kept(before_.lastSyncPC);
  EXPECT_TRUE(server_.sync_log().empty());
  EXPECT_EQ(server_.records("DatebookDB").size(), records);
  EXPECT_EQ(server_.end_of_sync_code(), 0);
}

// Without a calendar program nothing reaches the handheld: no sync is
// recorded as done when no calendar received it.
TEST_F(Dayweave, NoCalendarProgramOnPath) {
  vhh::RunResult r = run(dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(tool_ + ": the calendar program (\"ical -f -\") does not answer; is ical on PATH?\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(line_opened_);
  EXPECT_TRUE(server_.requests().empty());
}

// A calendar file the calendar program refuses to open: the same.
TEST_F(Dayweave, CalendarFileTheProgramRefuses) {
  ASSERT_TRUE(write_file(calfile_, "not a calendar\n"));
  vhh::RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tool_ + ": the calendar program cannot open " + calfile_ + ": bad calendar file: \"" +
                       calfile_ + "\" is not a version 2.0 calendar\n");
  EXPECT_FALSE(line_opened_);
  EXPECT_EQ(read_file(calfile_), "not a calendar\n");
}

// A calendar that cannot be saved is reported and ends the program with 1;
// the sync itself has ended normally.
TEST_F(Dayweave, CalendarThatCannotBeSaved) {
  calfile_ = dir_ + "/no-such-folder/cal.cal";
  vhh::RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(tool_ + ": the calendar was not saved to " + calfile_ + ": ", 0), 0u) << r.err;
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
  EXPECT_EQ(server_.end_of_sync_code(), 0);
}

TEST_F(Dayweave, UsageWithOnlyAPort) {
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"dayweave", "pts/0"}, std::vector<std::string>{"dayweave"}}) {
    tooltest::Plain r = run_plain(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage:dayweave com# calfile # Calfile will be overwritten!\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
