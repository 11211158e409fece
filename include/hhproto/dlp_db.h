// The DLP client's database, record, resource, block and preference calls.
#pragma once
#include <cstdint>
#include <ctime>

#include "hhproto/dlp.h"

// ID of one record of a handheld database (32 bits on the wire).
typedef std::uint32_t recordid_t;

// Database attributes (DBInfo.flags, the flags of dlp_CreateDB).
enum dlpDBFlags {
  dlpDBFlagResource = 0x0001,
  dlpDBFlagReadOnly = 0x0002,
  dlpDBFlagAppInfoDirty = 0x0004,
  dlpDBFlagBackup = 0x0008,
  dlpDBFlagOpen = 0x8000,
  dlpDBFlagNewer = 0x0010,
  dlpDBFlagReset = 0x0020
};

// Open modes of dlp_OpenDB.
enum dlpOpenFlags {
  dlpOpenRead = 0x80,
  dlpOpenWrite = 0x40,
  dlpOpenExclusive = 0x20,
  dlpOpenSecret = 0x10,
  dlpOpenReadWrite = 0xC0
};

// Which list dlp_ReadDBList reads.
enum dlpDBList {
  dlpDBListRAM = 0x80,
  dlpDBListROM = 0x40
};

// Record attribute bits (one byte on the wire).
enum dlpRecAttributes {
  dlpRecAttrDeleted = 0x80,
  dlpRecAttrDirty = 0x40,
  dlpRecAttrBusy = 0x20,
  dlpRecAttrSecret = 0x10,
  dlpRecAttrArchived = 0x08
};

// One entry of the handheld's database list.
struct DBInfo {
  int more;                // non-zero: the handheld has further entries
  unsigned int flags;      // dlpDBFlags
  unsigned int miscflags;  // 0 on a version-1.0 handheld
  std::uint32_t type;
  std::uint32_t creator;
  unsigned int version;
  std::uint32_t modnum;
  time_t crdate;
  time_t moddate;
  time_t backupdate;
  unsigned int index;      // list position; 0x1000 set for a ROM entry found
                           // by dlp_FindDBInfo
  char name[34];           // NUL-terminated, at most 32 characters
};

// Every call below takes the socket descriptor first and waits as long as
// its exchanges do (pi_write and pi_read). On failure each returns a
// negative result code as dlp_exec does: -n for handheld error n (errno -5),
// -1 for a failed exchange (errno -5 or -150), -128 for a response shorter
// than the call needs. A name or data too large for one request is refused
// with -1 and errno EMSGSIZE, and a NULL name or negative length with -1 and
// errno EINVAL; nothing is sent then. Out-parameters may be NULL unless said
// otherwise, and none is written when a call fails.

// ---- Databases ----

// Reads the entry at position start of the RAM or ROM list (flags, a
// dlpDBList value) of card cardno into info (required). info->more is 0
// after any failure; nothing else changes then. Returns the bytes taken
// (48 to 80).
int dlp_ReadDBList(int sd, int cardno, int flags, int start, DBInfo *info);

// Finds the first database from position start on (RAM list, then ROM list;
// start 0x1000 or above reads the ROM list only) whose name, type and
// creator match; a NULL dbname, type 0 or creator 0 matches anything. The
// entry is left in info (required); a ROM entry has 0x1000 set in its
// index. Returns 0 when found, -1 when not found or on any failure.
int dlp_FindDBInfo(int sd, int cardno, int start, const char *dbname,
                   unsigned long type, unsigned long creator, DBInfo *info);

// Opens database name in mode (dlpOpenFlags); *dbhandle gets the handle
// (0-255). Returns 1.
int dlp_OpenDB(int sd, int cardno, int mode, const char *name, int *dbhandle);

// Creates database name and leaves it open; *dbhandle gets the handle.
// Returns 1.
int dlp_CreateDB(int sd, long creator, long type, int cardno, int flags,
                 int version, const char *name, int *dbhandle);

// Closes one open database. Returns 0.
int dlp_CloseDB(int sd, int dbhandle);

// Closes every open database. Returns 0.
int dlp_CloseDB_All(int sd);

// Deletes database name on card. Returns 0.
int dlp_DeleteDB(int sd, int card, const char *name);

// *records gets the number of records of an open database. Returns 2.
int dlp_ReadOpenDBInfo(int sd, int dbhandle, int *records);

// Moves the records of category fromcat into tocat. Returns 0.
int dlp_MoveCategory(int sd, int handle, int fromcat, int tocat);

// Resets the handheld's modified-record position of an open database.
// Returns 0.
int dlp_ResetDBIndex(int sd, int dbhandle);

// Asks the handheld to clean up an open database. Returns 0.
int dlp_CleanUpDatabase(int sd, int fHandle);

// Asks the handheld to reset the sync flags of an open database. Returns 0.
int dlp_ResetSyncFlags(int sd, int fHandle);

// ---- Records ----
// A record read copies up to 65,525 bytes of data into buffer (when not
// NULL; it must have room for that) and returns the data length. A NULL
// buffer asks the handheld for the record head only.

