// Datebook codec, packed record dates and the category block.
#include "hhproto/datebook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hhproto/utils.h"
#include "support/alloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the calendar year and a month counted from 1 and turns them into struct tm's own counting,
// so 1998 and 3 are stored as 98 and 2. tm_wday and tm_yday stay 0, so a date built here must not
// be compared with a decoded one as a whole struct.
struct tm make_date(int year, int mon, int mday, int hour = 0, int min = 0) {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_isdst = -1;
  return t;
}

// Converts back to calendar numbers before comparing. Seconds must be 0 too, as a record's time
// holds just hours and minutes.
void expect_date(const struct tm &t, int year, int mon, int mday, int hour = 0, int min = 0) {
  EXPECT_EQ(t.tm_year + 1900, year);
  EXPECT_EQ(t.tm_mon + 1, mon);
  EXPECT_EQ(t.tm_mday, mday);
  EXPECT_EQ(t.tm_hour, hour);
  EXPECT_EQ(t.tm_min, min);
  EXPECT_EQ(t.tm_sec, 0);
}

// An Appointment whose every field holds a sentinel, to show what the
// decoder writes and what it leaves alone.
Appointment sentinel() {
  Appointment a;
  // With 0x5A in each byte, a number the decoder forgets to write shows up as garbage instead of
  // passing for 0. The pointers are set to null afterwards, so that free_Appointment cannot be
  // handed the fill pattern as an address. repeatEnd gets a valid date of its own, which lets a
  // test prove that it was left untouched.
  std::memset(&a, 0x5A, sizeof a);
  a.exception = nullptr;
  a.description = nullptr;
  a.note = nullptr;
  a.repeatEnd = make_date(1977, 7, 7);
  return a;
}

// Decodes from a heap copy of exactly `len` bytes, so a read past the end
// is caught by the address sanitizer.
Appointment decode(const Bytes &rec, std::size_t len) {
  // `len` must not exceed rec.size(). This copy is gone when the function returns, so strings and
  // dates in the result must have storage of their own; the tests release it with
  // free_Appointment.
  Bytes exact(rec.begin(), rec.begin() + static_cast<long>(len));
  Appointment a = sentinel();
  unpack_Appointment(&a, exact.data(), static_cast<int>(len));
  return a;
}
Appointment decode(const Bytes &rec) { return decode(rec, rec.size()); }

// Static storage, so these outlive each Appointment that points at them. The tests pass decoded
// appointments to free_Appointment, not ones that borrow these arrays.
char kLunch[] = "Lunch";
char kX[] = "x";

// 2 March 1998, 9:30 to 10:45, alarm 15 minutes ahead, weekly on Monday
// and Friday until 31 December 1998 except 9 and 16 March, "Lunch", note "x".
Appointment full_appointment(std::vector<struct tm> &exc) {
  Appointment a;
  std::memset(&a, 0, sizeof a);
  a.begin = make_date(1998, 3, 2, 9, 30);
  a.end = make_date(1998, 3, 2, 10, 45);
  a.alarm = 1;
  a.advance = 15;
  a.advanceUnits = advMinutes;
  a.repeatType = repeatWeekly;
  a.repeatEnd = make_date(1998, 12, 31);
  a.repeatFreq = 1;
  // One bit per weekday with Sunday as bit 0: Monday is 0x02 and Friday is 0x20, together 0x22.
  a.repeatOn = 0x22;
  exc = {make_date(1998, 3, 9), make_date(1998, 3, 16)};
  a.exceptions = 2;
  // Points into the caller's vector, so `exc` has to outlive the returned Appointment and must not
  // be resized while that is in use.
  a.exception = exc.data();
  a.description = kLunch;
  a.note = kX;
  return a;
}

// 32 bytes, with the blocks starting at offsets 8 (alarm), 10 (repeat), 18 (exceptions), 24
// (description) and 30 (note). TruncatedRecords has these offsets built into its conditions, so a
// change here must be carried over there. The flags byte 0x7C is 0x40, 0x20, 0x10, 0x08 and 0x04
// combined, one bit per block.
const Bytes kFullRecord = {0x09, 0x1E, 0x0A, 0x2D, 0xBC, 0x62, 0x7C, 0x00,  // times, date, flags
                           0x0F, 0x00,                                      // alarm
                           0x02, 0x00, 0xBD, 0x9F, 0x01, 0x22, 0x00, 0x00,  // repeat
                           0x00, 0x02, 0xBC, 0x69, 0xBC, 0x70,              // exceptions
                           'L',  'u',  'n',  'c',  'h',  0x00,              // description
                           'x',  0x00};                                     // note

