// The virtual handheld's databases: database, record and resource calls.
#include <algorithm>

#include "vhh/server.h"
#include "vhh/wire.h"

namespace vhh {
using namespace wire;

namespace {

// Response data must fit one PADP message (65,535 bytes) behind the 4-byte
// response header and the 4-byte header of a 16-bit-form argument.
constexpr std::size_t kMaxData = 65535 - 8;
// Counts handles, not databases: a database opened twice takes two of them. The limit also keeps
// the handle search in open_db well inside one byte.
constexpr std::size_t kMaxOpen = 16;

constexpr std::uint8_t kAttrDeleted = 0x80, kAttrDirty = 0x40, kAttrArchived = 0x08;
// kFlagOpen describes the open table rather than the database: CreateDB strips it from what the
// desktop sends, and ReadDBList works it out afresh for each answer.
constexpr std::uint16_t kFlagResource = 0x0001, kFlagReadOnly = 0x0002, kFlagAppInfoDirty = 0x0004,
                        kFlagOpen = 0x8000;
constexpr std::uint8_t kOpenWrite = 0x40, kOpenExclusive = 0x20;

// A deleted or archived record counts as modified even when it is not dirty: attr 0x08 passes,
// while 0x10 (secret only) does not.
bool modified(const Record &r) { return (r.attr & (kAttrDirty | kAttrDeleted | kAttrArchived)) != 0; }

// The record head and the asked-for part of the data.
Bytes record_answer(const Record &r, std::size_t index, std::size_t offset, std::size_t max) {
  Bytes out;
  put32(out, r.id);
  put16(out, static_cast<std::uint32_t>(index));
  // The size sent is that of the whole record, not of the part that follows, so the desktop can
  // tell that more is left to read.
  put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(r.data.size(), 0xFFFF)));
  put8(out, r.attr);
  put8(out, r.category);
  // An offset at or past the end gives the bare 10-byte head, not a refusal. For 100 bytes of
  // data, offset 90 and max 50, n is min(10, 50, 65517) = 10.
  if (offset < r.data.size()) {
    std::size_t n = std::min({r.data.size() - offset, max, kMaxData - out.size()});
    put_bytes(out, r.data.data() + offset, n);
  }
  return out;
}

Bytes resource_answer(const Resource &r, std::size_t index, std::size_t offset, std::size_t max) {
  Bytes out;
  put32(out, r.type);
  put16(out, r.id);
  put16(out, static_cast<std::uint32_t>(index));
  put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(r.data.size(), 0xFFFF)));
  if (offset < r.data.size()) {
    std::size_t n = std::min({r.data.size() - offset, max, kMaxData - out.size()});
    put_bytes(out, r.data.data() + offset, n);
  }
  return out;
}

Bytes block_answer(const std::optional<Bytes> &b, std::size_t offset, std::size_t max) {
  // An absent block is refused, while a block that is present but empty answers with size 0.
  if (!b) throw Refuse{kErrNotFound};
  Bytes out;
  put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(b->size(), 0xFFFF)));
  if (offset < b->size()) {
    std::size_t n = std::min({b->size() - offset, max, kMaxData - out.size()});
    put_bytes(out, b->data() + offset, n);
  }
  return out;
}

}  // namespace

// The pointer leads into dbs_ and is good only until a database is added or removed. Like the
// other private helpers here it takes no lock, so the caller must hold mu_.
Database *Server::find_db(std::uint8_t card, const std::string &name) {
  for (Database &d : dbs_)
    if (d.card == card && d.name == name) return &d;
  return nullptr;
}

// The reference leads into the map itself, so a cursor changed through it stays changed; it is
// valid until that handle is closed.
Server::Open &Server::open_of(std::uint8_t handle) {
  auto it = open_.find(handle);
  if (it == open_.end()) throw Refuse{kErrNoneOpen};
  return it->second;
}

// The database behind an open handle; `write` also requires that it was
// opened for writing and may be written at all.
Database &Server::db_of(std::uint8_t handle, bool write) {
  Open &o = open_of(handle);
  // Looked up by card and name each time because a stored pointer would dangle as soon as dbs_
  // grows or shrinks.
  Database *d = find_db(o.card, o.name);
  if (!d) throw Refuse{kErrNoneOpen};  // dropped behind the desktop's back
  // Tested on every write and not just in OpenDB, since put_database can replace the database,
  // flags included, while the handle is open.
  if (write && (!(o.mode & kOpenWrite) || d->rom || (d->flags & kFlagReadOnly))) throw Refuse{kErrReadOnly};
  return *d;
}