// Reads the record at index.
int dlp_ReadRecordByIndex(int sd, int fHandle, int index, void *buffer,
                          recordid_t *id, int *size, int *attr, int *category);

// Reads the record with ID id.
int dlp_ReadRecordById(int sd, int fHandle, recordid_t id, void *buffer,
                       int *index, int *size, int *attr, int *category);

// Reads the next modified record (the handheld keeps the position).
int dlp_ReadNextModifiedRec(int sd, int fHandle, void *buffer, recordid_t *id,
                            int *index, int *size, int *attr, int *category);

// Reads the next record of category incategory. On a version-1.0 handheld
// it scans by index from the socket's record cursor (one cursor per socket,
// left at the end of the database when the scan runs out); -130 when no
// socket has the descriptor.
int dlp_ReadNextRecInCategory(int sd, int fHandle, int incategory,
                              void *buffer, recordid_t *id, int *index,
                              int *size, int *attr);

// Reads the next modified record of category incategory. On a version-1.0
// handheld it reads modified records until one of the category comes (each
// passed over is left in the out-parameters until the next overwrites it)
// and resets the database's index after a failed read.
int dlp_ReadNextModifiedRecInCategory(int sd, int fHandle, int incategory,
                                      void *buffer, recordid_t *id,
                                      int *index, int *size, int *attr);

// Stores the IDs of at most max records from index start on in IDs (room
// for max IDs). Returns the number of IDs stored.
int dlp_ReadRecordIDList(int sd, int dbhandle, int sort, int start, int max,
                         recordid_t *IDs);

// Writes a record (a new one when recID is 0) of length bytes (-1: data is
// a NUL-terminated text, sent with its NUL; at most 65,521 bytes).
// *NewID gets the record's ID. Returns 4.
int dlp_WriteRecord(int sd, int dbhandle, int flags, recordid_t recID,
                    int catID, const void *data, int length,
                    recordid_t *NewID);

// Deletes record recID, or every record when all is non-zero. Returns 0.
int dlp_DeleteRecord(int sd, int dbhandle, int all, recordid_t recID);

// Deletes every record of category (on a version-1.0 handheld by a scan
// that skips deleted and archived records; a failing read there ends the
// scan with 0, a failing delete returns its result). Returns 0.
int dlp_DeleteCategory(int sd, int dbhandle, int category);

// ---- Resources, blocks and preferences ----

// Reads resource type/id; buffer (room for the whole resource, at most
// 65,525 bytes) gets the data, or nothing is asked for when it is NULL.
// Returns the data length.
int dlp_ReadResourceByType(int sd, int fHandle, unsigned long type, int id,
                           void *buffer, int *index, int *size);

// Reads the resource at index, as dlp_ReadResourceByType. Returns the data
// length.
int dlp_ReadResourceByIndex(int sd, int fHandle, int index, void *buffer,
                            std::uint32_t *type, int *id, int *size);

// Writes resource type/id of length bytes (at most 65,519). Returns 0.
int dlp_WriteResource(int sd, int dbhandle, unsigned long type, int id,
                      const void *data, int length);

// Deletes resource restype/resID, or every resource when all is non-zero.
// Returns 0.
int dlp_DeleteResource(int sd, int dbhandle, int all, unsigned long restype,
                       int resID);

// Reads at most dlen bytes of the application-info block from offset into
// dbuf (NULL: nothing is copied). Returns the data length, never above dlen.
int dlp_ReadAppBlock(int sd, int fHandle, int offset, void *dbuf, int dlen);

// Writes the application-info block (at most 65,525 bytes). Returns 0.
int dlp_WriteAppBlock(int sd, int fHandle, const void *data, int length);

// The same two calls for the sort-info block.
int dlp_ReadSortBlock(int sd, int fHandle, int offset, void *dbuf, int dlen);
int dlp_WriteSortBlock(int sd, int fHandle, const void *data, int length);

// Reads preference creator/id: at most maxsize bytes into buffer, *version
// the preference's version. With a buffer, returns the bytes delivered and
// *size gets the same; with a NULL buffer nothing is transferred, *size gets
// the preference's whole size and the result is the size the handheld
// reports (0 on a version-1.0 handheld, where *version is then left
// unchanged). On a version-1.0 handheld it reads the resource of type
// creator and ID id of "System Preferences" (opened and closed again).
// fHandle is not used.
int dlp_ReadAppPreference(int sd, int fHandle, unsigned long creator, int id,
                          int backup, int maxsize, void *buffer, int *size,
                          int *version);

// Writes preference creator/id with version and size bytes of buffer (at
// most 65,517; buffer may be NULL when size is 0). On a version-1.0 handheld
// it writes the resource (version first) into "System Preferences" (opened
// and closed again); without data the resource is written empty. fHandle is
// not used. Returns 0.
int dlp_WriteAppPreference(int sd, int fHandle, unsigned long creator, int id,
                           int backup, int version, const void *buffer,
                           int size);