Bytes pack(const Appointment &a) {
  // The 0xEE fill exposes any byte within the reported length that the encoder did not write. 1024
  // bytes leave room for about 500 exception dates, so the test with 70000 of them brings its own
  // buffer.
  Bytes buf(1024, 0xEE);
  int len = -1;
  pack_Appointment(&a, buf.data(), &len);
  buf.resize(static_cast<std::size_t>(len));
  return buf;
}

TEST(RecordDate, KnownValues) {
  struct Case {
    int year, mon, mday;
    unsigned int packed;
  } cases[] = {
      {1998, 3, 2, 0xBC62},
      {2031, 12, 31, 0xFF9F},  // last representable day
      {1904, 1, 1, 0x0021},    // first one
      {1998, 12, 31, 0xBD9F},
  };
  // A packed date is (year - 1904) << 9 | month << 5 | day. For 2 March 1998 that is 94 << 9 =
  // 0xBC00, plus 3 << 5 = 0x60, plus 2, which gives 0xBC62.
  for (const Case &c : cases) {
    struct tm t = make_date(c.year, c.mon, c.mday);
    EXPECT_EQ(pack_RecordDate(&t), c.packed) << c.year;
    // Left uninitialised on purpose of the check: unpack_RecordDate has to set each field that is
    // compared below.
    struct tm back;
    unpack_RecordDate(&back, c.packed, 0, 0);
    expect_date(back, c.year, c.mon, c.mday);
    EXPECT_EQ(back.tm_isdst, 0);  // settled by the normalisation (UTC)
  }
  // 2032 - 1904 is 128, and 128 << 9 is 0x10000, one bit beyond the 16 that are kept. What remains
  // is month 1 and day 1, or 0x0021.
  struct tm t2032 = make_date(2032, 1, 1);
  EXPECT_EQ(pack_RecordDate(&t2032), 0x0021u);  // wraps to 1904
}

TEST(RecordDate, DecodingNormalises) {
  struct tm t;
  unpack_RecordDate(&t, (94u << 9) | (4u << 5) | 31u, 0, 0);  // 31 April 1998
  expect_date(t, 1998, 5, 1);
  EXPECT_EQ(t.tm_wday, 5);  // a Friday
  // tm_yday counts from 0, so the 31 + 28 + 31 + 30 days before 1 May make it 120.
  EXPECT_EQ(t.tm_yday, 120);
  unpack_RecordDate(&t, 0xBC62, 24, 0);  // 24:00 on 2 March
  expect_date(t, 1998, 3, 3, 0, 0);
}

TEST(Appointment, FixedPartOnly) {
  Bytes rec = {0x08, 0x00, 0x09, 0x00, 0xBC, 0x62, 0x00, 0x00};
  Appointment a = decode(rec);
  EXPECT_EQ(a.event, 0);
  expect_date(a.begin, 1998, 3, 2, 8, 0);
  expect_date(a.end, 1998, 3, 2, 9, 0);
  EXPECT_EQ(a.begin.tm_wday, 1);
  EXPECT_EQ(a.alarm, 0);
  EXPECT_EQ(a.advance, 0);
  EXPECT_EQ(a.advanceUnits, 0);
  EXPECT_EQ(a.repeatType, repeatNone);
  // With no repeat block there is no end date either, so the decoder reports "forever" and leaves
  // repeatEnd as it was.
  EXPECT_EQ(a.repeatForever, 1);
  EXPECT_EQ(a.repeatFreq, 0);
  EXPECT_EQ(a.repeatOn, 0);
  EXPECT_EQ(a.repeatWeekstart, 0);
  expect_date(a.repeatEnd, 1977, 7, 7);  // untouched
  EXPECT_EQ(a.exceptions, 0);
  EXPECT_EQ(a.exception, nullptr);
  EXPECT_EQ(a.description, nullptr);
  EXPECT_EQ(a.note, nullptr);
  EXPECT_EQ(pack(a), rec);
  free_Appointment(&a);
}