std::uint8_t Server::open_db(Database &db, std::uint8_t mode) {
  if (open_.size() >= kMaxOpen) throw Refuse{kErrTooManyOpen};
  // Exclusive use works both ways, hence the OR of the two modes: 0x80 beside 0xC0 is accepted,
  // but 0x80 beside 0xA0 is refused, whichever was opened first.
  for (const auto &[h, o] : open_)
    if (o.card == db.card && o.name == db.name && ((o.mode | mode) & kOpenExclusive))
      throw Refuse{kErrAlreadyOpen};
  // Takes the lowest free number from 1 up, so handle 0 is never given out. With 1 and 3 open, the
  // next is 2.
  std::uint8_t h = 1;
  while (open_.count(h)) ++h;  // at most kMaxOpen handles are taken
  open_[h] = Open{db.name, db.card, mode, 0};
  return h;
}

void Server::touch(Database &db) {
  // The clock stands still between set_clock calls, so several changes may share one moddate;
  // modnum still tells them apart.
  ++db.modnum;
  db.moddate = clock_;
}

// Records removed under an open handle: no cursor may point past the end.
void Server::clamp_cursors(const Database &db) {
  for (auto &[h, o] : open_)
    if (o.card == db.card && o.name == db.name)
      o.cursor = std::min(o.cursor, db.is_resource() ? db.resources.size() : db.records.size());
}

