// dayweave's calendar store against the stand-in calendar program: the
// commands each Datebook record shape sends (as the stand-in read them) and
// the calendar file it saved, DeleteAll, the callbacks of the other
// direction, and the stand-in's own rules and file format.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "calendartest.h"
#include "hhproto/datebook.h"
#include "support/child.h"
#include "support/files.h"
#include "vhh/wire.h"

namespace {

using caltest::LinkTest;
using caltest::without_uids;
using support::read_file;

// Runs the store's callbacks against a Tcl calendar program and checks both the commands that
// program read and the file it saved. SetUp starts the program on calfile_ and fills abs_, which
// carries the link into each callback. A test then calls a callback with &abs_ or sends Tcl
// through eval, calls save() to write the file, and compares sent() and the file's text. save()
// has to come before sent(), which drops the last command as being the save. The last tests
// question the calendar program directly, for its refusals, its file format and its walk over
// items.
struct tm day(int y, int m, int d, int h = 0, int min = 0) {
  struct tm t = vhh::wire::tm_of(y, m, d, h, min, 0);
  // mktime works on t in place: it fills in the weekday and the day of the year and carries fields
  // that are out of range. Its return value is not needed.
  mktime(&t);
  return t;
}

// A calendar store on the stand-in, with the calendar file open.
class Store : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    calfile_ = dir_ + "/cal.cal";
    start_standin(calfile_);
    abs_.DeleteAll = DeleteAll;
    abs_.StoreRemote = StoreRemote;
    abs_.ical = &link_;
    abs_.cal = "calmain";
  }

  // Evaluates "calmain save [calmain main]", where the bracketed command yields the calendar's
  // file name. The ASSERT leaves only this function when it fails; the calling test goes on.
  void save() { ASSERT_EQ(Tcl_VarEval(&link_, "calmain", " save [", "calmain", " main]", nullptr), 0); }

  // The commands after the calendar command and before the save.
  std::vector<std::string> sent() const {
    // The first command opened the calendar and the last one is taken to be the save. Without a
    // save() beforehand the last real command would be lost.
    std::vector<std::string> c = commands();
    // With one command, begin() + 1 would lie behind end() - 1 and the range would run backwards.
    // Two commands give an empty list.
    if (c.size() < 2) return {};
    return {c.begin() + 1, c.end() - 1};
  }

  std::string calfile_;
  CalSyncAbs abs_{};
};

// One Datebook record shape: the record, the commands it sends between
// the text and the add, and its item in the saved file.
struct Shape {
  const char *name;
  std::function<void(Appointment &)> set;
  std::vector<std::string> head;  // item creation, start and length
  std::string text;               // the text command's argument
  std::vector<std::string> rule;  // date and repeat commands
  std::string item;               // the saved item, Uid line left out
  std::function<void(std::vector<unsigned char> &)> patch = nullptr;
};

// googletest finds this by argument lookup and prints the name of a failing case instead of the
// bytes of the struct.
void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

class Conversion : public Store, public testing::WithParamInterface<Shape> {};

// Tuesday 5 March 2024, 9:00 to 10:00, "D", record ID 77, not repeating.
Appointment base() {
  Appointment a{};
  a.begin = day(2024, 3, 5, 9, 0);
  a.end = day(2024, 3, 5, 10, 0);
  // With this set the record has no end date. A shape that ends must clear it as well as fill in
  // repeatEnd.
  a.repeatForever = 1;
  // The cast is needed because the field is a plain char pointer. The text is a literal, so this
  // Appointment must not be handed to free_Appointment.
  a.description = const_cast<char *>("D");
  return a;
}

const std::vector<std::string> kNineToTen = {"set i [appointment]", "$i starttime 540", "$i length 60"};

// `contents` must already be in the file's escaped form, and `dates` must end in "End" and a
// newline, as the closing bracket follows directly. The sync_id of 77 matches the record ID that
// the Conversion test stores.
std::string appt(int start, int length, const std::string &contents, const std::string &dates) {
  return "Appt [\nStart [" + std::to_string(start) + "]\nLength [" + std::to_string(length) +
         "]\nContents [" + contents + "]\nRemind [1]\nHilite [always]\nDates [" + dates +
         "]\nsync_id [77]\n]\n";
}

