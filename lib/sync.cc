// The record-copy engine over a table of store callbacks.
#include "hhproto/sync.h"

#include <cstdio>

#include "hhproto/socket.h"

namespace {

// The handheld's record indexes are 16 bits on the wire: a run that has
// read this many records has read every record a database can hold, so a
// peer that never reports the end cannot keep it going for ever.
constexpr int kMaxRecords = 0x10000;

// The largest DLP message; a record's data always fits.
constexpr int kRecordBuffer = 65535;

// Turns the attribute byte a read delivered into the engine's fields.
void classify(PilotRecord *p) {
  int a = p->attr;
  p->secret = a & dlpRecAttrSecret;
  p->archived = a & dlpRecAttrArchived;
  if (a & dlpRecAttrDeleted)
    p->attr = RecordDeleted;
  else if (a & dlpRecAttrDirty)
    p->attr = RecordModified;
  else
    p->attr = RecordNothing;
}

// A record as the store receives it: in step with the handheld.
void settle(PilotRecord *p) {
  p->attr = RecordNothing;
  p->archived = 0;
}

void store(SyncAbs *s, PilotRecord *p) {
  settle(p);
  if (s->StoreRemote) s->StoreRemote(s, p);
}

void set_pilot_id(SyncAbs *s, LocalRecord *l, unsigned long id) {
  if (s->SetPilotID) s->SetPilotID(s, l, id);
}

void set_status(SyncAbs *s, LocalRecord *l, int status) {
  if (s->SetStatus) s->SetStatus(s, l, status);
}

// The local record goes at the Purge; ID 0 first, so that the merge does
// not delete a handheld record on its account.
void drop_local(SyncAbs *s, LocalRecord *l) {
  set_pilot_id(s, l, 0);
  set_status(s, l, RecordDeleted);
}

unsigned long pilot_id(SyncAbs *s, LocalRecord *l) { return s->GetPilotID ? s->GetPilotID(s, l) : 0; }

}  // namespace

int CopyFromRemote(int handle, int db, SyncAbs *s) {
  unsigned char buffer[kRecordBuffer];
  PilotRecord p{};
  p.record = buffer;
  if (s->DeleteAll) s->DeleteAll(s);
  for (int index = 0; index < kMaxRecords; ++index) {
    int r = dlp_ReadRecordByIndex(handle, db, index, p.record, &p.ID, &p.length, &p.attr, &p.category);
    if (r == dlpErrNotFound) break;
    // Cut short: a clean-up now would purge records the walk never
    // handed over, archived ones among them.
    if (r < 0) return r;
    classify(&p);
    if (p.archived) {
      settle(&p);
      if (s->ArchiveRemote) s->ArchiveRemote(s, nullptr, &p);
    } else if (p.attr != RecordDeleted) {
      store(s, &p);
    }
  }
  dlp_CleanUpDatabase(handle, db);
  return 0;
}

int CopyToRemote(int handle, int db, SyncAbs *s) {
  int status = 0;
  bool write_failed = false;
  LocalRecord *Local = nullptr;
  dlp_DeleteRecord(handle, db, 1, 0);
  while (s->Iterate && s->Iterate(s, &Local) && Local) {
    if (Local->archived) {
      status = s->ClearStatusArchiveLocal ? s->ClearStatusArchiveLocal(s, Local) : 0;
      set_status(s, Local, RecordDeleted);
    } else if (Local->attr != RecordDeleted) {
      PilotRecord *p = s->Transmit ? s->Transmit(s, Local) : nullptr;
      set_status(s, Local, RecordNothing);
      if (!p) continue;  // nothing to write: the store broke its contract
      p->attr = p->secret ? dlpRecAttrSecret : 0;
      int r = dlp_WriteRecord(handle, db, p->attr, p->ID, p->category, p->record, p->length, nullptr);
      status = r < 0 ? 1 : 0;
      if (r < 0) write_failed = true;
      if (s->FreeTransmit) s->FreeTransmit(s, Local, p);
      // On a dead link every later write would fail at once.
      if (r < 0 && pi_link_error(handle) != 0) {
        if (s->Purge) s->Purge(s);
        return -1;
      }
    }
  }
  if (s->Purge) s->Purge(s);
  return write_failed ? 1 : status;
}