std::optional<Bytes> Server::database_call(const Call &c) {
  Bytes out;
  // The form of the argument, not its content, separates this from closing one handle, so it is
  // settled before anything is read. The later case 0x19 may therefore rely on c.arg being there.
  if (c.fn == 0x19 && (!c.arg || c.arg->id == 0x21)) {  // CloseDB, all
    open_.clear();
    return std::nullopt;
  }
  Reader rd(c.data());
  switch (c.fn) {
    case 0x16: {  // ReadDBList: RAM list, ROM list, or both in that order
      // Declarators in one declaration are evaluated left to right, so the fields are read in wire
      // order. Moving such reads into the arguments of one call would leave their order open.
      std::uint8_t flags = rd.u8(), card = rd.u8();
      std::uint16_t start = rd.u16();
      if (!(flags & 0xC0)) throw Refuse{kErrParam};
      std::vector<const Database *> list;
      // Pass 0 collects RAM and pass 1 ROM, and the index counts within the lists asked for. With
      // three RAM databases, the first ROM one is index 3 under flags 0xC0 but index 0 under 0x40.
      for (int pass = 0; pass < 2; ++pass)
        for (const Database &d : dbs_)
          if (d.card == card && d.rom == (pass == 1) && (flags & (pass == 0 ? 0x80 : 0x40)))
            list.push_back(&d);
      // This is also how a walk through the list ends, and what an empty list answers.
      if (start >= list.size()) throw Refuse{kErrNotFound};
      const Database &d = *list[start];
      bool is_open = false;
      for (const auto &[h, o] : open_) is_open |= o.card == d.card && o.name == d.name;
      // Keeps the entry's one-byte length from overflowing: at most 44 + 200 + 1 = 245.
      std::string name = d.name.substr(0, 200);
      put16(out, start);  // last index in this answer
      // Each answer carries a single entry; 0x80 tells the desktop to ask again from start + 1.
      put8(out, start + 1u < list.size() ? 0x80 : 0);
      put8(out, 1);  // entries in this answer
      // The length counts itself, the fixed fields through the index, the name and its NUL: 44 + 6
      // + 1 = 51 for "MemoDB".
      put8(out, static_cast<std::uint32_t>(44 + name.size() + 1));
      put8(out, d.miscFlags);
      put16(out, static_cast<std::uint16_t>(d.flags | (is_open ? kFlagOpen : 0)));
      put32(out, d.type);
      put32(out, d.creator);
      put16(out, d.version);
      put32(out, d.modnum);
      put_date(out, d.crdate);
      put_date(out, d.moddate);
      put_date(out, d.backupdate);
      put16(out, start);
      put_text(out, name);
      put8(out, 0);
      return out;
    }
    case 0x17: {  // OpenDB
      std::uint8_t card = rd.u8(), mode = rd.u8();
      std::string name = rd.cstr();
      Database *d = find_db(card, name);
      if (!d) throw Refuse{kErrNotFound};
      // Refuses at opening time, so the desktop does not get a handle whose writes would all fail.
      if ((mode & kOpenWrite) && (d->rom || (d->flags & kFlagReadOnly))) throw Refuse{kErrReadOnly};
      put8(out, open_db(*d, mode));
      return out;
    }
    case 0x18: {  // CreateDB: a new RAM database, left open for reading and writing
      Database d;
      // The request has the creator before the type, the reverse of the order in a ReadDBList
      // entry.
      d.creator = rd.u32();
      d.type = rd.u32();
      d.card = rd.u8();
      rd.u8();
      d.flags = static_cast<std::uint16_t>(rd.u16() & ~kFlagOpen);
      d.version = rd.u16();
      d.name = rd.cstr();
      // 31 characters and the NUL fill a 32-byte name field.
      if (d.name.empty() || d.name.size() > 31) throw Refuse{kErrParam};
      if (std::none_of(cards_.begin(), cards_.end(), [&](const Card &k) { return k.cardno == d.card; }))
        throw Refuse{kErrNotFound};
      if (find_db(d.card, d.name)) throw Refuse{kErrExists};
      // open_db makes the same test, but only after the database has been added; without this line
      // a refused request would leave a new database behind.
      if (open_.size() >= kMaxOpen) throw Refuse{kErrTooManyOpen};
      d.crdate = d.moddate = clock_;
      dbs_.push_back(d);
      put8(out, open_db(dbs_.back(), 0x80 | kOpenWrite));
      return out;
    }
    case 0x19:  // CloseDB, one handle
      // Called only for its check: an unknown handle is refused before the erase, which would
      // otherwise pass over it silently.
      open_of(rd.u8());
      open_.erase(c.arg->data[0]);
      return std::nullopt;
    case 0x1A: {  // DeleteDB
      std::uint8_t card = rd.u8();
      rd.u8();
      std::string name = rd.cstr();
      Database *d = find_db(card, name);
      if (!d) throw Refuse{kErrNotFound};
      if (d->rom) throw Refuse{kErrReadOnly};
      // An open handle of any mode blocks the deletion, the desktop's own included.
      for (const auto &[h, o] : open_)
        if (o.card == card && o.name == name) throw Refuse{kErrAlreadyOpen};
      // The pointer's distance from the start of the vector is its index. After the erase d must
      // not be used.
      dbs_.erase(dbs_.begin() + (d - dbs_.data()));
      return std::nullopt;
    }
    case 0x26: {  // CleanUpDatabase: purge deleted and archived records
      Database &d = db_of(rd.u8(), true);
      std::erase_if(d.records,
                    [](const Record &r) { return (r.attr & (kAttrDeleted | kAttrArchived)) != 0; });
      clamp_cursors(d);
      return std::nullopt;
    }
    case 0x27: {  // ResetSyncFlags
      Database &d = db_of(rd.u8(), true);
      // Clears the dirty bit alone. A record with attr 0xC0 becomes 0x80 and still counts as
      // modified until CleanUpDatabase purges it.
      for (Record &r : d.records) r.attr &= static_cast<std::uint8_t>(~kAttrDirty);
      d.flags &= static_cast<std::uint16_t>(~kFlagAppInfoDirty);
      d.backupdate = clock_;
      return std::nullopt;
    }
    case 0x2B: {  // ReadOpenDBInfo
      Database &d = db_of(rd.u8(), false);
      std::size_t n = d.is_resource() ? d.resources.size() : d.records.size();
      put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFF)));
      return out;
    }
    case 0x2C: {  // MoveCategory
      Database &d = db_of(rd.u8(), true);
      std::uint8_t from = rd.u8(), to = rd.u8();
      // Only the category changes; the records' attributes stay, so a move does not make them show
      // up as modified.
      for (Record &r : d.records)
        if (r.category == from) r.category = to;
      touch(d);
      return std::nullopt;
    }
    case 0x30:  // ResetDBIndex
      open_of(rd.u8()).cursor = 0;
      return std::nullopt;
  }
  throw Refuse{kErrIllegalFunction};
}

