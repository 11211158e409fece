// Memo records and the Memo application-info block (the category block of
// the Datebook module alone).
#pragma once
#include "hhproto/datebook.h"

// A decoded memo. The caller owns the structure; text is allocated by
// unpack_Memo and released by free_Memo.
struct Memo {
  char *text;
};

// The decoded Memo application-info block; owns no memory.
struct MemoAppInfo {
  unsigned int renamedcategories;
  char CategoryName[16][16];
  unsigned char CategoryID[16];
  unsigned char lastUniqueID;
};

// Sets a->text to a fresh copy of the NUL-terminated text at `buffer`
// (the old text is not freed). A record without a NUL before `len` gives
// its `len` bytes as the text; `len` of 0 or less gives "". Never reads at
// or beyond `len`. NULL when the copy cannot be allocated.
void unpack_Memo(Memo *a, const unsigned char *buffer, int len);

// Copies text and its NUL into `buffer` and stores strlen + 1 through
// `len` (not NULL); a NULL text is written as one 0 byte, length 1.
// `buffer` must hold that many bytes.
void pack_Memo(const Memo *a, unsigned char *buffer, int *len);

// Frees text when not NULL; does not clear it.
void free_Memo(Memo *a);

// Decodes the category block at `record`; bytes at or beyond `len` read
// as 0 and are never touched.
void unpack_MemoAppInfo(MemoAppInfo *ai, const unsigned char *record, int len);

// Writes the 278-byte block into `record` (which must hold 278 bytes) and
// stores 278 through `len` (not NULL).
void pack_MemoAppInfo(const MemoAppInfo *ai, unsigned char *record, int *len);
