// ownerset end to end against the virtual handheld: what it prints, and
// what the handheld's user record holds after the sync.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tooltest.h"
#include "vhh/vhh.h"

namespace {

using namespace std::string_literals;
using tooltest::Plain;

const std::string kCards =
    " Card #0 has 524288 bytes of ROM, and 1048576 bytes of RAM (921600 of that is free)\n"
    " It is called 'Internal', and was made by 'Virtual Devices'.\n"
    " Card #2 has 0 bytes of ROM, and 4194304 bytes of RAM (4194303 of that is free)\n"
    " It is called 'Expansion', and was made by 'Card Maker'.\n";
const std::string kUser = "Pilot user Virtual User\nUserID 1001 \n";
const std::string kRom =
    "Through ReadSysInfo: ROM Version: 0x03503000, locale: 0x00000002, name: 'vhandheld'\n"
    "ROM Version through ReadFeature: 0x03513000\n";

class Ownerset : public tooltest::ToolTest {
 protected:
  Ownerset() : ToolTest("ownerset") {}

  // Two cards with a gap between their numbers, a desktop ID to keep, and
  // a feature that differs from the system information's ROM version.
  void SetUp() override {
    ToolTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<vhh::Card> cards = server_.cards();
    vhh::Card c;
    c.cardno = 2;
    c.ramSize = 4 << 20;
    c.ramFree = (4 << 20) - 1;
    c.name = "Expansion";
    c.manuf = "Card Maker";
    cards.push_back(c);
    server_.set_cards(cards);
    vhh::UserInfo u = server_.user();
    u.lastSyncPC = 0x00ABCDEF;
    server_.set_user(u);
    vhh::SysInfo s = server_.sys_info();
    s.romVersion = 0x03503000;
    s.localizationID = 2;
    server_.set_sys_info(s);
    server_.set_feature(0x70737973, 1, 0x03513000);
  }

  // The sync ended by the close with the normal code, no log entry.
  void expect_sync_ended() const {
    EXPECT_EQ(server_.end_of_sync_count(), 1u);
    EXPECT_EQ(server_.end_of_sync_code(), 0);
    EXPECT_TRUE(server_.sync_log().empty());
  }
};

class OwnersetVersions : public Ownerset, public ::testing::WithParamInterface<std::uint16_t> {};

// With the port alone nothing is written; the feature comes by the newer
// call, or by the feature-lookup trap on a version-1.0 handheld.
TEST_P(OwnersetVersions, ShowsCardsUserAndRomVersion) {
  server_.set_version(GetParam());
  vhh::LinkOptions o;
  o.cmp_version = GetParam();
  vhh::RunResult r = run_tool({}, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCards + kUser + kRom);
  EXPECT_EQ(r.err, "");
  std::uint8_t feature = GetParam() > 0x0100 ? 0x38 : 0x2D;
  EXPECT_EQ(server_.functions(), (std::vector<std::uint8_t>{0x2E, 0x10, 0x12, 0x15, 0x15, feature, 0x2F}));
  // Card 0 first, then the card after the one reported.
  EXPECT_EQ(args_of(0x15), (std::vector<vhh::Bytes>{{0, 0}, {1, 0}}));
  expect_sync_ended();
}

INSTANTIATE_TEST_SUITE_P(Handhelds, OwnersetVersions, ::testing::Values(0x0101, 0x0100),
                         [](const auto &info) {
                           return std::string(info.param > 0x0100 ? "Newer" : "VersionOne");
                         });

struct SetCase {
  const char *name;
  std::vector<std::string> args;  // after the port
  std::string username;           // held afterwards
  std::uint32_t userID;
};
// Failure reports name the case, not its texts.
void PrintTo(const SetCase &c, std::ostream *os) { *os << c.name; }

class OwnersetSet : public Ownerset, public ::testing::WithParamInterface<SetCase> {};

TEST_P(OwnersetSet, WritesTheUserRecordAfterReadingIt) {
  const SetCase &c = GetParam();
  vhh::RunResult r = run_tool(c.args);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCards + kRom);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_.functions(), (std::vector<std::uint8_t>{0x2E, 0x10, 0x12, 0x15, 0x15, 0x11, 0x38, 0x2F}));
  vhh::UserInfo u = server_.user();
  EXPECT_EQ(u.username, c.username);
  EXPECT_EQ(u.userID, c.userID);
  // The rest goes back as it was read; the last sync is now.
  EXPECT_EQ(u.viewerID, kViewerID);
  EXPECT_EQ(u.lastSyncPC, 0x00ABCDEFu);
  EXPECT_GE(u.lastSyncDate, t0_);
  EXPECT_LE(u.lastSyncDate, t1_);
  expect_sync_ended();
}

