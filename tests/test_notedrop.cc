// notedrop end to end against the virtual handheld: the memos, their
// categories and the sync as the handheld saw them.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hhproto/dlp.h"
#include "tooltest.h"
#include "vhh/vhh.h"

namespace {

using namespace std::string_literals;
using tooltest::ClosingCallCase;
using tooltest::Plain;

// A Memo application-info block with these category names (at most 16
// bytes each; a 16-byte name has no NUL in its field).
vhh::Bytes memo_appinfo(const std::vector<std::string> &names) {
  vhh::Bytes b(278, 0);
  for (std::size_t i = 0; i < names.size() && i < 16; ++i) {
    std::memcpy(b.data() + 2 + 16 * i, names[i].data(), std::min<std::size_t>(names[i].size(), 16));
    b[258 + i] = static_cast<std::uint8_t>(i);
  }
  b[274] = 15;
  return b;
}

struct Memo {
  int category;
  std::string text;  // without the record's NUL
  bool operator==(const Memo &o) const { return category == o.category && text == o.text; }
};
std::ostream &operator<<(std::ostream &os, const Memo &m) {
  return os << "{cat " << m.category << ", \"" << m.text << "\"}";
}

class Notedrop : public tooltest::ToolTest {
 protected:
  Notedrop() : ToolTest("notedrop") {}
  void SetUp() override {
    ToolTest::SetUp();
    if (HasFatalFailure()) return;
    // Category 4 is named "7", category 6 fills its 16 bytes.
    set_categories({"Unfiled", "Personal", "Business", "Ideas", "7", "", "ABCDEFGHIJKLMNOP"});
  }

  void set_categories(const std::vector<std::string> &names) {
    auto db = server_.database("MemoDB");
    ASSERT_TRUE(db.has_value());
    db->appInfo = memo_appinfo(names);
    server_.put_database(*db);
  }

  // Writes a file under the test's directory; returns the name relative to
  // it, as the tool is run there.
  std::string file(const std::string &name, const std::string &content) {
    ToolTest::file(name, content);
    return name;
  }

  // Runs notedrop in the test's directory, so file names go as typed.
  vhh::RunResult run(const std::vector<std::string> &args) { return run_tool(args, {}, {}, dir_); }

  std::vector<Memo> memos() const {
    std::vector<Memo> out;
    for (const auto &rec : server_.records("MemoDB")) {
      // Every memo record is its text and exactly one NUL.
      EXPECT_FALSE(rec.data.empty());
      EXPECT_EQ(rec.data.back(), 0);
      std::string text(rec.data.begin(), rec.data.end());
      if (!text.empty()) text.pop_back();
      EXPECT_EQ(text.find('\0'), std::string::npos);
      out.push_back({rec.category, text});
    }
    return out;
  }

