// The DLP client's database, record, resource, block and preference calls.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dlp_internal.h"
#include "hhproto/dlp.h"
#include "hhproto/dlp_db.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"

// Function codes of this module's calls.
enum {
  dlpdb_ReadDBList = 0x16,
  dlpdb_OpenDB = 0x17,
  dlpdb_CreateDB = 0x18,
  // Serves both dlp_CloseDB and dlp_CloseDB_All; the argument id of the request, 0x20 with a
  // handle or 0x21 without data, tells the two apart.
  dlpdb_CloseDB = 0x19,
  dlpdb_DeleteDB = 0x1A,
  dlpdb_ReadAppBlock = 0x1B,
  dlpdb_WriteAppBlock = 0x1C,
  dlpdb_ReadSortBlock = 0x1D,
  dlpdb_WriteSortBlock = 0x1E,
  dlpdb_ReadNextModifiedRec = 0x1F,
  dlpdb_ReadRecord = 0x20,
  dlpdb_WriteRecord = 0x21,
  dlpdb_DeleteRecord = 0x22,
  dlpdb_ReadResource = 0x23,
  dlpdb_WriteResource = 0x24,
  dlpdb_DeleteResource = 0x25,
  dlpdb_CleanUpDatabase = 0x26,
  dlpdb_ResetSyncFlags = 0x27,
  dlpdb_ReadOpenDBInfo = 0x2B,
  dlpdb_MoveCategory = 0x2C,
  dlpdb_ResetDBIndex = 0x30,
  dlpdb_ReadRecordIDList = 0x31,
  dlpdb_ReadNextRecInCategory = 0x32,
  dlpdb_ReadNextModifiedRecInCategory = 0x33,
  dlpdb_ReadAppPreference = 0x34,
  dlpdb_WriteAppPreference = 0x35,
};

// Heads of the responses, in bytes.
enum {
  // Fixed fields in front of the database name, which starts at offset 48.
  dlpdb_DBInfoHead = 48,
  // 48 bytes of head plus 32 for the name. A name of 32 characters fills this completely and
  // leaves no room for a NUL, so dlp_ReadDBList cannot count on finding one.
  dlpdb_DBInfoMax = 80,
  // Record ID (4), index (2), size (2), attributes (1) and category (1); the record's data starts
  // right behind them.
  dlpdb_RecordHead = 10,
  // Type (4), resource ID (2), index (2) and size (2). It is as long as the record head by
  // coincidence of its fields, which lie differently.
  dlpdb_ResourceHead = 10,
  // The two bytes ahead of the block data are skipped; dlpdb_read_block takes the length from the
  // response length instead.
  dlpdb_BlockHead = 2,
  // Version (2), total size (2) and the size of the part read (2).
  dlpdb_PrefHead = 6,
};

// Most data one request can carry behind each call's own fields.
enum {
  // The 8 bytes are handle, a zero byte, the 4-byte record ID, flags and category. A change to a
  // request's layout has to change the matching limit here, since the write calls check against
  // these before they fill dlp_buf.
  dlpdb_MaxRecordData = DLP_MAX_ARGUMENT - 8,     // 65,521
  dlpdb_MaxResourceData = DLP_MAX_ARGUMENT - 10,  // 65,519
  dlpdb_MaxBlockData = DLP_MAX_ARGUMENT - 4,      // 65,525
  // The older form stores the same data as a resource with a 2-byte version in front: 65,517 + 2 =
  // 65,519, exactly dlpdb_MaxResourceData, so one limit serves both forms.
  dlpdb_MaxPrefData = DLP_MAX_ARGUMENT - 12,      // 65,517
};

// Database that the emulated preference calls open to reach preferences as resources.
static const char dlpdb_SystemPreferences[] = "System Preferences";

// The names begin with a space because they are printed one after another directly behind a label
// such as "Flags:".
static const dlp_flag_name dlpdb_db_flags[] = {
    {dlpDBFlagResource, " Resource"},   {dlpDBFlagReadOnly, " ReadOnly"},
    {dlpDBFlagAppInfoDirty, " AppInfoDirty"}, {dlpDBFlagBackup, " Backup"},
    {dlpDBFlagReset, " Reset"},         {dlpDBFlagNewer, " Newer"},
    {dlpDBFlagOpen, " Open"},
};
static const dlp_flag_name dlpdb_open_flags[] = {
    {dlpOpenRead, " Read"},
    {dlpOpenWrite, " Write"},
    {dlpOpenExclusive, " Exclusive"},
    {dlpOpenSecret, " Secret"},
};
static const dlp_flag_name dlpdb_list_flags[] = {
    {dlpDBListROM, " ROM"},
    {dlpDBListRAM, " RAM"},
};
static const dlp_flag_name dlpdb_rec_flags[] = {
    {dlpRecAttrDeleted, " Deleted"}, {dlpRecAttrDirty, " Dirty"},
    {dlpRecAttrBusy, " Busy"},       {dlpRecAttrSecret, " Secret"},
    {dlpRecAttrArchived, " Archive"},
};
// Works on true arrays only; given a pointer, it would divide the pointer's size and yield a wrong
// count.
#define DLPDB_COUNT(a) (int)(sizeof(a) / sizeof((a)[0]))

// Flag names without the hex value, for trace lines that go on behind them.
static void dlpdb_trace_names(const dlp_flag_name *names, int count,
                              int value) {
  // The names go to stderr directly and not through dlp_tracef, so the trace switch has to be
  // tested here.
  if (!dlp_trace) return;
  for (int k = 0; k < count; k++)
    if (value & names[k].bit) fputs(names[k].name, stderr);
  // Printed for a value of exactly 0. A bit that is missing from the table prints no name, but the
  // callers show the hex value behind the names, where it can still be seen.
  if (value == 0) fputs(" None", stderr);
}

// A request that cannot be sent: traced as a failed call, nothing sent.
static int dlpdb_refuse(int err) {
  int r = dlp_check_result(-1, 0);
  // Set after the traced result, because output written in between may change errno. Callers see
  // EINVAL for bad arguments and EMSGSIZE for data that does not fit into one request.
  errno = err;
  return r;
}

// Four-character code as trace text (printlong's buffer: one use per line).
static const char *dlpdb_code(unsigned long code) {
  // On platforms with a 64-bit long, a code passed as a negative signed long, as dlp_CreateDB
  // allows, arrives with its upper half filled with ones; the mask leaves the 32 bits that form
  // the four characters.
  return printlong(code & 0xFFFFFFFFul);
}

// One exchange of a call without response data: request of len bytes staged
// in dlp_buf. Returns 0 or the negative result, traced.
static int dlpdb_simple(int sd, int cmd, int len) {
  int r = dlp_exec(sd, cmd, 0x20, dlp_buf, len, nullptr, 0);
  r = dlp_check_result(r, 0);
  // Positive results are folded to 0, so callers of this helper see either 0 or an error and no
  // response length.
  return r < 0 ? r : 0;
}