TEST(Appointment, FullRecordExactBytes) {
  std::vector<struct tm> exc;
  Appointment a = full_appointment(exc);
  EXPECT_EQ(pack(a), kFullRecord);

  Appointment d = decode(kFullRecord);
  EXPECT_EQ(d.event, 0);
  expect_date(d.begin, 1998, 3, 2, 9, 30);
  expect_date(d.end, 1998, 3, 2, 10, 45);
  EXPECT_EQ(d.alarm, 1);
  EXPECT_EQ(d.advance, 15);
  EXPECT_EQ(d.advanceUnits, advMinutes);
  EXPECT_EQ(d.repeatType, repeatWeekly);
  EXPECT_EQ(d.repeatForever, 0);
  expect_date(d.repeatEnd, 1998, 12, 31);
  EXPECT_EQ(d.repeatFreq, 1);
  EXPECT_EQ(d.repeatOn, 0x22);
  EXPECT_EQ(d.repeatWeekstart, 0);
  ASSERT_EQ(d.exceptions, 2);
  expect_date(d.exception[0], 1998, 3, 9);
  expect_date(d.exception[1], 1998, 3, 16);
  EXPECT_STREQ(d.description, "Lunch");
  EXPECT_STREQ(d.note, "x");
  EXPECT_EQ(pack(d), kFullRecord);
  free_Appointment(&d);
}

TEST(Appointment, UntimedEvent) {
  // Bytes 2 and 3 do not matter to the reader.
  Bytes rec = {0xFF, 0xFF, 0x12, 0x34, 0xBC, 0x62, 0x00, 0x00};
  Appointment a = decode(rec);
  EXPECT_EQ(a.event, 1);
  expect_date(a.begin, 1998, 3, 2, 0, 0);
  expect_date(a.end, 1998, 3, 2, 0, 0);
  free_Appointment(&a);

  // Only 0xFF in both bytes 0 and 1 makes an event.
  Appointment b = decode({0xFF, 0x00, 0x0A, 0x00, 0xBC, 0x62, 0x00, 0x00});
  EXPECT_EQ(b.event, 0);
  // 255 hours are 10 days and 15 hours, which moves 2 March 0:00 to 12 March 15:00.
  expect_date(b.begin, 1998, 3, 12, 15, 0);  // 255 hours carried on
  free_Appointment(&b);

  Appointment e;
  std::memset(&e, 0, sizeof e);
  e.event = 1;
  // These times must not reach the record: an untimed event is written with 0xFF in all four time
  // bytes, and just the date of `begin` is kept.
  e.begin = make_date(1998, 3, 2, 7, 8);
  e.end = make_date(1998, 3, 2, 9, 10);
  EXPECT_EQ(pack(e), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0x62, 0x00, 0x00}));
}

TEST(Appointment, NormalisesOutOfRangeFields) {
  // 31 April 1998 from 23:00 to 24:00.
  Appointment a = decode({23, 0, 24, 0, 0xBC, 0x9F, 0x00, 0x00});
  // 31 April becomes 1 May before the hours count, so the end at 24:00 falls on 2 May at 0:00.
  expect_date(a.begin, 1998, 5, 1, 23, 0);
  expect_date(a.end, 1998, 5, 2, 0, 0);
  free_Appointment(&a);
}

