// Memo record codec.
#include "hhproto/memo.h"

#include <cstdlib>
#include <cstring>

#include "hhproto/utils.h"

// The copy is a fresh allocation that the record owns until free_Memo; the old a->text is
// overwritten unread. A len of 0 or less gives an empty string, and a failed allocation gives a
// null text.
void unpack_Memo(Memo *a, const unsigned char *buffer, int len) {
  std::size_t n = 0;
  if (len > 0) {
    // A record without its NUL still holds the text up to its end.
    const void *nul = std::memchr(buffer, 0, static_cast<std::size_t>(len));
    n = nul ? static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - buffer)
            : static_cast<std::size_t>(len);
  }
  char *s = static_cast<char *>(pi_malloc(n + 1));
  if (s) {
    if (n > 0) std::memcpy(s, buffer, n);
    s[n] = '\0';
  }
  a->text = s;
}

void pack_Memo(const Memo *a, unsigned char *buffer, int *len) {
  // A null text, as after a failed allocation, packs like an empty one.
  if (!a->text) {
    buffer[0] = 0;
    *len = 1;
    return;
  }
  // The count includes the NUL, so "abc" sets *len to 4, and the buffer must have room for it.
  std::size_t n = std::strlen(a->text) + 1;
  std::memcpy(buffer, a->text, n);
  *len = static_cast<int>(n);
}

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