// A call whose request is the handle alone.
static int dlpdb_handle_call(int sd, int cmd, const char *label, int handle) {
  dlp_trace_call(sd, label);
  dlp_tracef(" Wrote: Handle: %d\n", handle);
  // Handles travel as one byte; higher bits of the int are dropped.
  dlp_buf[0] = (unsigned char)handle;
  return dlpdb_simple(sd, cmd, 1);
}

// Stages card, a second byte and name with its NUL from offset 2 of dlp_buf.
// Returns the request length, or -1 when the name does not fit.
static int dlpdb_stage_name(int at, const char *name) {
  // The scan stops one past the limit, so an overlong name is recognised without walking to its
  // end.
  size_t len = strnlen(name, (size_t)DLP_MAX_ARGUMENT + 1);
  // One byte is kept for the NUL. With a limit of 65,529 and at = 2, the longest name is 65,526
  // characters: 2 + 65,526 + 1 = 65,529. The comparison is made in size_t, before the result is
  // narrowed to int.
  if ((size_t)at + len + 1 > (size_t)DLP_MAX_ARGUMENT) return -1;
  // Only the bytes from at onward are written; the fields in front of the name are the caller's to
  // fill, at = 2 for open and delete, 14 for create.
  memcpy(dlp_buf + at, name, len + 1);
  return at + (int)len + 1;
}

// ---------------------------------------------------------------------------
// Databases

int dlp_ReadDBList(int sd, int cardno, int flags, int start, DBInfo *info) {
  // Request and response share dlp_buf, here and in most calls below. The staged request fields
  // are gone once dlp_exec has delivered a response, and the response must be used before the next
  // call stages its own request.
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadDBList");
  dlp_tracef(" Wrote: Cardno: %d, Start: %d, Flags:", cardno, start);
  dlp_trace_flags(dlpdb_list_flags, DLPDB_COUNT(dlpdb_list_flags), flags);

  b[0] = (unsigned char)flags;
  b[1] = (unsigned char)cardno;
  dlp_set_u16(b + 2, (unsigned)start);
  int r = dlp_exec(sd, dlpdb_ReadDBList, 0x20, b, 4, b, dlpdb_DBInfoMax);
  // Cleared before the result is checked, so a caller that loops on info->more does not go on with
  // a stale value after a failed read.
  info->more = 0;
  r = dlp_check_result(r, dlpdb_DBInfoHead);
  if (r < 0) return r;

  info->more = b[2];
  // Byte 5 is taken into account only from a peer that speaks the newer form; for others the field
  // reads 0.
  info->miscflags = dlp_newer_form(sd) ? b[5] : 0;
  info->flags = dlp_get_u16(b + 6);
  info->type = dlp_get_u32(b + 8);
  info->creator = dlp_get_u32(b + 12);
  info->version = dlp_get_u16(b + 16);
  info->modnum = dlp_get_u32(b + 18);
  info->crdate = dlp_ptohdate(b + 22);
  info->moddate = dlp_ptohdate(b + 30);
  info->backupdate = dlp_ptohdate(b + 38);
  info->index = dlp_get_u16(b + 46);
  // The name ends at its NUL, at 32 characters or at the last byte received.
  int avail = dlp_avail(r, dlpdb_DBInfoHead, 32);
  int len = 0;
  while (len < avail && b[dlpdb_DBInfoHead + len]) len++;
  memcpy(info->name, b + dlpdb_DBInfoHead, (size_t)len);
  info->name[len] = '\0';
  info->name[32] = '\0';

  dlp_tracef("  Read: Name: '%s', Version: %d, More: %s\n", info->name,
             (int)info->version, info->more ? "Yes" : "No");
  // Creator and type are printed by separate calls: dlpdb_code returns the same buffer each time,
  // so in a single argument list both would show the same code.
  dlp_tracef("        Creator: '%s'", dlpdb_code(info->creator));
  dlp_tracef(", Type: '%s', Flags:", dlpdb_code(info->type));
  dlp_trace_flags(dlpdb_db_flags, DLPDB_COUNT(dlpdb_db_flags),
                  (int)info->flags);
  // The modification number prints as the signed 32-bit value it is.
  dlp_tracef("        Modnum: %ld, Index: %d, Creation date: %s",
             (long)(std::int32_t)info->modnum, (int)info->index,
             dlp_ctime(info->crdate));
  dlp_tracef("        Modification date: %s", dlp_ctime(info->moddate));
  dlp_tracef("        Backup date: %s", dlp_ctime(info->backupdate));
  // The length of the response, which is positive for an entry; dlpdb_walk relies on that when it
  // takes 0 or less as the end.
  return r;
}

// A null name, a type of 0 and a creator of 0 each match anything, so with all three left open the
// first entry read is a match. The name comparison covers the whole name and is case-sensitive.
static bool dlpdb_matches(const DBInfo *info, const char *dbname,
                          unsigned long type, unsigned long creator) {
  if (dbname && strcmp(dbname, info->name) != 0) return false;
  // The caller's value may be wider than the 32 bits held in info, so it is cut before comparing;
  // otherwise a sign-extended code would not be equal to the same code from the peer.
  if (type && (type & 0xFFFFFFFFul) != info->type) return false;
  if (creator && (creator & 0xFFFFFFFFul) != info->creator) return false;
  return true;
}

// Walks one list from position i; 0 with the entry in info on a match.
// A position that does not advance (a peer that answers with an index
// below the one asked for) or that leaves the 16-bit range ends the walk
// as a failed read would, so the walk always ends.
static int dlpdb_walk(int sd, int cardno, int list, int i, const char *dbname,
                      unsigned long type, unsigned long creator,
                      DBInfo *info) {
  for (;;) {
    // The end of the list and a failed exchange are not told apart; both end the walk with -1.
    if (dlp_ReadDBList(sd, cardno, list, i, info) <= 0) return -1;
    if (dlpdb_matches(info, dbname, type, creator)) return 0;
    int next = (int)info->index + 1;
    // When i is 5, an answer with index 3 gives next = 4 and stops the walk, which could otherwise
    // circle forever. An answer with index 8 is accepted and the walk goes on at 9. Index 0xFFFF
    // gives 0x10000, which the 16-bit start field cannot carry.
    if (next <= i || next > 0xFFFF) return -1;
    i = next;
  }
}