// Every combination of the five optional blocks, encoded into a buffer of
// exactly the documented size and decoded back.
TEST(Appointment, EveryBlockCombination) {
  // Bits 0 to 4 of the mask keep the alarm, repeat, exceptions, description and note, in the order
  // the blocks have in the record. Mask 0 gives the bare 8 bytes and mask 31 all 32 of them.
  for (int mask = 0; mask < 32; ++mask) {
    SCOPED_TRACE(mask);
    std::vector<struct tm> exc;
    Appointment a = full_appointment(exc);
    a.alarm = mask & 1;
    if (!(mask & 2)) a.repeatType = repeatNone;
    if (!(mask & 4)) a.exceptions = 0;
    if (!(mask & 8)) a.description = nullptr;
    if (!(mask & 16)) a.note = nullptr;

    int size = 8 + (a.alarm ? 2 : 0) + (a.repeatType ? 8 : 0) + (a.exceptions ? 2 + 2 * a.exceptions : 0) +
               (a.description ? 6 : 0) + (a.note ? 2 : 0);
    Bytes buf(static_cast<std::size_t>(size));
    int len = -1;
    pack_Appointment(&a, buf.data(), &len);
    ASSERT_EQ(len, size);
    // The flag bits do not follow the block order: the note comes last in the record, yet its bit
    // 0x10 lies above those of the exceptions (0x08) and the description (0x04).
    unsigned char flags = (a.alarm ? 0x40 : 0) | (a.repeatType ? 0x20 : 0) | (a.note ? 0x10 : 0) |
                          (a.exceptions ? 0x08 : 0) | (a.description ? 0x04 : 0);
    EXPECT_EQ(buf[6], flags);
    EXPECT_EQ(buf[7], 0);
    if (a.note) {
      EXPECT_EQ(0, std::memcmp(&buf[static_cast<std::size_t>(size - 2)], "x", 2));
    }

    Appointment d = decode(buf);
    EXPECT_EQ(d.alarm, a.alarm);
    // a.advance is still 15 when the alarm is off, but it travels in the alarm block, so without
    // that block it decodes as 0.
    EXPECT_EQ(d.advance, a.alarm ? 15 : 0);
    EXPECT_EQ(d.repeatType, a.repeatType);
    EXPECT_EQ(d.repeatForever, a.repeatType ? 0 : 1);
    EXPECT_EQ(d.repeatOn, a.repeatType ? 0x22 : 0);
    EXPECT_EQ(d.exceptions, a.exceptions);
    EXPECT_EQ(d.exception != nullptr, a.exceptions != 0);
    EXPECT_EQ(d.description != nullptr, a.description != nullptr);
    if (d.description) {
      EXPECT_STREQ(d.description, "Lunch");
    }
    EXPECT_EQ(d.note != nullptr, a.note != nullptr);
    if (d.note) {
      EXPECT_STREQ(d.note, "x");
    }
    EXPECT_EQ(pack(d), buf);
    free_Appointment(&d);
  }
}