std::string note(const std::string &contents, const std::string &dates) {
  return "Note [\nLength [30]\nContents [" + contents + "]\nRemind [1]\nHilite [always]\nDates [" + dates +
         "]\nsync_id [77]\n]\n";
}

// The program writes all twelve months when weekdays are set without naming months. As this is a
// char array, an expression joining it to a literal needs a std::string on one side.
const char kMonths[] = "Months 1 2 3 4 5 6 7 8 9 10 11 12";

TEST_P(Conversion, CommandsAndSavedItem) {
  const Shape &c = GetParam();
  Appointment a = base();
  c.set(a);
  std::vector<unsigned char> rec(4096);
  int len = 0;
  pack_Appointment(&a, rec.data(), &len);
  rec.resize(static_cast<std::size_t>(len));
  if (c.patch) c.patch(rec);
  PilotRecord p{};
  p.ID = 77;
  p.length = static_cast<int>(rec.size());
  p.record = rec.data();
  EXPECT_EQ(StoreRemote(&abs_, &p), 0);
  save();

  std::vector<std::string> want = c.head;
  want.push_back("$i option sync_id 77");
  want.push_back("$i text " + c.text);
  want.push_back("set begin [date make 5 3 2024]\n");
  want.insert(want.end(), c.rule.begin(), c.rule.end());
  want.push_back("calmain add $i\n");
  EXPECT_EQ(sent(), want);
  EXPECT_EQ(without_uids(read_file(calfile_)), "Calendar [v2.0]\n" + c.item);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Conversion,
    testing::Values(
        Shape{"NineToTen",
              [](Appointment &) {},
              kNineToTen,
              "\"D\"",
              {"$i date $begin\n"},
              appt(540, 60, "D", "Single 5/3/2024 End\n")},
        // The calendar ends an item before starttime + length: 9:00 to 9:30
        // is 30 minutes.
        Shape{"NineToHalfPast",
              [](Appointment &a) { a.end.tm_min = 30, a.end.tm_hour = 9; },
              {"set i [appointment]", "$i starttime 540", "$i length 30"},
              "\"D\"",
              {"$i date $begin\n"},
              appt(540, 30, "D", "Single 5/3/2024 End\n")},
        // The shortest length the calendar takes is 1.
        Shape{"EndsWhenItStarts",
              [](Appointment &a) { a.end.tm_hour = 9; },
              {"set i [appointment]", "$i starttime 540", "$i length 1"},
              "\"D\"",
              {"$i date $begin\n"},
              appt(540, 1, "D", "Single 5/3/2024 End\n")},
        Shape{"EndsBeforeItStarts",
              [](Appointment &a) { a.end.tm_hour = 8; },
              {"set i [appointment]", "$i starttime 540", "$i length 1"},
              "\"D\"",
              {"$i date $begin\n"},
              appt(540, 1, "D", "Single 5/3/2024 End\n")},
        Shape{"UntimedEvent",
              [](Appointment &a) { a.event = 1; },
              {"set i [notice]"},
              "\"D\"",
              {"$i date $begin\n"},
              note("D", "Single 5/3/2024 End\n")},
        Shape{"NoDescription",
              [](Appointment &a) { a.description = nullptr; },
              kNineToTen,
              "\"\"",
              {"$i date $begin\n"},
              appt(540, 60, "", "Single 5/3/2024 End\n")},
        Shape{"TclSpecialsInTheText",
              [](Appointment &a) {
                a.description = const_cast<char *>("[exec touch /tmp/x] {a} \"q\" $v \\ ; ]\nz");
              },
              kNineToTen,
              "\"\\[exec touch /tmp/x] \\{a\\} \\\"q\\\" \\$v \\\\ ; ]\nz\"",
              {"$i date $begin\n"},
              appt(540, 60, "\\[exec touch /tmp/x\\] {a} \"q\" $v \\\\ ; \\]\nz", "Single 5/3/2024 End\n")},
        Shape{"DailyWithEndAndExceptions",
              [](Appointment &a) {
                static struct tm ex[2] = {day(2024, 3, 7), day(2024, 3, 9)};
                a.repeatType = repeatDaily;
                a.repeatFreq = 2;
                a.repeatForever = 0;
                a.repeatEnd = day(2024, 3, 31);
                a.exceptions = 2;
                a.exception = ex;
              },
              kNineToTen,
              "\"D\"",
              {"$i dayrepeat 2 $begin", "$i start $begin\n", "$i finish [date make 31 3 2024]\n",
               "$i deleteon [date make 7 3 2024]\n", "$i deleteon [date make 9 3 2024]\n"},
              appt(540, 60, "D",
                   "Days 5/3/2024 2\nStart 5/3/2024\nFinish 31/3/2024\nDeleted 7/3/2024\n"
                   "Deleted 9/3/2024 End\n")},
        Shape{"WeeklyMondayAndWednesday",
              [](Appointment &a) {
                a.repeatType = repeatWeekly;
                a.repeatFreq = 1;
                a.repeatOn = 0x0A;
              },
              kNineToTen,
              "\"D\"",
              {"$i weekdays 2 4 \n", "$i start $begin\n"},
              appt(540, 60, "D", std::string("WeekDays 2 4 ") + kMonths + "\nStart 5/3/2024 End\n")},
        Shape{"MonthlySecondTuesday",
              [](Appointment &a) {
                a.repeatType = repeatMonthlyByDay;
                a.repeatFreq = 1;
                a.repeatOn = dom2ndTue;
              },
              kNineToTen,
              "\"D\"",
              {"$i month_week_day 3 2 $begin 1\n", "$i start $begin\n"},
              appt(540, 60, "D", "ComplexMonths 1 2 5/3/2024 Forward ByWeek 3\nStart 5/3/2024 End\n")},
        Shape{"EveryOtherMonthLastTuesday",
              [](Appointment &a) {
                a.repeatType = repeatMonthlyByDay;
                a.repeatFreq = 2;
                a.repeatOn = domLastTue;
              },
              kNineToTen,
              "\"D\"",
              {"$i month_last_week_day 3 1 $begin 2\n", "$i start $begin\n"},
              appt(540, 60, "D", "ComplexMonths 2 1 5/3/2024 Backward ByWeek 3\nStart 5/3/2024 End\n")},
        // month_day takes the day of the month first.
        Shape{"QuarterlyOnTheFifth",
              [](Appointment &a) {
                a.repeatType = repeatMonthlyByDate;
                a.repeatFreq = 3;
              },
              kNineToTen,
              "\"D\"",
              {"$i month_day 5 $begin 3", "$i start $begin\n"},
              appt(540, 60, "D", "ComplexMonths 3 5 5/3/2024 Forward ByDay 1\nStart 5/3/2024 End\n")},
        Shape{"Yearly",
              [](Appointment &a) {
                a.repeatType = repeatYearly;
                a.repeatFreq = 1;
              },
              kNineToTen,
              "\"D\"",
              {"$i monthrepeat 12 $begin\n", "$i start $begin\n"},
              appt(540, 60, "D", "Months 5/3/2024 12\nStart 5/3/2024 End\n")},
        Shape{"EveryOtherYear",
              [](Appointment &a) {
                a.repeatType = repeatYearly;
                a.repeatFreq = 2;
              },
              kNineToTen,
              "\"D\"",
              {"$i monthrepeat 24 $begin\n", "$i start $begin\n"},
              appt(540, 60, "D", "Months 5/3/2024 24\nStart 5/3/2024 End\n")},
        // Exception dates of a record that does not repeat are not passed on.
        Shape{"SingleWithExceptions",
              [](Appointment &a) {
                static struct tm ex[1] = {day(2024, 3, 5)};
                a.exceptions = 1;
                a.exception = ex;
              },
              kNineToTen,
              "\"D\"",
              {"$i date $begin\n"},
              appt(540, 60, "D", "Single 5/3/2024 End\n")},
        // No repeat the calendar knows: its range and exceptions still go.
        Shape{"RepeatNoneWithAFrequency",
              [](Appointment &a) {
                static struct tm ex[1] = {day(2024, 3, 6)};
                a.repeatType = repeatDaily;
                a.repeatFreq = 1;
                a.repeatForever = 0;
                a.repeatEnd = day(2024, 4, 1);
                a.exceptions = 1;
                a.exception = ex;
              },
              kNineToTen,
              "\"D\"",
              {"$i start $begin\n", "$i finish [date make 1 4 2024]\n", "$i deleteon [date make 6 3 2024]\n"},
              appt(540, 60, "D", "Empty\nStart 5/3/2024\nFinish 1/4/2024\nDeleted 6/3/2024 End\n"),
              [](std::vector<unsigned char> &r) { r[8] = repeatNone; }}),
    [](const auto &info) { return std::string(info.param.name); });