// Searches RAM first and then ROM, with one number space for both lists: RAM positions go up to
// 0xFFF and ROM positions carry 0x1000 on top. A caller can continue a search by passing
// info->index + 1: a ROM match at position 7 comes back as 0x1007, and a start of 0x1008 resumes
// in ROM at 8 without touching RAM. On -1, info may hold the last entry read, which is not a
// match.
int dlp_FindDBInfo(int sd, int cardno, int start, const char *dbname,
                   unsigned long type, unsigned long creator, DBInfo *info) {
  int rom_start = 0;
  if (start <= 0xFFF) {
    if (dlpdb_walk(sd, cardno, dlpDBListRAM, start, dbname, type, creator,
                   info) == 0)
      return 0;
  } else {
    rom_start = start & 0xFFF;
  }
  if (dlpdb_walk(sd, cardno, dlpDBListROM, rom_start, dbname, type, creator,
                 info) == 0) {
    // Marks the entry as a ROM one, so that a later start derived from it skips the RAM walk.
    info->index |= 0x1000;
    return 0;
  }
  return -1;
}

// Opens a database by card and name and hands the new handle out through dbhandle, which may be
// null. The return value is the response length or a negative error, not the handle. A null or
// overlong name is refused before anything is sent.
int dlp_OpenDB(int sd, int cardno, int mode, const char *name, int *dbhandle) {
  dlp_trace_call(sd, "OpenDB");
  if (!name) return dlpdb_refuse(EINVAL);
  dlp_tracef(" Wrote: Cardno: %d, Name: '%s', Mode:", cardno, name);
  dlp_trace_flags(dlpdb_open_flags, DLPDB_COUNT(dlpdb_open_flags), mode);

  dlp_buf[0] = (unsigned char)cardno;
  dlp_buf[1] = (unsigned char)mode;
  int len = dlpdb_stage_name(2, name);
  if (len < 0) return dlpdb_refuse(EMSGSIZE);
  int r = dlp_exec(sd, dlpdb_OpenDB, 0x20, dlp_buf, len, dlp_buf, 1);
  r = dlp_check_result(r, 1);
  if (r < 0) return r;
  // dlp_buf[0] held the card number until the exchange; now it is the handle from the response.
  if (dbhandle) *dbhandle = dlp_buf[0];
  dlp_tracef("  Read: Handle: %d\n", dlp_buf[0]);
  return r;
}

// Creates a database and, like dlp_OpenDB, hands out a handle for it. Creator precedes type both
// in the parameters and in the request; since both are longs, swapping them would compile without
// complaint.
int dlp_CreateDB(int sd, long creator, long type, int cardno, int flags,
                 int version, const char *name, int *dbhandle) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "CreateDB");
  if (!name) return dlpdb_refuse(EINVAL);
  dlp_tracef(" Wrote: Card: %d, version: %d, name '%s'\n", cardno, version,
             name);
  dlp_tracef("        DB Flags:");
  dlpdb_trace_names(dlpdb_db_flags, DLPDB_COUNT(dlpdb_db_flags), flags);
  dlp_tracef(" (0x%2.2X), Creator: '%s'", (unsigned)flags,
             dlpdb_code((unsigned long)creator));
  dlp_tracef(", Type: '%s'\n", dlpdb_code((unsigned long)type));

  // The request puts the creator at 0, type at 4, card at 8, a zero byte at 9, flags at 10,
  // version at 12 and the name at 14. The casts keep the low 32 bits of the longs.
  dlp_set_u32(b, (std::uint32_t)creator);
  dlp_set_u32(b + 4, (std::uint32_t)type);
  b[8] = (unsigned char)cardno;
  b[9] = 0;
  dlp_set_u16(b + 10, (unsigned)flags);
  dlp_set_u16(b + 12, (unsigned)version);
  int len = dlpdb_stage_name(14, name);
  if (len < 0) return dlpdb_refuse(EMSGSIZE);
  int r = dlp_exec(sd, dlpdb_CreateDB, 0x20, b, len, b, 1);
  r = dlp_check_result(r, 1);
  if (r < 0) return r;
  if (dbhandle) *dbhandle = b[0];
  dlp_tracef("  Read: Handle: %d\n", b[0]);
  return r;
}

// The handle is sent as one byte; success is 0.
int dlp_CloseDB(int sd, int dbhandle) {
  return dlpdb_handle_call(sd, dlpdb_CloseDB, "CloseDB", dbhandle);
}

// Uses the same function code as dlp_CloseDB but names no handle, so the caller needs none of the
// open ones at hand.
int dlp_CloseDB_All(int sd) {
  dlp_trace_call(sd, "CloseDB_all");
  // Argument id 0x21 without data: the request goes out without argument.
  int r = dlp_exec(sd, dlpdb_CloseDB, 0x21, nullptr, 0, nullptr, 0);
  r = dlp_check_result(r, 0);
  return r < 0 ? r : 0;
}

// Works on a name and a card, not on a handle. A null name or one that does not fit is refused
// with nothing sent.
int dlp_DeleteDB(int sd, int card, const char *name) {
  dlp_trace_call(sd, "DeleteDB");
  if (!name) return dlpdb_refuse(EINVAL);
  dlp_tracef(" Wrote: Cardno: %d, Name: '%s'\n", card, name);
  dlp_buf[0] = (unsigned char)card;
  dlp_buf[1] = 0;
  int len = dlpdb_stage_name(2, name);
  if (len < 0) return dlpdb_refuse(EMSGSIZE);
  return dlpdb_simple(sd, dlpdb_DeleteDB, len);
}

// The record count goes out through records; the return value is the length of the response, so a
// caller must not take it for the count. For a resource database the number comes from the same
// field.
int dlp_ReadOpenDBInfo(int sd, int dbhandle, int *records) {
  dlp_trace_call(sd, "ReadOpenDBInfo");
  dlp_tracef(" Wrote: Handle: %d\n", dbhandle);
  dlp_buf[0] = (unsigned char)dbhandle;
  int r = dlp_exec(sd, dlpdb_ReadOpenDBInfo, 0x20, dlp_buf, 1, dlp_buf, 2);
  r = dlp_check_result(r, 2);
  if (r < 0) return r;
  int count = (int)dlp_get_u16(dlp_buf);
  if (records) *records = count;
  dlp_tracef("  Read: %d records\n", count);
  return r;
}

// Both categories are cut to one byte, and a zero byte fills the request up to 4. Success is 0;
// the number of records moved is not reported.
int dlp_MoveCategory(int sd, int handle, int fromcat, int tocat) {
  dlp_trace_call(sd, "MoveCategory");
  dlp_tracef(" Wrote: Handle: %d, From: %d, To: %d\n", handle, fromcat, tocat);
  dlp_buf[0] = (unsigned char)handle;
  dlp_buf[1] = (unsigned char)fromcat;
  dlp_buf[2] = (unsigned char)tocat;
  dlp_buf[3] = 0;
  return dlpdb_simple(sd, dlpdb_MoveCategory, 4);
}

int dlp_ResetDBIndex(int sd, int dbhandle) {
  return dlpdb_handle_call(sd, dlpdb_ResetDBIndex, "ResetDBIndex", dbhandle);
}

int dlp_CleanUpDatabase(int sd, int fHandle) {
  return dlpdb_handle_call(sd, dlpdb_CleanUpDatabase, "CleanUpDatabase",
                           fHandle);
}

