// The DLP client: one request and one response per call on an accepted
// stream socket, and the system, user and sync-control calls.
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
  dlpErrUnknown = -128
};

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
  char username[128];      // NUL-terminated, at most 127 characters
  int passwordLen;         // bytes held in password (at most 128)
  char password[128];      // not terminated
};

// The handheld's system information.
struct SysInfo {
  std::uint32_t ROMVersion;
  std::uint32_t localizationID;
  int namelength;          // the name's length as the handheld sent it
  char name[128];          // NUL-terminated, at most 127 characters
};

// One memory card.
struct CardInfo {
  int cardno;
  int version;
  time_t creation;
  std::uint32_t ROMsize;
  std::uint32_t RAMsize;
  std::uint32_t RAMfree;
  char name[128];          // NUL-terminated, at most 127 characters
  char manuf[128];         // NUL-terminated, at most 127 characters
  int more;                // 1: the handheld has further cards
};

// The handheld's network-sync settings.
struct NetSyncInfo {
  int active;
  char PCName[256];        // each text NUL-terminated within its field
  char PCAddr[40];
  char PCMask[40];
};

// Largest argument a request may carry: the wire buffer less the header.
enum { DLP_BUF_SIZE = 65535, DLP_REQUEST_HEADER = 6,
       DLP_MAX_ARGUMENT = DLP_BUF_SIZE - DLP_REQUEST_HEADER };

// One exchange on socket sd: function cmd, argument id arg with msglen bytes
// at msg (no argument when msg is NULL, arg is 0 or msglen is 0); copies at
// most maxlen bytes of the response's first argument to result.
// Returns the count copied (0 when nothing is to be copied); -n for handheld
// error n (errno -5); -1 when the request was not written whole or no
// response header came (errno -5) or the response answers another function
// (errno -150); -1 with errno EMSGSIZE, sending nothing, for an argument
// longer than DLP_MAX_ARGUMENT or a negative msglen. Waits as long as
// pi_write and pi_read do. Prints nothing.
int dlp_exec(int sd, int cmd, int arg, unsigned char *msg, int msglen,
             unsigned char *result, int maxlen);

// The 8-byte device date at data (local time) as seconds; byte 7 is not
// read and the fields are normalised as mktime does. -1 when mktime fails.
time_t dlp_ptohdate(unsigned char *data);

// Writes the device date of time (local time) into the 8 bytes at data.
// A time that cannot be converted gives eight zero bytes.
void dlp_htopdate(time_t time, unsigned char *data);

// The system, user and sync-control calls. Each returns the value named
// below on success or a negative result code (see dlp_exec; -128 when the
// response is shorter than the call needs, -129 when the handheld's
// protocol has no such call). Each waits as long as one exchange does.
// None of the record pointers may be NULL.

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
// Reads the network-sync settings; -129 at once on a version-1.0 handheld.
// Returns the byte count (at least 24).
int dlp_ReadNetSyncInfo(int sd, NetSyncInfo *i);
// Writes the network-sync settings; -129 at once on a version-1.0 handheld.
// Returns the response's byte count. A text not terminated within its field
// is sent cut to the field less one.
int dlp_WriteNetSyncInfo(int sd, NetSyncInfo *i);
// Abandons the sync: sends nothing, marks the socket and closes it.
// Returns pi_close's result (-1 with ESRCH for an unknown descriptor).
int dlp_AbortSync(int sd);
// Reads the user record and writes it back with lastSyncPC 0. Returns the
// result of the write, or the read's negative result (nothing written).
int dlp_ResetLastSyncPC(int sd);