// DeleteAll's one command empties a calendar that held items and deleted
// entries; a store of no record leaves an empty calendar behind.
TEST_F(Store, DeleteAllEmptiesTheCalendar) {
  eval("set a [appointment]; $a date [date make 1 1 2024]; calmain add $a");
  eval("set b [notice]; $b dayrepeat 1 [date make 1 1 2024]; calmain add $b");
  eval("calmain option deleted {0123 0456}");
  EXPECT_EQ(DeleteAll(&abs_), 0);
  save();
  EXPECT_EQ(sent().back(),
            "calmain incalendar [calmain main] item {\n  $item delete\n}\ncalmain option deleted {}");
  EXPECT_EQ(read_file(calfile_), "Calendar [v2.0]\ndeleted []\n");
}

// The calendar file name reaches the calendar program as one word,
// unchanged, and the calendar is saved under exactly that name.
TEST_F(LinkTest, CalendarFileNameArrivesUnchanged) {
  std::string name = dir_ + "/my cal [x] {y} \"q\" $HOME; \\ \xe9\xff.cal";
  start_standin(name);
  EXPECT_EQ(Tcl_Eval(&link_, "calmain main"), 0);
  EXPECT_EQ(std::string(link_.result), name);
  eval("calmain save [calmain main]");
  EXPECT_EQ(read_file(name), "Calendar [v2.0]\n");
}

