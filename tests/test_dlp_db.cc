// The database, record, resource, block and preference calls against the
// virtual handheld, in process: exact request bytes, trace text, short and
// hostile responses, and the version-1.0 emulations as the handheld saw them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "calltable.h"
#include "hhproto/dlp.h"
#include "hhproto/socket.h"
#include "support/capture.h"
#include "support/session.h"
#include "vhh/server.h"
#include "vhh/vhh.h"
#include "vhh/wire.h"

namespace {

using vhh::Bytes;

// Packs four characters with the first in the top byte, so code("DATA") is 0x44415441, the order
// in which type and creator codes stand in the request bytes. The casts to uint8_t keep a
// character of 0x80 or above from being sign-extended over its neighbours. The argument must have
// at least four readable characters, which is why shorter codes are padded with a space, as in
// "big " and "two ".
std::uint32_t code(const char *c) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint8_t(c[3]);
}

using support::hex;

// The second argument has to give the same letter case as the request strings from s.since():
// hexs() builds expected entries such as open_read from this text and they are compared as plain
// strings.
std::string tohex(const Bytes &b) { return vhh::wire::hex_text(b, true); }

// The hex dump layout of the trace: offset, 16 bytes in hex, the text.
std::string dump(const Bytes &b) {
  // Rebuilds the expected dump independently of the library, one row for 16 bytes. For "abc" the
  // row is "0000  61 62 63 ", then 13 blank groups of three spaces, two spaces, "abc" and a
  // newline. Empty input gives an empty string, so the cases that end in "and 0 bytes:" expect
  // nothing after that line.
  std::string s;
  // The longest text written here is the offset: at most eight hex digits for a 32-bit unsigned,
  // two spaces and the NUL, which fits in 16.
  char t[16];
  for (std::size_t off = 0; off < b.size(); off += 16) {
    std::snprintf(t, sizeof t, "%.4x  ", unsigned(off));
    s += t;
    for (std::size_t i = 0; i < 16; i++) {
      if (off + i < b.size()) {
        std::snprintf(t, sizeof t, "%.2x ", b[off + i]);
        s += t;
      } else {
        // Pads a short last row with the width of one "xx " group, so that the text column starts
        // at the same place in each row.
        s += "   ";
      }
    }
    s += "  ";
    for (std::size_t i = off; i < b.size() && i < off + 16; i++)
      s += (b[i] >= 0x20 && b[i] <= 0x7E) ? char(b[i]) : '.';
    s += "\n";
  }
  return s;
}

// A response with an 8-bit-form argument of data.
Bytes resp(std::uint8_t fn, const Bytes &data) {
  // The vector starts zero-filled, so bytes 2 and 3, the error code, stay 0 and the answer reads
  // as a success. A short answer built here therefore fails on its length and not on a handheld
  // error. With 47 data bytes for call 0x16 the response is 53 bytes and starts 96 01 00 00 20 2F.
  Bytes out(6 + data.size());
  out[0] = std::uint8_t(fn | 0x80);
  out[1] = 1;
  out[4] = 0x20;
  // One byte holds the length, so data must not exceed 255 bytes; a larger size would wrap in the
  // cast. The largest use below is 88 bytes.
  out[5] = std::uint8_t(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 6);
  return out;
}

// A reference to the function itself, used to write dates as year, month, day, hour, minute,
// second, both for the virtual databases and for the expected results.
constexpr auto &local = vhh::wire::local_time;

// ctime() ends its text with a newline, so the expected traces have none after a ct() call. It
// also returns a pointer to a static buffer; copying it into a string at once lets several dates
// be joined in one expression. It formats in local time, so expected dates are computed at run
// time and not written as literals.
std::string ct(std::time_t t) { return std::ctime(&t); }

using support::Session;

// Traces one stretch of calls into a string.
class TraceCapture {
 public:
  // The member cap_ is constructed before this body runs, so stderr is already being captured when
  // tracing is switched on and the first trace line is not lost.
  TraceCapture() { dlp_trace = 1; }
  // Ends the stretch: it fetches the text and then switches tracing off, so calls made afterwards
  // add no trace. Nothing else in this class clears dlp_trace, so a test that creates a
  // TraceCapture has to call take(). To trace a later stretch, the tests create a new object.
  std::string take() {
    std::string s = cap_.take();
    dlp_trace = 0;
    return s;
  }

 private:
  support::Capture cap_{STDERR_FILENO};
};

// The attribute bits are given as the handheld reports them and the category separately. In the
// traces 0x40 shows as Dirty and 0x98 as Deleted Secret Archive, that is 0x80, 0x10 and 0x08
// together.
vhh::Record rec(std::uint32_t id, std::uint8_t attr, std::uint8_t cat, const Bytes &data = {}) {
  vhh::Record r;
  r.id = id;
  r.attr = attr;
  r.category = cat;
  r.data = data;
  return r;
}

// Type and creator go through code(), so both need four characters. The rom flag decides which
// list the database is found in: 0x80 requests see the RAM entries, 0x40 requests the ROM ones.
vhh::Database db(const std::string &name, const char *type, const char *creator, std::uint16_t flags = 0,
                 bool rom = false) {
  vhh::Database d;
  d.name = name;
  d.type = code(type);
  d.creator = code(creator);
  d.flags = flags;
  d.rom = rom;
  // All three dates are equal, so the trace of an entry made here can be checked against a single
  // value, as std_date does for "Res".
  d.crdate = d.moddate = d.backupdate = local(2023, 6, 1, 0, 0, 0);
  return d;
}

using calltable::run_calls;
using calltable::with_descriptor;
using Case = calltable::CallCase;

// ---------------------------------------------------------------------------
// Database calls

class DatabaseCalls : public ::testing::Test {
 protected:
  // The order of the put_database calls fixes the list positions the tests rely on: Test is RAM 0,
  // Res is RAM 1, RomA is ROM 0 and RomB is ROM 1. Inserting another database before one of these
  // shifts the expected indexes and request strings.
  void SetUp() override {
    vhh::Database t = db("Test", "DATA", "test", 0x0008);
    t.version = 3;
    t.modnum = 7;
    t.crdate = local(2024, 2, 3, 4, 5, 6);
    t.moddate = local(2024, 2, 4, 0, 0, 0);
    t.backupdate = local(2024, 2, 5, 0, 0, 0);
    t.records = {rec(0x10, 0, 1, hex("616263")), rec(0x11, 0x40, 2, hex("7879"))};
    s.server().put_database(t);
    s.server().put_database(db("Res", "rsrc", "test", 0x0021));
    s.server().put_database(db("RomA", "appl", "aaaa", 0x0003, true));
    s.server().put_database(db("RomB", "appl", "bbbb", 0x0003, true));
    // Takes the system's own database off the RAM list, so that RAM index 2 is past the end. The
    // search tests expect exactly that failing read before the walk turns to ROM.
    s.server().remove_database("System Preferences");
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests can use the
    // descriptor without checking it again.
    ASSERT_GE(s.accept(), 0) << s.error();
  }
  Session s;
};