namespace {

// The walk of SlowSync and FastSync: `read` fetches the next record into
// *p. Every record goes to SyncRecord; only a walk that reached the end of
// the database is merged back (a partial picture would have records never
// read deleted or their sync flags reset). Returns 0, the read's result
// when the walk was cut short, or -1 when the link failed in the merge.
template <typename Read>
int sync_walk(int handle, int db, SyncAbs *s, int slowsync, Read read) {
  unsigned char buffer[kRecordBuffer];
  PilotRecord p{};
  p.record = buffer;
  for (int n = 0; n < kMaxRecords; ++n) {
    int r = read(&p, n);
    if (r == dlpErrNotFound) break;
    if (r < 0) return r;
    if (!slowsync) std::fputs("Got a modified record\n", stdout);
    classify(&p);
    SyncRecord(handle, db, &p, s, slowsync);
  }
  MergeToRemote(handle, db, s);
  return pi_link_error(handle) != 0 ? -1 : 0;
}

}  // namespace

int SlowSync(int handle, int db, SyncAbs *s) {
  return sync_walk(handle, db, s, 1, [&](PilotRecord *p, int index) {
    return dlp_ReadRecordByIndex(handle, db, index, p->record, &p->ID, &p->length, &p->attr, &p->category);
  });
}

int FastSync(int handle, int db, SyncAbs *s) {
  int index = 0;
  return sync_walk(handle, db, s, 0, [&](PilotRecord *p, int) {
    return dlp_ReadNextModifiedRec(handle, db, p->record, &p->ID, &index, &p->length, &p->attr, &p->category);
  });
}

int SyncRecord(int, int, PilotRecord *Remote, SyncAbs *s, int slowsync) {
  LocalRecord *Local = nullptr;
  if (s->MatchRecord && !s->MatchRecord(s, &Local, Remote)) Local = nullptr;

  if (Remote->archived) {
    if (s->ArchiveRemote) {
      settle(Remote);
      s->ArchiveRemote(s, Local, Remote);
    } else if (!Local) {
      store(s, Remote);  // a store without an archive keeps it as a live record
    }
  } else if (Remote->attr == RecordDeleted) {
    if (Local && Local->attr == RecordNothing && !Local->archived) drop_local(s, Local);
  } else if (!Local) {
    store(s, Remote);
  } else {
    bool changed =
        Remote->attr == RecordModified || (slowsync && s->Compare && s->Compare(s, Local, Remote) != 0);
    if (changed) {
      if (Local->attr == RecordNothing && !Local->archived) {
        drop_local(s, Local);
        store(s, Remote);
      } else {
        // Changed on both sides, or deleted or archived on the desktop:
        // the handheld's version is kept as a record of its own, and the
        // desktop's no longer stands for that handheld record.
        set_pilot_id(s, Local, 0);
        store(s, Remote);
      }
    }
  }

  if (Local && s->FreeMatch) s->FreeMatch(s, &Local);
  return 0;
}

void MergeToRemote(int handle, int db, SyncAbs *s) {
  LocalRecord *Local = nullptr;
  while (s->Iterate && s->Iterate(s, &Local) && Local) {
    if (Local->archived) {
      if (!s->ClearStatusArchiveLocal) continue;
      s->ClearStatusArchiveLocal(s, Local);
      if (unsigned long id = pilot_id(s, Local)) dlp_DeleteRecord(handle, db, 0, static_cast<recordid_t>(id));
      set_status(s, Local, RecordDeleted);
    } else if (Local->attr == RecordDeleted) {
      if (unsigned long id = pilot_id(s, Local)) dlp_DeleteRecord(handle, db, 0, static_cast<recordid_t>(id));
    } else if (Local->attr == RecordModified || Local->attr == RecordNew) {
      PilotRecord *p = s->Transmit ? s->Transmit(s, Local) : nullptr;
      if (!p) continue;
      recordid_t id = 0;
      if (dlp_WriteRecord(handle, db, p->secret ? dlpRecAttrSecret : 0, p->ID, p->category, p->record,
                          p->length, &id) >= 0) {
        set_pilot_id(s, Local, id);
        set_status(s, Local, RecordNothing);
      }
      if (s->FreeTransmit) s->FreeTransmit(s, Local, p);
    }
  }
  if (s->Purge) s->Purge(s);
  dlp_CleanUpDatabase(handle, db);
  dlp_ResetSyncFlags(handle, db);
}
