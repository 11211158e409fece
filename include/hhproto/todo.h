// To Do records and the To Do application-info block. Dates and the
// category block are those of the Datebook module.
#pragma once
#include <ctime>

#include "hhproto/datebook.h"

// A decoded To Do record. The caller owns the structure; description and
// note are allocated by unpack_ToDo and released by free_ToDo.
struct ToDo {
  int indefinite;  // 1: no due date
  struct tm due;   // due date at 00:00:00 when indefinite is 0
  int priority;    // 0-127 in a record
  int complete;    // 1 when done
  char *description;
  char *note;
};

// The decoded To Do application-info block; owns no memory.
struct ToDoAppInfo {
  int renamedcategories;
  char CategoryName[16][16];
  unsigned char CategoryID[16];
  unsigned char lastUniqueID;
  int dirty;
  int sortByPriority;
};

// Decodes the packed record of `len` bytes at `buffer` into `a`. Writes
// every field except due, which is set only when the record has a due
// date. Both texts are allocated afresh (earlier ones are not freed); an
// empty text decodes as "", never NULL, unless the copy cannot be
// allocated. A record too short for its date (under 2 bytes) has no due
// date; a missing priority byte reads as 0; a text without its NUL ends at
// `len` and a text the record does not reach is "". Never reads at or
// beyond `len`.
void unpack_ToDo(ToDo *a, const unsigned char *buffer, int len);

// Encodes `a` into `buf`, which must hold 3 bytes plus each text and its
// NUL (one byte for a NULL text), and stores that count through `len`
// unless `len` is NULL. `a` is not changed.
void pack_ToDo(const ToDo *a, unsigned char *buf, int *len);

// Frees description and note where not NULL; does not clear them.
void free_ToDo(ToDo *a);

// Decodes the 282-byte To Do application-info block; bytes at or beyond
// `len` read as 0 and are never touched.
void unpack_ToDoAppInfo(ToDoAppInfo *ai, const unsigned char *record, int len);

// Writes the 282-byte block into `record` (which must hold 282 bytes) and
// stores 282 through `len` (not NULL).
void pack_ToDoAppInfo(const ToDoAppInfo *ai, unsigned char *record, int *len);