// The cases share one session and run in order, so later ones depend on earlier ones. Test and Res
// hold handles 1 and 2, the RomA case gets 3 and CreateDB gets 4, which CloseDB then closes before
// DeleteDB removes "New". Moving or adding an open or create case changes the handles in the cases
// after it.
TEST_F(DatabaseCalls, RequestsTracesAndResults) {
  int h1 = -1, h2 = -1;
  // Opening the two databases first also changes what the list calls report: bit 0x8000 is added
  // to their flags. Test was stored with 0x0008 and is listed as 0x8008, Res with 0x0021 and is
  // listed as 0x8021.
  ASSERT_EQ(1, dlp_OpenDB(s.sd(), 0, dlpOpenReadWrite, "Test", &h1));
  ASSERT_EQ(1, dlp_OpenDB(s.sd(), 0, dlpOpenRead, "Res", &h2));
  ASSERT_EQ(1, h1);
  ASSERT_EQ(2, h2);
  DBInfo info;
  int handle = -1, count = -1;
  std::time_t created = local(2024, 2, 3, 4, 5, 6);
  std::time_t std_date = local(2023, 6, 1, 0, 0, 0);

  // A case holds a label, an optional step that prepares the server, the call, its expected return
  // value, the request bytes and the trace, where %d stands for the descriptor. ReadDBList returns
  // the size of the answer: 48 fixed bytes plus the name and its NUL, so 53 for "Test" and 52 for
  // "Res". In its request the four argument bytes are flags, card and a two-byte start index.
  std::vector<Case> cases = {
      {"ReadDBList RAM 0", nullptr, [&](int sd) { return dlp_ReadDBList(sd, 0, dlpDBListRAM, 0, &info); }, 53,
       "16 01 A0 00 00 04 80 00 00 00",
       "DLP %d: ReadDBList\n"
       " Wrote: Cardno: 0, Start: 0, Flags: RAM (0x80)\n"
       "Result: No error, 53 bytes\n"
       "  Read: Name: 'Test', Version: 3, More: Yes\n"
       "        Creator: 'test', Type: 'DATA', Flags: Backup Open (0x8008)\n"
       "        Modnum: 7, Index: 0, Creation date: " +
           ct(created) + "        Modification date: " + ct(local(2024, 2, 4, 0, 0, 0)) +
           "        Backup date: " + ct(local(2024, 2, 5, 0, 0, 0))},
      {"ReadDBList both lists, flags in trace order", nullptr,
       [&](int sd) { return dlp_ReadDBList(sd, 0, 0xC0, 1, &info); }, 52, "16 01 A0 00 00 04 C0 00 00 01",
       "DLP %d: ReadDBList\n"
       " Wrote: Cardno: 0, Start: 1, Flags: ROM RAM (0xC0)\n"
       "Result: No error, 52 bytes\n"
       "  Read: Name: 'Res', Version: 0, More: Yes\n"
       "        Creator: 'test', Type: 'rsrc', Flags: Resource Reset Open (0x8021)\n"
       "        Modnum: 0, Index: 1, Creation date: " +
           ct(std_date) + "        Modification date: " + ct(std_date) +
           "        Backup date: " + ct(std_date)},
      {"ReadDBList no list", nullptr, [&](int sd) { return dlp_ReadDBList(sd, 0, 0, 0, &info); }, -4,
       "16 01 A0 00 00 04 00 00 00 00",
       "DLP %d: ReadDBList\n"
       " Wrote: Cardno: 0, Start: 0, Flags: None (0x00)\n"
       "Result: Error: Invalid parameter (-4)\n"},
      {"ReadDBList 47 bytes", [](vhh::Server &v) { v.respond_raw(0x16, resp(0x16, Bytes(47, 0))); },
       [&](int sd) { return dlp_ReadDBList(sd, 0, dlpDBListRAM, 0, &info); }, -128,
       "16 01 A0 00 00 04 80 00 00 00",
       "DLP %d: ReadDBList\n"
       " Wrote: Cardno: 0, Start: 0, Flags: RAM (0x80)\n"
       "Result: Read 47 bytes, expected at least 48\n"},
      {"OpenDB read-write", nullptr,
       [&](int sd) { return dlp_OpenDB(sd, 0, dlpOpenReadWrite, "RomA", &handle); }, -15,
       "17 01 A0 00 00 07 00 C0 52 6F 6D 41 00",
       "DLP %d: OpenDB\n"
       " Wrote: Cardno: 0, Name: 'RomA', Mode: Read Write (0xC0)\n"
       "Result: Error: Read only (-15)\n"},
      {"OpenDB empty name sends its NUL", nullptr, [&](int sd) { return dlp_OpenDB(sd, 0, 0, "", &handle); },
       -5, "17 01 A0 00 00 03 00 00 00",
       "DLP %d: OpenDB\n"
       " Wrote: Cardno: 0, Name: '', Mode: None (0x00)\n"
       "Result: Error: Not found (-5)\n"},
      {"OpenDB", nullptr,
       [&](int sd) { return dlp_OpenDB(sd, 0, dlpOpenRead | dlpOpenSecret, "RomA", &handle); }, 1,
       "17 01 A0 00 00 07 00 90 52 6F 6D 41 00",
       "DLP %d: OpenDB\n"
       " Wrote: Cardno: 0, Name: 'RomA', Mode: Read Secret (0x90)\n"
       "Result: No error, 1 bytes\n"
       "  Read: Handle: 3\n"},
      {"OpenDB without data",
       [](vhh::Server &v) {
         // A successful answer whose one argument has length 0. The call must notice that the
         // handle byte is not there and return -128, and not take a handle from beyond the
         // argument.
         v.respond_raw(0x17, {0x97, 0x01, 0, 0, 0x20, 0});
       },
       [&](int sd) { return dlp_OpenDB(sd, 0, dlpOpenRead, "RomB", &handle); }, -128,
       "17 01 A0 00 00 07 00 80 52 6F 6D 42 00",
       "DLP %d: OpenDB\n"
       " Wrote: Cardno: 0, Name: 'RomB', Mode: Read (0x80)\n"
       "Result: Read 0 bytes, expected at least 1\n"},
      {"CreateDB", nullptr,
       [&](int sd) {
         // The argument is creator, type, card, a zero byte, flags, version, then the name with
         // its NUL: 4 + 4 + 1 + 1 + 2 + 2 + 4 = 18, the 0x12 in the request. Passing nullptr for
         // the handle is allowed, and the trace still shows the handle that came back.
         return dlp_CreateDB(sd, (long)code("crea"), (long)code("typ1"), 0, 0x0009, 2, "New", nullptr);
       },
       1, "18 01 A0 00 00 12 63 72 65 61 74 79 70 31 00 00 00 09 00 02 4E 65 77 00",
       "DLP %d: CreateDB\n"
       " Wrote: Card: 0, version: 2, name 'New'\n"
       "        DB Flags: Resource Backup (0x09), Creator: 'crea', Type: 'typ1'\n"
       "Result: No error, 1 bytes\n"
       "  Read: Handle: 4\n"},
      {"CloseDB", nullptr, [&](int sd) { return dlp_CloseDB(sd, 4); }, 0, "19 01 A0 00 00 01 04",
       "DLP %d: CloseDB\n Wrote: Handle: 4\nResult: No error, 0 bytes\n"},
      {"DeleteDB", nullptr, [&](int sd) { return dlp_DeleteDB(sd, 0, "New"); }, 0,
       "1A 01 A0 00 00 06 00 00 4E 65 77 00",
       "DLP %d: DeleteDB\n Wrote: Cardno: 0, Name: 'New'\nResult: No error, 0 bytes\n"},
      {"ReadOpenDBInfo", nullptr, [&](int sd) { return dlp_ReadOpenDBInfo(sd, 1, &count); }, 2,
       "2B 01 A0 00 00 01 01",
       "DLP %d: ReadOpenDBInfo\n Wrote: Handle: 1\nResult: No error, 2 bytes\n"
       "  Read: 2 records\n"},
      {"ReadOpenDBInfo one byte", [](vhh::Server &v) { v.respond_raw(0x2B, resp(0x2B, {0x01})); },
       [&](int sd) { return dlp_ReadOpenDBInfo(sd, 1, nullptr); }, -128, "2B 01 A0 00 00 01 01",
       "DLP %d: ReadOpenDBInfo\n Wrote: Handle: 1\n"
       "Result: Read 1 bytes, expected at least 2\n"},
      {"MoveCategory", nullptr, [&](int sd) { return dlp_MoveCategory(sd, 1, 2, 5); }, 0,
       "2C 01 A0 00 00 04 01 02 05 00",
       "DLP %d: MoveCategory\n Wrote: Handle: 1, From: 2, To: 5\n"
       "Result: No error, 0 bytes\n"},
      {"ResetDBIndex", nullptr, [&](int sd) { return dlp_ResetDBIndex(sd, 1); }, 0, "30 01 A0 00 00 01 01",
       "DLP %d: ResetDBIndex\n Wrote: Handle: 1\nResult: No error, 0 bytes\n"},
      {"ResetSyncFlags", nullptr, [&](int sd) { return dlp_ResetSyncFlags(sd, 1); }, 0,
       "27 01 A0 00 00 01 01", "DLP %d: ResetSyncFlags\n Wrote: Handle: 1\nResult: No error, 0 bytes\n"},
      {"CleanUpDatabase", nullptr, [&](int sd) { return dlp_CleanUpDatabase(sd, 1); }, 0,
       "26 01 A0 00 00 01 01", "DLP %d: CleanUpDatabase\n Wrote: Handle: 1\nResult: No error, 0 bytes\n"},
      {"CleanUpDatabase handheld error", [](vhh::Server &v) { v.fail_call(0x26, 30); },
       [&](int sd) { return dlp_CleanUpDatabase(sd, 1); }, -30, "26 01 A0 00 00 01 01",
       "DLP %d: CleanUpDatabase\n Wrote: Handle: 1\nResult: Error: Unknown error (-30)\n"},
      {"CloseDB_All has no argument", nullptr, [&](int sd) { return dlp_CloseDB_All(sd); }, 0, "19 00",
       "DLP %d: CloseDB_all\nResult: No error, 0 bytes\n"},
  };
  run_calls(s, cases);
  // Set by the ReadOpenDBInfo case that passes &count: the two records put into Test by SetUp().
  // The one-byte case passes nullptr and so cannot change it.
  EXPECT_EQ(2, count);
  EXPECT_EQ(3, handle);  // the -128 open left it alone
}

// Checks where each field is taken from in the 48-byte head, and what happens to the caller's
// DBInfo when the answer is too short, exactly long enough, or carries a name without an end.
TEST_F(DatabaseCalls, ReadDBListFieldsAndShortResponse) {
  DBInfo info;
  ASSERT_EQ(53, dlp_ReadDBList(s.sd(), 0, dlpDBListRAM, 0, &info));
  EXPECT_NE(0, info.more);
  EXPECT_STREQ("Test", info.name);
  EXPECT_EQ(code("DATA"), info.type);
  EXPECT_EQ(code("test"), info.creator);
  EXPECT_EQ(3u, info.version);
  EXPECT_EQ(7u, info.modnum);
  EXPECT_EQ(local(2024, 2, 3, 4, 5, 6), info.crdate);
  EXPECT_EQ(0u, info.index);

  // 47 bytes: more goes to 0, nothing else changes.
  DBInfo before = info;
  // Filled with 0xFF and not 0, so that a field copied from the short answer in spite of the error
  // would differ from what info held before.
  s.server().respond_raw(0x16, resp(0x16, Bytes(47, 0xFF)));
  EXPECT_EQ(-128, dlp_ReadDBList(s.sd(), 0, dlpDBListRAM, 0, &info));
  EXPECT_EQ(0, info.more);
  EXPECT_STREQ("Test", info.name);
  EXPECT_EQ(before.type, info.type);
  EXPECT_EQ(before.crdate, info.crdate);

  // Exactly 48 bytes: success with an empty name.
  Bytes head(48, 0);
  // Numbers in the head are big-endian. Setting byte 47 alone gives index 9 because it is the low
  // byte of the pair 46 and 47, and byte 5 alone gives the misc flags. The name would start at
  // byte 48, which this answer does not have.
  head[2] = 0x80;                                // more
  head[5] = 0x07;                                // misc flags
  head[47] = 9;                                  // index
  for (int i = 18; i < 22; i++) head[i] = 0xFF;  // modnum, traced as signed 32 bits
  // A canned answer stays in force until it is cleared, so the 47-byte one is dropped before the
  // next is installed.
  s.server().clear_faults();
  s.server().respond_raw(0x16, resp(0x16, head));
  TraceCapture cap;
  EXPECT_EQ(48, dlp_ReadDBList(s.sd(), 0, dlpDBListRAM, 0, &info));
  // The same four 0xFF bytes appear as -1 in the trace and as 0xFFFFFFFF in the structure, so the
  // text must not be taken as the stored value.
  EXPECT_NE(std::string::npos, cap.take().find("        Modnum: -1, Index: 9, Creation date: "));
  EXPECT_EQ(0xFFFFFFFFu, info.modnum);
  EXPECT_STREQ("", info.name);
  // The byte is handed on as received, 0x80 and not 1. Callers should test more against zero.
  EXPECT_EQ(0x80, info.more);
  EXPECT_EQ(7u, info.miscflags);
  EXPECT_EQ(9u, info.index);

  // A name of 40 characters without NUL: the first 32, terminated.
  Bytes longname(48, 0);
  for (int i = 0; i < 40; i++) longname.push_back(std::uint8_t('a' + i % 26));
  s.server().clear_faults();
  s.server().respond_raw(0x16, resp(0x16, longname));
  // The return value counts the whole answer, 48 + 40 = 80, even though the name is cut. The 32
  // characters kept are a to z and then a to f.
  EXPECT_EQ(80, dlp_ReadDBList(s.sd(), 0, dlpDBListRAM, 0, &info));
  EXPECT_EQ(std::string("abcdefghijklmnopqrstuvwxyzabcdef"), info.name);
}

