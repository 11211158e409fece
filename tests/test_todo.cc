// To Do codec.
#include "hhproto/todo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hhproto/utils.h"
#include "support/alloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

char kAbc[] = "abc";
char kEmpty[] = "";

// Filling with 0x5A makes a field the decoder leaves alone recognisable. The two text pointers are
// nulled instead, so a text that was never set fails the null checks rather than passing as a wild
// pointer. Year 77 marks an untouched due date.
ToDo sentinel() {
  ToDo t;
  std::memset(&t, 0x5A, sizeof t);
  t.description = t.note = nullptr;
  t.due.tm_year = 77;
  return t;
}

// Decodes from a heap copy of exactly `len` bytes (reads past it are
// caught by the address sanitizer).
ToDo decode(const Bytes &rec, std::size_t len) {
  // The returned texts are compared after this copy is gone, so the decoder has to give them
  // storage of their own, which the caller releases with free_ToDo.
  Bytes exact(rec.begin(), rec.begin() + static_cast<long>(len));
  ToDo t = sentinel();
  unpack_ToDo(&t, exact.data(), static_cast<int>(len));
  return t;
}
ToDo decode(const Bytes &rec) { return decode(rec, rec.size()); }

// Encodes into a buffer of exactly `size` bytes.
Bytes pack(const ToDo &t, std::size_t size) {
  // pack_ToDo is told no capacity, so the caller works out the size first: two date bytes, one
  // priority byte, then both texts with their NULs. "abc" and an empty note give 3 + 4 + 1 = 8.
  Bytes buf(size);
  // Starts at a length no record can have, so a call that stores none fails the check below.
  int len = -1;
  pack_ToDo(&t, buf.data(), &len);
  EXPECT_EQ(len, static_cast<int>(size));
  return buf;
}

TEST(ToDo, EightByteExample) {
  ToDo t;
  std::memset(&t, 0, sizeof t);
  t.indefinite = 1;
  t.due.tm_year = 5000;  // not looked at
  t.priority = 4;
  t.complete = 1;
  t.description = kAbc;
  t.note = kEmpty;
  // FF FF stands where a date would be and means none; 0x84 is the done bit 0x80 with priority 4.
  const Bytes expect = {0xFF, 0xFF, 0x84, 0x61, 0x62, 0x63, 0x00, 0x00};
  EXPECT_EQ(pack(t, 8), expect);

  ToDo d = decode(expect);
  EXPECT_EQ(d.indefinite, 1);
  EXPECT_EQ(d.due.tm_year, 77);  // untouched
  EXPECT_EQ(d.priority, 4);
  EXPECT_EQ(d.complete, 1);
  EXPECT_STREQ(d.description, "abc");
  ASSERT_NE(d.note, nullptr);
  EXPECT_STREQ(d.note, "");
  free_ToDo(&d);
}

TEST(ToDo, EmptyLineRecordAndNullTexts) {
  ToDo t;
  std::memset(&t, 0, sizeof t);
  t.indefinite = 1;
  t.priority = 4;
  t.complete = 1;
  t.description = kEmpty;
  t.note = kEmpty;
  const Bytes expect = {0xFF, 0xFF, 0x84, 0x00, 0x00};
  EXPECT_EQ(pack(t, 5), expect);
  t.description = t.note = nullptr;  // the record cannot tell them apart
  EXPECT_EQ(pack(t, 5), expect);

  ToDo d = decode(expect);
  ASSERT_NE(d.description, nullptr);
  ASSERT_NE(d.note, nullptr);
  EXPECT_STREQ(d.description, "");
  EXPECT_STREQ(d.note, "");
  free_ToDo(&d);
}

TEST(ToDo, PriorityAndCompleteByte) {
  struct Case {
    int priority, complete;
    unsigned char byte;
    // What the packed byte reads back as, which differs from the input once the priority needs
    // more than seven bits. 200 is 0xC8: its top bit reads as done and 0x48 = 72 remains. 0x1FF
    // keeps only its low eight bits, 0xFF, hence 127 and done.
    int dec_priority, dec_complete;
  } cases[] = {
      {4, 1, 0x84, 4, 1},       {4, 0, 0x04, 4, 0},
      {127, 0, 0x7F, 127, 0},   {200, 0, 0xC8, 72, 1},  // not cut to 7 bits: reads back as done
      {0x1FF, 0, 0xFF, 127, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.priority);
    ToDo t;
    std::memset(&t, 0, sizeof t);
    t.indefinite = 1;
    t.priority = c.priority;
    t.complete = c.complete;
    Bytes rec = pack(t, 5);
    EXPECT_EQ(rec[2], c.byte);
    ToDo d = decode(rec);
    EXPECT_EQ(d.priority, c.dec_priority);
    EXPECT_EQ(d.complete, c.dec_complete);
    free_ToDo(&d);
  }
}