  void expect_complete_sync() {
    std::vector<std::uint8_t> fns = server_.functions();
    ASSERT_GE(fns.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(fns.begin(), fns.begin() + 4),
              (std::vector<std::uint8_t>{0x10, 0x2E, 0x17, 0x1B}));
    EXPECT_EQ(std::vector<std::uint8_t>(fns.end() - 4, fns.end()),
              (std::vector<std::uint8_t>{0x19, 0x11, 0x2A, 0x2F}));
    expect_sync_finished("Wrote memo to Pilot.\n");
    EXPECT_EQ(server_.open_handles(), 0u);
    for (const auto &rec : server_.records("MemoDB")) EXPECT_EQ(rec.attr, 0);
    // Card 0, read-write; the whole block from offset 0 read once; every
    // write a new record (ID 0) with flags 0 into the handle that is closed.
    EXPECT_EQ(args_of(0x17), (std::vector<vhh::Bytes>{{0x00, 0xC0, 'M', 'e', 'm', 'o', 'D', 'B', 0x00}}));
    std::vector<vhh::Bytes> closes = args_of(0x19);
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_EQ(closes[0].size(), 1u);
    std::uint8_t h = closes[0][0];
    EXPECT_EQ(args_of(0x1B), (std::vector<vhh::Bytes>{{h, 0, 0, 0, 0xFF, 0xFF}}));
    std::vector<vhh::Bytes> writes = args_of(0x21);
    std::vector<Memo> held = memos();
    ASSERT_EQ(writes.size(), held.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      ASSERT_GE(writes[i].size(), 8u);
      EXPECT_EQ(vhh::Bytes(writes[i].begin(), writes[i].begin() + 8),
                (vhh::Bytes{h, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(held[i].category)}));
    }
  }
};

struct CategoryCase {
  const char *name;
  std::vector<std::string> args;  // "@x" is a file holding "x"
  std::vector<Memo> memos;
};
// Failure reports name the case, not its bytes.
void PrintTo(const CategoryCase &c, std::ostream *os) { *os << c.name; }

class NotedropCategories : public Notedrop, public ::testing::WithParamInterface<CategoryCase> {};

TEST_P(NotedropCategories, EachFileGoesToTheLastNamedCategory) {
  std::vector<std::string> args;
  for (const auto &a : GetParam().args)
    args.push_back(a.size() > 1 && a[0] == '@' ? file(a.substr(1) + ".txt", a.substr(1)) : a);
  vhh::RunResult r = run(args);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(memos(), GetParam().memos);
  expect_complete_sync();
}

INSTANTIATE_TEST_SUITE_P(
    Args, NotedropCategories,
    ::testing::Values(
        CategoryCase{"NameIgnoringCase",
                     {"@a", "-c", "business", "@b", "@c"},
                     {{0, "a.txt\na"}, {2, "b.txt\nb"}, {2, "c.txt\nc"}}},
        CategoryCase{"NameBeatsNumber", {"-c", "7", "@a"}, {{4, "a.txt\na"}}},
        CategoryCase{
            "NumberWhenNoName", {"-c", "3", "@a", "-c", " +20", "@b"}, {{3, "a.txt\na"}, {20, "b.txt\nb"}}},
        CategoryCase{"UnmatchedNameIsZero",
                     {"-c", "Ideas", "@a", "-c", "Nowhere", "@b"},
                     {{3, "a.txt\na"}, {0, "b.txt\nb"}}},
        CategoryCase{"EmptyArgumentMatchesFirstEmptyName", {"-c", "", "@a"}, {{5, "a.txt\na"}}},
        CategoryCase{"FullSixteenByteName", {"-c", "abcdefghijklmnop", "@a"}, {{6, "a.txt\na"}}},
        CategoryCase{"ComparedOverSixteenBytesOnly", {"-c", "ABCDEFGHIJKLMNOPQ", "@a"}, {{6, "a.txt\na"}}},
        CategoryCase{"WholeNameMustMatch", {"-c", "BUSINESS!", "@a"}, {{0, "a.txt\na"}}},
        CategoryCase{"LastDashCTakesNothing", {"-c", "Personal", "@a", "-c"}, {{1, "a.txt\na"}}},
        CategoryCase{"CategoryButNoFile", {"-c", "Business"}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

struct ContentCase {
  const char *name;
  std::string file;  // name as typed
  std::string content;
  std::string memo;  // text of the memo
};
// Failure reports name the case, not its bytes.
void PrintTo(const ContentCase &c, std::ostream *os) { *os << c.name; }

class NotedropContent : public Notedrop, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(NotedropContent, MemoIsNameLineFeedContents) {
  const ContentCase &c = GetParam();
  vhh::RunResult r = run({file(c.file, c.content)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, c.memo}}));
  expect_complete_sync();
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotedropContent,
    ::testing::Values(ContentCase{"EmptyFile", "empty.txt", "", "empty.txt\n"},
                      ContentCase{"PathAsTyped", "sub/dir/note.txt", "hello\n", "sub/dir/note.txt\nhello\n"},
                      ContentCase{"CrLfBecomesLf", "crlf.txt", "one\r\ntwo\r\nlone\rcr\n",
                                  "crlf.txt\none\ntwo\nlone\rcr\n"},
                      ContentCase{"NulEndsMemo", "nul.txt", "before\0after\n"s, "nul.txt\nbefore"},
                      ContentCase{"FinalCtrlZDropped", "z.txt", "text\x1a", "z.txt\ntext"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Notedrop, AbsolutePathAsTyped) {
  std::string path = dir_ + "/" + file("abs.txt", "x");
  vhh::RunResult r = run({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, path + "\nx"}}));
}

TEST_F(Notedrop, MissingMemoDB) {
  ASSERT_TRUE(server_.remove_database("MemoDB"));
  vhh::RunResult r = run({file("a.txt", "a")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to open MemoDB\n");
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Unable to open MemoDB.\n"});
  EXPECT_EQ(server_.count(0x21), 0u);
  EXPECT_EQ(server_.count(0x11), 0u);
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
  EXPECT_EQ(server_.end_of_sync_code(), 0);
}

TEST_F(Notedrop, MissingFileAfterEarlierOnes) {
  vhh::RunResult r =
      run({file("a.txt", "a"), "-c", "Business", file("b.txt", "b"), "gone.txt", file("c.txt", "c")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fopen: "s + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, "a.txt\na"}, {2, "b.txt\nb"}}));
  EXPECT_EQ(server_.count(0x19), 0u);
  EXPECT_EQ(server_.count(0x11), 0u);
  EXPECT_TRUE(server_.sync_log().empty());
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
  EXPECT_EQ(server_.end_of_sync_code(), 0);
}

// Without the block no name is known: every category argument is a number.
TEST_F(Notedrop, UnreadableAppBlockTakesNumbers) {
  server_.fail_call(0x1B, vhh::kErrNotFound);
  vhh::RunResult r = run({"-c", "Business", file("a.txt", "a"), "-c", "7", file("b.txt", "b")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, "a.txt\na"}, {7, "b.txt\nb"}}));
}

// A short block holds only the names within it, a name up to its NUL; the
// names it does not hold match nothing, not even an empty argument.
TEST_F(Notedrop, ShortAppBlock) {
  vhh::Bytes block = memo_appinfo({"Unfiled", "Business", "Ideas", "Travel"});
  block.resize(2 + 16 * 2 + 6);  // the third name and its NUL, then cut
  auto db = server_.database("MemoDB");
  db->appInfo = block;
  server_.put_database(*db);
  vhh::RunResult r = run({"-c", "business", file("a.txt", "a"), "-c", "", file("b.txt", "b"), "-c", "ideas",
                          file("c.txt", "c"), "-c", "travel", file("d.txt", "d")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(memos(), (std::vector<Memo>{{1, "a.txt\na"}, {0, "b.txt\nb"}, {2, "c.txt\nc"}, {0, "d.txt\nd"}}));
}

TEST_F(Notedrop, UnreadUserRecordIsNotWrittenBack) {
  server_.fail_call(0x10, vhh::kErrSystem);
  vhh::RunResult r = run({file("a.txt", "a")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, "a.txt\na"}}));
  EXPECT_EQ(server_.count(0x11), 0u);
  EXPECT_EQ(server_.sync_log(), std::vector<std::string>{"Wrote memo to Pilot.\n"});
}

// A memo write that fails is reported with its file; the other memos go
// in, the sync ends as usual, and the exit status says that not all went in.
TEST_F(Notedrop, RefusedWriteIsReportedAndTheOthersInstalled) {
  server_.fail_call(0x21, vhh::kErrSpace, 2);
  vhh::RunResult r = run({file("a.txt", "a"), file("b.txt", "b"), file("c.txt", "c")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tool_ + ": b.txt not installed: dlp_WriteRecord: Not enough space\n");
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, "a.txt\na"}, {0, "c.txt\nc"}}));
  EXPECT_EQ(server_.functions(),
            (std::vector<std::uint8_t>{0x10, 0x2E, 0x17, 0x1B, 0x21, 0x21, 0x21, 0x19, 0x11, 0x2A, 0x2F}));
  expect_sync_finished("Wrote memo to Pilot.\n");
}

class NotedropClosingCall : public Notedrop, public ::testing::WithParamInterface<ClosingCallCase> {};

// A call after the memos that the handheld refuses is reported by name; the
// steps after it are still made, and the exit status is 1.
TEST_P(NotedropClosingCall, RefusalReportedAndTheSyncEnded) {
  server_.fail_call(GetParam().function, vhh::kErrSystem, 1);
  vhh::RunResult r = run({file("a.txt", "a")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tool_ + ": " + GetParam().name + ": General System error\n");
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, "a.txt\na"}}));
  std::vector<std::uint8_t> fns = {0x10, 0x2E, 0x17, 0x1B, 0x21, 0x19, 0x11, 0x2A, 0x2F};
  if (GetParam().function == 0x2F) fns.push_back(0x2F);  // the close sends it again
  EXPECT_EQ(server_.functions(), fns);
  EXPECT_EQ(server_.end_of_sync_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, NotedropClosingCall, ::testing::ValuesIn(tooltest::kClosingCalls),
                         [](const auto &info) { return std::string(info.param.name); });