int dlp_ResetSyncFlags(int sd, int fHandle) {
  return dlpdb_handle_call(sd, dlpdb_ResetSyncFlags, "ResetSyncFlags",
                           fHandle);
}

// ---------------------------------------------------------------------------
// Records

// The fields of a record head, as read.
struct dlpdb_rec {
  recordid_t id;
  int index;
  // Size as the peer reports it. It can exceed datalen, for instance when the read asked for no
  // data and datalen is 0.
  int size;
  int attr;
  int category;
  // Bytes that really came behind the head; this, not size, bounds the copy to the caller.
  int datalen;
};

// Exchange of a record read whose request of len bytes is staged in dlp_buf,
// then the result line; on success the head is in *h, the data at
// dlp_buf + 10, and the read trace has been printed. Returns the data
// length or the negative result.
static int dlpdb_read_record(int sd, int cmd, int arg, int len,
                             dlpdb_rec *h) {
  // The argument id is a parameter because dlpdb_ReadRecord exists in two shapes, by ID and by
  // index, under one function code.
  int r = dlp_exec(sd, cmd, arg, dlp_buf, len, dlp_buf, DLP_BUF_SIZE);
  r = dlp_check_result(r, dlpdb_RecordHead);
  if (r < 0) return r;
  const unsigned char *b = dlp_buf;
  h->id = dlp_get_u32(b);
  h->index = (int)dlp_get_u16(b + 4);
  h->size = (int)dlp_get_u16(b + 6);
  h->attr = b[8];
  h->category = b[9];
  // A response of 110 bytes carries 100 bytes of data; one of exactly 10 is a valid answer without
  // data and gives 0.
  h->datalen = r - dlpdb_RecordHead;
  dlp_tracef("  Read: ID: 0x%8.8lX, Index: %d, Category: %d\n        Flags:",
             (unsigned long)h->id, h->index, h->category);
  dlpdb_trace_names(dlpdb_rec_flags, DLPDB_COUNT(dlpdb_rec_flags), h->attr);
  dlp_tracef(" (0x%2.2X), and %d bytes:\n", (unsigned)h->attr, h->datalen);
  dlp_trace_dump(b + dlpdb_RecordHead, h->datalen);
  return h->datalen;
}

// Copies everything that arrived, with no size from the caller to limit it, so the buffer must
// have room for the largest record that can come. It has to run before another exchange reuses
// dlp_buf; a null buffer skips the copy.
static void dlpdb_copy_data(void *buffer, const dlpdb_rec &h) {
  if (buffer && h.datalen > 0)
    memcpy(buffer, dlp_buf + dlpdb_RecordHead, (size_t)h.datalen);
}

// Reads the record at a position. Each output pointer may be null, and the outputs are written
// only on success. The return value is the number of data bytes received, while *size is the
// record's size from the head, so a call without a buffer can still learn the size, ID, attributes
// and category.
int dlp_ReadRecordByIndex(int sd, int fHandle, int index, void *buffer,
                          recordid_t *id, int *size, int *attr,
                          int *category) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadRecordByIndex");
  dlp_tracef(" Wrote: Handle: %d, Index: %d\n", fHandle, index);
  b[0] = (unsigned char)fHandle;
  b[1] = 0;
  dlp_set_u16(b + 2, (unsigned)index);
  dlp_set_u16(b + 4, 0);
  // The most data wanted: 0xFFFF takes as much as the field can express, 0 brings the head alone.
  // The older category emulations depend on the second form to look at records cheaply.
  dlp_set_u16(b + 6, buffer ? 0xFFFFu : 0u);
  dlpdb_rec h;
  int r = dlpdb_read_record(sd, dlpdb_ReadRecord, 0x21, 8, &h);
  if (r < 0) return r;
  dlpdb_copy_data(buffer, h);
  if (id) *id = h.id;
  if (size) *size = h.size;
  if (attr) *attr = h.attr;
  if (category) *category = h.category;
  return r;
}

// Same result as dlp_ReadRecordByIndex, but found by ID, and the index is what comes back instead
// of the ID.
int dlp_ReadRecordById(int sd, int fHandle, recordid_t id, void *buffer,
                       int *index, int *size, int *attr, int *category) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadRecordById");
  dlp_tracef(" Wrote: Handle: %d, Record ID: 0x%8.8lX\n", fHandle,
             (unsigned long)id);
  b[0] = (unsigned char)fHandle;
  b[1] = 0;
  dlp_set_u32(b + 2, id);
  dlp_set_u16(b + 6, 0);
  dlp_set_u16(b + 8, buffer ? 0xFFFFu : 0u);
  dlpdb_rec h;
  // Argument id 0x20 means that bytes 2 to 5 are a record ID, which makes the request 10 bytes;
  // the read by index uses 0x21 and a 2-byte index, 8 bytes in all.
  int r = dlpdb_read_record(sd, dlpdb_ReadRecord, 0x20, 10, &h);
  if (r < 0) return r;
  dlpdb_copy_data(buffer, h);
  if (index) *index = h.index;
  if (size) *size = h.size;
  if (attr) *attr = h.attr;
  if (category) *category = h.category;
  return r;
}

// The request names nothing but the handle, so the position of the walk is kept by the peer, and a
// successful call moves it on. Repeating the call does not give the same record again. There is
// also no length field, so data can arrive even when buffer is null.
int dlp_ReadNextModifiedRec(int sd, int fHandle, void *buffer, recordid_t *id,
                            int *index, int *size, int *attr, int *category) {
  dlp_trace_call(sd, "ReadNextModifiedRec");
  dlp_tracef(" Wrote: Handle: %d\n", fHandle);
  dlp_buf[0] = (unsigned char)fHandle;
  dlpdb_rec h;
  int r = dlpdb_read_record(sd, dlpdb_ReadNextModifiedRec, 0x20, 1, &h);
  if (r < 0) return r;
  dlpdb_copy_data(buffer, h);
  if (id) *id = h.id;
  if (index) *index = h.index;
  if (size) *size = h.size;
  if (attr) *attr = h.attr;
  if (category) *category = h.category;
  return r;
}

// Newer form of the two category reads: handle and category, one exchange.
static int dlpdb_read_in_category(int sd, int cmd, const char *label,
                                  int fHandle, int incategory, void *buffer,
                                  recordid_t *id, int *index, int *size,
                                  int *attr) {
  dlp_trace_call(sd, label);
  dlp_tracef(" Wrote: Handle: %d, Category: %d\n", fHandle, incategory);
  // The peer does the filtering, so one exchange is enough. The category is not handed back, since
  // the caller supplied it.
  dlp_buf[0] = (unsigned char)fHandle;
  dlp_buf[1] = (unsigned char)incategory;
  dlpdb_rec h;
  int r = dlpdb_read_record(sd, cmd, 0x20, 2, &h);
  if (r < 0) return r;
  dlpdb_copy_data(buffer, h);
  if (id) *id = h.id;
  if (index) *index = h.index;
  if (size) *size = h.size;
  if (attr) *attr = h.attr;
  return r;
}