TEST(ToDo, DueDate) {
  ToDo t;
  std::memset(&t, 0, sizeof t);
  t.due.tm_year = 98;
  t.due.tm_mon = 2;
  t.due.tm_mday = 2;
  t.priority = 1;
  t.description = kAbc;
  char note[] = "see me";
  t.note = note;
  // The date is one big-endian 16-bit value: years since 1904 << 9, month from 1 << 5, day. For 2
  // March 1998 that is 94 << 9 | 3 << 5 | 2 = 0xBC62.
  const Bytes expect = {0xBC, 0x62, 0x01, 'a', 'b', 'c', 0, 's', 'e', 'e', ' ', 'm', 'e', 0};
  EXPECT_EQ(pack(t, expect.size()), expect);

  ToDo d = decode(expect);
  EXPECT_EQ(d.indefinite, 0);
  EXPECT_EQ(d.due.tm_year, 98);
  EXPECT_EQ(d.due.tm_mon, 2);
  EXPECT_EQ(d.due.tm_mday, 2);
  EXPECT_EQ(d.due.tm_hour, 0);
  EXPECT_EQ(d.due.tm_wday, 1);  // normalised: a Monday
  // Counted from 0: 31 days of January, 28 of February, then 1 March is 59 and 2 March is 60.
  EXPECT_EQ(d.due.tm_yday, 60);
  EXPECT_STREQ(d.note, "see me");
  free_ToDo(&d);

  // The last representable day, and 2032 wrapping to 1904.
  t.due.tm_year = 131;
  t.due.tm_mon = 11;
  t.due.tm_mday = 31;
  // 127 << 9 | 12 << 5 | 31 = 0xFF9F, the largest real date, still below the 0xFFFF that means no
  // date.
  EXPECT_EQ(pack(t, expect.size())[0], 0xFF);
  EXPECT_EQ(pack(t, expect.size())[1], 0x9F);
  t.due.tm_year = 132;
  t.due.tm_mon = 0;
  t.due.tm_mday = 1;
  // Year 128 does not fit the seven year bits: 128 << 9 falls wholly outside the 16-bit value,
  // leaving only 1 << 5 | 1 = 0x21.
  EXPECT_EQ(pack(t, expect.size())[0], 0x00);
  EXPECT_EQ(pack(t, expect.size())[1], 0x21);
}

TEST(ToDo, LengthMayBeNull) {
  ToDo t;
  std::memset(&t, 0, sizeof t);
  t.indefinite = 1;
  t.description = kAbc;
  // 0xEE occurs nowhere in the expected record, so a byte left unwritten shows up.
  Bytes buf(8, 0xEE);
  pack_ToDo(&t, buf.data(), nullptr);
  EXPECT_EQ(buf, (Bytes{0xFF, 0xFF, 0x00, 'a', 'b', 'c', 0, 0}));
}

// What a record that ends early decodes to: a due date not wholly there is
// no due date, a missing byte reads as 0, a text ends at its NUL or at the
// record's end, and a text the record does not reach is empty.
TEST(ToDo, TruncatedRecords) {
  const Bytes full = {0xBC, 0x62, 0x83, 'a', 'b', 0, 'n', 'o', 0};
  struct Case {
    // The number of leading bytes kept. At 1 the date is half there and counts as none; at 2 it is
    // whole but the priority byte is missing; at 4 the description has lost its NUL and ends with
    // the record; from 7 on the note begins to appear.
    std::size_t cut;
    int indefinite, priority, complete;
    const char *description, *note;
  } cases[] = {
      {0, 1, 0, 0, "", ""},     {1, 1, 0, 0, "", ""},     {2, 0, 0, 0, "", ""},   {3, 0, 3, 1, "", ""},
      {4, 0, 3, 1, "a", ""},    {5, 0, 3, 1, "ab", ""},   {6, 0, 3, 1, "ab", ""}, {7, 0, 3, 1, "ab", "n"},
      {8, 0, 3, 1, "ab", "no"}, {9, 0, 3, 1, "ab", "no"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cut);
    ToDo d = decode(full, c.cut);
    EXPECT_EQ(d.indefinite, c.indefinite);
    if (!c.indefinite) {
      EXPECT_EQ(d.due.tm_mday, 2);
    }
    EXPECT_EQ(d.priority, c.priority);
    EXPECT_EQ(d.complete, c.complete);
    ASSERT_NE(d.description, nullptr);
    ASSERT_NE(d.note, nullptr);
    EXPECT_STREQ(d.description, c.description);
    EXPECT_STREQ(d.note, c.note);
    free_ToDo(&d);
  }
  ToDo n = sentinel();
  // A null record with a negative length decodes like an empty one, without the pointer being
  // read.
  unpack_ToDo(&n, nullptr, -1);
  EXPECT_EQ(n.indefinite, 1);
  EXPECT_STREQ(n.description, "");
  free_ToDo(&n);

  // Bytes after the note are not part of it.
  ToDo extra = decode({0xFF, 0xFF, 0, 'a', 0, 'b', 0, 'c', 'd'});
  EXPECT_STREQ(extra.note, "b");
  free_ToDo(&extra);
}

