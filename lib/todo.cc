// To Do record codec.
#include "hhproto/todo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hhproto/utils.h"

namespace {

constexpr int kToDoAppInfoSize = 282;
constexpr unsigned char kCompleteBit = 0x80;

void put16(unsigned char *p, unsigned int v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// A fresh copy of the text at `p` up to its NUL or `avail` bytes (none
// when `avail` is 0 or less). *used counts the bytes taken, with the NUL.
// NULL when out of memory.
char *copy_text(const unsigned char *p, int avail, int *used) {
  int n = 0;
  *used = 0;
  if (avail > 0) {
    const void *nul = std::memchr(p, 0, static_cast<std::size_t>(avail));
    n = nul ? static_cast<int>(static_cast<const unsigned char *>(nul) - p) : avail;
    *used = nul ? n + 1 : n;
  }
  char *s = static_cast<char *>(pi_malloc(static_cast<std::size_t>(n) + 1));
  if (s) {
    if (n > 0) std::memcpy(s, p, static_cast<std::size_t>(n));
    s[n] = '\0';
  }
  return s;
}

// Writes `text` and its NUL (just a NUL for NULL) at `p`; returns the count.
int put_text(unsigned char *p, const char *text) {
  if (!text) {
    *p = 0;
    return 1;
  }
  std::size_t n = std::strlen(text) + 1;
  std::memcpy(p, text, n);
  return static_cast<int>(n);
}

}  // namespace

void unpack_ToDo(ToDo *a, const unsigned char *buffer, int len) {
  if (len < 0) len = 0;
  unsigned int due = len >= 2 ? (static_cast<unsigned int>(buffer[0]) << 8 | buffer[1]) : kNoRecordDate;
  if (due != kNoRecordDate) {
    unpack_RecordDate(&a->due, due, 0, 0);
    a->indefinite = 0;
  } else {
    a->indefinite = 1;
  }

  unsigned char b = len >= 3 ? buffer[2] : 0;
  a->complete = (b & kCompleteBit) ? 1 : 0;
  a->priority = b & 0x7F;

  int pos = std::min(len, 3);
  int used = 0;
  a->description = copy_text(buffer + pos, len - pos, &used);
  pos += used;
  a->note = copy_text(buffer + pos, len - pos, &used);
}

void pack_ToDo(const ToDo *a, unsigned char *buf, int *len) {
  put16(buf, a->indefinite ? kNoRecordDate : pack_RecordDate(&a->due));
  // The priority is not cut to 7 bits: 128 and up already read as done.
  buf[2] = static_cast<unsigned char>(a->priority);
  if (a->complete) buf[2] |= kCompleteBit;
  int pos = 3;
  pos += put_text(buf + pos, a->description);
  pos += put_text(buf + pos, a->note);
  if (len) *len = pos;
}

void free_ToDo(ToDo *a) {
  if (a->description) std::free(a->description);
  if (a->note) std::free(a->note);
}

void unpack_ToDoAppInfo(ToDoAppInfo *ai, const unsigned char *record, int len) {
  unpack_CategoryFields(ai, record, len);
  // Past the category block, a byte the block does not hold reads as 0.
  auto at = [&](int i) -> unsigned int { return i < len ? record[i] : 0u; };
  ai->dirty = static_cast<int>(at(278) << 8 | at(279));
  ai->sortByPriority = static_cast<int>(at(280));
}

void pack_ToDoAppInfo(const ToDoAppInfo *ai, unsigned char *record, int *len) {
  pack_CategoryFields(ai, record);
  put16(record + 278, static_cast<unsigned int>(ai->dirty) & 0xFFFFu);
  record[280] = static_cast<unsigned char>(ai->sortByPriority);
  record[281] = 0;
  *len = kToDoAppInfoSize;
}
