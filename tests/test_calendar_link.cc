// The calendar program link against real children: the wrapper and the
// reply convention with tclsh, tclquote's words as tclsh reads them, reply
// parsing with a child that prints fixed bytes, and children that end.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "calendartest.h"
#include "support/alloc.h"

namespace {

using caltest::LinkTest;

// A plain tclsh that takes every byte as one character, leaves CR alone
// and writes each reply in one piece: the link reads a reply with one read,
// and tclsh's standard output is line-buffered by default, which would let
// the status line go out before the result.
class Tclsh : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    start("tclsh");
    eval(
        "fconfigure stdin -translation lf -encoding iso8859-1\n"
        "fconfigure stdout -translation lf -encoding iso8859-1 -buffering full");
  }
};

TEST_F(Tclsh, StatusLineAndResult) {
  EXPECT_EQ(Tcl_VarEval(&link_, "expr {", "6", "*7}", nullptr), 0);
  EXPECT_STREQ(link_.result, "42");
  // Nothing before the null pointer: the wrapper around an empty command.
  EXPECT_EQ(Tcl_VarEval(&link_, nullptr), 0);
  EXPECT_STREQ(link_.result, "");
  // The result is the text after the first newline, newlines and all.
  EXPECT_EQ(Tcl_Eval(&link_, "string cat a \\n b"), 0);
  EXPECT_STREQ(link_.result, "a\nb");
}

TEST_F(Tclsh, ErrorAndOtherCompletionCodes) {
  EXPECT_EQ(Tcl_Eval(&link_, "error {no such item}"), 1);
  EXPECT_STREQ(link_.result, "no such item");
  EXPECT_EQ(Tcl_Eval(&link_, "break"), 3);
  EXPECT_EQ(Tcl_Eval(&link_, "return -level 0 -code 7 seven"), 7);
  EXPECT_STREQ(link_.result, "seven");
  // The link goes on after each of them.
  EXPECT_EQ(Tcl_Eval(&link_, "set x ok"), 0);
  EXPECT_STREQ(link_.result, "ok");
}

// The write system calls this process has made so far.
long writes_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = -1;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

// A command of many pieces goes to the calendar program in one write, as
// the bytes it would have been in pieces.
TEST_F(Tclsh, CommandOfManyPiecesIsOneWrite) {
  writes_so_far();  // the first look may write itself (a sanitizer's runtime does)
  long before = writes_so_far();
  ASSERT_GE(before, 0) << "no write count in /proc/self/io";
  EXPECT_EQ(Tcl_VarEval(&link_, "string cat", " a", " b", " c", " d", " e", " f", nullptr), 0);
  EXPECT_EQ(writes_so_far() - before, 1);
  EXPECT_STREQ(link_.result, "abcdef");
}

// A reply over 4,095 bytes is taken as far as 4,095 bytes, still ended by
// a NUL inside the buffer.
TEST_F(Tclsh, LongReplyIsCutAt4095Bytes) {
  EXPECT_EQ(Tcl_Eval(&link_, "string repeat x 5000"), 0);
  EXPECT_EQ(std::strlen(link_.result), 4093u);  // 4,095 less the status line "0\n"
  EXPECT_EQ(std::string(link_.result), std::string(4093, 'x'));
}

// Every byte value but NUL, one at a time and all together, and the
// characters the wrapper and Tcl care about: each arrives as one word,
// unchanged, and nothing in it is run.
TEST_F(Tclsh, QuotedTextArrivesAsOneWordUnchanged) {
  std::string marker = dir_ + "/evaluated";
  std::vector<std::string> texts = {"[exec touch " + marker + "]",
                                    "$env(HOME)",
                                    "\\",
                                    "\\\\",
                                    "\"",
                                    "{",
                                    "}",
                                    "}{",
                                    "]",
                                    ";",
                                    "\n",
                                    "a\\\nb",
                                    "ends in a backslash\\",
                                    "[set x 1]; set y 2",
                                    "{*}{a b}",
                                    "",
                                    "#"};
  std::string all;
  for (int c = 1; c < 256; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)));
    all += static_cast<char>(c);
  }
  texts.push_back(all);
  for (const std::string &t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    ASSERT_EQ(Tcl_VarEval(&link_, "set v ", tclquote(t.c_str()), nullptr), 0) << link_.result;
    EXPECT_EQ(std::string(link_.result), t);
    ASSERT_EQ(Tcl_VarEval(&link_, "llength [list ", tclquote(t.c_str()), "]", nullptr), 0);
    EXPECT_STREQ(link_.result, "1");
  }
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
}

TEST(Tclquote, EscapesExactlyTheSixCharacters) {
  EXPECT_STREQ(tclquote(""), "\"\"");
  EXPECT_STREQ(tclquote("\\\"[{}$"), "\"\\\\\\\"\\[\\{\\}\\$\"");
  EXPECT_STREQ(tclquote("a]b;c\nd e"), "\"a]b;c\nd e\"");
}

// Without memory for the quoted text the program stops rather than leave
// a text out of the calendar.
TEST(Tclquote, NoMemoryEndsTheProgram) {
  EXPECT_EXIT(
      {
        pi_set_allocator(support::no_memory);
        tclquote("text");
      },
      testing::ExitedWithCode(1), "malloc\\(\\): " + std::string(std::strerror(ENOMEM)));
}

struct ReplyCase {
  const char *name;
  const char *printf_args;  // what the child prints before it waits for its input's end
  int code;
  const char *result;
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class Reply : public LinkTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(Reply, StatusLineIsReadAsANumber) {
  const ReplyCase &c = GetParam();
  start(std::string("printf ") + c.printf_args + "; cat >/dev/null");
  EXPECT_EQ(Tcl_Eval(&link_, "anything"), c.code);
  EXPECT_STREQ(link_.result, c.result);
}

INSTANTIATE_TEST_SUITE_P(Replies, Reply,
                         testing::Values(ReplyCase{"ZeroAndNewline", "'0\\n'", 0, ""},
                                         ReplyCase{"ErrorWithMessage", "'1\\nboom'", 1, "boom"},
                                         ReplyCase{"NoNewlineIsAllStatus", "17", 17, ""},
                                         ReplyCase{"SignedCode", "%b '-2\\nx\\ny'", -2, "x\ny"},
                                         ReplyCase{"NoDigits", "'abc\\nz'", 0, "z"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A child that ends at once, or a command the shell cannot find: the reply
// pipe is at its end, the reply is empty, and the link does not wait.
TEST_F(LinkTest, ChildThatEndsGivesTheEmptyReply) {
  for (const char *cmd : {"tclsh /dev/null", "no-such-calendar-program -f -"}) {
    SCOPED_TRACE(cmd);
    start(cmd);
    EXPECT_EQ(Tcl_Eval(&link_, "set x 1"), 0);
    EXPECT_STREQ(link_.result, "");
    EXPECT_FALSE(ical_answered());
    // Writing to the pipe of a child that is gone does not stop the program.
    EXPECT_EQ(Tcl_Eval(&link_, std::string(100000, 'x').c_str()), 0);
    stop();
  }
}

TEST_F(LinkTest, DosendAndDoread) {
  start("tclsh");
  dosend("puts -nonewline [expr {1+2}]\n", link_.w);
  char buf[4097];
  doread(buf, link_.r);
  EXPECT_STREQ(buf, "3");
  doread(buf, -1);  // a read that fails stores the empty text
  EXPECT_STREQ(buf, "");
}

}  // namespace
