// The record-copy engine: copies the records of one open handheld database
// to or from a desktop store that it reaches only through a table of
// callbacks (SyncAbs). The engine moves packed record bytes, IDs,
// categories and attribute flags; it never looks inside a record.
#pragma once
#include "hhproto/dlp.h"

// Sync status of a record.
enum RecordStatus {
  RecordNothing = 0,  // neither deleted nor modified
  RecordNew = 1,      // new (the engine never produces it)
  RecordDeleted = 2,
  RecordModified = 3,  // modified since the last sync
  RecordPending = 4    // the engine never produces it
};

// One handheld record as the engine hands it to the callbacks. A record
// the engine hands over, and the bytes behind `record`, are valid only
// until the callback returns: a store that keeps one copies it.
struct PilotRecord {
  recordid_t ID;
  int attr;      // a RecordStatus once the engine has classified it
  int archived;  // 0 or 0x08 (the attribute bit itself)
  int secret;    // 0 or 0x10 (the attribute bit itself)
  int length;    // bytes of data at `record`
  int category;
  unsigned char *record;
};

// One desktop record as the engine sees it. A store derives its own record
// from this and adds fields behind these three; the engine only ever holds
// pointers to such records.
struct LocalRecord {
  int attr;      // a RecordStatus
  int archived;  // non-zero: marked for archiving
  int secret;    // non-zero: private
};

// The store's callbacks. Every slot takes the table first, so a store
// derived from SyncAbs reaches its own fields through it. A slot the store
// does not provide is null and is never called.
struct SyncAbs {
  int (*MatchRecord)(SyncAbs *thisSA, LocalRecord **Local, PilotRecord *p);
  int (*FreeMatch)(SyncAbs *thisSA, LocalRecord **Local);
  int (*ArchiveLocal)(SyncAbs *thisSA, LocalRecord *Local);
  int (*ArchiveRemote)(SyncAbs *thisSA, LocalRecord *Local, PilotRecord *p);
  int (*StoreRemote)(SyncAbs *thisSA, PilotRecord *p);
  int (*ClearStatusArchiveLocal)(SyncAbs *thisSA, LocalRecord *Local);
  int (*Iterate)(SyncAbs *thisSA, LocalRecord **Local);
  int (*IterateSpecific)(SyncAbs *thisSA, LocalRecord **Local, int flag, int archived);
  int (*Purge)(SyncAbs *thisSA);
  int (*SetStatus)(SyncAbs *thisSA, LocalRecord *Local, int status);
  int (*SetArchived)(SyncAbs *thisSA, LocalRecord *Local, int archived);
  unsigned long (*GetPilotID)(SyncAbs *thisSA, LocalRecord *Local);
  int (*SetPilotID)(SyncAbs *thisSA, LocalRecord *Local, unsigned long ID);
  int (*Compare)(SyncAbs *thisSA, LocalRecord *Local, PilotRecord *p);
  int (*CompareBackup)(SyncAbs *thisSA, LocalRecord *Local, PilotRecord *p);
  int (*FreeTransmit)(SyncAbs *thisSA, LocalRecord *Local, PilotRecord *p);
  int (*DeleteAll)(SyncAbs *thisSA);
  // Hands back the handheld form of a local record; the store gets it back
  // through FreeTransmit.
  PilotRecord *(*Transmit)(SyncAbs *thisSA, LocalRecord *Local);
};

// Every run takes an accepted connection `handle`, a database `db` the
// caller opened with dlp_OpenDB (and closes afterwards) and the table. A
// walk over the handheld's records ends at the handheld's own answer that
// there is no further record (dlpErrNotFound), or after 65,536 records
// (all that a 16-bit index can name). Any other failed read means the walk
// did not reach the end: the run then returns that read's (negative)
// result at once and sends nothing that would act on a partial picture.
// Each waits as long as its DLP exchanges do; none ends the program.

// Empties the store (DeleteAll), then hands every live record to
// StoreRemote and every archived one (deleted or not) to ArchiveRemote;
// a record deleted but not archived reaches no callback, and an archived
// one is passed over when ArchiveRemote is empty. Both get attr
// RecordNothing and archived 0. A whole walk ends with dlp_CleanUpDatabase
// and returns 0. A walk cut short returns the failed read's result and
// sends no clean-up (it would purge records never handed over); the store
// then holds the records read so far.
int CopyFromRemote(int handle, int db, SyncAbs *s);

// Deletes every record of the handheld database, then writes every local
// record that Iterate hands back and that is neither archived nor deleted
// (Transmit, SetStatus RecordNothing, the write with only the secret bit,
// FreeTransmit); an archived one gets ClearStatusArchiveLocal and SetStatus
// RecordDeleted instead. Calls Purge at the end. Returns 1 when any write
// failed; else the status of the last local record handled: 0 for a write
// (or when none was handled), ClearStatusArchiveLocal's result for an
// archived one. A write that failed because the link failed
// (pi_link_error) ends the walk there: Purge, then -1.
int CopyToRemote(int handle, int db, SyncAbs *s);

// Hands every record of the database to SyncRecord (slowsync 1), then runs
// MergeToRemote. Returns 0; the failed read's result when the walk was
// cut short (no merge then); -1 when the link failed during the merge.
int SlowSync(int handle, int db, SyncAbs *s);

// Hands every modified record (the handheld's modified-record cursor, not
// reset first) to SyncRecord (slowsync 0), printing "Got a modified
// record\n" on standard output for each, then runs MergeToRemote. Results
// as SlowSync's.
int FastSync(int handle, int db, SyncAbs *s);

// Merges one handheld record into the store. The rule loses no record:
//  - the local match is MatchRecord's (none when that slot is empty), and
//    is given back through FreeMatch;
//  - archived on the handheld: to ArchiveRemote; without that slot, stored
//    through StoreRemote when the store has no match, else left alone;
//  - deleted on the handheld: an unchanged match is dropped (SetPilotID 0,
//    SetStatus RecordDeleted, gone at the Purge); a changed one stays and
//    goes back to the handheld in MergeToRemote;
//  - live, without a match: stored;
//  - live and changed on the handheld (in a slow sync also when Compare
//    says it differs from its match): an unchanged match is replaced (the
//    match dropped, the record stored); a match changed on the desktop too
//    keeps both versions (the record stored, the match given ID 0 so that
//    it goes to the handheld as a new record); a match deleted on the
//    desktop gives way to the handheld's change (the record stored, the
//    match given ID 0 so that no handheld record is deleted for it);
//  - live and unchanged: a match deleted or changed on the desktop is
//    dealt with by MergeToRemote; an unchanged one needs nothing.
// Stored records get attr RecordNothing and archived 0. Returns 0.
int SyncRecord(int handle, int db, PilotRecord *Remote, SyncAbs *s, int slowsync);

// Sends the desktop's side to the handheld: for every local record that
// Iterate hands back, an archived one gets ClearStatusArchiveLocal, loses
// its handheld copy (GetPilotID) and is set RecordDeleted (without
// ClearStatusArchiveLocal, which keeps it, it is left alone); a deleted one
// loses its handheld copy; a new or modified one is written (Transmit, the
// ID it carries, 0 for a new record; the secret bit as its only attribute)
// and, when the write succeeded, gets the handheld's ID (SetPilotID) and
// RecordNothing; then Purge, dlp_CleanUpDatabase and dlp_ResetSyncFlags.
void MergeToRemote(int handle, int db, SyncAbs *s);
