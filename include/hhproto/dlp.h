// The DLP client: one request and one response per call on an accepted
// stream socket. In this order: the trace, the result codes and the system
// records; the exchange and the device date; the system, user and
// sync-control calls; the database, record, resource, block and preference
// calls; the application, trap and feature calls.
#pragma once
#include <cstdint>
#include <ctime>

// Non-zero: every DLP call traces itself on standard error. Set by
// pi_socket when PILOTDLP is in the environment.
extern int dlp_trace;

// Messages of the handheld's error codes 0 to 21 (row n is code n).
extern const char *dlp_errorlist[22];

// Result codes of the DLP calls. The handheld's error n comes back as -n.
enum dlpErrors {
  dlpErrNoError = -1,
  dlpErrSystem = -2,
  dlpErrMemory = -3,
  dlpErrParam = -4,
  dlpErrNotFound = -5,
  dlpErrNoneOpen = -6,
  dlpErrAlreadyOpen = -7,
  dlpErrTooManyOpen = -8,
  dlpErrExists = -9,
  dlpErrOpen = -10,
  dlpErrDeleted = -11,
  dlpErrBusy = -12,
  dlpErrNotSupp = -13,
  dlpErrUnused1 = -14,
  dlpErrReadOnly = -15,
  dlpErrSpace = -16,
  dlpErrLimit = -17,
  dlpErrSync = -18,
  dlpErrWrapper = -19,
  dlpErrArgument = -20,
  dlpErrSize = -21,
  dlpErrUnknown = -128,
  // Results the library gives itself: the call does not exist on a
  // handheld of protocol version 1.0; a call that keeps its state in the
  // socket record finds no socket for the descriptor.
  dlpErrNotInV1 = -129,
  dlpErrNoSocket = -130
};

// The library's own errno values, beside the system's: a failed exchange
// (a request not written whole, no response read; a connection refused
// with a CMP abort), and a failure without an errno of its own (a response
// that answers another function, a port setting refused for no named
// reason).
enum dlpErrno { dlpErrnoExchange = -5, dlpErrnoOther = -150 };

// End codes of dlp_EndOfSync.
enum dlpEndStatus {
  dlpEndCodeNormal = 0,
  dlpEndCodeOutOfMemory = 1,
  dlpEndCodeUserCan = 2,
  dlpEndCodeOther = 3
};

// The handheld's user record.
struct PilotUser {
  std::uint32_t userID;
  std::uint32_t viewerID;
  std::uint32_t lastSyncPC;
  time_t succSyncDate;
  time_t lastSyncDate;
  char username[128];  // NUL-terminated, at most 127 characters
  int passwordLen;     // bytes held in password (at most 128)
  char password[128];  // not terminated
};

// The handheld's system information.
struct SysInfo {
  std::uint32_t ROMVersion;
  std::uint32_t localizationID;
  int namelength;  // bytes of the name kept in name: the handheld's
                   // length, cut to the field and to what came
  char name[128];  // NUL-terminated, at most 127 characters
};

// One memory card.
struct CardInfo {
  int cardno;
  int version;
  time_t creation;
  std::uint32_t ROMsize;
  std::uint32_t RAMsize;
  std::uint32_t RAMfree;
  char name[128];   // NUL-terminated, at most 127 characters
  char manuf[128];  // NUL-terminated, at most 127 characters
  int more;         // 1: the handheld has further cards
};

// The handheld's network-sync settings.
struct NetSyncInfo {
  int active;
  char PCName[256];  // each text NUL-terminated within its field
  char PCAddr[40];
  char PCMask[40];
};

// Largest argument a request may carry: the wire buffer less the header;
// and the most record data one dlp_WriteRecord carries: that argument less
// the 8-byte record head (65,521 bytes).
enum {
  DLP_BUF_SIZE = 65535,
  DLP_REQUEST_HEADER = 6,
  DLP_MAX_ARGUMENT = DLP_BUF_SIZE - DLP_REQUEST_HEADER,
  DLP_MAX_RECORD_DATA = DLP_MAX_ARGUMENT - 8
};