// Reads the next record of one category. Peers without the newer call are served by a scan over
// indexes, with the position kept in dlprecord of the socket between calls.
int dlp_ReadNextRecInCategory(int sd, int fHandle, int incategory,
                              void *buffer, recordid_t *id, int *index,
                              int *size, int *attr) {
  if (dlp_newer_form(sd))
    return dlpdb_read_in_category(sd, dlpdb_ReadNextRecInCategory,
                                  "ReadNextRecInCategoryV2", fHandle,
                                  incategory, buffer, id, index, size, attr);

  dlp_trace_call(sd, "ReadNextRecInCategoryV1");
  dlp_tracef(" Emulating with: Handle: %d, Category: %d\n", fHandle,
             incategory);
  struct pi_socket *ps = find_pi_socket(sd);
  // The emulation has no place for its position without the socket's entry, so it ends before any
  // exchange.
  if (!ps) return -130;

  for (;;) {
    // An index beyond 16 bits cannot be asked for: the database has no
    // record there.
    if (ps->dlprecord < 0 || ps->dlprecord > 0xFFFF) return dlpErrNotFound;
    int cat;
    // A probe without a buffer brings only the head, so records of other categories do not cost a
    // data transfer. A read error, which is also how the end of the records shows, is returned as
    // it is.
    int r = dlp_ReadRecordByIndex(sd, fHandle, ps->dlprecord, nullptr,
                                  nullptr, nullptr, nullptr, &cat);
    if (r < 0) return r;
    if (cat == incategory) break;
    // With records in categories 1, 3 and 1, a position of 0 and incategory 3, index 0 is passed
    // over, index 1 matches and is read in full, and the position is left at 2 for the next call.
    ps->dlprecord++;
  }
  // Second read of the same index, now with the caller's buffer. The category was settled by the
  // probe and is not asked for again.
  int r = dlp_ReadRecordByIndex(sd, fHandle, ps->dlprecord, buffer, id, size,
                                attr, nullptr);
  if (r < 0) {
    ps->dlprecord = 0;
    return r;
  }
  if (index) *index = ps->dlprecord;
  // Moved on after success only; otherwise the next call would find the same record again.
  ps->dlprecord++;
  return r;
}

// Reads the next modified record of one category. For older peers the plain modified walk is
// repeated until the category fits; that walk keeps its position at the peer, so nothing is stored
// here.
int dlp_ReadNextModifiedRecInCategory(int sd, int fHandle, int incategory,
                                      void *buffer, recordid_t *id,
                                      int *index, int *size, int *attr) {
  if (dlp_newer_form(sd))
    return dlpdb_read_in_category(sd, dlpdb_ReadNextModifiedRecInCategory,
                                  "ReadNextModifiedRecInCategoryV2", fHandle,
                                  incategory, buffer, id, index, size, attr);

  dlp_trace_call(sd, "ReadNextModifiedRecInCategoryV1");
  dlp_tracef(" Emulating with: Handle: %d, Category: %d\n", fHandle,
             incategory);
  for (;;) {
    int cat;
    // Unlike the emulation by index, this cannot probe first and fetch later, because the second
    // call would bring the following record. Each step therefore writes to the caller's buffer and
    // outputs, which may hold a record of another category when an error is returned.
    int r = dlp_ReadNextModifiedRec(sd, fHandle, buffer, id, index, size,
                                    attr, &cat);
    if (r < 0) {
      // Puts the peer's walk back to its start when it ends, at the last record or on an error.
      // The result of the reset is dropped so that the caller gets the error that ended the walk.
      dlp_ResetDBIndex(sd, fHandle);
      return r;
    }
    if (cat == incategory) return r;
  }
}

// Fills IDs with record IDs from position start and returns how many there are, not a byte length.
// With IDs null the count is still returned.
int dlp_ReadRecordIDList(int sd, int dbhandle, int sort, int start, int max,
                         recordid_t *IDs) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadRecordIDList");
  dlp_tracef(" Wrote: Handle: %d, Sort: %s, Start: %d, Max: %d\n", dbhandle,
             sort ? "Yes" : "No", start, max);
  b[0] = (unsigned char)dbhandle;
  b[1] = sort ? 0x80 : 0;
  dlp_set_u16(b + 2, (unsigned)start);
  dlp_set_u16(b + 4, (unsigned)max);
  // Room for max IDs behind the count, never more than the buffer.
  long want = 4L * (max < 0 ? 0 : max) + 2;
  // For max = 100 the limit is 4 * 100 + 2 = 402 bytes. A negative max leaves room for the 2-byte
  // count alone.
  int maxlen = want > DLP_BUF_SIZE ? DLP_BUF_SIZE : (int)want;
  int r = dlp_exec(sd, dlpdb_ReadRecordIDList, 0x20, b, 6, b, maxlen);
  r = dlp_check_result(r, 2);
  if (r < 0) return r;
  int count = (int)dlp_get_u16(b);
  int whole = (r - 2) / 4;
  // The smaller of the count announced and the whole IDs received. If the count says 100 but 400
  // bytes arrived, (400 - 2) / 4 gives 99, and the two left-over bytes are not read as an ID.
  int k = count < whole ? count : whole;
  if (IDs)
    for (int i = 0; i < k; i++) IDs[i] = dlp_get_u32(b + 2 + 4 * i);
  dlp_tracef(" Read: %d IDs:\n", k);
  dlp_trace_dump(b + 2, 4 * k);
  return k;
}

