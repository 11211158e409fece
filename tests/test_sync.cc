// The record-copy engine against the virtual handheld, with an in-memory
// desktop store: which callback each record reaches and with what, what the
// handheld holds afterwards, and the merge rule of the two-way runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"
#include "hhproto/sync.h"
#include "support/capture.h"
#include "support/session.h"
#include "vhh/server.h"
#include "vhh/wire.h"

namespace {

using support::Session;
using vhh::Bytes;

const char kDb[] = "MemDB";

// One record of the in-memory store.
struct MemRecord : LocalRecord {
  // 0 stands for a record the handheld has not numbered yet; SetPilotID fills in the real ID
  // later.
  unsigned long id = 0;
  int category = 0;
  std::string data;
};

// A desktop store in memory that logs every callback.
struct MemStore : SyncAbs {
  std::vector<std::unique_ptr<MemRecord>> live;  // in order
  std::vector<std::string> archive;              // data of archived records
  std::vector<std::string> log;
  int clear_result = 0;  // what ClearStatusArchiveLocal returns
  std::size_t next = 0;  // Iterate's position
  PilotRecord tx{};
  std::string txdata;
  // The link of `sd` fails as the record with this data is handed over
  // for its write (the fault a dying line gives the transport).
  std::string link_dies_at;
  int sd = -1;

  explicit MemStore(bool all_slots = true) : SyncAbs{} {
    DeleteAll = [](SyncAbs *s) {
      self(s)->log.push_back("DeleteAll");
      self(s)->live.clear();
      return 0;
    };
    StoreRemote = [](SyncAbs *s, PilotRecord *p) {
      self(s)->log.push_back("Store " + text(p));
      auto r = std::make_unique<MemRecord>();
      r->attr = p->attr;
      r->archived = p->archived;
      r->secret = p->secret;
      r->id = p->ID;
      r->category = p->category;
      r->data.assign(reinterpret_cast<char *>(p->record), static_cast<std::size_t>(p->length));
      self(s)->live.push_back(std::move(r));
      return 0;
    };
    Iterate = [](SyncAbs *s, LocalRecord **l) {
      MemStore *m = self(s);
      if (!*l) m->next = 0;
      if (m->next >= m->live.size()) {
        *l = nullptr;
        return 0;
      }
      *l = m->live[m->next++].get();
      return 1;
    };
    Transmit = [](SyncAbs *s, LocalRecord *l) {
      MemStore *m = self(s);
      auto *r = static_cast<MemRecord *>(l);
      m->log.push_back("Transmit " + r->data);
      if (!m->link_dies_at.empty() && r->data == m->link_dies_at) fail_link(m->sd);
      m->txdata = r->data;
      m->tx = PilotRecord{};
      m->tx.ID = static_cast<recordid_t>(r->id);
      m->tx.attr = 0x40;  // the engine replaces it
      m->tx.secret = r->secret;
      m->tx.category = r->category;
      m->tx.length = static_cast<int>(m->txdata.size());
      m->tx.record = reinterpret_cast<unsigned char *>(m->txdata.data());
      return &m->tx;
    };
    FreeTransmit = [](SyncAbs *s, LocalRecord *, PilotRecord *p) {
      self(s)->log.push_back(p == &self(s)->tx ? "FreeTransmit" : "FreeTransmit of another");
      return 0;
    };
    SetStatus = [](SyncAbs *s, LocalRecord *l, int st) {
      self(s)->log.push_back("SetStatus " + static_cast<MemRecord *>(l)->data + " " + std::to_string(st));
      l->attr = st;
      return 0;
    };
    Purge = [](SyncAbs *s) {
      self(s)->log.push_back("Purge");
      std::erase_if(self(s)->live, [](const auto &r) { return r->attr == RecordDeleted; });
      return 0;
    };
    ClearStatusArchiveLocal = [](SyncAbs *s, LocalRecord *l) {
      auto *r = static_cast<MemRecord *>(l);
      self(s)->log.push_back("ClearStatusArchiveLocal " + r->data);
      self(s)->archive.push_back(r->data);
      l->archived = 0;
      return self(s)->clear_result;
    };
    if (!all_slots) return;
    ArchiveRemote = [](SyncAbs *s, LocalRecord *l, PilotRecord *p) {
      self(s)->log.push_back(std::string("ArchiveRemote ") + (l ? "matched " : "") + text(p));
      self(s)->archive.emplace_back(reinterpret_cast<char *>(p->record), static_cast<std::size_t>(p->length));
      return 0;
    };
    MatchRecord = [](SyncAbs *s, LocalRecord **l, PilotRecord *p) {
      for (auto &r : self(s)->live)
        if (r->id == p->ID) {
          *l = r.get();
          return 1;
        }
      *l = nullptr;
      return 0;
    };
    FreeMatch = [](SyncAbs *, LocalRecord **l) {
      *l = nullptr;
      return 0;
    };
    GetPilotID = [](SyncAbs *, LocalRecord *l) { return static_cast<MemRecord *>(l)->id; };
    SetPilotID = [](SyncAbs *, LocalRecord *l, unsigned long id) {
      static_cast<MemRecord *>(l)->id = id;
      return 1;
    };
    Compare = [](SyncAbs *, LocalRecord *l, PilotRecord *p) {
      std::string d(reinterpret_cast<char *>(p->record), static_cast<std::size_t>(p->length));
      return static_cast<MemRecord *>(l)->data == d ? 0 : 1;
    };
  }