// The largest memo one record write carries goes in whole; one byte more is
// reported and skipped, and the next file still goes in.
TEST_F(Notedrop, MemoTooLongIsReportedNotCut) {
  // The record: name, line feed, contents, NUL: at most 65,521 bytes.
  std::string fits(DLP_MAX_RECORD_DATA - 1 - 6 - 1, 'x');  // "f1.txt"
  std::string over(DLP_MAX_RECORD_DATA - 1 - 6, 'y');      // "f2.txt", one byte more
  vhh::RunResult r = run({file("f1.txt", fits), file("f2.txt", over), file("f3.txt", "z")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("f2.txt is too long"), std::string::npos) << r.err;
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, "f1.txt\n" + fits}, {0, "f3.txt\nz"}}));
  expect_complete_sync();
}

TEST_F(Notedrop, PipeIsReadToItsEnd) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text(20000, 'p');
  text += "\r\nend";
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  vhh::RunResult r = run({"fifo"});
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(memos(), (std::vector<Memo>{{0, "fifo\n" + std::string(20000, 'p') + "\nend"}}));
}

TEST_F(Notedrop, UsageWithOnlyAPort) {
  Plain r = run_plain({"notedrop", "pts/0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage:notedrop com# [-c category] file [file] ...\n");
}

TEST_F(Notedrop, PortNameTooLongIsRefused) {
  // Below /dev/ the name is "pts/123456789": 13 characters.
  Plain r = run_plain({"notedrop", "/dev/pts/123456789", "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pi_bind: "s + std::strerror(ENAMETOOLONG) + "\n");
}

}  // namespace
