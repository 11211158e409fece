// Datebook records and their application-info block, plus the two formats
// the To Do and Memo codecs share: the packed 16-bit record date and the
// 278-byte category block.
//
// All codecs work on caller buffers, do no I/O and keep no state. Decoders
// never read at or beyond `len`; what a short or hostile record decodes to
// is stated with each decoder. Encoders take no buffer size: the caller
// provides the number of bytes stated with each encoder.
#pragma once
#include <cstring>
#include <ctime>

// How `advance` is counted.
enum alarmTypes { advMinutes = 0, advHours = 1, advDays = 2 };

enum repeatTypes {
  repeatNone = 0,
  repeatDaily = 1,
  repeatWeekly = 2,
  repeatMonthlyByDay = 3,
  repeatMonthlyByDate = 4,
  repeatYearly = 5
};

// A weekday in a week of the month: 7 * week + weekday, weeks first to
// fourth (0-3) and last (4), weekdays Sunday (0) to Saturday (6).
// clang-format off
enum DayOfMonthType {
  dom1stSun, dom1stMon, dom1stTue, dom1stWen, dom1stThu, dom1stFri, dom1stSat,
  dom2ndSun, dom2ndMon, dom2ndTue, dom2ndWen, dom2ndThu, dom2ndFri, dom2ndSat,
  dom3rdSun, dom3rdMon, dom3rdTue, dom3rdWen, dom3rdThu, dom3rdFri, dom3rdSat,
  dom4thSun, dom4thMon, dom4thTue, dom4thWen, dom4thThu, dom4thFri, dom4thSat,
  domLastSun, domLastMon, domLastTue, domLastWen, domLastThu, domLastFri, domLastSat
};
// clang-format on

// A decoded Datebook record. The caller owns the structure; exception,
// description and note are allocated by unpack_Appointment and released by
// free_Appointment (release with free()).
struct Appointment {
  int event;             // 1: untimed event, 0: appointment with times
  struct tm begin;       // date with start hour and minute
  struct tm end;         // same date with end hour and minute
  int alarm;             // 1 when an alarm is set
  int advance;           // alarm lead, in advanceUnits (0-255)
  int advanceUnits;      // an alarmTypes value
  int repeatType;        // a repeatTypes value
  int repeatForever;     // 1: the repeat has no end date
  struct tm repeatEnd;   // last date of the repeat, 00:00:00
  int repeatFreq;        // every repeatFreq days/weeks/months/years
  int repeatOn;          // weekday set (weekly) or DayOfMonthType (by day)
  int repeatWeekstart;   // carried unchanged
  int exceptions;        // number of dates in `exception`
  struct tm *exception;  // dates skipped by the repeat; NULL without block
  char *description;     // NULL when absent
  char *note;            // NULL when absent
};

// The decoded Datebook application-info block; owns no memory.
struct AppointmentAppInfo {
  unsigned int renamedcategories;
  char CategoryName[16][16];
  unsigned char CategoryID[16];
  unsigned char lastUniqueID;
  int startOfWeek;
};

// The category block at the head of every application-info block, decoded.
// The application-info types repeat these four fields under the same names.
struct CategoryBlock {
  unsigned int renamedcategories;
  char CategoryName[16][16];  // copied byte for byte; a full name has no NUL
  unsigned char CategoryID[16];
  unsigned char lastUniqueID;
};

// Size in bytes of the packed category block.
constexpr int kCategoryBlockSize = 278;

// Packed date value that stands for "no date".
constexpr unsigned int kNoRecordDate = 0xFFFF;

// The 16-bit packed date of `t`: ((tm_year - 4) << 9 | (tm_mon + 1) << 5 |
// tm_mday), low 16 bits, no range check (years past 2031 wrap to 1904).
unsigned int pack_RecordDate(const struct tm *t);

// Sets `t` to the packed date `d` at `hour`:`min`:00, with tm_isdst -1, and
// normalises it with mktime (so 31 April becomes 1 May, 24:00 the next day).
// Fields outside the date and time are cleared first. Never fails.
void unpack_RecordDate(struct tm *t, unsigned int d, int hour, int min);

// Decodes the category block at `record` into `cb`. Bytes at or beyond
// `len` (also a negative `len`) read as 0, so a short block gives empty
// names and zero IDs from where it ends; nothing at or past `len` is read.
void unpack_CategoryBlock(CategoryBlock *cb, const unsigned char *record, int len);

// Writes the 278-byte category block into `record` (which must hold 278
// bytes), its last three bytes 0.
void pack_CategoryBlock(const CategoryBlock *cb, unsigned char *record);

// The application-info blocks begin with the category block: these decode it
// into, and encode it from, the four fields they share with CategoryBlock.
template <class AppInfo>
void unpack_CategoryFields(AppInfo *ai, const unsigned char *record, int len) {
  CategoryBlock cb;
  unpack_CategoryBlock(&cb, record, len);
  ai->renamedcategories = static_cast<decltype(ai->renamedcategories)>(cb.renamedcategories);
  std::memcpy(ai->CategoryName, cb.CategoryName, sizeof ai->CategoryName);
  std::memcpy(ai->CategoryID, cb.CategoryID, sizeof ai->CategoryID);
  ai->lastUniqueID = cb.lastUniqueID;
}
template <class AppInfo>
void pack_CategoryFields(const AppInfo *ai, unsigned char *record) {
  CategoryBlock cb;
  cb.renamedcategories = static_cast<unsigned int>(ai->renamedcategories);
  std::memcpy(cb.CategoryName, ai->CategoryName, sizeof cb.CategoryName);
  std::memcpy(cb.CategoryID, ai->CategoryID, sizeof cb.CategoryID);
  cb.lastUniqueID = ai->lastUniqueID;
  pack_CategoryBlock(&cb, record);
}

// Decodes the packed Datebook record of `len` bytes at `buffer` into `a`.
// Writes every field except repeatEnd, which is set only by a repeat block
// with an end date. Allocates exception, description and note afresh
// without freeing earlier ones (call free_Appointment first). A fixed part
// shorter than 8 bytes reads its missing bytes as 0 and has no blocks; a
// block its flags announce but the bytes do not hold whole counts as
// absent, and so does every block after it; an exception count larger
// than the dates present is cut to them; a text without its NUL ends at
// `len`. An allocation that fails leaves that field NULL (and exceptions 0).
void unpack_Appointment(Appointment *a, const unsigned char *buffer, int len);

// Encodes `a` into `buf` and stores the byte count through `len` (not
// NULL). `buf` must hold 8 bytes, + 2 with an alarm, + 8 with a repeat,
// + 2 + 2 * exceptions with exceptions, + each present text and its NUL.
// Exceptions are written only when exceptions > 0 and exception is not
// NULL, at most 65535 of them. `a` is not changed.
void pack_Appointment(const Appointment *a, unsigned char *buf, int *len);

// Frees exception, description and note where not NULL; does not clear
// them or free `a`.
void free_Appointment(Appointment *a);

// Decodes the 279-byte Datebook application-info block at `record`; bytes
// at or beyond `len` read as 0 and are never touched.
void unpack_AppointmentAppInfo(AppointmentAppInfo *ai, const unsigned char *record, int len);

// Writes the 279-byte block into `record` (which must hold 279 bytes) and
// stores 279 through `len`.
void pack_AppointmentAppInfo(const AppointmentAppInfo *ai, unsigned char *record, int *len);