  static MemStore *self(SyncAbs *s) { return static_cast<MemStore *>(s); }
  static void fail_link(int sd) { find_pi_socket(sd)->link_error = EIO; }
  // A handed-over record as "ID attr archived secret category data".
  static std::string text(const PilotRecord *p) {
    char b[64];
    std::snprintf(b, sizeof b, "%u %d %d %d %d ", static_cast<unsigned>(p->ID), p->attr, p->archived,
                  p->secret, p->category);
    return b + std::string(reinterpret_cast<char *>(p->record), static_cast<std::size_t>(p->length));
  }

  MemRecord &add(unsigned long id, const std::string &data, int attr = RecordNothing, int archived = 0,
                 int secret = 0, int category = 0) {
    auto r = std::make_unique<MemRecord>();
    r->attr = attr;
    r->archived = archived;
    r->secret = secret;
    r->id = id;
    r->category = category;
    r->data = data;
    live.push_back(std::move(r));
    return *live.back();
  }
  // The store's records as "ID status data" (archived ones marked "A").
  std::vector<std::string> state() const {
    std::vector<std::string> out;
    for (const auto &r : live)
      out.push_back(std::to_string(r->id) + " " + std::to_string(r->attr) + (r->archived ? "A " : " ") +
                    r->data);
    return out;
  }
};

vhh::Record rec(std::uint32_t id, std::uint8_t attr, const std::string &data, std::uint8_t cat = 0) {
  vhh::Record r;
  r.id = id;
  r.attr = attr;
  r.category = cat;
  r.data.assign(data.begin(), data.end());
  return r;
}

vhh::Database database(const std::vector<vhh::Record> &records) {
  vhh::Database d;
  d.name = kDb;
  d.type = 0x44415441;     // DATA
  d.creator = 0x6D656D73;  // mems
  d.records = records;
  // 0x900000 is 9437184, far above the IDs used in the tests, so a record numbered by the handheld
  // during a run is easy to tell from an existing one.
  d.nextID = 0x900000;
  return d;
}

// The handheld's records as "ID attr category data".
std::vector<std::string> handheld(Session &s) {
  std::vector<std::string> out;
  for (const auto &r : s.server().records(kDb)) {
    char b[48];
    std::snprintf(b, sizeof b, "%u %02x %u ", static_cast<unsigned>(r.id), static_cast<unsigned>(r.attr),
                  static_cast<unsigned>(r.category));
    out.push_back(b + std::string(r.data.begin(), r.data.end()));
  }
  return out;
}

int open_db(Session &s) {
  int db = -1;
  // An ASSERT_ macro would need a function returning void, so a failed open is only recorded and
  // the caller goes on with db at -1.
  EXPECT_EQ(dlp_OpenDB(s.sd(), 0, dlpOpenReadWrite, kDb, &db), 1);
  return db;
}

// The function codes of the requests since mark m.
std::vector<std::uint8_t> functions_since(Session &s, std::size_t m) {
  std::vector<std::uint8_t> f = s.server().functions();
  // Both iterators must come from the same vector, hence the local f; m may not exceed its size.
  return {f.begin() + static_cast<std::ptrdiff_t>(m), f.end()};
}

class Engine : public ::testing::Test {
 protected:
  // A link a test declared dead stands again, so that the session's close
  // ends the sync normally.
  void TearDown() override {
    if (struct pi_socket *ps = find_pi_socket(s.sd())) ps->link_error = 0;
  }
  Session s;
};

// Each attribute combination once, in one database: which callback the
// record reaches and what its fields say then.
TEST_F(Engine, CopyFromRemoteClassifiesEveryAttributeCombination) {
  s.server().put_database(database({
      rec(1, 0x00, "plain", 3),
      rec(2, 0x40, "dirty"),
      rec(3, 0x80, "deleted"),
      rec(4, 0x88, "deleted and archived"),
      rec(5, 0x08, "archived"),
      rec(6, 0x10, "secret"),
      rec(7, 0x20, "busy"),
      rec(8, 0xD0, "deleted dirty secret"),
      rec(9, 0x58, "archived dirty secret", 15),
  }));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.add(77, "old");
  std::size_t mark = s.mark();
  EXPECT_EQ(CopyFromRemote(s.sd(), db, &m), 0);
  EXPECT_EQ(m.log, (std::vector<std::string>{
                       "DeleteAll",
                       "Store 1 0 0 0 3 plain",
                       "Store 2 0 0 0 0 dirty",
                       "ArchiveRemote 4 0 0 0 0 deleted and archived",
                       "ArchiveRemote 5 0 0 0 0 archived",
                       "Store 6 0 0 16 0 secret",
                       "Store 7 0 0 0 0 busy",
                       "ArchiveRemote 9 0 0 16 15 archived dirty secret",
                   }));
  EXPECT_EQ(m.state(), (std::vector<std::string>{"1 0 plain", "2 0 dirty", "6 0 secret", "7 0 busy"}));
  // Ten reads (the tenth finds no record), then the clean-up.
  std::vector<std::uint8_t> want(10, 0x20);
  want.push_back(0x26);
  EXPECT_EQ(functions_since(s, mark), want);
  // The clean-up dropped the deleted and archived records on the handheld.
  EXPECT_EQ(handheld(s),
            (std::vector<std::string>{"1 00 3 plain", "2 40 0 dirty", "6 10 0 secret", "7 20 0 busy"}));
}

// A table without ArchiveRemote (as the calendar's): archived records are
// passed over like deleted ones, and nothing is called through an empty slot.
TEST_F(Engine, CopyFromRemotePassesArchivedRecordsOverWithoutArchiveRemote) {
  s.server().put_database(database({rec(1, 0x08, "archived"), rec(2, 0x88, "gone"), rec(3, 0x00, "kept")}));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  static std::vector<recordid_t> stored;
  SyncAbs t{};
  t.DeleteAll = [](SyncAbs *) { return 0; };
  t.StoreRemote = [](SyncAbs *, PilotRecord *p) {
    stored.push_back(p->ID);
    return 0;
  };
  EXPECT_EQ(CopyFromRemote(s.sd(), db, &t), 0);
  EXPECT_EQ(stored, std::vector<recordid_t>{3});
}

TEST_F(Engine, CopyFromRemoteOfAnEmptyDatabase) {
  s.server().put_database(database({}));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.add(5, "old");
  std::size_t mark = s.mark();
  EXPECT_EQ(CopyFromRemote(s.sd(), db, &m), 0);
  EXPECT_EQ(m.log, std::vector<std::string>{"DeleteAll"});
  EXPECT_TRUE(m.live.empty());
  EXPECT_EQ(functions_since(s, mark), (std::vector<std::uint8_t>{0x20, 0x26}));
}

// The three walks over the handheld's records, and how each is read.
struct Walk {
  const char *name;
  int (*run)(int, int, SyncAbs *);
  std::uint8_t read;  // the read's function code
};
void PrintTo(const Walk &w, std::ostream *os) { *os << w.name; }
const Walk kWalks[] = {
    {"CopyFromRemote", CopyFromRemote, 0x20}, {"SlowSync", SlowSync, 0x20}, {"FastSync", FastSync, 0x1F}};

// A read that fails in the middle, other than with the handheld's end of
// the database.
struct ReadFault {
  const char *name;
  vhh::Fault fault;
  int result;  // what the walk returns
};
const ReadFault kReadFaults[] = {
    {"Refused", {0x00, vhh::Fault::Kind::Error, vhh::kErrMemory, {}, 0, 2}, dlpErrMemory},
    // Carried out, but the answer is cut short of its record head.
    {"AnswerCutShort", {0x00, vhh::Fault::Kind::Truncate, 0, {}, 8, 2}, dlpErrUnknown},
};

void PrintTo(const ReadFault &f, std::ostream *os) { *os << f.name; }

class WalkCutShort : public Engine, public ::testing::WithParamInterface<std::tuple<Walk, ReadFault>> {};

// A walk that did not reach the end returns the failed read's result and
// sends nothing after it: no clean-up (it would purge records never read),
// no merge (it would write and delete on a partial picture and reset the
// flags of records never read). The store keeps what was read.
TEST_P(WalkCutShort, ReturnsTheFailedReadAndSendsNothingAfterIt) {
  const auto &[walk, fault] = GetParam();
  std::vector<vhh::Record> before = {rec(1, 0x40, "a"), rec(2, 0xC8, "archived, deleted"), rec(3, 0x40, "c")};
  s.server().put_database(database(before));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  vhh::Fault f = fault.fault;
  f.function = walk.read;
  s.server().add_fault(f);
  MemStore m;
  m.add(0, "new on desktop", RecordNew);
  std::size_t mark = s.mark();
  support::Capture cap(STDOUT_FILENO);
  EXPECT_EQ(walk.run(s.sd(), db, &m), fault.result);
  cap.take();
  EXPECT_EQ(functions_since(s, mark), (std::vector<std::uint8_t>{walk.read, walk.read}));
  std::vector<std::string> local = m.state();
  if (walk.run == CopyFromRemote)
    EXPECT_EQ(local, std::vector<std::string>{"1 0 a"});
  else
    EXPECT_EQ(local, (std::vector<std::string>{"0 1 new on desktop", "1 0 a"}));
  EXPECT_EQ(handheld(s), (std::vector<std::string>{"1 40 0 a", "2 c8 0 archived, deleted", "3 40 0 c"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, WalkCutShort,
                         ::testing::Combine(::testing::ValuesIn(kWalks), ::testing::ValuesIn(kReadFaults)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

class MergeOnDeadLink : public Engine, public ::testing::WithParamInterface<Walk> {};

// The walk reached the end, but the link failed while the merge sent the
// desktop's side: the run does not report success.
TEST_P(MergeOnDeadLink, ReturnsMinusOne) {
  s.server().put_database(database({rec(1, 0x40, "a")}));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.add(0, "new on desktop", RecordNew);
  m.sd = s.sd();
  m.link_dies_at = "new on desktop";
  // The write the dying link would fail (until the transport fails it).
  s.server().fail_call(0x21, vhh::kErrSystem, 1);
  support::Capture cap(STDOUT_FILENO);
  EXPECT_EQ(GetParam().run(s.sd(), db, &m), -1);
  cap.take();
  EXPECT_EQ(pi_link_error(s.sd()), EIO);
}

INSTANTIATE_TEST_SUITE_P(Walks, MergeOnDeadLink, ::testing::Values(kWalks[1], kWalks[2]),
                         [](const auto &info) { return std::string(info.param.name); });

struct ToRemoteCase {
  const char *name;
  std::vector<std::string> local;  // each "data:flags", flags s (secret) d (deleted) a (archived)
  int clear_result;
  int fail_write;  // the n-th write is refused (0: none)
  int result;
  std::vector<std::string> handheld;
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const ToRemoteCase &c, std::ostream *os) { *os << c.name; }

class CopyToRemoteStatus : public Engine, public ::testing::WithParamInterface<ToRemoteCase> {};

TEST_P(CopyToRemoteStatus, WritesLiveRecordsAndReturnsTheLastStatus) {
  const ToRemoteCase &c = GetParam();
  s.server().put_database(database({rec(1, 0x40, "on the handheld before")}));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.clear_result = c.clear_result;
  unsigned long id = 100;
  std::vector<std::string> want_log;
  int writes = 0;
  for (const std::string &l : c.local) {
    std::string data = l.substr(0, l.find(':'));
    std::string flags = l.substr(l.find(':') + 1);
    bool del = flags.find('d') != std::string::npos, arch = flags.find('a') != std::string::npos;
    int secret = flags.find('s') != std::string::npos ? 1 : 0;
    m.add(id++, data, del ? RecordDeleted : RecordModified, arch, secret, 2);
    if (arch) {
      want_log.push_back("ClearStatusArchiveLocal " + data);
      want_log.push_back("SetStatus " + data + " 2");
    } else if (!del) {
      want_log.push_back("Transmit " + data);
      want_log.push_back("SetStatus " + data + " 0");
      want_log.push_back("FreeTransmit");
      ++writes;
    }
  }
  want_log.push_back("Purge");
  if (c.fail_write) s.server().fail_call(0x21, vhh::kErrSpace, static_cast<unsigned>(c.fail_write));
  std::size_t mark = s.mark();
  EXPECT_EQ(CopyToRemote(s.sd(), db, &m), c.result);
  EXPECT_EQ(m.log, want_log);
  EXPECT_EQ(handheld(s), c.handheld);
  std::vector<std::uint8_t> fns = {0x22};
  fns.insert(fns.end(), static_cast<std::size_t>(writes), 0x21);
  EXPECT_EQ(functions_since(s, mark), fns);
  EXPECT_EQ(s.since(mark)[0],
            "22:" + vhh::wire::hex_text({static_cast<std::uint8_t>(db)}, true) + "8000000000");
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CopyToRemoteStatus,
    ::testing::Values(ToRemoteCase{"NothingHandled", {}, 0, 0, 0, {}},
                      ToRemoteCase{"OnlyDeleted", {"gone:d"}, 0, 0, 0, {}},
                      // Only the secret bit goes with a written record, whatever its status.
                      // A failed write counts though later ones succeed.
                      ToRemoteCase{"FirstWriteFails", {"a:s", "b:"}, 0, 1, 1, {"101 00 2 b"}},
                      ToRemoteCase{"LastWriteFails", {"a:s", "b:"}, 0, 2, 1, {"100 10 2 a"}},
                      ToRemoteCase{"ArchivedLast", {"a:", "old:a"}, 7, 0, 7, {"100 00 2 a"}},
                      ToRemoteCase{"ArchivedAfterAFailedWrite", {"a:", "old:a"}, 7, 1, 1, {}},
                      ToRemoteCase{"DeletedLastKeepsTheWriteStatus", {"a:", "x:d"}, 0, 1, 1, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A write that fails because the link failed ends the walk there: the
// records after it are not handed over, and the result is -1.
TEST_F(Engine, CopyToRemoteEndsAtAWriteOnADeadLink) {
  s.server().put_database(database({}));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.add(100, "a");
  m.add(101, "b");
  m.add(102, "c");
  m.sd = s.sd();
  m.link_dies_at = "b";
  s.server().fail_call(0x21, vhh::kErrSystem, 2);
  EXPECT_EQ(CopyToRemote(s.sd(), db, &m), -1);
  EXPECT_EQ(m.log, (std::vector<std::string>{"Transmit a", "SetStatus a 0", "FreeTransmit", "Transmit b",
                                             "SetStatus b 0", "FreeTransmit", "Purge"}));
  EXPECT_EQ(handheld(s), std::vector<std::string>{"100 00 0 a"});
}

// An Iterate that says "more" but hands back no record ends the walk.
TEST_F(Engine, CopyToRemoteEndsWhenIterateGivesNoRecord) {
  s.server().put_database(database({}));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.add(1, "never");
  m.Iterate = [](SyncAbs *, LocalRecord **l) {
    *l = nullptr;
    return 1;
  };
  EXPECT_EQ(CopyToRemote(s.sd(), db, &m), 0);
  EXPECT_EQ(m.log, std::vector<std::string>{"Purge"});
  EXPECT_TRUE(handheld(s).empty());
}

TEST_F(Engine, FastSyncAnnouncesEachModifiedRecordBeforeItsMerge) {
  s.server().put_database(database({rec(1, 0x00, "same"), rec(2, 0x40, "new on handheld"),
                                    rec(3, 0x40, "another"), rec(4, 0x00, "before")}));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.add(1, "same");
  m.add(4, "edited on the desktop", RecordModified);
  m.StoreRemote = [](SyncAbs *st, PilotRecord *p) {
    std::fputs("[store]\n", stdout);
    return MemStore().StoreRemote(st, p);
  };
  support::Capture cap(STDOUT_FILENO);
  EXPECT_EQ(FastSync(s.sd(), db, &m), 0);
  EXPECT_EQ(cap.take(), "Got a modified record\n[store]\nGot a modified record\n[store]\n");
  EXPECT_EQ(m.state(), (std::vector<std::string>{"1 0 same", "4 0 edited on the desktop",
                                                 "2 0 new on handheld", "3 0 another"}));
  EXPECT_EQ(handheld(s), (std::vector<std::string>{"1 00 0 same", "2 00 0 new on handheld", "3 00 0 another",
                                                   "4 00 0 edited on the desktop"}));
}

// The merge rule, one case per record ID, all in one database: what the
// store and the handheld hold after the run. Nothing is lost. A slow sync
// cannot trust the handheld's flags, so records that differ and were
// changed on the desktop are both kept (ID 11).
TEST_F(Engine, SlowSyncMergesBothSidesWithoutLosingARecord) {
  s.server().put_database(database({
      rec(1, 0x00, "new to the desktop"),
      rec(2, 0x40, "changed on handheld"),
      rec(3, 0x40, "changed on both: handheld"),
      rec(4, 0x80, "deleted on handheld"),
      rec(5, 0x80, "deleted on handheld"),
      rec(6, 0x00, "deleted on desktop"),
      rec(7, 0x40, "changed on handheld, deleted on desktop"),
      rec(8, 0x08, "archived on handheld"),
      rec(9, 0x00, "differs, flags clean: handheld"),
      rec(10, 0x00, "same"),
      rec(11, 0x00, "differs, desktop changed: handheld"),
  }));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.add(2, "old");
  m.add(3, "changed on both: desktop", RecordModified);
  m.add(4, "unchanged, deleted on handheld");
  m.add(5, "changed on desktop, deleted on handheld", RecordModified);
  m.add(6, "deleted on desktop", RecordDeleted);
  m.add(7, "deleted on desktop", RecordDeleted);
  m.add(9, "differs, flags clean: desktop");
  m.add(10, "same");
  m.add(11, "differs, desktop changed: desktop", RecordModified);
  m.add(0, "new on desktop", RecordNew);
  EXPECT_EQ(SlowSync(s.sd(), db, &m), 0);

  EXPECT_EQ(m.archive, std::vector<std::string>{"archived on handheld"});
  std::vector<std::string> local = m.state();
  std::sort(local.begin(), local.end());
  EXPECT_EQ(local, (std::vector<std::string>{
                       "1 0 new to the desktop",
                       "10 0 same",
                       "11 0 differs, desktop changed: handheld",
                       "2 0 changed on handheld",
                       "3 0 changed on both: handheld",
                       "5 0 changed on desktop, deleted on handheld",
                       "7 0 changed on handheld, deleted on desktop",
                       "9 0 differs, flags clean: handheld",
                       "9437184 0 changed on both: desktop",
                       "9437185 0 differs, desktop changed: desktop",
                       "9437186 0 new on desktop",
                   }));
  EXPECT_EQ(handheld(s), (std::vector<std::string>{
                             "1 00 0 new to the desktop",
                             "2 00 0 changed on handheld",
                             "3 00 0 changed on both: handheld",
                             "5 00 0 changed on desktop, deleted on handheld",
                             "7 00 0 changed on handheld, deleted on desktop",
                             "9 00 0 differs, flags clean: handheld",
                             "10 00 0 same",
                             "11 00 0 differs, desktop changed: handheld",
                             "9437184 00 0 changed on both: desktop",
                             "9437185 00 0 differs, desktop changed: desktop",
                             "9437186 00 0 new on desktop",
                         }));
}

// Without ArchiveRemote a store keeps a handheld-archived record as a live
// one; with a local match it keeps its own copy.
TEST_F(Engine, FastSyncKeepsArchivedRecordsInAStoreWithoutArchive) {
  s.server().put_database(database({rec(1, 0x48, "archived, unknown"), rec(2, 0x48, "archived, known")}));
  ASSERT_GE(s.accept(), 0) << s.error();
  int db = open_db(s);
  MemStore m;
  m.ArchiveRemote = nullptr;
  m.add(2, "desktop copy");
  support::Capture cap(STDOUT_FILENO);
  FastSync(s.sd(), db, &m);
  cap.take();
  EXPECT_EQ(m.state(), (std::vector<std::string>{"2 0 desktop copy", "1 0 archived, unknown"}));
  EXPECT_TRUE(handheld(s).empty());
}

}  // namespace