TEST(Appointment, RepeatKinds) {
  struct Case {
    int type, freq, on, weekstart;
  } cases[] = {
      {repeatDaily, 3, 0, 0},
      {repeatWeekly, 2, 0x41, 1},  // Sunday and Saturday
      {repeatMonthlyByDay, 1, domLastFri, 0},
      {repeatMonthlyByDate, 6, 0, 0},
      {repeatYearly, 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Appointment a;
    std::memset(&a, 0, sizeof a);
    a.begin = a.end = make_date(1998, 3, 2, 8, 0);
    a.repeatType = c.type;
    a.repeatFreq = c.freq;
    a.repeatOn = c.on;
    a.repeatWeekstart = c.weekstart;
    a.repeatEnd = make_date(2031, 12, 31);
    // The cast is needed because a braced list of unsigned char does not accept an int variable
    // without one.
    auto u8 = [](int v) { return static_cast<unsigned char>(v); };
    // clang-format off
    Bytes expect = {8, 0, 8, 0, 0xBC, 0x62, 0x20, 0x00,  // times, date, flags
                    u8(c.type), 0x00, 0xFF, 0x9F, u8(c.freq), u8(c.on), u8(c.weekstart), 0x00};
    // clang-format on
    EXPECT_EQ(pack(a), expect);
    Appointment d = decode(expect);
    EXPECT_EQ(d.repeatType, c.type);
    EXPECT_EQ(d.repeatFreq, c.freq);
    EXPECT_EQ(d.repeatOn, c.on);
    EXPECT_EQ(d.repeatWeekstart, c.weekstart);
    EXPECT_EQ(d.repeatForever, 0);
    expect_date(d.repeatEnd, 2031, 12, 31);
    free_Appointment(&d);
  }
  // Both values fit week * 7 + weekday, with weeks and weekdays counted from 0 and Sunday first: 4
  // * 7 + 6 = 34 and 2 * 7 + 3 = 17. These numbers go into the repeatOn byte, so the order of the
  // enumeration is part of the record format.
  EXPECT_EQ(domLastSat, 34);
  EXPECT_EQ(dom3rdWen, 17);
}

TEST(Appointment, RepeatWithoutEnd) {
  // 0xFFFF in the end date means no end. It cannot clash with a real date, since it would unpack
  // to month 15.
  Bytes rec = {8, 0, 8, 0, 0xBC, 0x62, 0x20, 0x00, 1, 0, 0xFF, 0xFF, 1, 0, 0, 0};
  Appointment d = decode(rec);
  EXPECT_EQ(d.repeatType, repeatDaily);
  EXPECT_EQ(d.repeatForever, 1);
  expect_date(d.repeatEnd, 1977, 7, 7);  // untouched
  // repeatEnd is not looked at when the repeat has no end.
  d.repeatEnd = make_date(2000, 1, 1);
  EXPECT_EQ(pack(d), rec);
  free_Appointment(&d);
}

TEST(Appointment, EmptyDescriptionAndNoteOnly) {
  Appointment a;
  std::memset(&a, 0, sizeof a);
  a.begin = a.end = make_date(1998, 3, 2, 8, 0);
  char empty[] = "";
  // A block is present when its pointer is not null, whatever the length of the string. The empty
  // description therefore still sets flag 0x04 and takes one byte, its NUL.
  a.description = empty;
  Bytes rec = pack(a);
  EXPECT_EQ(rec, (Bytes{8, 0, 8, 0, 0xBC, 0x62, 0x04, 0x00, 0x00}));
  Appointment d = decode(rec);
  ASSERT_NE(d.description, nullptr);
  EXPECT_STREQ(d.description, "");
  EXPECT_EQ(d.note, nullptr);
  free_Appointment(&d);

  // The note sits right behind the last block before it.
  a.description = nullptr;
  a.alarm = 1;
  a.advance = 2;
  a.advanceUnits = advDays;
  char note[] = "nb";
  a.note = note;
  rec = pack(a);
  EXPECT_EQ(rec, (Bytes{8, 0, 8, 0, 0xBC, 0x62, 0x50, 0x00, 2, 2, 'n', 'b', 0}));
  d = decode(rec);
  EXPECT_EQ(d.description, nullptr);
  EXPECT_STREQ(d.note, "nb");
  free_Appointment(&d);
}

TEST(Appointment, ExceptionsBlockWithCountZero) {
  Appointment d = decode({8, 0, 8, 0, 0xBC, 0x62, 0x08, 0x00, 0x00, 0x00});
  EXPECT_EQ(d.exceptions, 0);
  EXPECT_NE(d.exception, nullptr);  // present block: an array of no elements
  Bytes again = pack(d);            // exceptions 0: no block, no flag
  EXPECT_EQ(again, (Bytes{8, 0, 8, 0, 0xBC, 0x62, 0x00, 0x00}));
  free_Appointment(&d);
}

// The encoder keeps the record consistent with its 16-bit count and does
// not follow a missing array.
TEST(Appointment, EncodingHostileExceptionCounts) {
  Appointment a;
  std::memset(&a, 0, sizeof a);
  a.begin = a.end = make_date(1998, 3, 2, 8, 0);
  // A negative count with a valid array, and below a positive count with no array, both have to
  // encode as no block and no flag, which leaves the 8 fixed bytes.
  a.exceptions = -3;
  std::vector<struct tm> dates(70000, make_date(1998, 3, 9));
  a.exception = dates.data();
  EXPECT_EQ(pack(a).size(), 8u);
  a.exceptions = 5;
  a.exception = nullptr;
  EXPECT_EQ(pack(a).size(), 8u);

  // The count field has 16 bits, so 70000 is cut to 65535, and exactly that many dates may be
  // written. The buffer has no byte to spare, so one date more would overrun it.
  a.exceptions = 70000;
  a.exception = dates.data();
  Bytes buf(8 + 2 + 2 * 65535);
  int len = 0;
  pack_Appointment(&a, buf.data(), &len);
  ASSERT_EQ(len, static_cast<int>(buf.size()));
  EXPECT_EQ(buf[8], 0xFF);
  EXPECT_EQ(buf[9], 0xFF);
  Appointment d = decode(buf);
  EXPECT_EQ(d.exceptions, 65535);
  EXPECT_EQ(d.description, nullptr);
  free_Appointment(&d);
}

// Every cut of the full record decodes without reading past the cut, and
// the blocks that are whole survive.
TEST(Appointment, TruncatedRecords) {
  for (std::size_t cut = 0; cut < kFullRecord.size(); ++cut) {
    SCOPED_TRACE(cut);
    Appointment d = decode(kFullRecord, cut);
    // Below 8 bytes the fixed part itself is cut and its flags are ignored, so no block is looked
    // for.
    bool blocks = cut >= 8;
    EXPECT_EQ(d.alarm, blocks && cut >= 10 ? 1 : 0);
    EXPECT_EQ(d.repeatType, cut >= 18 ? repeatWeekly : repeatNone);
    if (cut < 20) {
      EXPECT_EQ(d.exceptions, 0);
      EXPECT_EQ(d.exception, nullptr);
    } else {
      // The count ends at offset 20 and only whole dates are kept: a cut at 23 leaves 3 bytes,
      // hence one date. A cut at 20 gives an array with no elements, not a null pointer.
      EXPECT_EQ(d.exceptions, static_cast<int>(std::min<std::size_t>(2, (cut - 20) / 2)));
      EXPECT_NE(d.exception, nullptr);
    }
    if (cut <= 24) {
      EXPECT_EQ(d.description, nullptr);
    } else {
      ASSERT_NE(d.description, nullptr);
      // The text starts at offset 24, so a cut at 27 leaves "Lun", which the decoder ends with a
      // NUL of its own. At 30 and beyond, substr is asked for more than the word holds and returns
      // all of it.
      EXPECT_EQ(std::string(d.description), std::string("Lunch").substr(0, cut - 24));
    }
    if (cut <= 30) {
      EXPECT_EQ(d.note, nullptr);
    } else {
      EXPECT_STREQ(d.note, "x");  // a note that lost its NUL ends at the cut
    }
    free_Appointment(&d);
  }
}

TEST(Appointment, ShortFixedPart) {
  // Missing bytes read as 0; flags that lie in a cut fixed part count for
  // nothing. Date 0 normalises to 30 November 1903.
  Appointment d = decode({0xFF, 0xFF, 0, 0, 0xBC, 0x62, 0x7C}, 7);
  EXPECT_EQ(d.event, 1);
  expect_date(d.begin, 1998, 3, 2);
  EXPECT_EQ(d.alarm, 0);
  EXPECT_EQ(d.repeatType, repeatNone);
  EXPECT_EQ(d.description, nullptr);
  free_Appointment(&d);

  Appointment z = sentinel();
  unpack_Appointment(&z, nullptr, 0);
  EXPECT_EQ(z.event, 0);
  // Month 0 is the December before January 1904, and day 0 of that month is the last day of
  // November 1903.
  expect_date(z.begin, 1903, 11, 30);
  EXPECT_EQ(z.exception, nullptr);
  EXPECT_EQ(z.note, nullptr);
  unpack_Appointment(&z, nullptr, -5);
  EXPECT_EQ(z.repeatForever, 1);
}

TEST(Appointment, ExceptionCountLargerThanTheDates) {
  Bytes rec = {8, 0, 8, 0, 0xBC, 0x62, 0x1C, 0x00, 0xFF, 0xFF, 0xBC, 0x69, 0xBC, 0x70, 'a', 0};
  Appointment d = decode(rec);
  // The count cannot be backed: keep the whole dates there, nothing after.
  ASSERT_EQ(d.exceptions, 3);
  expect_date(d.exception[0], 1998, 3, 9);
  // 0x6100 holds year 48, month 8 and day 0, so it is the day before 1 August 1952. The
  // description's bytes were used up as a date, which is why neither text is found afterwards.
  expect_date(d.exception[2], 1952, 7, 31);  // 'a' 0 read as a date
  EXPECT_EQ(d.description, nullptr);
  EXPECT_EQ(d.note, nullptr);
  free_Appointment(&d);
}

TEST(Appointment, AllocationFailures) {
  pi_set_allocator(support::failing_alloc);
  // The countdown is the number of allocations that succeed before one fails: 0 hits the exception
  // array and 1 the description. This depends on the decoder allocating in record order, so a
  // change of that order must be followed here.
  support::fail_countdown = 0;  // the exception array
  Appointment d = decode(kFullRecord);
  EXPECT_EQ(d.exceptions, 0);
  EXPECT_EQ(d.exception, nullptr);
  EXPECT_STREQ(d.description, "Lunch");  // still found behind the dates
  EXPECT_STREQ(d.note, "x");
  free_Appointment(&d);

  support::fail_countdown = 1;  // the description
  d = decode(kFullRecord);
  EXPECT_EQ(d.exceptions, 2);
  EXPECT_EQ(d.description, nullptr);
  EXPECT_STREQ(d.note, "x");
  free_Appointment(&d);
  // Both settings outlast this test, so they are put back to keep later tests off the failing
  // allocator.
  support::fail_countdown = -1;
  pi_set_allocator(nullptr);
}

TEST(AppointmentAppInfo, Layout) {
  AppointmentAppInfo ai;
  std::memset(&ai, 0, sizeof ai);
  ai.renamedcategories = 0x12345;  // only the low 16 bits travel
  std::memcpy(ai.CategoryName[0], "Unfiled", 8);
  std::memcpy(ai.CategoryName[15], "ABCDEFGHIJKLMNOP", 16);  // full, no NUL
  for (int i = 0; i < 16; ++i) ai.CategoryID[i] = static_cast<unsigned char>(i + 100);
  ai.lastUniqueID = 0x7F;
  ai.startOfWeek = 0x101;

  // The layout is 2 bytes of renamed bits, 16 names of 16 bytes, 16 IDs from offset 258, the last
  // ID at 274, three zero bytes and the week start at 278. The 0xEE fill shows that the zeros are
  // really written.
  Bytes buf(279, 0xEE);
  int len = 0;
  pack_AppointmentAppInfo(&ai, buf.data(), &len);
  EXPECT_EQ(len, 279);
  EXPECT_EQ(buf[0], 0x23);
  EXPECT_EQ(buf[1], 0x45);
  EXPECT_EQ(0, std::memcmp(&buf[2], "Unfiled\0", 8));
  EXPECT_EQ(0, std::memcmp(&buf[2 + 15 * 16], "ABCDEFGHIJKLMNOP", 16));
  EXPECT_EQ(buf[258], 100);
  EXPECT_EQ(buf[273], 115);
  EXPECT_EQ(buf[274], 0x7F);
  EXPECT_EQ(buf[275], 0);
  EXPECT_EQ(buf[276], 0);
  EXPECT_EQ(buf[277], 0);
  EXPECT_EQ(buf[278], 0x01);

  buf[275] = buf[276] = buf[277] = 0x99;  // never read
  AppointmentAppInfo back;
  std::memset(&back, 0x5A, sizeof back);
  unpack_AppointmentAppInfo(&back, buf.data(), 279);
  EXPECT_EQ(back.renamedcategories, 0x2345u);
  // Compared as raw bytes because the last name fills its 16 bytes without a NUL, so a string
  // comparison would run past it.
  EXPECT_EQ(0, std::memcmp(back.CategoryName, ai.CategoryName, sizeof ai.CategoryName));
  EXPECT_EQ(0, std::memcmp(back.CategoryID, ai.CategoryID, 16));
  EXPECT_EQ(back.lastUniqueID, 0x7F);
  EXPECT_EQ(back.startOfWeek, 1);
}

TEST(AppointmentAppInfo, ShortBlock) {
  Bytes full(279, 0x41);
  for (std::size_t cut : {0u, 1u, 10u, 278u}) {
    SCOPED_TRACE(cut);
    Bytes exact(full.begin(), full.begin() + static_cast<long>(cut));
    AppointmentAppInfo ai;
    std::memset(&ai, 0x5A, sizeof ai);
    unpack_AppointmentAppInfo(&ai, exact.data(), static_cast<int>(cut));
    // The value is big-endian and a missing byte counts as 0, so a single byte 0x41 gives 0x4100.
    // A cut at 278 loses just the final byte, startOfWeek.
    EXPECT_EQ(ai.renamedcategories, cut >= 2 ? 0x4141u : cut == 1 ? 0x4100u : 0u);
    EXPECT_EQ(ai.CategoryName[0][0], cut > 2 ? 'A' : 0);
    EXPECT_EQ(ai.CategoryName[15][15], cut == 278 ? 'A' : 0);
    EXPECT_EQ(ai.lastUniqueID, cut == 278 ? 0x41 : 0);
    EXPECT_EQ(ai.startOfWeek, 0);
  }
}

}  // namespace