std::optional<Bytes> Server::record_call(const Call &c) {
  Reader rd(c.data());
  std::uint8_t handle = rd.u8();
  // Only WriteRecord and DeleteRecord need a handle opened for writing; the rest make do with any
  // open handle.
  Database &d = db_of(handle, c.fn == 0x21 || c.fn == 0x22);
  if (d.is_resource()) throw Refuse{kErrNotSupported};
  auto &recs = d.records;
  Bytes out;
  switch (c.fn) {
    case 0x20: {  // ReadRecord: by index (argument 0x21) or by ID (0x20)
      rd.u8();
      std::size_t index;
      // Both forms end with offset and max, so they part only for the index or ID and meet again
      // below.
      if (c.arg->id == 0x21) {
        index = rd.u16();
        if (index >= recs.size()) throw Refuse{kErrNotFound};
      } else {
        std::uint32_t id = rd.u32();
        auto it = std::find_if(recs.begin(), recs.end(), [&](const Record &r) { return r.id == id; });
        if (it == recs.end()) throw Refuse{kErrNotFound};
        index = static_cast<std::size_t>(it - recs.begin());
      }
      std::uint16_t offset = rd.u16(), max = rd.u16();
      return record_answer(recs[index], index, offset, max);
    }
    case 0x1F:
    case 0x32:
    case 0x33: {  // the next (modified) record (of a category)
      // 0x1F carries no category byte, so none may be read; -1 matches every category. 0x32
      // filters by category alone, 0x33 by category and modified state.
      int category = c.fn == 0x1F ? -1 : rd.u8();
      bool want_modified = c.fn != 0x32;
      Open &o = open_of(handle);
      std::size_t i = o.cursor;
      while (i < recs.size() &&
             !((!want_modified || modified(recs[i])) && (category < 0 || recs[i].category == category)))
        ++i;
      // A search that finds nothing leaves the cursor at the end, so repeats are refused until
      // ResetDBIndex. With attrs 0x00, 0x40, 0x00, the first 0x1F returns index 1 and sets the
      // cursor to 2; the second moves it to 3 and is refused.
      o.cursor = i;
      if (i >= recs.size()) throw Refuse{kErrNotFound};
      o.cursor = i + 1;
      return record_answer(recs[i], i, 0, kMaxData);
    }
    case 0x31: {  // ReadRecordIDList
      rd.u8();    // sort first: the records stay in index order
      std::size_t start = rd.u16(), max = rd.u16();
      // Two bytes go to the count and four to each ID, so one answer holds at most 65525 / 4 =
      // 16381 IDs.
      max = std::min(max, (kMaxData - 2) / 4);
      // A start past the end answers a count of 0 rather than a refusal.
      std::size_t n = start < recs.size() ? std::min(max, recs.size() - start) : 0;
      put16(out, static_cast<std::uint32_t>(n));
      for (std::size_t i = 0; i < n; ++i) put32(out, recs[start + i].id);
      return out;
    }
    case 0x21: {  // WriteRecord: ID 0 makes a new record with a fresh ID
      rd.u8();
      Record r;
      r.id = rd.u32();
      r.attr = rd.u8();
      r.category = rd.u8();
      // The request has no length field; the data is whatever remains of the argument.
      r.data = rd.rest();
      // ID 0 is kept from matching, or a stored record with ID 0 would be overwritten instead of a
      // new one made.
      auto it =
          std::find_if(recs.begin(), recs.end(), [&](const Record &x) { return r.id != 0 && x.id == r.id; });
      if (it != recs.end()) {
        *it = std::move(r);
        put32(out, it->id);
      } else {
        // A nonzero ID that is not found is added under that very ID. nextID does not move for it;
        // the search below steps over such IDs later.
        if (r.id == 0) {
          auto used = [&](std::uint32_t id) {
            return std::any_of(recs.begin(), recs.end(), [&](const Record &x) { return x.id == id; });
          };
          std::uint32_t tries = 0;
          // IDs handed out stay within 24 bits and skip 0. With nextID 5 and IDs 5 and 6 taken,
          // the record gets 7 and nextID becomes 8. The try limit ends the search once the whole
          // range has been gone through.
          while (d.nextID == 0 || d.nextID > 0xFFFFFF || used(d.nextID)) {
            d.nextID = (d.nextID + 1) & 0xFFFFFF;
            if (++tries > 0x1000000) throw Refuse{kErrSpace};
          }
          r.id = d.nextID++;
        }
        // Must come before the move into the list.
        put32(out, r.id);
        recs.push_back(std::move(r));
      }
      touch(d);
      return out;
    }
    case 0x22: {  // DeleteRecord: one, all (0x80) or a category (0x40)
      std::uint8_t flags = rd.u8();
      std::uint32_t id = rd.u32();
      // Flag 0x80 wins over 0x40, and the ID is then ignored.
      if (flags & 0x80) {
        recs.clear();
      } else if (flags & 0x40) {
        if (version_ <= 0x0100) throw Refuse{kErrNotSupported};
        // The category travels in the low byte of the ID field: ID 0x00000002 removes category 2.
        std::erase_if(recs, [&](const Record &r) { return r.category == (id & 0xFF); });
      } else {
        auto it = std::find_if(recs.begin(), recs.end(), [&](const Record &r) { return r.id == id; });
        if (it == recs.end()) throw Refuse{kErrNotFound};
        // The record goes at once; it is not kept with the deleted bit set.
        recs.erase(it);
      }
      clamp_cursors(d);
      touch(d);
      return std::nullopt;
    }
  }
  throw Refuse{kErrIllegalFunction};
}