TEST(ToDo, TextThatCannotBeAllocatedIsNull) {
  pi_set_allocator(support::failing_alloc);
  // At 0 the first allocation fails and the next succeeds. The description is allocated before the
  // note, so it alone comes back null.
  support::fail_countdown = 0;
  ToDo d = decode({0xFF, 0xFF, 0, 'a', 0, 'b', 0});
  // Allocator and countdown are global, so both are put back before the checks; otherwise later
  // tests would run on the failing allocator.
  pi_set_allocator(nullptr);
  support::fail_countdown = -1;
  EXPECT_EQ(d.description, nullptr);
  EXPECT_STREQ(d.note, "b");
  free_ToDo(&d);
}

TEST(ToDoAppInfo, Layout) {
  ToDoAppInfo ai;
  std::memset(&ai, 0, sizeof ai);
  // This value, dirty and sortByPriority are wider than their packed fields, and packing keeps the
  // low bits: 0x10203 becomes 02 03, 0x1ABCD becomes AB CD and 0x101 becomes 01.
  ai.renamedcategories = 0x10203;
  std::memcpy(ai.CategoryName[1], "Business", 9);
  ai.CategoryID[1] = 1;
  ai.CategoryID[15] = 0xF0;
  ai.lastUniqueID = 0x11;
  ai.dirty = 0x1ABCD;
  ai.sortByPriority = 0x101;

  // 2 bytes of renamed flags, 16 names of 16 bytes, 16 IDs, the last unique ID at 274, dirty at
  // 278 and the sort flag at 280. The 0xEE fill proves that the gaps are written as 0.
  Bytes buf(282, 0xEE);
  int len = 0;
  pack_ToDoAppInfo(&ai, buf.data(), &len);
  EXPECT_EQ(len, 282);
  EXPECT_EQ(buf[0], 0x02);
  EXPECT_EQ(buf[1], 0x03);
  EXPECT_EQ(0, std::memcmp(&buf[18], "Business\0", 9));
  EXPECT_EQ(buf[259], 1);
  EXPECT_EQ(buf[273], 0xF0);
  EXPECT_EQ(buf[274], 0x11);
  for (int i : {275, 276, 277, 281}) EXPECT_EQ(buf[static_cast<std::size_t>(i)], 0) << i;
  EXPECT_EQ(buf[278], 0xAB);
  EXPECT_EQ(buf[279], 0xCD);
  EXPECT_EQ(buf[280], 0x01);

  buf[275] = buf[281] = 0x99;  // never read
  ToDoAppInfo back;
  std::memset(&back, 0x5A, sizeof back);
  unpack_ToDoAppInfo(&back, buf.data(), 282);
  EXPECT_EQ(back.renamedcategories, 0x0203);
  EXPECT_EQ(0, std::memcmp(back.CategoryName, ai.CategoryName, sizeof ai.CategoryName));
  EXPECT_EQ(0, std::memcmp(back.CategoryID, ai.CategoryID, 16));
  EXPECT_EQ(back.lastUniqueID, 0x11);
  EXPECT_EQ(back.dirty, 0xABCD);
  EXPECT_EQ(back.sortByPriority, 1);

  // A block that ends inside dirty: what is there counts, the rest is 0.
  Bytes cut(buf.begin(), buf.begin() + 279);
  // Offset 278, the high byte of dirty, is the last one present, so 0xABCD reads as 0xAB00. `back`
  // still holds the previous decode, so the sort flag must be cleared, not skipped.
  unpack_ToDoAppInfo(&back, cut.data(), 279);
  EXPECT_EQ(back.lastUniqueID, 0x11);
  EXPECT_EQ(back.dirty, 0xAB00);
  EXPECT_EQ(back.sortByPriority, 0);
  unpack_ToDoAppInfo(&back, nullptr, 0);
  EXPECT_EQ(back.renamedcategories, 0);
  EXPECT_EQ(back.CategoryName[1][0], 0);
}

}  // namespace
