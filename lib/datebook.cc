// Datebook record codec, the packed record date and the category block.
#include "hhproto/datebook.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "hhproto/utils.h"

namespace {

// Optional blocks announced in the flags byte of a Datebook record.
constexpr unsigned char kAlarmFlag = 0x40;
constexpr unsigned char kRepeatFlag = 0x20;
constexpr unsigned char kNoteFlag = 0x10;
constexpr unsigned char kExceptionsFlag = 0x08;
constexpr unsigned char kDescriptionFlag = 0x04;

constexpr int kFixedSize = 8;
constexpr int kAlarmSize = 2;
constexpr int kRepeatSize = 8;
constexpr int kDatebookAppInfoSize = 279;

// Copies the first min(len, n) bytes of `src` into `dst` and zeroes the
// rest, so a short block decodes from a full-size image.
void copy_clipped(unsigned char *dst, const unsigned char *src, int len, int n) {
  std::memset(dst, 0, static_cast<std::size_t>(n));
  int have = std::clamp(len, 0, n);
  if (have > 0) std::memcpy(dst, src, static_cast<std::size_t>(have));
}

}  // namespace

unsigned int pack_RecordDate(const struct tm *t) {
  // Unsigned arithmetic: out-of-range fields wrap instead of overflowing.
  std::uint32_t v = (static_cast<std::uint32_t>(t->tm_year) - 4u) << 9 |
                    (static_cast<std::uint32_t>(t->tm_mon) + 1u) << 5 |
                    static_cast<std::uint32_t>(t->tm_mday);
  return v & 0xFFFFu;
}

void unpack_RecordDate(struct tm *t, unsigned int d, int hour, int min) {
  std::memset(t, 0, sizeof *t);
  d &= 0xFFFFu;
  t->tm_year = static_cast<int>(d >> 9) + 4;
  t->tm_mon = static_cast<int>((d >> 5) & 0xF) - 1;
  t->tm_mday = static_cast<int>(d & 0x1F);
  t->tm_hour = hour;
  t->tm_min = min;
  t->tm_sec = 0;
  t->tm_isdst = -1;
  (void)mktime(t);  // normalisation only; the time value is not needed
}

void unpack_CategoryBlock(CategoryBlock *cb, const unsigned char *record, int len) {
  unsigned char b[kCategoryBlockSize];
  copy_clipped(b, record, len, kCategoryBlockSize);
  cb->renamedcategories = get_be16(b);
  std::memcpy(cb->CategoryName, b + 2, 256);
  std::memcpy(cb->CategoryID, b + 258, 16);
  cb->lastUniqueID = b[274];
}

void pack_CategoryBlock(const CategoryBlock *cb, unsigned char *record) {
  put_be16(record, cb->renamedcategories & 0xFFFFu);
  std::memcpy(record + 2, cb->CategoryName, 256);
  std::memcpy(record + 258, cb->CategoryID, 16);
  record[274] = cb->lastUniqueID;
  record[275] = record[276] = record[277] = 0;
}

void unpack_Appointment(Appointment *a, const unsigned char *buffer, int len) {
  if (len < 0) len = 0;
  unsigned char head[kFixedSize];
  copy_clipped(head, buffer, len, kFixedSize);

  int bh = head[0], bm = head[1], eh = head[2], em = head[3];
  a->event = (head[0] == 0xFF && head[1] == 0xFF) ? 1 : 0;
  if (a->event) bh = bm = eh = em = 0;
  unsigned int date = get_be16(head + 4);
  unpack_RecordDate(&a->begin, date, bh, bm);
  unpack_RecordDate(&a->end, date, eh, em);

  // A record cut short has no optional blocks at all.
  unsigned char flags = len >= kFixedSize ? head[6] : 0;
  int pos = kFixedSize;
  // Cleared at the first block the bytes do not hold whole: that block and
  // everything after it are taken as absent.
  bool intact = true;
  auto present = [&](unsigned char flag, int need) {
    if (!intact || !(flags & flag)) return false;
    if (len - pos < need) {
      intact = false;
      return false;
    }
    return true;
  };

  a->alarm = a->advance = a->advanceUnits = 0;
  if (present(kAlarmFlag, kAlarmSize)) {
    a->alarm = 1;
    a->advance = buffer[pos];
    a->advanceUnits = buffer[pos + 1];
    pos += kAlarmSize;
  }

  a->repeatType = repeatNone;
  a->repeatForever = 1;
  a->repeatFreq = a->repeatOn = a->repeatWeekstart = 0;
  if (present(kRepeatFlag, kRepeatSize)) {
    const unsigned char *r = buffer + pos;
    a->repeatType = r[0];
    unsigned int endDate = get_be16(r + 2);
    if (endDate != kNoRecordDate) {
      unpack_RecordDate(&a->repeatEnd, endDate, 0, 0);
      a->repeatForever = 0;
    }
    a->repeatFreq = r[4];
    a->repeatOn = r[5];
    a->repeatWeekstart = r[6];
    pos += kRepeatSize;
  }

  a->exceptions = 0;
  a->exception = nullptr;
  if (present(kExceptionsFlag, 2)) {
    int n = static_cast<int>(get_be16(buffer + pos));
    pos += 2;
    int avail = (len - pos) / 2;
    if (n > avail) {  // a count the bytes cannot back: keep the dates there
      n = avail;
      intact = false;
    }
    // At least one element, so a present block of count 0 is not NULL.
    auto *dates =
        static_cast<struct tm *>(pi_malloc(sizeof(struct tm) * static_cast<std::size_t>(std::max(n, 1))));
    if (dates) {
      for (int i = 0; i < n; ++i) unpack_RecordDate(&dates[i], get_be16(buffer + pos + 2 * i), 0, 0);
      a->exceptions = n;
      a->exception = dates;
    }
    pos += 2 * n;
  }

  a->description = nullptr;
  if (present(kDescriptionFlag, 1)) {
    int used = 0;
    bool terminated = false;
    a->description = dup_text(buffer + pos, len - pos, &used, &terminated);
    pos += used;
    if (!terminated) intact = false;
  }

  a->note = nullptr;
  if (present(kNoteFlag, 1)) a->note = dup_text(buffer + pos, len - pos);
}