std::optional<Bytes> Server::resource_call(const Call &c) {
  Reader rd(c.data());
  Bytes out;
  // The two preference calls come first because their argument does not begin with a database
  // handle.
  if (c.fn == 0x34) {  // ReadAppPreference
    std::uint32_t creator = rd.u32();
    std::uint16_t id = rd.u16(), max = rd.u16();
    bool backup = (rd.u8() & 0x80) != 0;
    for (const Preference &p : prefs_)
      if (p.creator == creator && p.id == id && p.backup == backup) {
        // Both sizes are sent: a 100-byte preference read with max 40 answers 100, then 40, then
        // 40 bytes. The 6 is the version and these two sizes.
        std::size_t n = std::min({p.data.size(), std::size_t{max}, kMaxData - 6});
        put16(out, p.version);
        put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(p.data.size(), 0xFFFF)));
        put16(out, static_cast<std::uint32_t>(n));
        put_bytes(out, p.data.data(), n);
        return out;
      }
    throw Refuse{kErrNotFound};
  }
  if (c.fn == 0x35) {  // WriteAppPreference
    Preference p;
    p.creator = rd.u32();
    p.id = rd.u16();
    p.version = rd.u16();
    std::uint16_t size = rd.u16();
    p.backup = (rd.u8() & 0x80) != 0;
    rd.u8();
    p.data = rd.bytes(size);
    // The backup bit is part of the key, so a creator and ID can have one preference of each kind
    // side by side.
    auto it = std::find_if(prefs_.begin(), prefs_.end(), [&](const Preference &q) {
      return q.creator == p.creator && q.id == p.id && q.backup == p.backup;
    });
    if (it != prefs_.end())
      *it = std::move(p);
    else
      prefs_.push_back(std::move(p));
    return std::nullopt;
  }

  std::uint8_t handle = rd.u8();
  bool write = c.fn == 0x1C || c.fn == 0x1E || c.fn == 0x24 || c.fn == 0x25;
  Database &d = db_of(handle, write);
  // These four calls serve record and resource databases alike, so they stand ahead of the
  // is_resource test.
  switch (c.fn) {
    case 0x1B:
    case 0x1D: {  // ReadAppBlock, ReadSortBlock
      rd.u8();
      std::uint16_t offset = rd.u16(), max = rd.u16();
      return block_answer(c.fn == 0x1B ? d.appInfo : d.sortInfo, offset, max);
    }
    case 0x1C:
    case 0x1E: {  // WriteAppBlock, WriteSortBlock: length 0 removes it
      rd.u8();
      std::uint16_t len = rd.u16();
      Bytes b = rd.bytes(len);
      auto &slot = c.fn == 0x1C ? d.appInfo : d.sortInfo;
      // Resetting rather than storing an empty block makes the next read answer Not found.
      if (len == 0)
        slot.reset();
      else
        slot = std::move(b);
      touch(d);
      return std::nullopt;
    }
  }
  if (!d.is_resource()) throw Refuse{kErrNotSupported};
  auto &res = d.resources;
  switch (c.fn) {
    case 0x23: {  // ReadResource: by type and ID (argument 0x21) or by index (0x20)
      rd.u8();
      std::size_t index;
      // The argument IDs mean the opposite of ReadRecord's, where 0x21 selects by index.
      if (c.arg->id == 0x21) {
        std::uint32_t type = rd.u32();
        std::uint16_t id = rd.u16();
        auto it = std::find_if(res.begin(), res.end(),
                               [&](const Resource &r) { return r.type == type && r.id == id; });
        if (it == res.end()) throw Refuse{kErrNotFound};
        index = static_cast<std::size_t>(it - res.begin());
      } else {
        index = rd.u16();
        if (index >= res.size()) throw Refuse{kErrNotFound};
      }
      std::uint16_t offset = rd.u16(), max = rd.u16();
      return resource_answer(res[index], index, offset, max);
    }
    case 0x24: {  // WriteResource: replaces the resource of that type and ID
      rd.u8();
      Resource r;
      r.type = rd.u32();
      r.id = rd.u16();
      std::uint16_t len = rd.u16();
      r.data = rd.bytes(len);
      auto it = std::find_if(res.begin(), res.end(),
                             [&](const Resource &x) { return x.type == r.type && x.id == r.id; });
      if (it != res.end())
        *it = std::move(r);
      else
        res.push_back(std::move(r));
      touch(d);
      return std::nullopt;
    }
    case 0x25: {  // DeleteResource: one, or all with flag 0x80
      std::uint8_t flags = rd.u8();
      std::uint32_t type = rd.u32();
      std::uint16_t id = rd.u16();
      // The type and ID are read in either case but ignored when everything goes.
      if (flags & 0x80) {
        res.clear();
      } else {
        auto it = std::find_if(res.begin(), res.end(),
                               [&](const Resource &r) { return r.type == type && r.id == id; });
        if (it == res.end()) throw Refuse{kErrNotFound};
        res.erase(it);
      }
      clamp_cursors(d);
      touch(d);
      return std::nullopt;
    }
  }
  throw Refuse{kErrIllegalFunction};
}