// Writes one record. A length of -1 means that data is a string, to be stored with its NUL. On
// success the ID reported by the peer goes to *NewID, which may be null, and the return value is
// the response length.
int dlp_WriteRecord(int sd, int dbhandle, int flags, recordid_t recID,
                    int catID, const void *data, int length,
                    recordid_t *NewID) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "WriteRecord");
  if (length == -1) {
    if (!data) return dlpdb_refuse(EINVAL);
    // The scan is bounded at 65,522 bytes. A string of 65,520 characters gives length 65,521 and
    // still fits; a longer one, or data without a NUL in that range, gives a length above the
    // limit and is refused below.
    size_t full = strnlen((const char *)data, (size_t)dlpdb_MaxRecordData + 1);
    length = (int)full + 1;
  }
  if (length < 0 || (length > 0 && !data)) return dlpdb_refuse(EINVAL);
  dlp_tracef(" Wrote: Handle: %d, RecordID: 0x%8.8lX, Category: %d\n",
             dbhandle, (unsigned long)recID, catID);
  dlp_tracef("        Flags:");
  dlpdb_trace_names(dlpdb_rec_flags, DLPDB_COUNT(dlpdb_rec_flags), flags);
  dlp_tracef(" (0x%2.2X), and %d bytes of data: \n", (unsigned)flags, length);
  // Comes before the dump on purpose of order: for an overlong string, length counts one byte more
  // than the scan looked at, so data must not be read by that length. The trace line above has
  // already shown the size that was refused.
  if (length > dlpdb_MaxRecordData) return dlpdb_refuse(EMSGSIZE);
  dlp_trace_dump((const unsigned char *)data, length);

  b[0] = (unsigned char)dbhandle;
  b[1] = 0;
  dlp_set_u32(b + 2, recID);
  b[6] = (unsigned char)flags;
  b[7] = (unsigned char)catID;
  // A record without data may come with a null pointer, which must not reach memcpy even for 0
  // bytes.
  if (length) memcpy(b + 8, data, (size_t)length);
  int r = dlp_exec(sd, dlpdb_WriteRecord, 0x20, b, 8 + length, b, 4);
  r = dlp_check_result(r, 4);
  if (r < 0) return r;
  // Taken from the response and not from recID, so the caller learns the ID the peer settled on.
  recordid_t got = dlp_get_u32(b);
  if (NewID) *NewID = got;
  dlp_tracef("  Read: Record ID: 0x%8.8lX\n", (unsigned long)got);
  return r;
}

// The delete request: handle, flags, then the record ID.
static int dlpdb_delete(int sd, int dbhandle, int flags, recordid_t id) {
  dlp_buf[0] = (unsigned char)dbhandle;
  // Selects what goes: 0 deletes the one record named by id, 0x80 all records, and 0x40 those of
  // the category that is then carried in the id field.
  dlp_buf[1] = (unsigned char)flags;
  dlp_set_u32(dlp_buf + 2, id);
  return dlpdb_simple(sd, dlpdb_DeleteRecord, 6);
}

// With all set, recID is still sent and traced, but the flag decides the extent of the deletion.
int dlp_DeleteRecord(int sd, int dbhandle, int all, recordid_t recID) {
  dlp_trace_call(sd, "DeleteRecord");
  dlp_tracef(" Wrote: Handle: %d, RecordID: %8.8lX, All: %s\n", dbhandle,
             (unsigned long)recID, all ? "Yes" : "No");
  return dlpdb_delete(sd, dbhandle, all ? 0x80 : 0, recID);
}

// Deletes the records of one category. A peer with the newer form does it in one request; for
// others the records are read by index and deleted singly, so an error halfway leaves the earlier
// ones deleted.
int dlp_DeleteCategory(int sd, int dbhandle, int category) {
  if (dlp_newer_form(sd)) {
    dlp_trace_call(sd, "DeleteCategoryV2");
    dlp_tracef(" Wrote: Handle: %d, Category: %d\n", dbhandle, category);
    return dlpdb_delete(sd, dbhandle, 0x40, (recordid_t)(category & 0xFF));
  }

  dlp_trace_call(sd, "DeleteCategoryV1");
  dlp_tracef(" Emulating with: Handle: %d, Category: %d\n", dbhandle,
             category);
  // Indexes travel as 16 bits: the scan ends where they end.
  for (int i = 0; i <= 0xFFFF;) {
    recordid_t id;
    int attr, cat;
    // A failed read ends the scan as success, since reading past the last record is the normal way
    // out of the loop.
    if (dlp_ReadRecordByIndex(sd, dbhandle, i, nullptr, &id, nullptr, &attr,
                              &cat) < 0)
      return 0;
    // Records already marked deleted or archived are passed over. This also keeps the loop moving:
    // if a deleted record stays at index i with its mark instead of making room, the next turn
    // steps past it rather than deleting it again.
    if (cat == category && (attr & (dlpRecAttrDeleted | dlpRecAttrArchived)) ==
                               0) {
      int r = dlp_DeleteRecord(sd, dbhandle, 0, id);
      if (r < 0) return r;
      // The records behind it moved down: the same index holds the next.
    } else {
      i++;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Resources

// Exchange of a resource read staged in dlp_buf (len bytes); on success the
// head fields and the data length, with the data at dlp_buf + 10.
struct dlpdb_res {
  std::uint32_t type;
  int id;
  int index;
  // Size from the head; it may be larger than datalen when no data was asked for, and the older
  // preference read uses it for that reason.
  int size;
  int datalen;
};

// The argument id picks the request's shape: 0x21 by type and ID, 0x20 by index. This is the
// reverse of the record read, where 0x21 stands for the index. The trace is left to the callers.
static int dlpdb_read_resource(int sd, int arg, int len, dlpdb_res *h) {
  int r = dlp_exec(sd, dlpdb_ReadResource, arg, dlp_buf, len, dlp_buf,
                   DLP_BUF_SIZE);
  r = dlp_check_result(r, dlpdb_ResourceHead);
  if (r < 0) return r;
  h->type = dlp_get_u32(dlp_buf);
  h->id = (int)dlp_get_u16(dlp_buf + 4);
  h->index = (int)dlp_get_u16(dlp_buf + 6);
  h->size = (int)dlp_get_u16(dlp_buf + 8);
  h->datalen = r - dlpdb_ResourceHead;
  return h->datalen;
}

// Reads the data from dlp_buf, so it has to be called before another exchange replaces the
// response.
static void dlpdb_trace_resource(unsigned long type, int id, int index,
                                 int datalen) {
  dlp_tracef("  Read: Type: '%s', ID: %d, Index: %d, and %d bytes:\n",
             dlpdb_code(type), id, index, datalen);
  dlp_trace_dump(dlp_buf + dlpdb_ResourceHead, datalen);
}

// Finds a resource by type and ID and returns the number of data bytes received. As with records,
// no size limits the copy, so buffer needs room for the whole resource; a null buffer asks for the
// head alone.
int dlp_ReadResourceByType(int sd, int fHandle, unsigned long type, int id,
                           void *buffer, int *index, int *size) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadResourceByType");
  dlp_tracef(" Wrote: Handle: %d, Type: '%s', ID: %d\n", fHandle,
             dlpdb_code(type), id);
  b[0] = (unsigned char)fHandle;
  b[1] = 0;
  dlp_set_u32(b + 2, (std::uint32_t)type);
  dlp_set_u16(b + 6, (unsigned)id);
  dlp_set_u16(b + 8, 0);
  dlp_set_u16(b + 10, buffer ? 0xFFFFu : 0u);
  dlpdb_res h;
  int r = dlpdb_read_resource(sd, 0x21, 12, &h);
  if (r < 0) return r;
  if (buffer && r > 0) memcpy(buffer, b + dlpdb_ResourceHead, (size_t)r);
  if (index) *index = h.index;
  if (size) *size = h.size;
  dlpdb_trace_resource(type, id, h.index, r);
  return r;
}

// Same read by position, handing out the type and ID that the caller does not know yet. The index
// traced is the one asked for.
int dlp_ReadResourceByIndex(int sd, int fHandle, int index, void *buffer,
                            std::uint32_t *type, int *id, int *size) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadResourceByIndex");
  dlp_tracef(" Wrote: Handle: %d, Index: %d\n", fHandle, index);
  b[0] = (unsigned char)fHandle;
  b[1] = 0;
  dlp_set_u16(b + 2, (unsigned)index);
  dlp_set_u16(b + 4, 0);
  dlp_set_u16(b + 6, buffer ? 0xFFFFu : 0u);
  dlpdb_res h;
  int r = dlpdb_read_resource(sd, 0x20, 8, &h);
  if (r < 0) return r;
  if (buffer && r > 0) memcpy(buffer, b + dlpdb_ResourceHead, (size_t)r);
  if (type) *type = h.type;
  if (id) *id = h.id;
  if (size) *size = h.size;
  dlpdb_trace_resource(h.type, h.id, index, r);
  return r;
}

// Sends a whole resource and returns 0 on success. Unlike dlp_WriteRecord, it has no string form:
// a length of -1 is refused with EINVAL like any other negative one.
int dlp_WriteResource(int sd, int dbhandle, unsigned long type, int id,
                      const void *data, int length) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "WriteResource");
  if (length < 0 || (length > 0 && !data)) return dlpdb_refuse(EINVAL);
  dlp_tracef(" Wrote: Type: '%s', ID: %d, and %d bytes:\n", dlpdb_code(type),
             id, length);
  if (length > dlpdb_MaxResourceData) return dlpdb_refuse(EMSGSIZE);
  dlp_trace_dump((const unsigned char *)data, length);
  b[0] = (unsigned char)dbhandle;
  b[1] = 0;
  dlp_set_u32(b + 2, (std::uint32_t)type);
  dlp_set_u16(b + 6, (unsigned)id);
  // The length travels explicitly here. The limit of 65,519 checked above keeps it within the
  // 16-bit field and the request within one argument.
  dlp_set_u16(b + 8, (unsigned)length);
  if (length) memcpy(b + 10, data, (size_t)length);
  return dlpdb_simple(sd, dlpdb_WriteResource, 10 + length);
}