INSTANTIATE_TEST_SUITE_P(
    Args, OwnersetSet,
    ::testing::Values(SetCase{"NameKeepsTheId", {"New Owner"}, "New Owner", 1001},
                      SetCase{"NameAndId", {"Ann", "4242"}, "Ann", 4242},
                      SetCase{"FourArgumentsKeepTheId", {"Ann", "77", "extra"}, "Ann", 1001},
                      SetCase{"NonNumericIdIsZero", {"Ann", "abc"}, "Ann", 0},
                      SetCase{"NumberEndsAtText", {"Ann", "12abc"}, "Ann", 12},
                      SetCase{"MinusOneIsAllBits", {"Ann", "-1"}, "Ann", 0xFFFFFFFF},
                      SetCase{"LongestName", {std::string(127, 'n')}, std::string(127, 'n'), 1001}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ownerset, UserIdShownAsSigned32Bits) {
  vhh::UserInfo u = server_.user();
  u.userID = 0xFFFFFFFF;
  server_.set_user(u);
  vhh::RunResult r = run_tool({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCards + "Pilot user Virtual User\nUserID -1 \n" + kRom);
}

TEST_F(Ownerset, FailingFirstCardReadListsNoCard) {
  server_.fail_call(0x15, vhh::kErrNotFound);
  vhh::RunResult r = run_tool({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kUser + kRom);
  EXPECT_EQ(server_.count(0x15), 1u);
  expect_sync_ended();
}

// A handheld that keeps answering with card 0 and "more" ends the list.
TEST_F(Ownerset, CardWalkThatDoesNotMoveOnEnds) {
  vhh::Bytes card = {0x95, 1, 0, 0, 0x20, 32, 0, 1, 0, 1, 0, 0, 0, 1, 0x07, 0xE7, 6, 1,   0,
                     0,    0, 0, 0, 0,    0,  1, 0, 0, 0, 2, 0, 0, 0, 1,    1,    1, 'a', 'b'};
  server_.respond_raw(0x15, card);
  vhh::RunResult r = run_tool({});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string one =
      " Card #0 has 1 bytes of ROM, and 2 bytes of RAM (1 of that is free)\n"
      " It is called 'a', and was made by 'b'.\n";
  EXPECT_EQ(r.out, one + one + kUser + kRom);
  EXPECT_EQ(args_of(0x15), (std::vector<vhh::Bytes>{{0, 0}, {1, 0}}));
}

// A write of the user record that the handheld refuses leaves the name
// unset: it is reported and the run fails, the sync still ended.
TEST_F(Ownerset, RefusedUserWriteIsReported) {
  server_.fail_call(0x11, vhh::kErrSystem);
  vhh::RunResult r = run_tool({"Ann", "5"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kCards + kRom);
  EXPECT_EQ(r.err, tool_ + ": dlp_WriteUserInfo: General System error\n");
  EXPECT_EQ(server_.user().username, "Virtual User");
  expect_sync_ended();
}

// Of a read that failed nothing is shown, and an unread user record is
// not written back.
struct FailCase {
  const char *name;
  std::vector<std::uint8_t> failing;  // functions answered with an error
  std::vector<std::string> args;
  std::string out, err;
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class OwnersetFailures : public Ownerset, public ::testing::WithParamInterface<FailCase> {};

TEST_P(OwnersetFailures, PrintsNothingTheHandheldDidNotSet) {
  const FailCase &c = GetParam();
  for (std::uint8_t fn : c.failing) server_.fail_call(fn, vhh::kErrSystem);
  vhh::RunResult r = run_tool(c.args);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, c.out);
  // The reports name the program as it was invoked.
  std::string err = c.err;
  for (std::size_t at = 0; (at = err.find("ownerset:", at)) != std::string::npos; at += tool_.size() + 1)
    err.replace(at, 8, tool_);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(server_.count(0x11), 0u);
  vhh::UserInfo u = server_.user();
  EXPECT_EQ(u.username, "Virtual User");
  EXPECT_EQ(u.userID, 1001u);
  expect_sync_ended();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, OwnersetFailures,
    ::testing::Values(FailCase{"UserRecordWithNameGiven",
                               {0x10},
                               {"Ann", "5"},
                               kCards + kRom,
                               "ownerset: the user record could not be read, so it was not written\n"},
                      FailCase{"UserRecordShownAlone",
                               {0x10},
                               {},
                               kCards + kRom,
                               "ownerset: the user record could not be read\n"},
                      FailCase{"SystemInformationAndFeature",
                               {0x12, 0x38},
                               {},
                               kCards + kUser,
                               "ownerset: the system information could not be read\n"
                               "ownerset: the ROM version feature could not be read\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ownerset, UsageWithoutAPort) {
  Plain r = run_plain({"ownerset"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage:ownerset com# [User name [User ID]]\n");
}

// Refused before any port is opened: the name is never cut.
TEST_F(Ownerset, UserNameOverItsFieldIsRefused) {
  Plain r = run_plain({"ownerset", "/nonexistent/port", std::string(128, 'n'), "5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ownerset: the user name is 128 characters long, more than the 127 a handheld keeps\n");
}

TEST_F(Ownerset, PortNameTooLongIsRefused) {
  // Below /dev/ the name is "pts/123456789": 13 characters.
  Plain r = run_plain({"ownerset", "/dev/pts/123456789"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pi_bind: "s + std::strerror(ENAMETOOLONG) + "\n");
}

}  // namespace