// The expected strings are the call number and the argument bytes in hex. "16:80000001" is
// ReadDBList with flags 0x80 for RAM, card 0 and start 1; "16:40000001" asks the same of the ROM
// list. One request is sent per entry, so the list of strings shows the exact path of the search.
TEST_F(DatabaseCalls, FindDBInfoWalksRamThenRomWithMark) {
  DBInfo info;
  // ROM entry RomB: RAM 0, 1, 2 (fails), ROM 0, 1.
  std::size_t m = s.mark();
  ASSERT_EQ(0, dlp_FindDBInfo(s.sd(), 0, 0, "RomB", 0, 0, &info));
  // Bit 0x1000 in the returned index marks a ROM hit and the low bits are the position in that
  // list: RomB at ROM 1 gives 0x1001. The mark is what lets a caller pass index + 1 back in and
  // carry on in the right list.
  EXPECT_EQ(0x1001u, info.index);
  EXPECT_STREQ("RomB", info.name);
  EXPECT_EQ(
      (std::vector<std::string>{"16:80000000", "16:80000001", "16:80000002", "16:40000000", "16:40000001"}),
      s.since(m));

  // Continuing after the ROM hit stays in the ROM list.
  m = s.mark();
  // 0x1001 + 1 is 0x1002, so the search asks for ROM entry 2 and does not go back to RAM.
  EXPECT_EQ(-1, dlp_FindDBInfo(s.sd(), 0, (int)info.index + 1, "RomB", 0, 0, &info));
  EXPECT_EQ((std::vector<std::string>{"16:40000002"}), s.since(m));
  EXPECT_EQ(0, info.more);

  // Anything matches: the first entry from start on, RAM first.
  ASSERT_EQ(0, dlp_FindDBInfo(s.sd(), 0, 1, nullptr, 0, 0, &info));
  EXPECT_STREQ("Res", info.name);
  EXPECT_EQ(1u, info.index);

  // Type and creator both have to match; the name is case-sensitive.
  ASSERT_EQ(0, dlp_FindDBInfo(s.sd(), 0, 0, nullptr, code("appl"), code("bbbb"), &info));
  EXPECT_STREQ("RomB", info.name);
  EXPECT_EQ(-1, dlp_FindDBInfo(s.sd(), 0, 0, "test", 0, 0, &info));
  EXPECT_EQ(-1, dlp_FindDBInfo(s.sd(), 0, 0, "Test", code("DATA"), code("none"), &info));

  // Start 0x1003 reads the ROM list from 3 only; an error there is -1.
  m = s.mark();
  s.server().fail_call(0x16, 1);
  EXPECT_EQ(-1, dlp_FindDBInfo(s.sd(), 0, 0x1003, nullptr, 0, 0, &info));
  EXPECT_EQ((std::vector<std::string>{"16:40000003"}), s.since(m));
  s.server().clear_faults();

  // A RAM failure is passed over: the search goes on in the ROM list.
  m = s.mark();
  // The third argument is the running number of the call that is to fail, counted over the whole
  // session. count + 1 hits just the next ReadDBList, the RAM read, and leaves the ROM read after
  // it to succeed. Without that argument, as in the step above, the failure lasts until
  // clear_faults().
  s.server().fail_call(0x16, 4, unsigned(s.server().count(0x16)) + 1);
  ASSERT_EQ(0, dlp_FindDBInfo(s.sd(), 0, 0, "RomA", 0, 0, &info));
  EXPECT_EQ(0x1000u, info.index);
  EXPECT_EQ((std::vector<std::string>{"16:80000000", "16:40000000"}), s.since(m));
}

TEST_F(DatabaseCalls, FindDBInfoEndsWhenThePeerDoesNotAdvance) {
  // Every answer claims index 0: each list is read twice, then given up.
  // The answers say more follow; after -1 more is 0 all the same.
  Bytes entry(48, 0);
  // Byte 2 is the more flag, while the index bytes 46 and 47 stay 0. In each list the first read
  // asks for 0 and gets 0; the second asks for 1 and gets 0 again. An answer below the index asked
  // for ends that list, which is what keeps the search from looping without end.
  entry[2] = 1;
  for (char c : std::string("Other")) entry.push_back(std::uint8_t(c));
  entry.push_back(0);
  s.server().respond_raw(0x16, resp(0x16, entry));
  DBInfo info;
  std::size_t m = s.mark();
  EXPECT_EQ(-1, dlp_FindDBInfo(s.sd(), 0, 0, "Test", 0, 0, &info));
  EXPECT_EQ((std::vector<std::string>{"16:80000000", "16:80000001", "16:40000000", "16:40000001"}),
            s.since(m));
  // A search that fails still leaves the last entry it read in info, so the return value and not
  // the name tells whether something was found.
  EXPECT_STREQ("Other", info.name);
  EXPECT_EQ(0, info.more);
}

TEST_F(DatabaseCalls, NamesTooLongForOneRequestAreRefused) {
  // The argument is card, mode, name and NUL, so a name of n characters needs n + 3 bytes.
  std::string name(DLP_MAX_ARGUMENT, 'n');  // with card, mode and NUL: 3 over
  std::size_t m = s.mark();
  // An arbitrary value that no open in this test would return, so that a write to the
  // out-parameter on the error path shows up.
  int handle = 77;
  errno = 0;
  EXPECT_EQ(-1, dlp_OpenDB(s.sd(), 0, dlpOpenRead, name.c_str(), &handle));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(77, handle);
  EXPECT_EQ(-1, dlp_DeleteDB(s.sd(), 0, name.c_str()));
  EXPECT_EQ(-1, dlp_CreateDB(s.sd(), 1, 2, 0, 0, 0, name.c_str(), &handle));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(-1, dlp_OpenDB(s.sd(), 0, dlpOpenRead, nullptr, &handle));
  EXPECT_EQ(EINVAL, errno);
  // An unchanged mark proves that the refused calls sent nothing: the size and null checks come
  // before the exchange with the handheld.
  EXPECT_EQ(m, s.mark());
  // The largest name that fits goes out whole (the handheld knows no such
  // database).
  std::string fits(DLP_MAX_ARGUMENT - 3, 'n');
  EXPECT_EQ(-5, dlp_OpenDB(s.sd(), 0, dlpOpenRead, fits.c_str(), &handle));
  EXPECT_EQ(std::size_t(DLP_MAX_ARGUMENT + 6), s.server().requests().back().bytes.size());
}

TEST(DatabaseCallsV1, MiscFlagsAreZeroOnVersion10) {
  Session s({.version = 0x0100});
  vhh::Database d = db("Test", "DATA", "test");
  // The stored value is not zero, so the 0 read back must come from the version rule and not from
  // an empty field.
  d.miscFlags = 0x07;
  s.server().put_database(d);
  ASSERT_GE(s.accept(), 0) << s.error();
  DBInfo info;
  ASSERT_GT(dlp_ReadDBList(s.sd(), 0, dlpDBListRAM, 0, &info), 0);
  EXPECT_EQ(0u, info.miscflags);
}

// ---------------------------------------------------------------------------
// Record calls

class RecordCalls : public ::testing::Test {
 protected:
  // The three records cover the cases the reads tell apart: 0x10 is clean and in category 1, 0x11
  // is dirty and in category 2, 0x12 is deleted, secret and archived, in category 1 and without
  // data. Their positions 0 to 2 are written into the expected requests and traces. The session
  // keeps its default version here, so the category calls use their V2 requests.
  void SetUp() override {
    vhh::Database t = db("Test", "DATA", "test");
    t.records = {rec(0x10, 0, 1, hex("616263")), rec(0x11, 0x40, 2, hex("7879")), rec(0x12, 0x98, 1)};
    s.server().put_database(t);
    ASSERT_GE(s.accept(), 0) << s.error();
    ASSERT_EQ(1, dlp_OpenDB(s.sd(), 0, dlpOpenReadWrite, "Test", &h));
    ASSERT_EQ(1, h);
  }
  Session s;
  int h = -1;
};