// The flag 0x80 deletes all resources; type and ID are sent in that case too.
int dlp_DeleteResource(int sd, int dbhandle, int all, unsigned long restype,
                       int resID) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "DeleteResource");
  dlp_tracef(" Wrote: Type: '%s', ID: %d, All: %s\n", dlpdb_code(restype),
             resID, all ? "Yes" : "No");
  b[0] = (unsigned char)dbhandle;
  b[1] = all ? 0x80 : 0;
  dlp_set_u32(b + 2, (std::uint32_t)restype);
  dlp_set_u16(b + 6, (unsigned)resID);
  return dlpdb_simple(sd, dlpdb_DeleteResource, 8);
}

// ---------------------------------------------------------------------------
// Application-info and sort-info blocks

static int dlpdb_read_block(int sd, int cmd, const char *label, int fHandle,
                            int offset, void *dbuf, int dlen) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, label);
  dlp_tracef(" Wrote: Handle: %d, Offset: %d, Max Length: %d\n", fHandle,
             offset, dlen);
  // The length travels as 16 bits; a larger or negative one asks for what
  // the field can say, and never more than dlen bytes reach dbuf.
  int want = dlen < 0 ? 0 : dlen > 0xFFFF ? 0xFFFF : dlen;
  b[0] = (unsigned char)fHandle;
  b[1] = 0;
  dlp_set_u16(b + 2, (unsigned)offset);
  dlp_set_u16(b + 4, (unsigned)want);
  int r = dlp_exec(sd, cmd, 0x20, b, 6, b, DLP_BUF_SIZE);
  r = dlp_check_result(r, dlpdb_BlockHead);
  if (r < 0) return r;
  // The request asks for at most want bytes, but the answer is measured by what came and cut again
  // below, so that a longer answer does not run past the caller's dlen.
  int n = r - dlpdb_BlockHead;
  if (n > want) n = want;
  if (dbuf && n > 0) memcpy(dbuf, b + dlpdb_BlockHead, (size_t)n);
  dlp_tracef("  Read: %d bytes:\n", n);
  dlp_trace_dump(b + dlpdb_BlockHead, n);
  // Number of bytes delivered, between 0 and dlen. With dbuf null it is the number that would have
  // been copied.
  return n;
}

// Writes a whole block; there is no offset, in contrast to the read. A length of 0 is allowed,
// with or without a data pointer, and sends the four head bytes alone.
static int dlpdb_write_block(int sd, int cmd, const char *label, int fHandle,
                             const void *data, int length) {
  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, label);
  if (length < 0 || (length > 0 && !data)) return dlpdb_refuse(EINVAL);
  dlp_tracef(" Wrote: Handle: %d, %d bytes:\n", fHandle, length);
  if (length > dlpdb_MaxBlockData) return dlpdb_refuse(EMSGSIZE);
  dlp_trace_dump((const unsigned char *)data, length);
  b[0] = (unsigned char)fHandle;
  b[1] = 0;
  dlp_set_u16(b + 2, (unsigned)length);
  if (length) memcpy(b + 4, data, (size_t)length);
  return dlpdb_simple(sd, cmd, 4 + length);
}

int dlp_ReadAppBlock(int sd, int fHandle, int offset, void *dbuf, int dlen) {
  return dlpdb_read_block(sd, dlpdb_ReadAppBlock, "ReadAppBlock", fHandle,
                          offset, dbuf, dlen);
}

int dlp_WriteAppBlock(int sd, int fHandle, const void *data, int length) {
  return dlpdb_write_block(sd, dlpdb_WriteAppBlock, "WriteAppBlock", fHandle,
                           data, length);
}

int dlp_ReadSortBlock(int sd, int fHandle, int offset, void *dbuf, int dlen) {
  return dlpdb_read_block(sd, dlpdb_ReadSortBlock, "ReadSortBlock", fHandle,
                          offset, dbuf, dlen);
}

int dlp_WriteSortBlock(int sd, int fHandle, const void *data, int length) {
  return dlpdb_write_block(sd, dlpdb_WriteSortBlock, "WriteSortBlock",
                           fHandle, data, length);
}

// ---------------------------------------------------------------------------
// Preferences

// Storage of the version-1.0 preference emulations: the whole resource as
// read, or the resource as it is about to be written (dlp_buf is taken by
// the resource call's own request and response).
static unsigned char dlpdb_pref_buf[DLP_BUF_SIZE];

// Limits a size to what a 16-bit field can say: -1 becomes 0 and 70,000 becomes 65,535.
static int dlpdb_clamp_size(int n) {
  return n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : n;
}