void pack_Appointment(const Appointment *a, unsigned char *buf, int *len) {
  if (a->event) {
    buf[0] = buf[1] = buf[2] = buf[3] = 0xFF;
  } else {
    buf[0] = static_cast<unsigned char>(a->begin.tm_hour);
    buf[1] = static_cast<unsigned char>(a->begin.tm_min);
    buf[2] = static_cast<unsigned char>(a->end.tm_hour);
    buf[3] = static_cast<unsigned char>(a->end.tm_min);
  }
  put_be16(buf + 4, pack_RecordDate(&a->begin));
  buf[7] = 0;

  unsigned char flags = 0;
  int pos = kFixedSize;
  if (a->alarm) {
    buf[pos++] = static_cast<unsigned char>(a->advance);
    buf[pos++] = static_cast<unsigned char>(a->advanceUnits);
    flags |= kAlarmFlag;
  }
  if (a->repeatType) {
    buf[pos++] = static_cast<unsigned char>(a->repeatType);
    buf[pos++] = 0;
    put_be16(buf + pos, a->repeatForever ? kNoRecordDate : pack_RecordDate(&a->repeatEnd));
    pos += 2;
    buf[pos++] = static_cast<unsigned char>(a->repeatFreq);
    buf[pos++] = static_cast<unsigned char>(a->repeatOn);
    buf[pos++] = static_cast<unsigned char>(a->repeatWeekstart);
    buf[pos++] = 0;
    flags |= kRepeatFlag;
  }
  // The count is 16 bits: more dates than it can say would read back as
  // text, and a negative count or missing array has no dates to write.
  if (a->exceptions > 0 && a->exception) {
    int n = std::min(a->exceptions, 0xFFFF);
    put_be16(buf + pos, static_cast<unsigned int>(n));
    pos += 2;
    for (int i = 0; i < n; ++i, pos += 2) put_be16(buf + pos, pack_RecordDate(&a->exception[i]));
    flags |= kExceptionsFlag;
  }
  if (a->description) {
    pos += put_text(buf + pos, a->description);
    flags |= kDescriptionFlag;
  }
  if (a->note) {
    pos += put_text(buf + pos, a->note);
    flags |= kNoteFlag;
  }
  buf[6] = flags;
  *len = pos;
}

void free_Appointment(Appointment *a) {
  if (a->exception) std::free(a->exception);
  if (a->description) std::free(a->description);
  if (a->note) std::free(a->note);
}

void unpack_AppointmentAppInfo(AppointmentAppInfo *ai, const unsigned char *record, int len) {
  unpack_CategoryFields(ai, record, len);
  ai->startOfWeek = len > kCategoryBlockSize ? record[kCategoryBlockSize] : 0;
}

void pack_AppointmentAppInfo(const AppointmentAppInfo *ai, unsigned char *record, int *len) {
  pack_CategoryFields(ai, record);
  record[kCategoryBlockSize] = static_cast<unsigned char>(ai->startOfWeek);
  *len = kDatebookAppInfoSize;
}
