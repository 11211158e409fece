// To Do record codec.
#include "hhproto/todo.h"

#include <algorithm>
#include <cstdlib>

#include "bytes.h"
#include "hhproto/utils.h"

namespace {

constexpr int kToDoAppInfoSize = 282;
constexpr unsigned char kCompleteBit = 0x80;

}  // namespace

void unpack_ToDo(ToDo *a, const unsigned char *buffer, int len) {
  if (len < 0) len = 0;
  unsigned int due = len >= 2 ? get_be16(buffer) : kNoRecordDate;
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
  a->description = dup_text(buffer + pos, len - pos, &used);
  pos += used;
  a->note = dup_text(buffer + pos, len - pos);
}

void pack_ToDo(const ToDo *a, unsigned char *buf, int *len) {
  put_be16(buf, a->indefinite ? kNoRecordDate : pack_RecordDate(&a->due));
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
  put_be16(record + 278, static_cast<unsigned int>(ai->dirty) & 0xFFFFu);
  record[280] = static_cast<unsigned char>(ai->sortByPriority);
  record[281] = 0;
  *len = kToDoAppInfoSize;
}