TEST_F(RecordCalls, RequestsTracesAndResults) {
  // The record reads take no buffer size and ask for up to 0xFFFF bytes, so the buffer has to hold
  // the largest possible answer.
  unsigned char buf[65536];
  recordid_t id = 0, ids[4] = {0, 0, 0, 0};
  int index = -1, size = -1, attr = -1, cat = -1;
  std::string abc = dump(hex("616263"));

  // Record reads return the data bytes alone, while the trace counts the 10-byte head too: 3 bytes
  // of "abc" appear as 13. A null buffer makes the request ask for length 0. The cases share the
  // handheld's position in the database: ResetDBIndex rewinds it, the next read then finds 0x11 at
  // index 1, and the modified read after that goes on to 0x12, which counts as modified although
  // its 0x40 bit is clear.
  std::vector<Case> cases = {
      {"ReadRecordByIndex", nullptr,
       [&](int sd) { return dlp_ReadRecordByIndex(sd, 1, 0, buf, &id, &size, &attr, &cat); }, 3,
       "20 01 A1 00 00 08 01 00 00 00 00 00 FF FF",
       "DLP %d: ReadRecordByIndex\n"
       " Wrote: Handle: 1, Index: 0\n"
       "Result: No error, 13 bytes\n"
       "  Read: ID: 0x00000010, Index: 0, Category: 1\n"
       "        Flags: None (0x00), and 3 bytes:\n" +
           abc},
      {"ReadRecordByIndex head only", nullptr,
       [&](int sd) { return dlp_ReadRecordByIndex(sd, 1, 2, nullptr, &id, &size, &attr, &cat); }, 0,
       "20 01 A1 00 00 08 01 00 00 02 00 00 00 00",
       "DLP %d: ReadRecordByIndex\n"
       " Wrote: Handle: 1, Index: 2\n"
       "Result: No error, 10 bytes\n"
       "  Read: ID: 0x00000012, Index: 2, Category: 1\n"
       "        Flags: Deleted Secret Archive (0x98), and 0 bytes:\n"},
      {"ReadRecordByIndex 9 bytes", [](vhh::Server &v) { v.respond_raw(0x20, resp(0x20, Bytes(9, 0x55))); },
       [&](int sd) { return dlp_ReadRecordByIndex(sd, 1, 1, buf, &id, &size, &attr, &cat); }, -128,
       "20 01 A1 00 00 08 01 00 00 01 00 00 FF FF",
       "DLP %d: ReadRecordByIndex\n"
       " Wrote: Handle: 1, Index: 1\n"
       "Result: Read 9 bytes, expected at least 10\n"},
      {"ReadRecordByIndex past the end", nullptr,
       [&](int sd) { return dlp_ReadRecordByIndex(sd, 1, 3, buf, &id, &size, &attr, &cat); }, -5,
       "20 01 A1 00 00 08 01 00 00 03 00 00 FF FF",
       "DLP %d: ReadRecordByIndex\n"
       " Wrote: Handle: 1, Index: 3\n"
       "Result: Error: Not found (-5)\n"},
      {"ReadRecordById", nullptr,
       [&](int sd) { return dlp_ReadRecordById(sd, 1, 0x11, buf, &index, &size, &attr, &cat); }, 2,
       "20 01 A0 00 00 0A 01 00 00 00 00 11 00 00 FF FF",
       "DLP %d: ReadRecordById\n"
       " Wrote: Handle: 1, Record ID: 0x00000011\n"
       "Result: No error, 12 bytes\n"
       "  Read: ID: 0x00000011, Index: 1, Category: 2\n"
       "        Flags: Dirty (0x40), and 2 bytes:\n" +
           dump(hex("7879"))},
      {"ReadNextModifiedRec", nullptr,
       [&](int sd) { return dlp_ReadNextModifiedRec(sd, 1, buf, &id, &index, &size, &attr, &cat); }, 2,
       "1F 01 A0 00 00 01 01",
       "DLP %d: ReadNextModifiedRec\n"
       " Wrote: Handle: 1\n"
       "Result: No error, 12 bytes\n"
       "  Read: ID: 0x00000011, Index: 1, Category: 2\n"
       "        Flags: Dirty (0x40), and 2 bytes:\n" +
           dump(hex("7879"))},
      {"ResetDBIndex", nullptr, [&](int sd) { return dlp_ResetDBIndex(sd, 1); }, 0, "30 01 A0 00 00 01 01",
       "DLP %d: ResetDBIndex\n Wrote: Handle: 1\nResult: No error, 0 bytes\n"},
      {"ReadNextRecInCategoryV2", nullptr,
       [&](int sd) { return dlp_ReadNextRecInCategory(sd, 1, 2, buf, &id, &index, &size, &attr); }, 2,
       "32 01 A0 00 00 02 01 02",
       "DLP %d: ReadNextRecInCategoryV2\n"
       " Wrote: Handle: 1, Category: 2\n"
       "Result: No error, 12 bytes\n"
       "  Read: ID: 0x00000011, Index: 1, Category: 2\n"
       "        Flags: Dirty (0x40), and 2 bytes:\n" +
           dump(hex("7879"))},
      {"ReadNextModifiedRecInCategoryV2", nullptr,
       [&](int sd) { return dlp_ReadNextModifiedRecInCategory(sd, 1, 1, buf, &id, &index, &size, &attr); }, 0,
       "33 01 A0 00 00 02 01 01",
       "DLP %d: ReadNextModifiedRecInCategoryV2\n"
       " Wrote: Handle: 1, Category: 1\n"
       "Result: No error, 10 bytes\n"
       "  Read: ID: 0x00000012, Index: 2, Category: 1\n"
       "        Flags: Deleted Secret Archive (0x98), and 0 bytes:\n"},
      {"ReadRecordIDList", nullptr, [&](int sd) { return dlp_ReadRecordIDList(sd, 1, 1, 1, 4, ids); }, 2,
       "31 01 A0 00 00 06 01 80 00 01 00 04",
       "DLP %d: ReadRecordIDList\n"
       " Wrote: Handle: 1, Sort: Yes, Start: 1, Max: 4\n"
       "Result: No error, 10 bytes\n"
       " Read: 2 IDs:\n" +
           dump(hex("00000011 00000012"))},
      {"ReadRecordIDList claims more than it holds",
       [](vhh::Server &v) { v.respond_raw(0x31, resp(0x31, hex("0005 00000007 000000"))); },
       [&](int sd) { return dlp_ReadRecordIDList(sd, 1, 0, 0, 4, ids); }, 1,
       "31 01 A0 00 00 06 01 00 00 00 00 04",
       "DLP %d: ReadRecordIDList\n"
       " Wrote: Handle: 1, Sort: No, Start: 0, Max: 4\n"
       "Result: No error, 9 bytes\n"
       " Read: 1 IDs:\n" +
           dump(hex("00000007"))},
      {"ReadRecordIDList max 0 takes the count alone",
       [](vhh::Server &v) { v.respond_raw(0x31, resp(0x31, hex("0001 00000009"))); },
       [&](int sd) { return dlp_ReadRecordIDList(sd, 1, 0, 0, 0, ids); }, 0,
       "31 01 A0 00 00 06 01 00 00 00 00 00",
       "DLP %d: ReadRecordIDList\n"
       " Wrote: Handle: 1, Sort: No, Start: 0, Max: 0\n"
       "Result: No error, 2 bytes\n"
       " Read: 0 IDs:\n"},
      {"WriteRecord text", nullptr,
       [&](int sd) { return dlp_WriteRecord(sd, 1, 0x40, 0, 1, "abc", -1, &id); }, 4,
       "21 01 A0 00 00 0C 01 00 00 00 00 00 40 01 61 62 63 00",
       "DLP %d: WriteRecord\n"
       " Wrote: Handle: 1, RecordID: 0x00000000, Category: 1\n"
       "        Flags: Dirty (0x40), and 4 bytes of data: \n" +
           dump(hex("61626300")) +
           "Result: No error, 4 bytes\n"
           "  Read: Record ID: 0x00000001\n"},
      {"WriteRecord short answer", [](vhh::Server &v) { v.respond_raw(0x21, resp(0x21, hex("000000"))); },
       [&](int sd) { return dlp_WriteRecord(sd, 1, 0, 0x10, 3, "z", 1, nullptr); }, -128,
       "21 01 A0 00 00 09 01 00 00 00 00 10 00 03 7A",
       "DLP %d: WriteRecord\n"
       " Wrote: Handle: 1, RecordID: 0x00000010, Category: 3\n"
       "        Flags: None (0x00), and 1 bytes of data: \n" +
           dump(hex("7A")) + "Result: Read 3 bytes, expected at least 4\n"},
      {"DeleteRecord all", nullptr, [&](int sd) { return dlp_DeleteRecord(sd, 1, 1, 0x12); }, 0,
       "22 01 A0 00 00 06 01 80 00 00 00 12",
       "DLP %d: DeleteRecord\n"
       " Wrote: Handle: 1, RecordID: 00000012, All: Yes\n"
       "Result: No error, 0 bytes\n"},
      {"DeleteRecord one, not there", nullptr,
       [&](int sd) { return dlp_DeleteRecord(sd, 1, 0, 0xABCDEF01u); }, -5,
       "22 01 A0 00 00 06 01 00 AB CD EF 01",
       "DLP %d: DeleteRecord\n"
       " Wrote: Handle: 1, RecordID: ABCDEF01, All: No\n"
       "Result: Error: Not found (-5)\n"},
      {"DeleteCategoryV2", nullptr, [&](int sd) { return dlp_DeleteCategory(sd, 1, 7); }, 0,
       "22 01 A0 00 00 06 01 40 00 00 00 07",
       "DLP %d: DeleteCategoryV2\n"
       " Wrote: Handle: 1, Category: 7\n"
       "Result: No error, 0 bytes\n"},
  };
  run_calls(s, cases);
  // The oversized claim stored one ID only: the answer says 5, but after the two count bytes there
  // are 7 left, room for one whole ID of four bytes.
  EXPECT_EQ(7u, ids[0]);  // the max-0 read stored nothing over it
  EXPECT_EQ(1u, id);      // the short write answer left NewID alone
}