// ---- the callbacks of the other direction ----

class Callbacks : public Store {
 protected:
  // A new item with `sync_id` (none when empty) in the calendar; its handle.
  std::string item(const std::string &sync_id) {
    // The item gets a date so that it occurs at all; incalendar passes over items that never do.
    std::string cmd = "set x [notice]; $x date [date make 1 1 2024]; ";
    // The ID goes into the script unquoted, so it has to be a single plain Tcl word.
    if (!sync_id.empty()) cmd += "$x option sync_id " + sync_id + "; ";
    // The closing "set x" makes the handle the script's result, in place of whatever the add
    // returns.
    return eval(cmd + "calmain add $x; set x");
  }
  CalLocalRecord of(const std::string &handle) {
    CalLocalRecord r{};
    // The record points into the caller's string, so the handle must be a variable that outlives
    // the record and is not changed meanwhile. A temporary would leave the pointer dangling.
    r.item = const_cast<char *>(handle.c_str());
    return r;
  }
};

TEST_F(Callbacks, SetPilotIDWritesTheKindDigitAndTheID) {
  std::string h = item("");
  CalLocalRecord r = of(h);
  EXPECT_EQ(SetPilotID(&abs_, &r, 123), 1);
  EXPECT_EQ(eval(h + " option sync_id"), "0123");
  abs_.todo = 1;
  EXPECT_EQ(SetPilotID(&abs_, &r, 123), 1);
  EXPECT_EQ(eval(h + " option sync_id"), "1123");
}

struct IdCase {
  const char *name;
  const char *sync_id;  // "" : the item has none
  int todo;
  // 0 stands for an item without an ID this table can use.
  unsigned long id;
};

void PrintTo(const IdCase &c, std::ostream *os) { *os << c.name; }

class PilotIDOf : public Callbacks, public testing::WithParamInterface<IdCase> {};

TEST_P(PilotIDOf, Item) {
  std::string h = item(GetParam().sync_id);
  CalLocalRecord r = of(h);
  abs_.todo = GetParam().todo;
  // "1123" shows the ambiguity: a to-do table strips the kind digit and gets 123, a Datebook table
  // takes it as a bare ID, 1123. 4294967297 is 2^32 + 1 and must give 0, not the 1 that cutting it
  // to 32 bits would leave.
  EXPECT_EQ(GetPilotID(&abs_, &r), GetParam().id);
}