// One exchange on socket sd: function cmd, argument id arg with msglen bytes
// at msg (no argument when msg is NULL, arg is 0 or msglen is 0); copies at
// most maxlen bytes of the response's first argument to result.
// Returns the count copied (0 when nothing is to be copied); -n for handheld
// error n (errno dlpErrnoExchange); -1 when the request was not written whole
// or no response header came (errno dlpErrnoExchange) or the response answers
// another function (errno dlpErrnoOther); -1 with errno EMSGSIZE, sending
// nothing, for an argument longer than DLP_MAX_ARGUMENT or a negative
// msglen. Waits as long as pi_write and pi_read do. Prints nothing.
int dlp_exec(int sd, int cmd, int arg, unsigned char *msg, int msglen, unsigned char *result, int maxlen);

// The 8-byte device date at data (local time) as seconds; byte 7 is not
// read and the fields are normalised as mktime does. -1 when mktime fails.
time_t dlp_ptohdate(unsigned char *data);

// Writes the device date of time (local time) into the 8 bytes at data.
// A time that cannot be converted gives eight zero bytes.
void dlp_htopdate(time_t time, unsigned char *data);

// The system, user and sync-control calls. Each returns the value named
// below on success or a negative result code (see dlp_exec; dlpErrUnknown
// when the response is shorter than the call needs, dlpErrNotInV1 when the
// handheld's protocol has no such call). Each waits as long as one exchange
// does. None of the record pointers may be NULL.

// Reads the user record. Returns the response's byte count (at least 30).
int dlp_ReadUserInfo(int sd, PilotUser *User);
// Writes userID, viewerID, lastSyncPC, lastSyncDate and username (a name
// not terminated within its field is sent cut to 127 characters). Returns 0.
int dlp_WriteUserInfo(int sd, PilotUser *User);
// Reads the system information. Returns the byte count (at least 10).
int dlp_ReadSysInfo(int sd, SysInfo *s);
// Reads the handheld's clock into *t. Returns 8.
int dlp_GetSysDateTime(int sd, time_t *t);
// Sets the handheld's clock. Returns 0.
int dlp_SetSysDateTime(int sd, time_t time);
// Reads one card's information; c->more is 0 after any failure. Returns the
// byte count (at least 30).
int dlp_ReadStorageInfo(int sd, int cardno, CardInfo *c);
// Resets the handheld at the end of the sync. Returns 0.
int dlp_ResetSystem(int sd);
// Adds entry (without its NUL) to the handheld's sync log. Returns 0; -1
// with errno EMSGSIZE, sending nothing, for a text over 65,529 characters.
int dlp_AddSyncLogEntry(int sd, char *entry);
// Tells the handheld a conduit has started. Returns 0.
int dlp_OpenConduit(int sd);
// Ends the sync with end code status; on result 0 marks the socket so that
// pi_close sends no second End-of-Sync. Returns 0.
int dlp_EndOfSync(int sd, int status);
// Reads the network-sync settings; dlpErrNotInV1 at once on a version-1.0
// handheld. Returns the byte count (at least 24).
int dlp_ReadNetSyncInfo(int sd, NetSyncInfo *i);
// Writes the network-sync settings; dlpErrNotInV1 at once on a version-1.0
// handheld. Returns the response's byte count. A text not terminated within
// its field is sent cut to the field less one.
int dlp_WriteNetSyncInfo(int sd, NetSyncInfo *i);
// Abandons the sync: sends nothing, marks the socket and closes it.
// Returns pi_close's result (-1 with ESRCH for an unknown descriptor).
int dlp_AbortSync(int sd);
// Reads the user record and writes it back with lastSyncPC 0. Returns the
// result of the write, or the read's negative result (nothing written).
int dlp_ResetLastSyncPC(int sd);