// Sizes and data are separate results: the return value says how much was copied, the size
// parameter how large the record is on the handheld. With a null buffer these differ, 0 against 3.
TEST_F(RecordCalls, OutParametersAndNullPointers) {
  unsigned char buf[65536];
  // A marker pattern; bytes after the data must still hold 0xEE, which shows that the read copies
  // no more than the record has.
  std::memset(buf, 0xEE, 16);
  recordid_t id = 0;
  int size = -1, attr = -1, cat = -1, index = -1;
  EXPECT_EQ(0, dlp_ReadRecordByIndex(s.sd(), h, 0, nullptr, &id, &size, &attr, &cat));
  EXPECT_EQ(0x10u, id);
  EXPECT_EQ(3, size);  // the handheld's size, though no data came
  EXPECT_EQ(0, attr);
  EXPECT_EQ(1, cat);

  EXPECT_EQ(2, dlp_ReadRecordById(s.sd(), h, 0x11, buf, &index, &size, &attr, &cat));
  EXPECT_EQ(0, std::memcmp(buf, "xy", 2));
  EXPECT_EQ(0xEE, buf[2]);
  EXPECT_EQ(1, index);
  EXPECT_EQ(0x40, attr);
  EXPECT_EQ(2, cat);

  // Every out-parameter may be NULL.
  EXPECT_EQ(3, dlp_ReadRecordByIndex(s.sd(), h, 0, buf, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, dlp_ReadRecordById(s.sd(), h, 0x11, nullptr, nullptr, nullptr, nullptr, nullptr));
  // This read has no length field: the data come, and are dropped.
  EXPECT_EQ(2, dlp_ReadNextModifiedRec(s.sd(), h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(4, dlp_WriteRecord(s.sd(), h, 0, 0, 0, "q", 1, nullptr));

  // A failed read stores nothing.
  id = 99;
  // The starting values differ from anything the 9-byte answer of 0x55 could give, so a partly
  // parsed head would show in one of the checks.
  size = attr = cat = -7;
  std::memset(buf, 0xEE, 16);
  s.server().respond_raw(0x20, resp(0x20, Bytes(9, 0x55)));
  EXPECT_EQ(-128, dlp_ReadRecordByIndex(s.sd(), h, 0, buf, &id, &size, &attr, &cat));
  EXPECT_EQ(99u, id);
  EXPECT_EQ(-7, size);
  EXPECT_EQ(-7, attr);
  EXPECT_EQ(-7, cat);
  EXPECT_EQ(0xEE, buf[0]);
}

TEST_F(RecordCalls, WriteRecordLimits) {
  // One byte more than a record may hold. The request has 6 bytes of framing and 8 of handle,
  // flags, ID, attributes and category, so 65,535 - 14 leaves 65,521 for the data.
  std::vector<unsigned char> data(DLP_MAX_RECORD_DATA + 1, 'd');
  recordid_t id = 0;
  std::size_t m = s.mark();
  errno = 0;
  EXPECT_EQ(-1, dlp_WriteRecord(s.sd(), h, 0, 0, 0, data.data(), DLP_MAX_RECORD_DATA + 1, &id));
  EXPECT_EQ(EMSGSIZE, errno);
  // Only -1 has a special meaning, the length of a text with its NUL. Other negative lengths are
  // refused as EINVAL, unlike a length that is too large, which is EMSGSIZE.
  EXPECT_EQ(-1, dlp_WriteRecord(s.sd(), h, 0, 0, 0, data.data(), -2, &id));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, dlp_WriteRecord(s.sd(), h, 0, 0, 0, nullptr, 5, &id));
  EXPECT_EQ(EINVAL, errno);
  // The NUL is needed before the call with -1, since the length is then found by looking for the
  // end of the text. It counts as data, so the text comes to 65,523 bytes, two over the limit.
  data.push_back(0);  // a text of 65,522 characters and its NUL
  EXPECT_EQ(-1, dlp_WriteRecord(s.sd(), h, 0, 0, 0, data.data(), -1, &id));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(m, s.mark());
  EXPECT_EQ(0u, id);

  // The largest record goes out whole, in one request of 65,535 bytes.
  EXPECT_EQ(4, dlp_WriteRecord(s.sd(), h, 0, 0, 0, data.data(), DLP_MAX_RECORD_DATA, &id));
  EXPECT_NE(0u, id);
  EXPECT_EQ(65535u, s.server().requests().back().bytes.size());
  auto recs = s.server().records("Test");
  // Three records from SetUp() and the one just written. The refused calls stored nothing, and an
  // ID of 0 made the handheld append a new record and choose its ID.
  ASSERT_EQ(4u, recs.size());
  EXPECT_EQ(size_t(DLP_MAX_RECORD_DATA), recs.back().data.size());
}

// With a descriptor that belongs to no socket there is no version to look up. The labels in the
// trace show which form was chosen, since no request can be sent. The calls return -1, and errno
// tells that the exchange failed and not that the handheld refused.
TEST(VersionSwitch, UnknownDescriptorTakesTheNewerForm) {
  unsigned char buf[16];
  TraceCapture cap;
  errno = 0;
  EXPECT_EQ(-1, dlp_DeleteCategory(9999, 1, 1));
  EXPECT_EQ(dlpErrnoExchange, errno);
  EXPECT_EQ(-1, dlp_ReadNextRecInCategory(9999, 1, 1, buf, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, dlp_ReadNextModifiedRecInCategory(9999, 1, 1, buf, nullptr, nullptr, nullptr, nullptr));
  std::string t = cap.take();
  EXPECT_NE(std::string::npos, t.find("DLP 9999: DeleteCategoryV2\n"));
  EXPECT_NE(std::string::npos, t.find("DLP 9999: ReadNextRecInCategoryV2\n"));
  EXPECT_NE(std::string::npos, t.find("DLP 9999: ReadNextModifiedRecInCategoryV2\n"));
  EXPECT_NE(std::string::npos, t.find("Result: Error: General System error (-1)\n"));
}

// ---------------------------------------------------------------------------
// Version-1.0 record emulations

class RecordEmulations : public ::testing::Test {
 protected:
  // Each test needs its own records, so the set-up is a helper and not SetUp(). The database must
  // be stored before it can be opened. ASSERT macros need a void function, so the handle is left
  // in h, and it is checked to be 1 because the request strings below contain that handle.
  void open(const std::vector<vhh::Record> &records) {
    vhh::Database t = db("Test", "DATA", "test");
    t.records = records;
    s.server().put_database(t);
    ASSERT_GE(s.accept(), 0) << s.error();
    ASSERT_EQ(1, dlp_OpenDB(s.sd(), 0, dlpOpenReadWrite, "Test", &h));
  }
  // Reads the records straight from the virtual handheld, in stored order, so the checks do not
  // depend on the calls under test.
  std::vector<std::uint32_t> ids() {
    std::vector<std::uint32_t> out;
    for (const vhh::Record &r : s.server().records("Test")) out.push_back(r.id);
    return out;
  }
  // Version 1.0 is what makes the library take the V1 paths: the category calls are then built
  // from reads by index, deletes by ID and the modified-record cursor.
  Session s{{.version = 0x0100}};
  int h = -1;
};

// A head-only read by index and a delete by ID, as they reach the handheld.
std::string head_read(int index) {
  char t[40];
  std::snprintf(t, sizeof t, "20:0100%04X00000000", index);
  return t;
}
// As head_read() but with length FFFF: full_read(2) is "20:010000020000FFFF". The emulation sends
// it only for a record whose head has matched.
std::string full_read(int index) {
  char t[40];
  std::snprintf(t, sizeof t, "20:0100%04X0000FFFF", index);
  return t;
}
// The byte after the handle is 0, which deletes the one record named and not the whole database:
// delete_of(6) is "22:010000000006".
std::string delete_of(std::uint32_t id) {
  char t[40];
  std::snprintf(t, sizeof t, "22:0100%08X", id);
  return t;
}

// A delete moves the following records down by one, so the index may advance only past records
// that are kept. Deleting 1 and 2 both happens at index 0; records 3, 4 and 5 are passed at 0, 1
// and 2; 6 is then found at 3. The second read of 3 is past the end and finishes the scan.
// Advancing after a delete would have skipped record 2.
TEST_F(RecordEmulations, DeleteCategoryRereadsTheSameIndexAfterADelete) {
  open({rec(1, 0, 1), rec(2, 0, 1), rec(3, 0, 2), rec(4, 0x08, 1), rec(5, 0x80, 1), rec(6, 0x40, 1)});
  std::size_t m = s.mark();
  TraceCapture cap;
  EXPECT_EQ(0, dlp_DeleteCategory(s.sd(), h, 1));
  std::string t = cap.take();
  EXPECT_EQ((std::vector<std::string>{head_read(0), delete_of(1), head_read(0), delete_of(2), head_read(0),
                                      head_read(1), head_read(2), head_read(3), delete_of(6), head_read(3)}),
            s.since(m));
  // Archived and deleted records of the category stay.
  EXPECT_EQ((std::vector<std::uint32_t>{3, 4, 5}), ids());
  // The emulation writes its own label first and then the trace of each call it is made of.
  EXPECT_EQ(0u, t.find(with_descriptor("DLP %d: DeleteCategoryV1\n"
                                       " Emulating with: Handle: 1, Category: 1\n"
                                       "DLP %d: ReadRecordByIndex\n",
                                       s.sd())));
  EXPECT_EQ(std::string::npos, t.find("DeleteCategoryV2"));
}

TEST_F(RecordEmulations, DeleteCategoryOnAnEmptyDatabaseAndFailures) {
  open({});
  std::size_t m = s.mark();
  EXPECT_EQ(0, dlp_DeleteCategory(s.sd(), h, 1));
  EXPECT_EQ((std::vector<std::string>{head_read(0)}), s.since(m));

  // Changes the stored database behind the open handle, so the same session can go on with new
  // records.
  vhh::Database t = *s.server().database("Test");
  t.records = {rec(1, 0, 1), rec(2, 0, 1), rec(3, 0, 1)};
  s.server().put_database(t);
  // A read that fails after a delete still ends with 0.
  s.server().fail_call(0x20, 4, unsigned(s.server().count(0x20)) + 2);
  EXPECT_EQ(0, dlp_DeleteCategory(s.sd(), h, 1));
  EXPECT_EQ((std::vector<std::uint32_t>{2, 3}), ids());
  s.server().clear_faults();
  // A failed delete is returned.
  s.server().fail_call(0x22, 15);
  m = s.mark();
  EXPECT_EQ(-15, dlp_DeleteCategory(s.sd(), h, 1));
  // Record 2 is now the first one. The scan stops at the failed delete and does not go on to
  // record 3.
  EXPECT_EQ((std::vector<std::string>{head_read(0), delete_of(2)}), s.since(m));
}

// A handheld that answers each delete with success and keeps the record:
// the scan stops when it meets the record again.
TEST_F(RecordEmulations, DeleteCategoryEndsWhenADeletedRecordStays) {
  open({rec(1, 0, 1), rec(2, 0, 1)});
  // A bare success for call 0x22: 0x22 with 0x80 added, no arguments, error 0. Since the answer is
  // canned, the record is not removed, and reading index 0 again would go on for ever without a
  // check on the ID.
  s.server().respond_raw(0x22, hex("A2000000"));
  std::size_t m = s.mark();
  EXPECT_EQ(0, dlp_DeleteCategory(s.sd(), h, 1));
  EXPECT_EQ((std::vector<std::string>{head_read(0), delete_of(1), head_read(0)}), s.since(m));
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), ids());
}

// A modified-record cursor that never ends: every answer is the same record
// of another category. The walk stops at the first answer that does not
// move on, as a failed read, and resets the index.
TEST_F(RecordEmulations, ReadNextModifiedRecInCategoryEndsOnACursorThatStands) {
  open({rec(0x31, 0x40, 2, hex("61"))});
  // Head: ID 0x31, index 0, size 1, attributes 0x40, category 2; data "a".
  s.server().respond_raw(0x1F, hex("9F010000200B0000003100000001400261"));
  unsigned char buf[64];
  int index = -1;
  std::size_t m = s.mark();
  // The first answer is passed over for its category. The second has the same index 0, so the
  // cursor has not advanced and the walk ends. The reset, call 0x30, comes last so that a later
  // walk starts at the beginning.
  EXPECT_EQ(-1, dlp_ReadNextModifiedRecInCategory(s.sd(), h, 1, buf, nullptr, &index, nullptr, nullptr));
  EXPECT_EQ((std::vector<std::string>{"1F:01", "1F:01", "30:01"}), s.since(m));
  // The out-parameters are filled by each read, also by one that is passed over, so they hold
  // values although the call failed.
  EXPECT_EQ(0, index);
}

// Version 1.0 has no call for the next record of a category, so the position is kept in the
// socket's dlprecord. A hit leaves it one past the record found: after index 0 the next call
// starts at 1, passes record 0x22 and finds 0x23 at 2, which leaves it at 3.
TEST_F(RecordEmulations, ReadNextRecInCategoryKeepsTheSocketCursor) {
  open({rec(0x21, 0, 1, hex("41")), rec(0x22, 0, 2, hex("42")), rec(0x23, 0x40, 1, hex("43"))});
  unsigned char buf[65536];
  recordid_t id = 0;
  int index = -1, size = -1, attr = -1;

  std::size_t m = s.mark();
  TraceCapture cap;
  EXPECT_EQ(1, dlp_ReadNextRecInCategory(s.sd(), h, 1, buf, &id, &index, &size, &attr));
  std::string t = cap.take();
  EXPECT_EQ(0x21u, id);
  EXPECT_EQ(0, index);
  EXPECT_EQ('A', buf[0]);
  // Two requests for a hit: the head to check the category, then the same index again with the
  // data.
  EXPECT_EQ((std::vector<std::string>{head_read(0), full_read(0)}), s.since(m));
  EXPECT_EQ(0u, t.find(with_descriptor("DLP %d: ReadNextRecInCategoryV1\n"
                                       " Emulating with: Handle: 1, Category: 1\n"
                                       "DLP %d: ReadRecordByIndex\n",
                                       s.sd())));

  m = s.mark();
  EXPECT_EQ(1, dlp_ReadNextRecInCategory(s.sd(), h, 1, buf, &id, &index, &size, &attr));
  EXPECT_EQ(0x23u, id);
  EXPECT_EQ(2, index);
  EXPECT_EQ(0x40, attr);
  EXPECT_EQ('C', buf[0]);
  EXPECT_EQ((std::vector<std::string>{head_read(1), head_read(2), full_read(2)}), s.since(m));

  // The end: the handheld's error, the cursor stays at 3, also next time.
  for (int round = 0; round < 2; round++) {
    m = s.mark();
    index = -1;
    EXPECT_EQ(-5, dlp_ReadNextRecInCategory(s.sd(), h, 1, buf, &id, &index, &size, &attr));
    EXPECT_EQ(-1, index);
    EXPECT_EQ((std::vector<std::string>{head_read(3)}), s.since(m));
    EXPECT_EQ(3, find_pi_socket(s.sd())->dlprecord);
  }
}

TEST_F(RecordEmulations, ReadNextRecInCategoryResetsTheCursorWhenTheFullReadFails) {
  open({rec(0x21, 0, 2), rec(0x22, 0, 1)});
  unsigned char buf[64];
  // Reads: head 0, head 1, then the full read of 1 fails.
  s.server().fail_call(0x20, 12, unsigned(s.server().count(0x20)) + 3);
  EXPECT_EQ(-12, dlp_ReadNextRecInCategory(s.sd(), h, 1, buf, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, find_pi_socket(s.sd())->dlprecord);
  s.server().clear_faults();
  int index = -1;
  // Starting again from 0, the call passes record 0x21 and finds 0x22 at index 1. A null buffer
  // still counts as a delivery: 0 bytes are returned and the cursor moves on to 2.
  EXPECT_EQ(0, dlp_ReadNextRecInCategory(s.sd(), h, 1, nullptr, nullptr, &index, nullptr, nullptr));
  EXPECT_EQ(1, index);
  EXPECT_EQ(2, find_pi_socket(s.sd())->dlprecord);
}

// The handheld keeps this cursor and steps through modified records of all categories, so the
// filtering happens on this side. The first call gets 0x31, drops it and returns 0x33; the clean
// record 0x32 never arrives.
TEST_F(RecordEmulations, ReadNextModifiedRecInCategoryResetsTheIndexAfterAFailure) {
  open({rec(0x31, 0x40, 2, hex("61")), rec(0x32, 0, 1), rec(0x33, 0x40, 1, hex("62")), rec(0x34, 0x40, 2)});
  unsigned char buf[64];
  recordid_t id = 0;
  int index = -1, size = -1, attr = -1;
  std::size_t m = s.mark();
  EXPECT_EQ(1, dlp_ReadNextModifiedRecInCategory(s.sd(), h, 1, buf, &id, &index, &size, &attr));
  EXPECT_EQ(0x33u, id);
  EXPECT_EQ(2, index);
  EXPECT_EQ('b', buf[0]);
  EXPECT_EQ((std::vector<std::string>{"1F:01", "1F:01"}), s.since(m));

  // Record 0x34 is of another category and is passed over; then the end.
  m = s.mark();
  EXPECT_EQ(-5, dlp_ReadNextModifiedRecInCategory(s.sd(), h, 1, buf, &id, &index, &size, &attr));
  EXPECT_EQ((std::vector<std::string>{"1F:01", "1F:01", "30:01"}), s.since(m));
  EXPECT_EQ(0x34u, id);  // left in the out-parameters by the passed-over read

  // After the reset the scan starts again at the beginning.
  EXPECT_EQ(1, dlp_ReadNextModifiedRecInCategory(s.sd(), h, 1, buf, &id, nullptr, nullptr, nullptr));
  EXPECT_EQ(0x33u, id);
}

// The reset after a failed read is clean-up: its own failure does not
// replace what the read failed with.
TEST_F(RecordEmulations, FailedWalkKeepsTheReadsErrno) {
  open({rec(0x31, 0x40, 1, hex("61"))});
  // The answer starts with 0xA0, while a reply to call 0x1F has to start with 0x9F. The read
  // therefore fails in the library, with -1 and an errno, and the failing reset that follows could
  // overwrite that errno if it were not saved.
  s.server().respond_raw(0x1F, resp(0x20, {}));  // the answer of another call
  s.server().fail_call(0x30, 1);
  unsigned char buf[64];
  recordid_t id = 0;
  errno = 0;
  EXPECT_EQ(-1, dlp_ReadNextModifiedRecInCategory(s.sd(), h, 1, buf, &id, nullptr, nullptr, nullptr));
  EXPECT_EQ(dlpErrnoOther, errno);
  // mark() counts requests, so going back by 2 gives the last two: the failed read and the reset.
  EXPECT_EQ((std::vector<std::string>{"1F:01", "30:01"}), s.since(s.mark() - 2));
}

// ---------------------------------------------------------------------------
// Resource, block and preference calls

vhh::Resource res(const char *type, std::uint16_t id, const Bytes &data) {
  vhh::Resource r;
  r.type = code(type);
  r.id = id;
  r.data = data;
  return r;
}

// The call lines of a trace ("DLP n: label"), labels only.
std::vector<std::string> labels(const std::string &trace) {
  // Takes the text between ": " and the end of the line, so "DLP 5: OpenDB" gives "OpenDB", and
  // goes on searching from that newline. A last line without its newline is left out. Dumped data
  // must not contain "DLP ", or it would be taken for a call.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = trace.find("DLP ", pos)) != std::string::npos) {
    std::size_t colon = trace.find(": ", pos), end = trace.find('\n', pos);
    if (colon == std::string::npos || end == std::string::npos) break;
    out.push_back(trace.substr(colon + 2, end - colon - 2));
    pos = end;
  }
  return out;
}

// Turns text into the hex form used in request strings; hex(hexs("hello")) turns it back into
// bytes where a Bytes value is needed.
std::string hexs(const std::string &text) { return tohex(Bytes(text.begin(), text.end())); }

class ResourceCalls : public ::testing::Test {
 protected:
  // Two open databases: Res as handle 1 for the resource calls and Test as handle 2 for the block
  // calls, both numbers being part of the expected bytes. The resources stand at index 0, 1 and 2
  // in the order given. One is empty, and the 20-byte icon needs a second dump row and has bytes
  // that print as dots.
  void SetUp() override {
    vhh::Database r = db("Res", "rsrc", "test", 0x0001);
    Bytes icon(20);
    for (int i = 0; i < 20; i++) icon[i] = std::uint8_t(i);
    r.resources = {res("tSTR", 1000, hex("414243")), res("tSTR", 1001, {}), res("ICON", 5, icon)};
    s.server().put_database(r);
    vhh::Database t = db("Test", "DATA", "test");
    t.appInfo = hex("00112233445566");
    t.sortInfo = hex("AABB");
    s.server().put_database(t);
    vhh::Preference p;
    p.creator = code("test");
    p.id = 1;
    p.backup = true;
    p.version = 3;
    p.data = Bytes{'h', 'e', 'l', 'l', 'o'};
    s.server().put_preference(p);
    ASSERT_GE(s.accept(), 0) << s.error();
    ASSERT_EQ(1, dlp_OpenDB(s.sd(), 0, dlpOpenReadWrite, "Res", &h));
    ASSERT_EQ(1, h);
    ASSERT_EQ(1, dlp_OpenDB(s.sd(), 0, dlpOpenReadWrite, "Test", &h2));
    ASSERT_EQ(2, h2);
  }
  Session s;
  int h = -1, h2 = -1;
};

TEST_F(ResourceCalls, RequestsTracesAndResults) {
  unsigned char buf[65536];
  std::uint32_t type = 0;
  int index = -1, size = -1, id = -1, version = -1;
  Bytes icon(20);
  for (int i = 0; i < 20; i++) icon[i] = std::uint8_t(i);
  const unsigned char three[] = {1, 2, 3};

  // The order matters: the reads come before the writes and deletes that change what they expect.
  // Returned lengths leave out the head, which is 10 bytes for a resource, 2 for a block and 6 for
  // a preference, while the traced size includes it. A backup argument of 1 is sent as 0x80 and
  // traced as 128. The 9 passed after the descriptor to the preference calls appears neither in
  // the request nor in the trace.
  std::vector<Case> cases = {
      {"ReadResourceByType", nullptr,
       [&](int sd) { return dlp_ReadResourceByType(sd, 1, code("tSTR"), 1000, buf, &index, &size); }, 3,
       "23 01 A1 00 00 0C 01 00 74 53 54 52 03 E8 00 00 FF FF",
       "DLP %d: ReadResourceByType\n"
       " Wrote: Handle: 1, Type: 'tSTR', ID: 1000\n"
       "Result: No error, 13 bytes\n"
       "  Read: Type: 'tSTR', ID: 1000, Index: 0, and 3 bytes:\n" +
           dump(hex("414243"))},
      {"ReadResourceByType without buffer", nullptr,
       [&](int sd) { return dlp_ReadResourceByType(sd, 1, code("tSTR"), 1000, nullptr, &index, &size); }, 0,
       "23 01 A1 00 00 0C 01 00 74 53 54 52 03 E8 00 00 00 00",
       "DLP %d: ReadResourceByType\n"
       " Wrote: Handle: 1, Type: 'tSTR', ID: 1000\n"
       "Result: No error, 10 bytes\n"
       "  Read: Type: 'tSTR', ID: 1000, Index: 0, and 0 bytes:\n"},
      {"ReadResourceByType 9 bytes", [](vhh::Server &v) { v.respond_raw(0x23, resp(0x23, Bytes(9, 0x11))); },
       [&](int sd) { return dlp_ReadResourceByType(sd, 1, code("tSTR"), 1001, buf, &index, &size); }, -128,
       "23 01 A1 00 00 0C 01 00 74 53 54 52 03 E9 00 00 FF FF",
       "DLP %d: ReadResourceByType\n"
       " Wrote: Handle: 1, Type: 'tSTR', ID: 1001\n"
       "Result: Read 9 bytes, expected at least 10\n"},
      {"ReadResourceByType empty resource", nullptr,
       [&](int sd) { return dlp_ReadResourceByType(sd, 1, code("tSTR"), 1001, buf, nullptr, nullptr); }, 0,
       "23 01 A1 00 00 0C 01 00 74 53 54 52 03 E9 00 00 FF FF",
       "DLP %d: ReadResourceByType\n"
       " Wrote: Handle: 1, Type: 'tSTR', ID: 1001\n"
       "Result: No error, 10 bytes\n"
       "  Read: Type: 'tSTR', ID: 1001, Index: 1, and 0 bytes:\n"},
      {"ReadResourceByType not there", nullptr,
       [&](int sd) { return dlp_ReadResourceByType(sd, 1, code("tSTR"), 7, buf, &index, &size); }, -5,
       "23 01 A1 00 00 0C 01 00 74 53 54 52 00 07 00 00 FF FF",
       "DLP %d: ReadResourceByType\n"
       " Wrote: Handle: 1, Type: 'tSTR', ID: 7\n"
       "Result: Error: Not found (-5)\n"},
      {"ReadResourceByIndex", nullptr,
       [&](int sd) { return dlp_ReadResourceByIndex(sd, 1, 2, buf, &type, &id, &size); }, 20,
       "23 01 A0 00 00 08 01 00 00 02 00 00 FF FF",
       "DLP %d: ReadResourceByIndex\n"
       " Wrote: Handle: 1, Index: 2\n"
       "Result: No error, 30 bytes\n"
       "  Read: Type: 'ICON', ID: 5, Index: 2, and 20 bytes:\n" +
           dump(icon)},
      {"ReadResourceByIndex without buffer", nullptr,
       [&](int sd) { return dlp_ReadResourceByIndex(sd, 1, 0, nullptr, nullptr, nullptr, nullptr); }, 0,
       "23 01 A0 00 00 08 01 00 00 00 00 00 00 00",
       "DLP %d: ReadResourceByIndex\n"
       " Wrote: Handle: 1, Index: 0\n"
       "Result: No error, 10 bytes\n"
       "  Read: Type: 'tSTR', ID: 1000, Index: 0, and 0 bytes:\n"},
      {"WriteResource", nullptr,
       [&](int sd) { return dlp_WriteResource(sd, 1, code("tSTR"), 2000, "xyz", 3); }, 0,
       "24 01 A0 00 00 0D 01 00 74 53 54 52 07 D0 00 03 78 79 7A",
       "DLP %d: WriteResource\n"
       " Wrote: Type: 'tSTR', ID: 2000, and 3 bytes:\n" +
           dump(hex("78797A")) + "Result: No error, 0 bytes\n"},
      {"DeleteResource one", nullptr,
       [&](int sd) { return dlp_DeleteResource(sd, 1, 0, code("tSTR"), 1001); }, 0,
       "25 01 A0 00 00 08 01 00 74 53 54 52 03 E9",
       "DLP %d: DeleteResource\n"
       " Wrote: Type: 'tSTR', ID: 1001, All: No\n"
       "Result: No error, 0 bytes\n"},
      {"ReadAppBlock", nullptr, [&](int sd) { return dlp_ReadAppBlock(sd, 2, 0, buf, 100); }, 7,
       "1B 01 A0 00 00 06 02 00 00 00 00 64",
       "DLP %d: ReadAppBlock\n"
       " Wrote: Handle: 2, Offset: 0, Max Length: 100\n"
       "Result: No error, 9 bytes\n"
       "  Read: 7 bytes:\n" +
           dump(hex("00112233445566"))},
      {"ReadAppBlock head only", nullptr, [&](int sd) { return dlp_ReadAppBlock(sd, 2, 7, buf, 100); }, 0,
       "1B 01 A0 00 00 06 02 00 00 07 00 64",
       "DLP %d: ReadAppBlock\n"
       " Wrote: Handle: 2, Offset: 7, Max Length: 100\n"
       "Result: No error, 2 bytes\n"
       "  Read: 0 bytes:\n"},
      {"ReadAppBlock 1 byte", [](vhh::Server &v) { v.respond_raw(0x1B, resp(0x1B, {0})); },
       [&](int sd) { return dlp_ReadAppBlock(sd, 2, 0, buf, 100); }, -128,
       "1B 01 A0 00 00 06 02 00 00 00 00 64",
       "DLP %d: ReadAppBlock\n"
       " Wrote: Handle: 2, Offset: 0, Max Length: 100\n"
       "Result: Read 1 bytes, expected at least 2\n"},
      {"ReadSortBlock", nullptr, [&](int sd) { return dlp_ReadSortBlock(sd, 2, 0, buf, 2); }, 2,
       "1D 01 A0 00 00 06 02 00 00 00 00 02",
       "DLP %d: ReadSortBlock\n"
       " Wrote: Handle: 2, Offset: 0, Max Length: 2\n"
       "Result: No error, 4 bytes\n"
       "  Read: 2 bytes:\n" +
           dump(hex("AABB"))},
      {"ReadSortBlock 1 byte", [](vhh::Server &v) { v.respond_raw(0x1D, resp(0x1D, {0})); },
       [&](int sd) { return dlp_ReadSortBlock(sd, 2, 0, buf, 2); }, -128,
       "1D 01 A0 00 00 06 02 00 00 00 00 02",
       "DLP %d: ReadSortBlock\n"
       " Wrote: Handle: 2, Offset: 0, Max Length: 2\n"
       "Result: Read 1 bytes, expected at least 2\n"},
      {"WriteAppBlock", nullptr, [&](int sd) { return dlp_WriteAppBlock(sd, 2, three, 3); }, 0,
       "1C 01 A0 00 00 07 02 00 00 03 01 02 03",
       "DLP %d: WriteAppBlock\n"
       " Wrote: Handle: 2, 3 bytes:\n" +
           dump(hex("010203")) + "Result: No error, 0 bytes\n"},
      {"WriteSortBlock", nullptr, [&](int sd) { return dlp_WriteSortBlock(sd, 2, three, 1); }, 0,
       "1E 01 A0 00 00 05 02 00 00 01 01",
       "DLP %d: WriteSortBlock\n"
       " Wrote: Handle: 2, 1 bytes:\n" +
           dump(hex("01")) + "Result: No error, 0 bytes\n"},
      {"ReadAppPreferenceV2", nullptr,
       [&](int sd) { return dlp_ReadAppPreference(sd, 9, code("test"), 1, 1, 64, buf, &size, &version); }, 5,
       "34 01 A0 00 00 0A 74 65 73 74 00 01 00 40 80 00",
       "DLP %d: ReadAppPreferenceV2\n"
       " Wrote: Creator: 'test', Id: 1, Size: 64, Backup: 128\n"
       "Result: No error, 11 bytes\n"
       " Read: Version: 3, Total size: 5, Read 5 bytes:\n" +
           dump(hex(hexs("hello")))},
      {"ReadAppPreferenceV2 without buffer", nullptr,
       [&](int sd) { return dlp_ReadAppPreference(sd, 9, code("test"), 1, 1, 64, nullptr, &size, nullptr); },
       0, "34 01 A0 00 00 0A 74 65 73 74 00 01 00 00 80 00",
       "DLP %d: ReadAppPreferenceV2\n"
       " Wrote: Creator: 'test', Id: 1, Size: 0, Backup: 128\n"
       "Result: No error, 6 bytes\n"
       " Read: Version: 3, Total size: 5, Read 0 bytes:\n"},
      {"ReadAppPreferenceV2 5 bytes", [](vhh::Server &v) { v.respond_raw(0x34, resp(0x34, Bytes(5, 0))); },
       [&](int sd) { return dlp_ReadAppPreference(sd, 9, code("test"), 1, 0, 64, buf, &size, &version); },
       -128, "34 01 A0 00 00 0A 74 65 73 74 00 01 00 40 00 00",
       "DLP %d: ReadAppPreferenceV2\n"
       " Wrote: Creator: 'test', Id: 1, Size: 64, Backup: 0\n"
       "Result: Read 5 bytes, expected at least 6\n"},
      {"WriteAppPreferenceV2", nullptr,
       [&](int sd) { return dlp_WriteAppPreference(sd, 9, code("test"), 2, 0, 7, "ab", 2); }, 0,
       "35 01 A0 00 00 0E 74 65 73 74 00 02 00 07 00 02 00 00 61 62",
       "DLP %d: WriteAppPreferenceV2\n"
       " Wrote: Creator: 'test', Id: 2, Version: 7, Backup: 0, and 2 bytes:\n" +
           dump(hex("6162")) + "Result: No error, 0 bytes\n"},
      {"DeleteResource all", nullptr,
       [&](int sd) { return dlp_DeleteResource(sd, 1, 1, code("tSTR"), 1000); }, 0,
       "25 01 A0 00 00 08 01 80 74 53 54 52 03 E8",
       "DLP %d: DeleteResource\n"
       " Wrote: Type: 'tSTR', ID: 1000, All: Yes\n"
       "Result: No error, 0 bytes\n"},
  };
  run_calls(s, cases);
  EXPECT_EQ(5, size);     // the total size of the buffer-less read
  EXPECT_EQ(3, version);  // the short read changed nothing
  // Deleting with the all flag ignores the type and ID given: ICON 5 and the newly written tSTR
  // 2000 are gone along with tSTR 1000.
  EXPECT_TRUE(s.server().database("Res")->resources.empty());
  EXPECT_EQ(hex("010203"), *s.server().database("Test")->appInfo);
  EXPECT_EQ(hex("01"), *s.server().database("Test")->sortInfo);
  // Written with backup 0, so it is looked up with false.
  auto p = s.server().preference(code("test"), 2, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(7, p->version);
  EXPECT_EQ(hex("6162"), p->data);
}

TEST_F(ResourceCalls, OutParametersAndFailuresLeaveBuffersAlone) {
  unsigned char buf[64];
  int index = -1, size = -1, id = -1;
  std::uint32_t type = 0;
  // As with records, a null buffer asks for no data and returns 0, but the index and the full size
  // of 20 are still reported.
  EXPECT_EQ(0, dlp_ReadResourceByType(s.sd(), h, code("ICON"), 5, nullptr, &index, &size));
  EXPECT_EQ(2, index);
  EXPECT_EQ(20, size);
  EXPECT_EQ(0, dlp_ReadResourceByIndex(s.sd(), h, 0, nullptr, &type, &id, &size));
  EXPECT_EQ(code("tSTR"), type);
  EXPECT_EQ(1000, id);
  EXPECT_EQ(3, size);

  std::memset(buf, 0xEE, sizeof buf);
  index = size = -7;
  s.server().respond_raw(0x23, resp(0x23, Bytes(9, 0x11)));
  EXPECT_EQ(-128, dlp_ReadResourceByType(s.sd(), h, code("tSTR"), 1000, buf, &index, &size));
  EXPECT_EQ(-7, index);
  EXPECT_EQ(-7, size);
  s.server().clear_faults();
  // The application and sort blocks must treat a handheld error alike: error 5 is returned as -5
  // and the buffer is not touched.
  for (int fn : {0x1B, 0x1D}) {
    s.server().fail_call(std::uint8_t(fn), 5);
    int r = fn == 0x1B ? dlp_ReadAppBlock(s.sd(), h2, 0, buf, 64) : dlp_ReadSortBlock(s.sd(), h2, 0, buf, 64);
    EXPECT_EQ(-5, r);
    s.server().clear_faults();
  }
  EXPECT_EQ(0xEE, buf[0]);
}

TEST_F(ResourceCalls, ReadsNeverDeliverMoreThanAskedFor) {
  unsigned char buf[64];
  // A block answer larger than the asked length: only dlen bytes arrive.
  std::memset(buf, 0xEE, sizeof buf);
  // Three lengths disagree here: the answer claims 16 bytes, holds 10, and the caller asked for 4.
  // The smallest one decides, and the fifth byte of the buffer must still be 0xEE.
  s.server().respond_raw(0x1B, resp(0x1B, hex("0010 0102030405060708090A")));
  EXPECT_EQ(4, dlp_ReadAppBlock(s.sd(), h2, 0, buf, 4));
  EXPECT_EQ(hex("01020304EE"), Bytes(buf, buf + 5));
  s.server().clear_faults();
  // A NULL buffer copies nothing and still reports the length.
  EXPECT_EQ(7, dlp_ReadAppBlock(s.sd(), h2, 0, nullptr, 100));

  // A preference answer that claims more than arrived, or more than asked.
  int size = -1, version = -1;
  std::memset(buf, 0xEE, sizeof buf);
  // The head gives version 2, a total size of 16 and 16 bytes read, but just 3 bytes follow. Both
  // the return value and size are cut to 3. The answer stays in force for the next read, where the
  // maximum of 2 is the smallest limit.
  s.server().respond_raw(0x34, resp(0x34, hex("0002 0010 0010 414243")));
  EXPECT_EQ(3, dlp_ReadAppPreference(s.sd(), 0, code("test"), 1, 0, 64, buf, &size, &version));
  EXPECT_EQ(3, size);
  EXPECT_EQ(2, version);
  EXPECT_EQ(hex("414243EE"), Bytes(buf, buf + 4));
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(2, dlp_ReadAppPreference(s.sd(), 0, code("test"), 1, 0, 2, buf, &size, &version));
  EXPECT_EQ(2, size);
  EXPECT_EQ(hex("4142EE"), Bytes(buf, buf + 3));
}

TEST_F(ResourceCalls, WritesBeyondOneRequestAreRefused) {
  // Larger than the longest length used below, so the refused calls are given a length that the
  // buffer really has.
  std::vector<unsigned char> data(65530, 'd');
  std::size_t m = s.mark();
  errno = 0;
  // A request may have 65,535 bytes including 6 of framing. A resource adds 10 bytes of handle,
  // type, ID and size, a block 4, a preference 12, so the largest data are 65,519, 65,525 and
  // 65,517 bytes. The refused lengths are each one more.
  EXPECT_EQ(-1, dlp_WriteResource(s.sd(), h, code("big "), 1, data.data(), 65520));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(-1, dlp_WriteAppBlock(s.sd(), h2, data.data(), 65526));
  EXPECT_EQ(-1, dlp_WriteSortBlock(s.sd(), h2, data.data(), 65526));
  EXPECT_EQ(-1, dlp_WriteAppPreference(s.sd(), 0, code("big "), 1, 0, 1, data.data(), 65518));
  EXPECT_EQ(EMSGSIZE, errno);
  // Here -1 does not stand for the length of a text, as it does for dlp_WriteRecord; it is refused
  // like other bad arguments.
  EXPECT_EQ(-1, dlp_WriteResource(s.sd(), h, code("big "), 1, data.data(), -1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, dlp_WriteAppBlock(s.sd(), h2, nullptr, 3));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(m, s.mark());
  // The largest of each goes out as one request of 65,535 bytes.
  EXPECT_EQ(0, dlp_WriteResource(s.sd(), h, code("big "), 1, data.data(), 65519));
  EXPECT_EQ(65535u, s.server().requests().back().bytes.size());
  EXPECT_EQ(0, dlp_WriteAppBlock(s.sd(), h2, data.data(), 65525));
  EXPECT_EQ(65535u, s.server().requests().back().bytes.size());
  EXPECT_EQ(0, dlp_WriteAppPreference(s.sd(), 0, code("big "), 1, 0, 1, data.data(), 65517));
  EXPECT_EQ(65535u, s.server().requests().back().bytes.size());
}

// ---------------------------------------------------------------------------
// Version-1.0 preference emulations through "System Preferences"

class PreferenceEmulations : public ::testing::Test {
 protected:
  // These tests open no database themselves: on version 1.0 the preference calls open "System
  // Preferences", work on one of its resources and close it again.
  void SetUp() override { s.accept(); }
  // The database must exist when this is called, since the result is dereferenced without a check.
  // The virtual handheld starts with it, and the last test removes it only after its other steps.
  std::vector<vhh::Resource> prefs() { return s.server().database("System Preferences")->resources; }
  // Copies the database, adds the resource and stores it again, so the resources already there are
  // kept.
  void put(const vhh::Resource &r) {
    vhh::Database d = *s.server().database("System Preferences");
    d.resources.push_back(r);
    s.server().put_database(d);
  }
  Session s{{.version = 0x0100}};
  // The argument of OpenDB is card 0, the mode, and the name with its NUL. Reads open with 0x80
  // and writes with 0x40, so the two kinds differ in one byte.
  const std::string open_read = "17:0080" + hexs("System Preferences") + "00";
  const std::string open_write = "17:0040" + hexs("System Preferences") + "00";
};

// A version 1.0 preference is a resource with the creator as its type, and its first two bytes
// hold the version. Writing "hello" with version 0x0102 stores 01 02 and then the text, so the
// resource length in the request is 7. Reading takes the two bytes off again and reports size 5.
TEST_F(PreferenceEmulations, WriteThenReadMovesTheVersionOutOfTheData) {
  std::size_t m = s.mark();
  TraceCapture cap;
  EXPECT_EQ(0, dlp_WriteAppPreference(s.sd(), 0, code("test"), 1, 1, 0x0102, "hello", 5));
  std::string t = cap.take();
  EXPECT_EQ((std::vector<std::string>{open_write, "24:010074657374000100070102" + hexs("hello"), "19:01"}),
            s.since(m));
  ASSERT_EQ(1u, prefs().size());
  EXPECT_EQ(hex("0102" + hexs("hello")), prefs()[0].data);
  EXPECT_EQ((std::vector<std::string>{"WriteAppPreferenceV1", "OpenDB", "WriteResource", "CloseDB"}),
            labels(t));
  EXPECT_EQ(0u, t.find(with_descriptor("DLP %d: WriteAppPreferenceV1\n"
                                       " Wrote: Creator: 'test', Id: 1, Version: 258, Backup: 128, "
                                       "and 5 bytes:\n" +
                                           dump(hex(hexs("hello"))) + "DLP %d: OpenDB\n",
                                       s.sd())));

  unsigned char buf[64];
  std::memset(buf, 0xEE, sizeof buf);
  int size = -1, version = -1;
  m = s.mark();
  TraceCapture cap2;
  EXPECT_EQ(5, dlp_ReadAppPreference(s.sd(), 0, code("test"), 1, 0, 64, buf, &size, &version));
  t = cap2.take();
  EXPECT_EQ(5, size);
  EXPECT_EQ(0x0102, version);
  EXPECT_EQ(hex(hexs("hello") + "EE"), Bytes(buf, buf + 6));
  // The read asks for FFFF bytes whatever maxsize is, and the limit is applied when the data are
  // copied to the caller. The version bytes come with the data and are not counted against
  // maxsize.
  EXPECT_EQ((std::vector<std::string>{open_read, "23:01007465737400010000FFFF", "19:01"}), s.since(m));
  EXPECT_EQ((std::vector<std::string>{"ReadAppPreferenceV1", "OpenDB", "ReadResourceByType", "CloseDB"}),
            labels(t));
  EXPECT_EQ(0u, t.find(with_descriptor("DLP %d: ReadAppPreferenceV1\n"
                                       "  Emulating with: Creator: 'test', Id: 1, Size: 64, Backup: 0\n"
                                       "DLP %d: OpenDB\n",
                                       s.sd())));

  // A smaller maxsize: no more than that reaches the buffer.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(3, dlp_ReadAppPreference(s.sd(), 0, code("test"), 1, 0, 3, buf, &size, &version));
  EXPECT_EQ(3, size);
  EXPECT_EQ(hex(hexs("hel") + "EE"), Bytes(buf, buf + 4));

  // The emulation line shows maxsize as the caller gave it, also beyond
  // what a 16-bit size field could carry.
  std::vector<unsigned char> big(70000, 0xEE);
  TraceCapture cap3;
  // The buffer really has the 70,000 bytes promised, though only the five of "hello" are written;
  // the sixth must still be 0xEE.
  EXPECT_EQ(5, dlp_ReadAppPreference(s.sd(), 0, code("test"), 1, 1, 70000, big.data(), &size, &version));
  t = cap3.take();
  EXPECT_EQ(0u, t.find(with_descriptor("DLP %d: ReadAppPreferenceV1\n"
                                       "  Emulating with: Creator: 'test', Id: 1, Size: 70000, "
                                       "Backup: 128\n",
                                       s.sd())));
  EXPECT_EQ(hex(hexs("hello") + "EE"), Bytes(big.begin(), big.begin() + 6));

  // No buffer: nothing asked for, the size known, the version left alone.
  version = -9;
  m = s.mark();
  // With length 0 no data come back, so the size is worked out from the resource's full size, 7 -
  // 2 = 5. The version lies in the data that were not asked for and so cannot be given.
  EXPECT_EQ(0, dlp_ReadAppPreference(s.sd(), 0, code("test"), 1, 0, 64, nullptr, &size, &version));
  EXPECT_EQ(5, size);
  EXPECT_EQ(-9, version);
  EXPECT_EQ((std::vector<std::string>{open_read, "23:010074657374000100000000", "19:01"}), s.since(m));
}

TEST_F(PreferenceEmulations, ShortAndEmptyResources) {
  // Exactly the version and nothing more: the smallest resource that has one. It reads as size 0
  // and version 7.
  put(res("two ", 1, hex("0007")));
  unsigned char buf[16];
  int size = -1, version = -1;
  EXPECT_EQ(0, dlp_ReadAppPreference(s.sd(), 0, code("two "), 1, 0, 16, buf, &size, &version));
  EXPECT_EQ(0, size);
  EXPECT_EQ(7, version);

  // Written without data: the resource is empty, no version stored.
  std::size_t m = s.mark();
  EXPECT_EQ(0, dlp_WriteAppPreference(s.sd(), 0, code("none"), 3, 0, 5, nullptr, 0));
  EXPECT_EQ((std::vector<std::string>{open_write, "24:01006E6F6E6500030000", "19:01"}), s.since(m));
  // The length alone decides: a buffer with length 0 is stored like a null one, without the two
  // version bytes. Reading such a resource gives size 0 and version 0, so the 5 passed as version
  // is not kept.
  EXPECT_EQ(0, dlp_WriteAppPreference(s.sd(), 0, code("non2"), 3, 0, 5, "x", 0));
  size = version = -1;
  EXPECT_EQ(0, dlp_ReadAppPreference(s.sd(), 0, code("none"), 3, 0, 16, buf, &size, &version));
  EXPECT_EQ(0, size);
  EXPECT_EQ(0, version);
  for (const vhh::Resource &r : prefs())
    if (r.type != code("two ")) {
      EXPECT_TRUE(r.data.empty());
    }
}

TEST_F(PreferenceEmulations, FailuresCloseWhatWasOpened) {
  unsigned char buf[16];
  int size = -1, version = -1;
  // The resource read fails: the database is closed all the same.
  std::size_t m = s.mark();
  EXPECT_EQ(-5, dlp_ReadAppPreference(s.sd(), 0, code("miss"), 1, 0, 16, buf, &size, &version));
  EXPECT_EQ((std::vector<std::string>{open_read, "23:01006D69737300010000FFFF", "19:01"}), s.since(m));
  EXPECT_EQ(-1, size);
  // The return value is the read's -5, but the close still went out. Without it each failed read
  // would leave a handle open on the handheld.
  EXPECT_EQ(0u, s.server().open_handles());

  // The write fails: closed, the write's code returned; a failing close
  // changes nothing.
  s.server().fail_call(0x24, 16);
  // With both calls failing, the result shows which code wins: -16 from the write and not -6 from
  // the close.
  s.server().fail_call(0x19, 6);
  m = s.mark();
  EXPECT_EQ(-16, dlp_WriteAppPreference(s.sd(), 0, code("full"), 1, 0, 1, "ab", 2));
  EXPECT_EQ(3u, s.since(m).size());
  EXPECT_EQ("19:01", s.since(m).back());
  s.server().clear_faults();
  // The close was made to fail, so the handle is still open on the handheld; this frees it before
  // the next step.
  EXPECT_EQ(0, dlp_CloseDB_All(s.sd()));

  // "System Preferences" cannot be opened: nothing else is sent.
  s.server().remove_database("System Preferences");
  m = s.mark();
  EXPECT_EQ(-5, dlp_ReadAppPreference(s.sd(), 0, code("test"), 1, 0, 16, buf, &size, &version));
  EXPECT_EQ(-5, dlp_WriteAppPreference(s.sd(), 0, code("test"), 1, 0, 1, "ab", 2));
  // One open request per call and no close, since a failed open gives no handle to close.
  EXPECT_EQ((std::vector<std::string>{open_read, open_write}), s.since(m));
}

}  // namespace
