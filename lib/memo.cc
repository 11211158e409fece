// Memo record codec.
#include "hhproto/memo.h"

#include <cstdlib>

#include "bytes.h"
#include "hhproto/utils.h"

void unpack_Memo(Memo *a, const unsigned char *buffer, int len) {
  // A record without its NUL still holds the text up to its end.
  a->text = dup_text(buffer, len);
}

void pack_Memo(const Memo *a, unsigned char *buffer, int *len) { *len = put_text(buffer, a->text); }

void free_Memo(Memo *a) {
  if (a->text) std::free(a->text);
}

void unpack_MemoAppInfo(MemoAppInfo *ai, const unsigned char *record, int len) {
  unpack_CategoryFields(ai, record, len);
}

void pack_MemoAppInfo(const MemoAppInfo *ai, unsigned char *record, int *len) {
  pack_CategoryFields(ai, record);
  *len = kCategoryBlockSize;
}