// ---- Database, record, resource, block and preference calls ----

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
enum dlpDBList { dlpDBListRAM = 0x80, dlpDBListROM = 0x40 };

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
  unsigned int index;  // list position; 0x1000 set for a ROM entry found
                       // by dlp_FindDBInfo
  char name[34];       // NUL-terminated, at most 32 characters
};

// Every call below takes the socket descriptor first and waits as long as
// its exchanges do (pi_write and pi_read). On failure each returns a
// negative result code as dlp_exec does: -n for handheld error n (errno
// dlpErrnoExchange), -1 for a failed exchange (errno dlpErrnoExchange or
// dlpErrnoOther), dlpErrUnknown for a response shorter than the call needs.
// A name or data too large for one request is refused with -1 and errno
// EMSGSIZE, and a NULL name or negative length with -1 and errno EINVAL;
// nothing is sent then. Out-parameters may be NULL unless said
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
int dlp_FindDBInfo(int sd, int cardno, int start, const char *dbname, unsigned long type,
                   unsigned long creator, DBInfo *info);

// Opens database name in mode (dlpOpenFlags); *dbhandle gets the handle
// (0-255). Returns 1.
int dlp_OpenDB(int sd, int cardno, int mode, const char *name, int *dbhandle);

// Creates database name and leaves it open; *dbhandle gets the handle.
// Returns 1.
int dlp_CreateDB(int sd, long creator, long type, int cardno, int flags, int version, const char *name,
                 int *dbhandle);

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
int dlp_ReadRecordByIndex(int sd, int fHandle, int index, void *buffer, recordid_t *id, int *size, int *attr,
                          int *category);

// Reads the record with ID id.
int dlp_ReadRecordById(int sd, int fHandle, recordid_t id, void *buffer, int *index, int *size, int *attr,
                       int *category);

// Reads the next modified record (the handheld keeps the position).
int dlp_ReadNextModifiedRec(int sd, int fHandle, void *buffer, recordid_t *id, int *index, int *size,
                            int *attr, int *category);

// Reads the next record of category incategory. On a version-1.0 handheld
// it scans by index from the socket's record cursor (one cursor per socket,
// left at the end of the database when the scan runs out); dlpErrNoSocket
// when no socket has the descriptor.
int dlp_ReadNextRecInCategory(int sd, int fHandle, int incategory, void *buffer, recordid_t *id, int *index,
                              int *size, int *attr);

// Reads the next modified record of category incategory. On a version-1.0
// handheld it reads modified records until one of the category comes (each
// passed over is left in the out-parameters until the next overwrites it)
// and resets the database's index after a failed read; a record whose index
// is not above the one before it fails the read with -1 (a cursor that does
// not move on).
int dlp_ReadNextModifiedRecInCategory(int sd, int fHandle, int incategory, void *buffer, recordid_t *id,
                                      int *index, int *size, int *attr);

// Stores the IDs of at most max records from index start on in IDs (room
// for max IDs). Returns the number of IDs stored.
int dlp_ReadRecordIDList(int sd, int dbhandle, int sort, int start, int max, recordid_t *IDs);

// Writes a record (a new one when recID is 0) of length bytes (-1: data is
// a NUL-terminated text, sent with its NUL; at most DLP_MAX_RECORD_DATA).
// *NewID gets the record's ID. Returns 4.
int dlp_WriteRecord(int sd, int dbhandle, int flags, recordid_t recID, int catID, const void *data,
                    int length, recordid_t *NewID);

// Deletes record recID, or every record when all is non-zero. Returns 0.
int dlp_DeleteRecord(int sd, int dbhandle, int all, recordid_t recID);

// Deletes every record of category (on a version-1.0 handheld by a scan
// that skips deleted and archived records; a failing read there ends the
// scan with 0, as does a deleted record found again live at its index or a
// 65,536th delete; a failing delete returns its result). Returns 0.
int dlp_DeleteCategory(int sd, int dbhandle, int category);