std::vector<Database> Server::databases() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is made before the lock is released, so the caller's list is a consistent snapshot.
  return dbs_;
}
std::optional<Database> Server::database(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Database &d : dbs_)
    if (d.name == name) return d;
  return std::nullopt;
}
// A replaced database keeps its place in the list, and handles open on it reach the new contents,
// since they go by card and name.
void Server::put_database(const Database &db) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Database &d : dbs_)
    if (d.name == db.name && d.card == db.card) {
      d = db;
      return;
    }
  dbs_.push_back(db);
}
// Unlike DeleteDB, this takes ROM and open databases too. A handle left over gets kErrNoneOpen
// from db_of on its next use.
bool Server::remove_database(const std::string &name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < dbs_.size(); ++i)
    if (dbs_[i].name == name) {
      dbs_.erase(dbs_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  return false;
}
std::vector<Record> Server::records(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Database &d : dbs_)
    if (d.name == name) return d.records;
  // The same result as for a database without records; database() tells the two apart.
  return {};
}
std::vector<Preference> Server::preferences() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prefs_;
}
std::optional<Preference> Server::preference(std::uint32_t creator, std::uint16_t id, bool backup) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Preference &p : prefs_)
    if (p.creator == creator && p.id == id && p.backup == backup) return p;
  return std::nullopt;
}
void Server::put_preference(const Preference &p) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Preference &q : prefs_)
    if (q.creator == p.creator && q.id == p.id && q.backup == p.backup) {
      q = p;
      return;
    }
  prefs_.push_back(p);
}

}  // namespace vhh