// Reads a preference by creator and ID. With a buffer, *size and the return value are the bytes
// delivered, at most maxsize. Without one, *size is the stored size, which lets a caller ask first
// and allocate afterwards. The handle parameter is not used by either form.
int dlp_ReadAppPreference(int sd, int /*fHandle*/, unsigned long creator,
                          int id, int backup, int maxsize, void *buffer,
                          int *size, int *version) {
  int flags = backup ? 0x80 : 0;
  int ask = buffer ? dlpdb_clamp_size(maxsize) : 0;

  if (!dlp_newer_form(sd)) {
    dlp_trace_call(sd, "ReadAppPreferenceV1");
    dlp_tracef("  Emulating with: Creator: '%s', Id: %d, Size: %d, Backup: "
               "%d\n",
               dlpdb_code(creator), id, ask, flags);
    int db;
    int r = dlp_OpenDB(sd, 0, dlpOpenRead, dlpdb_SystemPreferences, &db);
    if (r < 0) return r;
    int ressize = 0;
    // The whole resource comes into storage of our own, so that no more
    // than maxsize bytes reach the caller's buffer.
    r = dlp_ReadResourceByType(sd, db, creator, id,
                               buffer ? dlpdb_pref_buf : nullptr, nullptr,
                               &ressize);
    if (r >= 0) {
      if (buffer) {
        // The first two bytes of the resource are the version, the rest is the preference. A
        // resource of 10 bytes holds 8; with maxsize 4 the caller gets 4. A resource shorter than
        // two bytes yields version 0 and no data.
        int n = r > 2 ? r - 2 : 0;
        if (n > ask) n = ask;
        if (n > 0) memcpy(buffer, dlpdb_pref_buf + 2, (size_t)n);
        if (version) *version = r >= 2 ? (int)dlp_get_u16(dlpdb_pref_buf) : 0;
        if (size) *size = n;
        r = n;
      } else {
        // Nothing was transferred: the size is known, the version is not.
        if (size) *size = ressize > 2 ? ressize - 2 : 0;
        // The read of the head counts as success, but no bytes were delivered. *version is left
        // untouched in this case.
        r = 0;
      }
    }
    // Reached after a failed read as well, so the database is not left open. The result of the
    // close is dropped in favour of r, and the response data was copied out before this call
    // reuses dlp_buf.
    dlp_CloseDB(sd, db);
    return r;
  }

  unsigned char *b = dlp_buf;
  dlp_trace_call(sd, "ReadAppPreferenceV2");
  dlp_tracef(" Wrote: Creator: '%s', Id: %d, Size: %d, Backup: %d\n",
             dlpdb_code(creator), id, ask, flags);
  dlp_set_u32(b, (std::uint32_t)creator);
  dlp_set_u16(b + 4, (unsigned)id);
  dlp_set_u16(b + 6, (unsigned)ask);
  b[8] = (unsigned char)flags;
  b[9] = 0;
  int r = dlp_exec(sd, dlpdb_ReadAppPreference, 0x20, b, 10, b, DLP_BUF_SIZE);
  r = dlp_check_result(r, dlpdb_PrefHead);
  if (r < 0) return r;
  // These fields are read before anything else touches dlp_buf: version at 0, the preference's
  // total size at 2, the size of the part sent at 4.
  int ver = (int)dlp_get_u16(b);
  int total = (int)dlp_get_u16(b + 2);
  int readsize = (int)dlp_get_u16(b + 4);
  // Without a buffer nothing is delivered, but what came is still shown.
  int n = dlp_avail(r, dlpdb_PrefHead, readsize);
  if (buffer) {
    // What reaches the buffer: the reported read size, cut to what was
    // asked for and to what arrived.
    if (n > ask) n = ask;
    if (n > 0) memcpy(buffer, b + dlpdb_PrefHead, (size_t)n);
    // The return value must describe the buffer and not the response's claim. If 100 bytes were
    // asked for and reported but 90 arrived, 90 is returned and stored in *size.
    readsize = n;
  }
  if (version) *version = ver;
  // Two meanings, by buffer: bytes delivered when there is one, the full stored size when there is
  // none.
  if (size) *size = buffer ? readsize : total;
  dlp_tracef(" Read: Version: %d, Total size: %d, Read %d bytes:\n", ver,
             total, readsize);
  dlp_trace_dump(b + dlpdb_PrefHead, n);
  return readsize;
}

// Writes a preference with its version. Older peers get it as a resource, with creator as the type
// and id as the resource ID; there the backup choice shows up in the trace alone. Success is 0 in
// both forms.
int dlp_WriteAppPreference(int sd, int /*fHandle*/, unsigned long creator,
                           int id, int backup, int version,
                           const void *buffer, int size) {
  int flags = backup ? 0x80 : 0;
  bool newer = dlp_newer_form(sd);
  dlp_trace_call(sd, newer ? "WriteAppPreferenceV2" : "WriteAppPreferenceV1");
  if (size < 0 || (size > 0 && !buffer)) return dlpdb_refuse(EINVAL);
  dlp_tracef(" Wrote: Creator: '%s', Id: %d, Version: %d, Backup: %d, and %d "
             "bytes:\n",
             dlpdb_code(creator), id, version, flags, size);
  // Checked before the forms part, so dlpdb_pref_buf and dlp_buf are both filled within the same
  // bound.
  if (size > dlpdb_MaxPrefData) return dlpdb_refuse(EMSGSIZE);
  dlp_trace_dump((const unsigned char *)buffer, size);

  if (!newer) {
    int db;
    int r = dlp_OpenDB(sd, 0, dlpOpenWrite, dlpdb_SystemPreferences, &db);
    if (r < 0) return r;
    if (buffer && size) {
      // The version goes in front of the data, matching what the older branch of
      // dlp_ReadAppPreference takes apart.
      dlp_set_u16(dlpdb_pref_buf, (unsigned)version);
      memcpy(dlpdb_pref_buf + 2, buffer, (size_t)size);
      r = dlp_WriteResource(sd, db, creator, id, dlpdb_pref_buf, size + 2);
    } else {
      // An empty preference becomes an empty resource, without even the version. Reading it back
      // through the older form therefore gives version 0 and size 0, whatever version was passed
      // here.
      r = dlp_WriteResource(sd, db, creator, id, nullptr, 0);
    }
    // Closes the database after a failed write too; the caller gets the result of the write, not
    // that of the close.
    dlp_CloseDB(sd, db);
    return r;
  }

  unsigned char *b = dlp_buf;
  dlp_set_u32(b, (std::uint32_t)creator);
  dlp_set_u16(b + 4, (unsigned)id);
  dlp_set_u16(b + 6, (unsigned)version);
  dlp_set_u16(b + 8, (unsigned)size);
  b[10] = (unsigned char)flags;
  b[11] = 0;
  if (size) memcpy(b + 12, buffer, (size_t)size);
  return dlpdb_simple(sd, dlpdb_WriteAppPreference, 12 + size);
}