// A Datebook table (todo 0) reads its own form and the bare record ID that
// StoreRemote writes (which never begins with 0); a to-do table reads
// only its own form.
INSTANTIATE_TEST_SUITE_P(SyncIds, PilotIDOf,
                         testing::Values(IdCase{"DatebookForm", "0123", 0, 123},
                                         IdCase{"ToDoForm", "1123", 1, 123},
                                         IdCase{"DatebookFormInToDoTable", "0123", 1, 0},
                                         IdCase{"BareIdAsStoreRemoteWritesIt", "5242881", 0, 5242881},
                                         IdCase{"BareIdBeginningWithOne", "1123", 0, 1123},
                                         IdCase{"NoSyncId", "", 0, 0}, IdCase{"NotANumber", "0abc", 0, 0},
                                         IdCase{"MoreThan32Bits", "4294967297", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Callbacks, PilotIDOfADeletedEntryIsItsOwn) {
  CalLocalRecord r{};
  // A record whose item is null is a deleted entry, and its ID is in this field.
  r.deleted = 321;
  stop();  // nothing is asked of the calendar program
  EXPECT_EQ(GetPilotID(&abs_, &r), 321u);
}

TEST_F(Callbacks, MatchRecordFindsItemsThenDeletedEntries) {
  item("0500");
  std::string stored = item("600");  // as StoreRemote writes it
  // A second item with the same ID, whose handle is dropped because the search is expected to end
  // on the later one. The deleted list below holds 0700 too.
  item("0700");
  std::string last = item("0700");
  eval("calmain option deleted {0800 0700 0900 1000}");
  auto match = [&](recordid_t id) {
    PilotRecord p{};
    p.ID = id;
    // Starts as a non-null address that is no record, so a null afterwards shows that MatchRecord
    // cleared it.
    LocalRecord *l = reinterpret_cast<LocalRecord *>(1);
    int r = MatchRecord(&abs_, &l, &p);
    auto *c = static_cast<CalLocalRecord *>(l);
    // Finding nothing must both return 0 and clear the pointer. The first text is there to tell a
    // half-done miss from a proper one.
    if (!r) return std::string(l ? "0 but a record" : "none");
    return std::string(c->item ? c->item : "deleted ") + (c->item ? "" : std::to_string(c->deleted));
  };
  EXPECT_EQ(match(600), stored);
  EXPECT_EQ(match(700), last);  // a live item wins, the last one visited
  EXPECT_EQ(match(900), "deleted 900");
  EXPECT_EQ(match(1000), "deleted 1000");  // the bare form in the deleted list
  EXPECT_EQ(match(42), "none");
  LocalRecord *l = reinterpret_cast<LocalRecord *>(1);
  // The pointer passed in is no real record, so FreeMatch has to clear it without following it.
  EXPECT_EQ(FreeMatch(&abs_, &l), 0);
  EXPECT_EQ(l, nullptr);
}

// A walk: every item, then every deleted entry, then the end.
TEST_F(Callbacks, WalksItemsThenDeletedEntries) {
  std::string a = item("0001"), b = item("");
  eval("calmain option deleted {0005}");
  // The unary plus turns the lambda into a function pointer, so both walks have one type and can
  // share the list. IterateSpecific, called with 1 for both extra arguments, must yield the same
  // sequence.
  for (auto walk : {Iterate, +[](SyncAbs *s, LocalRecord **l) { return IterateSpecific(s, l, 1, 1); }}) {
    // Null starts a walk; each call then takes the record of the call before and moves on.
    LocalRecord *l = nullptr;
    std::vector<std::string> seen;
    while (walk(&abs_, &l)) {
      auto *c = static_cast<CalLocalRecord *>(l);
      EXPECT_EQ(l->attr, 0);
      seen.push_back(c->item ? std::string(c->item) : "deleted " + std::to_string(c->deleted));
    }
    EXPECT_EQ(l, nullptr);
    // The item b has no sync_id and is still visited. The entry 0005 comes last and loses its kind
    // digit.
    EXPECT_EQ(seen, (std::vector<std::string>{a, b, "deleted 5"}));
  }
}

TEST_F(Callbacks, WalkOfAnEmptyCalendarEndsAtOnce) {
  LocalRecord *l = nullptr;
  EXPECT_EQ(Iterate(&abs_, &l), 0);
  EXPECT_EQ(l, nullptr);
}

// ---- the stand-in's own rules ----

struct RuleCase {
  const char *name;
  const char *command;
  const char *error;
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

class StandinRules : public Store, public testing::WithParamInterface<RuleCase> {};

TEST_P(StandinRules, RefusesWithTheProgramsMessage) {
  // The order is fixed because the expected messages contain the handles: the appointment is h1
  // and the notice h2.
  eval("set a [appointment]; set n [notice]");
  // Tcl_Eval is called directly because the command has to fail; 1 is TCL_ERROR, and the message
  // is then in the result.
  EXPECT_EQ(Tcl_Eval(&link_, GetParam().command), 1);
  // A day has 1440 minutes, so a start of 1440 is already the next midnight, and a length of 1441
  // is one minute over a full day.
  EXPECT_STREQ(link_.result, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StandinRules,
    testing::Values(RuleCase{"DayZero", "date make 0 1 2000", "invalid date"},
                    RuleCase{"Month13", "date make 1 13 2000", "invalid date"},
                    RuleCase{"Year1899", "date make 1 1 1899", "invalid date"},
                    RuleCase{"Year2401", "date make 1 1 2401", "invalid date"},
                    RuleCase{"StartPastTheDay", "$a starttime 1440", "invalid appointment start"},
                    RuleCase{"LengthZero", "$a length 0", "invalid appointment length"},
                    RuleCase{"LengthOverADay", "$a length 1441", "invalid appointment length"},
                    RuleCase{"NoticeHasNoStart", "$n starttime 10", "h2 is not an appointment"},
                    RuleCase{"MissingItemOption", "$a option sync_id", "unknown item option"},
                    RuleCase{"MissingCalendarOption", "calmain option deleted", "unknown calendar option"},
                    RuleCase{"MonthDayTakesOneOrThree", "$a month_day 5 [date today]",
                             "wrong # args: should be \"h1 month_day day ?date interval?\""},
                    RuleCase{"CalendarTakesTwo", "calendar c",
                             "wrong # args: should be \"calendar name file\""}),
    [](const auto &info) { return std::string(info.param.name); });

// The example calendar of the file format, written and read back the same.
TEST_F(Store, FileFormatRoundTrip) {
  eval(
      "set i [appointment]; $i starttime 540; $i length 60; $i text \"Dentist \\[x\\] \\\\\"; "
      "$i date [date make 5 3 1994]; $i option sync_id 123; calmain add $i");
  eval("set i [notice]; $i text Christmas; $i monthrepeat 12 [date make 25 12 1994]; calmain add $i");
  eval(
      "set i [notice]; $i weekdays 7; $i start [date make 5 3 1994]; "
      "$i finish [date make 31 12 1994]; $i deleteon [date make 12 3 1994]; calmain add $i");
  eval("calmain option deleted {}");
  save();
  std::string first = read_file(calfile_);
  EXPECT_EQ(without_uids(first),
            "Calendar [v2.0]\ndeleted []\n"
            "Appt [\nStart [540]\nLength [60]\nContents [Dentist \\[x\\] \\\\]\nRemind [1]\n"
            "Hilite [always]\nDates [Single 5/3/1994 End\n]\nsync_id [123]\n]\n"
            "Note [\nLength [30]\nContents [Christmas]\nRemind [1]\nHilite [always]\n"
            "Dates [Months 25/12/1994 12 End\n]\n]\n"
            "Note [\nLength [30]\nContents []\nRemind [1]\nHilite [always]\n"
            "Dates [WeekDays 7 Months 1 2 3 4 5 6 7 8 9 10 11 12\nStart 5/3/1994\n"
            "Finish 31/12/1994\nDeleted 12/3/1994 End\n]\n]\n");
  eval("calendar again " + std::string(tclquote(calfile_.c_str())));
  eval("again save [again main]");
  EXPECT_EQ(read_file(calfile_), first);
}

// The stand-in run in `dir` through the shell, with ICAL_RECORD set to
// `record` (as a user could set it).
class StandinFiles : public LinkTest {
 protected:
  void begin(const std::string &record = "") {
    std::string path = caltest::path_with_standin();
    std::string cmd = "cd " + std::string(tclquote(dir_.c_str())) +
                      " && PATH=" + std::string(tclquote(path.c_str())) +
                      " ICAL_RECORD=" + std::string(tclquote(record.c_str())) + " exec ical -f -";
    start(cmd);
  }
  bool exists(const std::string &name) const {
    struct stat st;
    return lstat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  std::string eval_quoted(const std::string &head, const std::string &file) {
    return eval(head + std::string(tclquote(file.c_str())));
  }
};

// A file name is only ever a file name: "|" does not start a command, for
// the calendar file (read and saved) and for ICAL_RECORD.
TEST_F(StandinFiles, NamesBeginningWithABarAreFiles) {
  ASSERT_TRUE(support::write_file(dir_ + "/|touch loaded", "Calendar [v2.0]\ndeleted [7]\n"));
  begin("|touch recorded");
  eval_quoted("calendar calmain ", "|touch loaded");
  EXPECT_EQ(eval("calmain option deleted"), "7");
  eval("calmain save [calmain main]");
  eval_quoted("calendar other ", "|touch saved");
  eval("other save [other main]");
  stop();
  EXPECT_FALSE(exists("loaded"));
  EXPECT_FALSE(exists("recorded"));
  EXPECT_FALSE(exists("saved.tmp"));
  EXPECT_EQ(read_file(dir_ + "/|touch loaded"), "Calendar [v2.0]\ndeleted [7]\n");
  EXPECT_EQ(read_file(dir_ + "/|touch saved"), "Calendar [v2.0]\n");
  EXPECT_NE(read_file(dir_ + "/|touch recorded").find("calendar calmain"), std::string::npos);
}

// The save goes through a temporary file of its own: a link planted at the
// old fixed name is not followed, the calendar keeps its mode, and a new
// calendar is its owner's only.
TEST_F(StandinFiles, SaveMakesItsOwnTemporaryFileWithTheCalendarsMode) {
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(support::write_file(victim, "keep me\n"));
  std::string cal = dir_ + "/cal.cal", fresh = dir_ + "/new.cal";
  ASSERT_TRUE(support::write_file(cal, "Calendar [v2.0]\n"));
  ASSERT_EQ(chmod(cal.c_str(), 0640), 0);
  ASSERT_EQ(symlink(victim.c_str(), (cal + ".tmp").c_str()), 0);
  mode_t old_mask = umask(022);
  begin();
  umask(old_mask);
  eval_quoted("calendar calmain ", cal);
  eval("calmain option deleted {1}; calmain save [calmain main]");
  eval_quoted("calendar fresh ", fresh);
  eval("fresh save [fresh main]");
  stop();
  EXPECT_EQ(read_file(victim), "keep me\n");
  struct stat st;
  ASSERT_EQ(lstat((cal + ".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link is left alone";
  ASSERT_EQ(lstat(cal.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(cal), "Calendar [v2.0]\ndeleted [1]\n");
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cal.cal", "cal.cal.tmp", "new.cal", "victim"}));
}

// The demo's reader of calendar files: one line per item of the calendar
// that the Datebook fixture becomes, every repeat form in it.
TEST(Showcal, OneLinePerItem) {
  support::Child show;
  ASSERT_TRUE(show.start(
      "tclsh", {"tclsh", HH_SOURCE_DIR "/scripts/showcal.tcl", HH_SOURCE_DIR "/tests/fixtures/datebook.cal"}))
      << show.error();
  EXPECT_TRUE(show.wait(60000));
  EXPECT_EQ(show.exit_code(), 0) << show.report();
  EXPECT_EQ(show.out(), read_file(HH_SOURCE_DIR "/tests/fixtures/datebook.show"));
}

// incalendar passes over items that never occur, and break ends it.
TEST_F(Store, InCalendarSkipsItemsWithoutOccurrence) {
  eval("set i [notice]; $i date [date make 1 1 2024]; $i deleteon [date make 1 1 2024]; calmain add $i");
  eval(
      "set i [notice]; $i dayrepeat 1 [date make 1 1 2024]; $i finish [date make 2 1 2024]; "
      "$i deleteon [date make 1 1 2024]; $i deleteon [date make 2 1 2024]; calmain add $i");
  std::string last = eval(
      "set i [notice]; $i weekdays 1; $i start [date make 1 1 2024]; "
      "$i finish [date make 7 1 2024]; calmain add $i; set i");
  eval("set i [notice]; $i date [date make 3 1 2024]; calmain add $i");
  EXPECT_EQ(eval("set n {}; calmain incalendar [calmain main] it {lappend n $it}; set n"), last + " h4");
  EXPECT_EQ(eval("set n {}; calmain incalendar [calmain main] it {lappend n $it; break}; set n"), last);
}

}  // namespace