// ---- Resources, blocks and preferences ----

// Reads resource type/id; buffer (room for the whole resource, at most
// 65,525 bytes) gets the data, or nothing is asked for when it is NULL.
// Returns the data length.
int dlp_ReadResourceByType(int sd, int fHandle, unsigned long type, int id, void *buffer, int *index,
                           int *size);

// Reads the resource at index, as dlp_ReadResourceByType. Returns the data
// length.
int dlp_ReadResourceByIndex(int sd, int fHandle, int index, void *buffer, std::uint32_t *type, int *id,
                            int *size);

// Writes resource type/id of length bytes (at most 65,519). Returns 0.
int dlp_WriteResource(int sd, int dbhandle, unsigned long type, int id, const void *data, int length);

// Deletes resource restype/resID, or every resource when all is non-zero.
// Returns 0.
int dlp_DeleteResource(int sd, int dbhandle, int all, unsigned long restype, int resID);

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
int dlp_ReadAppPreference(int sd, int fHandle, unsigned long creator, int id, int backup, int maxsize,
                          void *buffer, int *size, int *version);

// Writes preference creator/id with version and size bytes of buffer (at
// most 65,517; buffer may be NULL when size is 0). On a version-1.0 handheld
// it writes the resource (version first) into "System Preferences" (opened
// and closed again); without data the resource is written empty. fHandle is
// not used. Returns 0.
int dlp_WriteAppPreference(int sd, int fHandle, unsigned long creator, int id, int backup, int version,
                           const void *buffer, int size);

// ---- Applications, trap calls and features ----

struct RPC_params;

// Runs the handheld application creator (newer handhelds: of type type)
// with action code action and length bytes of data. *retcode gets its
// result code (32 bits on a newer handheld, 16 on a version-1.0 one) and
// *retlen the length of the data it returned; retdata (room for maxretlen
// bytes) gets the first maxretlen bytes of them. Any out-parameter may be
// NULL. The form is chosen by the version as a signed number, so an
// unknown descriptor takes the version-1.0 form (whose exchange fails).
// Returns the returned data's length, which may exceed maxretlen. Refuses,
// sending nothing, with -1: errno EINVAL (negative length or maxretlen,
// data NULL with a length) or EMSGSIZE (over 65,507 bytes on a newer
// handheld, 65,521 on a version-1.0 one).
int dlp_CallApplication(int sd, unsigned long creator, unsigned long type, int action, int length, void *data,
                        unsigned long *retcode, int maxretlen, int *retlen, void *retdata);

// Calls the handheld's system trap p->trap with the parameters of p over
// DLP. With p->reply non-zero it awaits the reply, copies the by-reference
// parameters' data back (never more than each parameter's size) and
// stores the register p->reply names (1: A0, 2: D0) in *result (when not
// NULL; 0 when the call failed). The values of parameters with invert set
// are in host order again when it returns, on every path. Returns 0 (also
// when no reply is awaited), the read's negative result, -1 for a reply of
// 5 bytes or fewer or one that stops short of its registers and
// parameters, -2 for a reply to another function, or minus the reply's
// error code. Refuses, sending nothing, with -1 and errno EINVAL: args
// outside 0 to 20 or a size outside 0 to 255. Prints no trace. Waits as
// long as pi_write and pi_read do.
int dlp_RPC(int sd, struct RPC_params *p, unsigned long *result);

// Reads the 32-bit value of feature num of creator into *feature. On a
// version-1.0 handheld it calls the feature-lookup trap through dlp_RPC:
// returns 0, the trap's error as minus its code (with *feature as the
// reply left it), or dlp_RPC's negative result (with *feature 0x12345678,
// the value sent); a NULL feature returns 0 at once and sends nothing.
// On a newer handheld it returns the response length (at least 4); a NULL
// feature still makes the exchange.
int dlp_ReadFeature(int sd, unsigned long creator, unsigned int num, unsigned long *feature);
