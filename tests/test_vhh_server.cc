// The virtual handheld's DLP server on its own: request bytes in, response
// bytes out, no link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/bytes.h"
#include "vhh/server.h"
#include "vhh/wire.h"

using vhh::Bytes;
using vhh::Server;

namespace {

// A request with one argument of ID 0x20 (or `id`) in the 16-bit form.
Bytes req(std::uint8_t fn, const Bytes &arg, std::uint8_t id = 0x20) {
  // Builds a six-byte head and then the data. Bit 0x80 on the ID selects the 16-bit length form,
  // whose length is big-endian after a zero pad byte. With fn 0x2A and three data bytes the head
  // is 2A 01 A0 00 00 03. The length field holds 16 bits, so an argument may be at most 65535
  // bytes long.
  Bytes b{fn,
          1,
          static_cast<std::uint8_t>(id | 0x80),
          0,
          static_cast<std::uint8_t>(arg.size() >> 8),
          static_cast<std::uint8_t>(arg.size())};
  b.insert(b.end(), arg.begin(), arg.end());
  return b;
}
// An argument count of 0 ends the request after two bytes; it differs from a request that carries
// one argument of length 0.
Bytes req(std::uint8_t fn) { return {fn, 0}; }

using support::be32;
using support::cat;
using support::text0;

// The handheld error code of a response (-1 when it is not a response).
int err(const Bytes &r) { return r.size() < 4 ? -1 : (r[2] << 8) | r[3]; }

// The first argument's data of a successful response.
Bytes payload(const Bytes &r) {
  // Too short a response, or one without arguments, gives an empty result. Every error answer in
  // these tests has an argument count of 0, so callers that index the result must check err()
  // first or use at().
  if (r.size() < 4 || r[1] == 0) return {};
  std::uint8_t id = r[4];
  std::size_t len, at;
  // The argument starts at byte 4, after the function, the count and the two error bytes. The top
  // two ID bits choose the length form, and the 32-bit form must be tested first because its IDs
  // also have bit 0x80 set: 0xE0 passes both tests.
  if ((id & 0xC0) == 0xC0) {
    len = (std::size_t(r[6]) << 24) | (r[7] << 16) | (r[8] << 8) | r[9];
    at = 10;
  } else if (id & 0x80) {
    len = (r[6] << 8) | r[7];
    at = 8;
  } else {
    len = r[5];
    at = 6;
  }
  // Holds only when the response has exactly one argument and nothing after it, so every call of
  // payload() also checks the framing. A mismatch marks the test as failed but does not stop it.
  EXPECT_EQ(at + len, r.size());
  return Bytes(r.begin() + at, r.end());
}

// The tests run with TZ=UTC: the local time is UTC.
constexpr auto &utc = vhh::wire::local_time;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting the variable alone is not enough: tzset() makes the C library take up the new zone.
    // Without both, the dates built with utc() would depend on the zone of the machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ServerTest, ReadUserInfoCarriesNameWithNulAndPasswordBytes) {
  Server s;
  vhh::UserInfo u;
  u.userID = 0x01020304;
  u.viewerID = 5;
  u.lastSyncPC = 0xAABBCCDD;
  u.succSyncDate = utc(1996, 3, 5, 14, 7, 9);
  u.lastSyncDate = utc(1997, 1, 2, 3, 4, 5);
  u.username = "Ann";
  u.password = {'p', 'w'};
  s.set_user(u);
  Bytes r = s.handle(req(0x10));
  ASSERT_EQ(err(r), 0);
  EXPECT_EQ(r[0], 0x90);
  // Big-endian layout: three 4-byte numbers, two 8-byte dates (last successful sync first, then
  // last sync), the name length with its NUL, the password length, then both strings. A date is a
  // 2-byte year, month, day, hour, minute, second and a zero, so 1996 is 07 CC. The total is 12 +
  // 16 + 2 + 4 + 2 = 36 bytes.
  Bytes want = {1, 2, 3,    4,    0, 0, 0, 5, 0xAA, 0xBB, 0xCC, 0xDD, 0x07, 0xCC, 3,   5, 14,  7,
                9, 0, 0x07, 0xCD, 1, 2, 3, 4, 5,    0,    4,    2,    'A',  'n',  'n', 0, 'p', 'w'};
  EXPECT_EQ(payload(r), want);
  // The 8-bit argument form for a short answer.
  EXPECT_EQ(r[4], 0x20);
  EXPECT_EQ(r[5], want.size());
}

TEST_F(ServerTest, WriteUserInfoStoresFieldsAndRecordsTheRequest) {
  Server s;
  // The write form carries one date, not two. The three numbers and the date fill bytes 0 to 19,
  // so the last byte here, at index 21, is the name length: 4 for "Bob" with its NUL.
  Bytes arg = {0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0x07, 0xCC, 3, 5, 14, 7, 9, 0, 0xFF, 4};
  arg = cat({arg, text0("Bob")});
  Bytes r = s.handle(req(0x11, arg));
  EXPECT_EQ(r, (Bytes{0x91, 0, 0, 0}));
  vhh::UserInfo u = s.user();
  EXPECT_EQ(u.userID, 7u);
  EXPECT_EQ(u.viewerID, 8u);
  EXPECT_EQ(u.lastSyncPC, 9u);
  EXPECT_EQ(u.lastSyncDate, utc(1996, 3, 5, 14, 7, 9));
  EXPECT_EQ(u.username, "Bob");
  auto log = s.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].function, 0x11);
  ASSERT_EQ(log[0].args.size(), 1u);
  EXPECT_EQ(log[0].args[0].id, 0x20);
  EXPECT_EQ(log[0].args[0].data, arg);
  // A name length past the argument is refused, the record kept.
  arg[21] = 40;
  // The argument is 26 bytes long: 22 fixed ones and 4 of name. A name length of 40 would need 62,
  // hence error 21, and the user name stored by the first write must survive.
  EXPECT_EQ(err(s.handle(req(0x11, arg))), 21);
  EXPECT_EQ(s.user().username, "Bob");
}

TEST_F(ServerTest, ReadSysInfoAndSyncControl) {
  Server s;
  vhh::SysInfo si{0x02003000, 0x00010203, "abc"};
  s.set_sys_info(si);
  // After two 4-byte numbers come a zero and a length byte. This length counts no NUL, unlike the
  // name length in the user record.
  EXPECT_EQ(payload(s.handle(req(0x12))), (Bytes{2, 0, 0x30, 0, 0, 1, 2, 3, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(s.handle(req(0x2E)), (Bytes{0xAE, 0, 0, 0}));
  EXPECT_EQ(s.conduit_opens(), 1u);
  EXPECT_EQ(s.handle(req(0x2A, {'h', 'i', '\n'})), (Bytes{0xAA, 0, 0, 0}));
  // A log call without any argument is accepted and adds an empty entry instead of failing.
  EXPECT_EQ(s.handle(req(0x2A)), (Bytes{0xAA, 0, 0, 0}));
  EXPECT_EQ(s.sync_log(), (std::vector<std::string>{"hi\n", ""}));
  EXPECT_FALSE(s.ended());
  // The code reads -1 until an End-of-Sync has been carried out, which keeps "not ended" apart
  // from an end with code 0.
  EXPECT_EQ(s.end_of_sync_code(), -1);
  // The end code travels as a 16-bit big-endian number, so {0, 2} is code 2.
  EXPECT_EQ(s.handle(req(0x2F, {0, 2})), (Bytes{0xAF, 0, 0, 0}));
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(s.end_of_sync_count(), 1u);
  EXPECT_EQ(s.end_of_sync_code(), 2);
  // The function log keeps arrival order and repeats, so the two 0x2A calls both appear.
  EXPECT_EQ(s.functions(), (std::vector<std::uint8_t>{0x12, 0x2E, 0x2A, 0x2A, 0x2F}));
}

TEST_F(ServerTest, ClockCardsAndNetSync) {
  Server s;
  s.set_clock(utc(1996, 3, 5, 14, 7, 9));
  EXPECT_EQ(payload(s.handle(req(0x13))), (Bytes{0x07, 0xCC, 3, 5, 14, 7, 9, 0}));
  // The eighth date byte is padding on input: 0x55 there does not disturb the clock value that is
  // read back.
  EXPECT_EQ(s.handle(req(0x14, {0x07, 0xCD, 12, 31, 23, 59, 58, 0x55})), (Bytes{0x94, 0, 0, 0}));
  EXPECT_EQ(s.clock(), utc(1997, 12, 31, 23, 59, 58));

  vhh::Card a, b;
  a.cardno = 0;
  a.version = 2;
  a.creation = utc(1996, 3, 5, 14, 7, 9);
  a.romSize = 0x10;
  a.ramSize = 0x20;
  a.ramFree = 0x30;
  a.name = "Main";
  a.manuf = "Acm";
  b = a;
  b.cardno = 2;
  // The cards go in with the higher number first. Asking from card 0 must still give card 0, so
  // the answer depends on the card number and not on the position in the list.
  s.set_cards({b, a});
  // Byte 1 says that more cards follow and byte 3 that one entry is here. The entry length of 33
  // counts its own byte: length 1, card number 1, version 2, date 8, three sizes 12, two name
  // lengths 2, names 4 + 3. With the 4-byte head that makes 37 bytes.
  Bytes want = {0,    1, 0, 1, 33,   0, 0, 2, 0x07, 0xCC, 3, 5,   14,  7,   9,   0,   0,   0,  0,
                0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 4,    3, 'M', 'a', 'i', 'n', 'A', 'c', 'm'};
  EXPECT_EQ(payload(s.handle(req(0x15, {0, 0}))), want);
  Bytes last = payload(s.handle(req(0x15, {1, 0})));  // the next card from 1 on is card 2
  ASSERT_GE(last.size(), 6u);
  EXPECT_EQ(last[1], 0);  // no more cards
  EXPECT_EQ(last[5], 2);
  EXPECT_EQ(err(s.handle(req(0x15, {3, 0}))), 5);

  // The active flag is the second byte here. After 16 zero bytes come three 16-bit lengths, each
  // with the NUL: 5 for "host", 3 for "ad", 2 for "m". That gives 2 + 16 + 6 + 10 = 34 bytes.
  Bytes w = {0xF0, 1};
  w.insert(w.end(), 16, 0);
  w = cat({w, {0, 5, 0, 3, 0, 2}});
  w = cat({cat({cat({w, text0("host")}), text0("ad")}), text0("m")});
  ASSERT_EQ(w.size(), 34u);
  EXPECT_EQ(s.handle(req(0x37, w)), (Bytes{0xB7, 0, 0, 0}));
  EXPECT_EQ(s.net_sync().pcName, "host");
  Bytes r = payload(s.handle(req(0x36)));
  w[0] = 1;  // the read answers the active byte first, then the same layout
  w[1] = 0;
  EXPECT_EQ(r, w);

  // A server made with version 0x0100 answers the net-sync calls with code 2, the same as for a
  // function that does not exist. The refused write must leave the initial PC name in place.
  Server old(0x0100);
  EXPECT_EQ(old.handle(req(0x36)), (Bytes{0xB6, 0, 0, 2}));
  EXPECT_EQ(err(old.handle(req(0x37, w))), 2);
  EXPECT_EQ(old.net_sync().pcName, "desktop");
}

TEST_F(ServerTest, MalformedRequestsGetErrorResponses) {
  // The expected codes separate three stages: 19 when the framing does not add up, 20 when the
  // needed argument is absent, 21 when an argument is present but too short for its fields. In the
  // third row the length says 9 while only 2 bytes follow. Even an empty request gets an answer,
  // with function byte 0x80.
  struct Case {
    Bytes request;
    Bytes response;
  } cases[] = {
      {{}, {0x80, 0, 0, 19}},
      {{0x10}, {0x90, 0, 0, 19}},
      {{0x11, 1, 0xA0, 0, 0, 9, 1, 2}, {0x91, 0, 0, 19}},               // data past the end
      {{0x11, 2, 0x20, 0}, {0x91, 0, 0, 19}},                           // second argument missing
      {{0x11, 0}, {0x91, 0, 0, 20}},                                    // no argument
      {{0x11, 1, 0x20, 3, 1, 2, 3}, {0x91, 0, 0, 21}},                  // short argument, 8-bit form
      {{0x17, 1, 0xE0, 0, 0, 0, 0, 3, 0, 0x80, 'X'}, {0x97, 0, 0, 4}},  // name without NUL
      {{0x7F, 0}, {0xFF, 0, 0, 2}},                                     // no such function
      {{0x2F, 1, 0x20, 1, 0}, {0xAF, 0, 0, 21}},                        // short End-of-Sync
  };
  for (const Case &c : cases) {
    // A new server for each row keeps the request count at exactly 1 and stops one row's state
    // from reaching the next.
    Server s;
    EXPECT_EQ(s.handle(c.request), c.response) << "request of " << c.request.size() << " bytes";
    EXPECT_FALSE(s.ended());
    EXPECT_EQ(s.requests().size(), 1u);
    // The raw bytes are recorded even when they could not be parsed, so the request log also shows
    // rejected input.
    EXPECT_EQ(s.requests()[0].bytes, c.request);
  }
}

TEST_F(ServerTest, FaultsHitTheNamedCallAndOccurrence) {
  Server s;
  // Arguments are the function, the error code and which occurrence to hit. With 2, the first 0x2E
  // call succeeds, the second answers 12 and the third succeeds again.
  s.fail_call(0x2E, 12, 2);
  EXPECT_EQ(s.handle(req(0x2E)), (Bytes{0xAE, 0, 0, 0}));
  EXPECT_EQ(s.handle(req(0x2E)), (Bytes{0xAE, 0, 0, 12}));
  EXPECT_EQ(s.handle(req(0x2E)), (Bytes{0xAE, 0, 0, 0}));
  EXPECT_EQ(s.conduit_opens(), 2u);  // the refused one was not carried out

  // The given bytes go out unchanged, although they contradict themselves: the argument announces
  // 9 bytes and holds 1. Do not pass this response to payload(), whose length check would fail the
  // test.
  s.respond_raw(0x12, {0x92, 1, 0, 0, 0x20, 9, 1});
  EXPECT_EQ(s.handle(req(0x12)), (Bytes{0x92, 1, 0, 0, 0x20, 9, 1}));
  // The 6 covers the 4-byte response head and the 2-byte head of a short argument, which leaves 29
  // data bytes. The fixed part of the user record is 30 bytes, so the cut falls just before the
  // password length.
  s.truncate_response(0x10, 6 + 29);
  EXPECT_EQ(s.handle(req(0x10)).size(), 35u);
  s.drop_response(0x2F);
  EXPECT_TRUE(s.handle(req(0x2F, {0, 0})).empty());
  EXPECT_TRUE(s.ended());  // a lost answer: the handheld did end the sync
  s.clear_faults();
  EXPECT_EQ(s.handle(req(0x12))[1], 1);
}

// Opens `name` read-write and returns the handle.
std::uint8_t open_rw(Server &s, const std::string &name) {
  // The second byte is the open mode: 0x80 to read, 0x40 to write, 0xC0 for both. A failed open
  // marks the test as failed and returns 0, so the caller goes on with a handle that was not
  // granted.
  Bytes r = s.handle(req(0x17, cat({{0, 0xC0}, text0(name)})));
  EXPECT_EQ(err(r), 0) << name;
  Bytes d = payload(r);
  return d.empty() ? 0 : d[0];
}

TEST_F(ServerTest, DatabaseListWalksRamThenRomWithOpenMark) {
  Server s;
  std::vector<std::string> ram, rom;
  // The loop has no bound of its own and ends on the first error, which must be 5, the code for an
  // index past the last database. The index is sent as two big-endian bytes, and 0x80 in the first
  // byte selects RAM where 0x40 selects ROM.
  for (std::uint16_t i = 0;; ++i) {
    Bytes r = s.handle(req(0x16, {0x80, 0, std::uint8_t(i >> 8), std::uint8_t(i)}));
    if (err(r)) {
      EXPECT_EQ(err(r), 5);
      break;
    }
    Bytes d = payload(r);
    // A 4-byte list head and the 44 fixed bytes of the entry come before the name, so the name
    // starts at byte 48. It is read as a C string and relies on the NUL in the answer. Bytes 46
    // and 47 repeat the index asked for.
    ram.push_back(reinterpret_cast<const char *>(&d[48]));
    EXPECT_EQ((d[46] << 8) | d[47], i);
  }
  EXPECT_EQ(ram, (std::vector<std::string>{"ToDoDB", "DatebookDB", "MemoDB", "System Preferences"}));
  Bytes r0 = payload(s.handle(req(0x16, {0x40, 0, 0, 0})));
  EXPECT_STREQ(reinterpret_cast<const char *>(&r0[48]), "To Do List");
  EXPECT_EQ(r0[2], 0x80);  // more follow
  Bytes r2 = payload(s.handle(req(0x16, {0x40, 0, 0, 2})));
  EXPECT_EQ(r2[2], 0);
  EXPECT_EQ((r2[6] << 8) | r2[7], 0x0003);  // Resource | ReadOnly
  // With neither the RAM nor the ROM bit set there is nothing to list, and the call fails with 4
  // instead of answering "not found".
  EXPECT_EQ(err(s.handle(req(0x16, {0x00, 0, 0, 0}))), 4);

  // Exact bytes of one entry, the Open flag on while a handle is open.
  vhh::Database d;
  d.name = "Ab";
  d.flags = 0x0021;
  d.miscFlags = 0x5A;
  d.type = 0x44415441;
  d.creator = 0x74657374;
  d.version = 3;
  d.modnum = 0x01020304;
  d.crdate = utc(1996, 3, 5, 14, 7, 9);
  d.moddate = d.backupdate = d.crdate;
  s.put_database(d);
  std::uint8_t h = open_rw(s, "Ab");
  // The index is 4 because the new database follows the four that are already there. The entry
  // length 47 is the 44 fixed bytes plus "Ab" and its NUL. The stored flags 0x0021 appear as 80 21
  // because the open mark 0x8000 is added while the handle is open.
  Bytes want = {0, 4, 0, 1, 47, 0x5A, 0x80, 0x21, 'D', 'A', 'T', 'A', 't', 'e', 's', 't', 0, 3, 1, 2, 3, 4};
  for (int k = 0; k < 3; ++k) want = cat({want, {0x07, 0xCC, 3, 5, 14, 7, 9, 0}});
  want = cat({want, {0, 4, 'A', 'b', 0}});
  EXPECT_EQ(payload(s.handle(req(0x16, {0x80, 0, 0, 4}))), want);
  EXPECT_EQ(s.handle(req(0x19, {h})), (Bytes{0x99, 0, 0, 0}));
  EXPECT_EQ(payload(s.handle(req(0x16, {0x80, 0, 0, 4})))[6], 0x00);
}

TEST_F(ServerTest, CreateOpenCloseDeleteAndTheirErrors) {
  Server s;
  // Creator, type, card byte, zero byte, flags and version come before the name; the server stores
  // flags 8 and version 1 from it. A create also opens the database, which is why the delete below
  // is refused with 7 until the handle has been closed.
  Bytes create = cat({{'m', 'e', 'm', 'o', 'D', 'A', 'T', 'A', 0, 0, 0, 8, 0, 1}, text0("New")});
  Bytes r = s.handle(req(0x18, create));
  ASSERT_EQ(err(r), 0);
  std::uint8_t h = payload(r).at(0);
  EXPECT_EQ(err(s.handle(req(0x18, create))), 9);                       // exists
  EXPECT_EQ(err(s.handle(req(0x1A, cat({{0, 0}, text0("New")})))), 7);  // open
  EXPECT_EQ(s.handle(req(0x19, {h})), (Bytes{0x99, 0, 0, 0}));
  EXPECT_EQ(err(s.handle(req(0x19, {h}))), 6);  // no longer open
  auto db = s.database("New");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->creator, 0x6D656D6Fu);
  EXPECT_EQ(db->flags, 8);
  EXPECT_EQ(db->version, 1);
  EXPECT_EQ(s.handle(req(0x1A, cat({{0, 0}, text0("New")}))), (Bytes{0x9A, 0, 0, 0}));
  EXPECT_FALSE(s.database("New"));
  EXPECT_EQ(err(s.handle(req(0x17, cat({{0, 0x80}, text0("New")})))), 5);
  EXPECT_EQ(err(s.handle(req(0x17, cat({{0, 0xC0}, text0("Memo Pad")})))), 15);  // ROM
  // The name is 32 characters plus the NUL. It is refused with 4, the same code as for a name
  // without a NUL.
  EXPECT_EQ(err(s.handle(req(0x18, cat({{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0, 0, 0, 0, 0, 0},
                                        text0(std::string(32, 'x'))})))),
            4);

  // Close-all travels without argument.
  open_rw(s, "ToDoDB");
  open_rw(s, "MemoDB");
  EXPECT_EQ(s.open_handles(), 2u);
  // All handles must be released here: the 16 opens below succeed only if the table is empty.
  EXPECT_EQ(s.handle(req(0x19)), (Bytes{0x99, 0, 0, 0}));
  EXPECT_EQ(s.open_handles(), 0u);
  // Handles run out after 16 open databases.
  for (int i = 0; i < 16; ++i) open_rw(s, "ToDoDB");
  EXPECT_EQ(err(s.handle(req(0x17, cat({{0, 0x80}, text0("MemoDB")})))), 8);
}

// WriteRecord request: handle, 0, ID, attributes, category, data.
Bytes write_rec(std::uint8_t h, std::uint32_t id, std::uint8_t attr, std::uint8_t cat_, const Bytes &d) {
  // An ID of 0 asks the server to assign one. For handle 1, attributes 0x40, category 2 and data
  // "b" with its NUL, the argument is 01 00 00 00 00 00 40 02 62 00.
  return req(0x21, cat({cat({{h, 0}, be32(id)}), cat({{attr, cat_}, d})}));
}

TEST_F(ServerTest, RecordsWriteReadAndCursor) {
  Server s;
  std::uint8_t h = open_rw(s, "ToDoDB");
  Bytes r = s.handle(write_rec(h, 0, 0, 1, {'a', 0}));
  EXPECT_EQ(r, (Bytes{0xA1, 1, 0, 0, 0x20, 4, 0, 0, 0, 1}));
  EXPECT_EQ(payload(s.handle(write_rec(h, 0, 0x40, 2, {'b', 0}))), be32(2));
  EXPECT_EQ(payload(s.handle(write_rec(h, 0, 0x00, 1, {'c', 0}))), be32(3));
  // A known ID replaces the record in place; an unknown one makes it.
  EXPECT_EQ(payload(s.handle(write_rec(h, 1, 0x40, 1, {'A', 'A', 0}))), be32(1));
  EXPECT_EQ(payload(s.handle(write_rec(h, 0x777, 0x10, 3, {}))), be32(0x777));
  // The next assigned ID is 4, so the ID 0x777 chosen by the caller has not moved the counter.
  // Empty data is allowed too.
  EXPECT_EQ(payload(s.handle(write_rec(h, 0, 0, 0, {}))), be32(4));
  EXPECT_EQ(payload(s.handle(req(0x2B, {h}))), (Bytes{0, 5}));

  // By index: head, then data from the offset up to the maximum.
  EXPECT_EQ(payload(s.handle(req(0x20, {h, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0x21))),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 3, 0x40, 1, 'A', 'A', 0}));
  // Offset 1 and maximum 1 return only the second "A", yet the size field still says 3. A reader
  // can tell from it that the record is longer than what it got.
  EXPECT_EQ(payload(s.handle(req(0x20, {h, 0, 0, 0, 0, 1, 0, 1}, 0x21))),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 3, 0x40, 1, 'A'}));
  // A maximum of 0 returns the 10-byte head alone: ID, index, size, attributes and category.
  EXPECT_EQ(payload(s.handle(req(0x20, {h, 0, 0, 1, 0, 0, 0, 0}, 0x21))),
            (Bytes{0, 0, 0, 2, 0, 1, 0, 2, 0x40, 2}));
  EXPECT_EQ(err(s.handle(req(0x20, {h, 0, 0, 5, 0, 0, 0xFF, 0xFF}, 0x21))), 5);
  // By ID.
  EXPECT_EQ(payload(s.handle(req(0x20, cat({cat({{h, 0}, be32(3)}), {0, 0, 0xFF, 0xFF}})))),
            (Bytes{0, 0, 0, 3, 0, 2, 0, 2, 0, 1, 'c', 0}));
  EXPECT_EQ(err(s.handle(req(0x20, cat({cat({{h, 0}, be32(9)}), {0, 0, 0xFF, 0xFF}})))), 5);

  // The modified-record cursor: records 1 and 2 are dirty.
  EXPECT_EQ(payload(s.handle(req(0x1F, {h}))).at(3), 1);
  // Attribute bit 0x40 marks a record as modified. Record 1 got it when it was rewritten, record 2
  // when it was made; 0x777 has only 0x10 and is passed over.
  EXPECT_EQ(payload(s.handle(req(0x1F, {h}))).at(3), 2);
  EXPECT_EQ(err(s.handle(req(0x1F, {h}))), 5);
  // The cursor stays at the end, so a repeated call fails again instead of starting over. Only the
  // reset call 0x30 below brings record 1 back.
  EXPECT_EQ(err(s.handle(req(0x1F, {h}))), 5);
  EXPECT_EQ(s.handle(req(0x30, {h})), (Bytes{0xB0, 0, 0, 0}));
  EXPECT_EQ(payload(s.handle(req(0x1F, {h}))).at(3), 1);
  // Next of category 1 from the shared cursor, then modified of category 2.
  EXPECT_EQ(payload(s.handle(req(0x32, {h, 1}))).at(3), 3);
  // Record 1 is in category 1 as well, but the call for modified records had already moved the
  // cursor past it. After record 3 there is no further match.
  EXPECT_EQ(err(s.handle(req(0x32, {h, 1}))), 5);
  s.handle(req(0x30, {h}));
  EXPECT_EQ(payload(s.handle(req(0x33, {h, 2}))).at(3), 2);

  // Record-ID list from index 1, at most 3.
  EXPECT_EQ(payload(s.handle(req(0x31, {h, 0x80, 0, 1, 0, 3}))),
            cat({cat({Bytes{0, 3}, be32(2)}), cat({be32(3), be32(0x777)})}));
  // A start index past the end is not an error here: the answer is a list with a count of 0.
  EXPECT_EQ(payload(s.handle(req(0x31, {h, 0, 0, 9, 0, 3}))), (Bytes{0, 0}));

  // A version-1.0 handheld lacks the category calls.
  Server old(0x0100);
  std::uint8_t oh = open_rw(old, "ToDoDB");
  EXPECT_EQ(old.handle(req(0x32, {oh, 1})), (Bytes{0xB2, 0, 0, 2}));
  // Version 1.0 rejects deletion by category with 13, while the default server accepts it.
  EXPECT_EQ(err(old.handle(req(0x22, cat({{oh, 0x40}, be32(1)})))), 13);
}

TEST_F(ServerTest, DeleteMoveCleanAndReadOnlyHandles) {
  Server s;
  std::uint8_t h = open_rw(s, "MemoDB");
  // Makes records with IDs 1 to 4 in categories 1, 2, 1 and 3, each with its category as its only
  // data byte. The last one starts with attribute 0x80, the deleted mark that the purge below
  // looks for.
  for (std::uint8_t c : {1, 2, 1, 3}) s.handle(write_rec(h, 0, c == 3 ? 0x80 : 0, c, {c}));
  EXPECT_EQ(s.handle(req(0x22, cat({{h, 0}, be32(2)}))), (Bytes{0xA2, 0, 0, 0}));
  // A delete by ID removes the record at once instead of marking it, so the second attempt finds
  // nothing.
  EXPECT_EQ(err(s.handle(req(0x22, cat({{h, 0}, be32(2)})))), 5);
  // Moves the records of category 1 to category 5, which affects IDs 1 and 3. The deleted record
  // in category 3 stays as it is.
  EXPECT_EQ(s.handle(req(0x2C, {h, 1, 5, 0})), (Bytes{0xAC, 0, 0, 0}));
  auto recs = s.records("MemoDB");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].category, 5);
  EXPECT_EQ(recs[1].category, 5);
  EXPECT_EQ(s.handle(req(0x26, {h})), (Bytes{0xA6, 0, 0, 0}));  // purges the deleted one
  EXPECT_EQ(s.records("MemoDB").size(), 2u);
  // The second byte chooses the kind of delete: 0 by ID, 0x40 by category, 0x80 for the whole
  // database. In the category form the ID field carries the category, here 5, which takes both
  // remaining records.
  EXPECT_EQ(s.handle(req(0x22, cat({{h, 0x40}, be32(5)}))), (Bytes{0xA2, 0, 0, 0}));
  EXPECT_TRUE(s.records("MemoDB").empty());
  s.handle(write_rec(h, 0, 0x40, 0, {1}));
  EXPECT_EQ(s.handle(req(0x27, {h})), (Bytes{0xA7, 0, 0, 0}));
  EXPECT_EQ(s.records("MemoDB").at(0).attr, 0);
  EXPECT_EQ(s.handle(req(0x22, cat({{h, 0x80}, be32(0)}))), (Bytes{0xA2, 0, 0, 0}));
  EXPECT_TRUE(s.records("MemoDB").empty());

  Bytes ro = s.handle(req(0x17, cat({{0, 0x80}, text0("MemoDB")})));
  std::uint8_t r = payload(ro).at(0);
  // The right to write belongs to the handle, not to the database: h is still open for writing on
  // the same database while this one is refused with 15. An unknown handle gives 6 instead.
  EXPECT_EQ(err(s.handle(write_rec(r, 0, 0, 0, {1}))), 15);
  EXPECT_EQ(err(s.handle(write_rec(99, 0, 0, 0, {1}))), 6);
  EXPECT_EQ(err(s.handle(req(0x23, {r, 0, 0, 0, 0, 0, 0, 0}))), 13);  // not a resource database
}

TEST_F(ServerTest, ResourcesAndTheVersionOnePreferenceRoute) {
  Server s(0x0100);
  // What the desktop's version-1.0 preference write sends: open, write, close.
  Bytes o = s.handle(req(0x17, cat({{0, 0x40}, text0("System Preferences")})));
  ASSERT_EQ(err(o), 0);
  std::uint8_t h = payload(o)[0];
  // After the handle and a zero come the 4-byte type, a 2-byte ID and a 2-byte size. The size 5
  // covers 00 03 and "xyz", so the 00 03 is part of the data and comes back with it.
  Bytes w = cat({cat({{h, 0}, be32(0x61626364)}), {0, 7, 0, 5, 0, 3, 'x', 'y', 'z'}});
  EXPECT_EQ(s.handle(req(0x24, w)), (Bytes{0xA4, 0, 0, 0}));
  EXPECT_EQ(s.handle(req(0x24, cat({cat({{h, 0}, be32(0x61626364)}), {0, 8, 0, 0}}))),
            (Bytes{0xA4, 0, 0, 0}));
  EXPECT_EQ(s.handle(req(0x19, {h})), (Bytes{0x99, 0, 0, 0}));
  EXPECT_EQ(s.functions(), (std::vector<std::uint8_t>{0x17, 0x24, 0x24, 0x19}));

  h = payload(s.handle(req(0x17, cat({{0, 0x80}, text0("System Preferences")}))))[0];
  // The head of a read answer is type, ID, index and size. Resource 7 has index 0 and size 5, and
  // the size stays 5 when no data is asked for.
  Bytes head = cat({be32(0x61626364), {0, 7, 0, 0, 0, 5}});
  // By type and ID, whole and head only.
  EXPECT_EQ(
      payload(s.handle(req(0x23, cat({cat({{h, 0}, be32(0x61626364)}), {0, 7, 0, 0, 0xFF, 0xFF}}), 0x21))),
      cat({head, {0, 3, 'x', 'y', 'z'}}));
  EXPECT_EQ(payload(s.handle(req(0x23, cat({cat({{h, 0}, be32(0x61626364)}), {0, 7, 0, 0, 0, 0}}), 0x21))),
            head);
  // By index: the empty resource is the second.
  EXPECT_EQ(payload(s.handle(req(0x23, {h, 0, 0, 1, 0, 0, 0xFF, 0xFF}))),
            cat({be32(0x61626364), {0, 8, 0, 1, 0, 0}}));
  EXPECT_EQ(err(s.handle(req(0x23, {h, 0, 0, 2, 0, 0, 0xFF, 0xFF}))), 5);
  EXPECT_EQ(err(s.handle(req(0x23, cat({cat({{h, 0}, be32(0x61626364)}), {0, 9, 0, 0, 0xFF, 0xFF}}), 0x21))),
            5);
  // Opened for reading only: no writes.
  EXPECT_EQ(err(s.handle(req(0x25, cat({cat({{h, 0}, be32(0x61626364)}), {0, 7}})))), 15);
  // The handle was opened for reading only, so it is closed and a writable one taken before the
  // deletes.
  s.handle(req(0x19, {h}));
  h = open_rw(s, "System Preferences");
  EXPECT_EQ(s.handle(req(0x25, cat({cat({{h, 0}, be32(0x61626364)}), {0, 7}}))), (Bytes{0xA5, 0, 0, 0}));
  EXPECT_EQ(err(s.handle(req(0x25, cat({cat({{h, 0}, be32(0x61626364)}), {0, 7}})))), 5);
  EXPECT_EQ(s.handle(req(0x25, cat({cat({{h, 0x80}, be32(0)}), {0, 0}}))), (Bytes{0xA5, 0, 0, 0}));
  EXPECT_TRUE(s.database("System Preferences")->resources.empty());
  // A resource length past the data is refused.
  EXPECT_EQ(err(s.handle(req(0x24, cat({cat({{h, 0}, be32(1)}), {0, 1, 0, 4, 'a'}})))), 21);
  // The newer preference calls do not exist here.
  EXPECT_EQ(err(s.handle(req(0x34, cat({be32(1), {0, 1, 0, 10, 0x80, 0}})))), 2);
}

TEST_F(ServerTest, BlocksAndNewerPreferences) {
  Server s;
  std::uint8_t h = open_rw(s, "MemoDB");
  Bytes r = payload(s.handle(req(0x1B, {h, 0, 0, 0, 0xFF, 0xFF})));
  // The first two bytes give the size of the whole block, and the block itself follows.
  ASSERT_EQ(r.size(), 2u + 278u);
  EXPECT_EQ((r[0] << 8) | r[1], 278);
  // The first 2 skips the size field, the second skips the start of the block. The category names
  // sit in 16-byte slots from there on, so the next ones are at 16 and 32 further, and the fourth
  // slot is empty.
  EXPECT_STREQ(reinterpret_cast<const char *>(&r[2 + 2]), "Unfiled");
  EXPECT_STREQ(reinterpret_cast<const char *>(&r[2 + 2 + 16]), "Business");
  EXPECT_STREQ(reinterpret_cast<const char *>(&r[2 + 2 + 32]), "Personal");
  EXPECT_EQ(r[2 + 2 + 48], 0);
  // 01 16 is 278, the full size, even though only 3 bytes from offset 2 are returned.
  EXPECT_EQ(payload(s.handle(req(0x1B, {h, 0, 0, 2, 0, 3}))), (Bytes{0x01, 0x16, 'U', 'n', 'f'}));
  EXPECT_EQ(payload(s.handle(req(0x1B, {h, 0, 0, 0, 0, 0}))), (Bytes{0x01, 0x16}));
  EXPECT_EQ(err(s.handle(req(0x1D, {h, 0, 0, 0, 0xFF, 0xFF}))), 5);  // no sort block
  EXPECT_EQ(s.handle(req(0x1E, {h, 0, 0, 2, 7, 8})), (Bytes{0x9E, 0, 0, 0}));
  EXPECT_EQ(payload(s.handle(req(0x1D, {h, 0, 0, 0, 0xFF, 0xFF}))), (Bytes{0, 2, 7, 8}));
  EXPECT_EQ(s.handle(req(0x1C, {h, 0, 0, 0})), (Bytes{0x9C, 0, 0, 0}));  // length 0 removes
  EXPECT_EQ(err(s.handle(req(0x1B, {h, 0, 0, 0, 0xFF, 0xFF}))), 5);
  // The size field announces 3 bytes and one is present, so the write is refused with 21.
  EXPECT_EQ(err(s.handle(req(0x1C, {h, 0, 0, 3, 1}))), 21);

  // Creator code, ID 2, version 9, size 3, then 0x80 and a zero before the data.
  Bytes w = cat({be32(0x70737973), {0, 2, 0, 9, 0, 3, 0x80, 0, 'a', 'b', 'c'}});
  EXPECT_EQ(s.handle(req(0x35, w)), (Bytes{0xB5, 0, 0, 0}));
  auto p = s.preference(0x70737973, 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 9);
  EXPECT_EQ(p->data, (Bytes{'a', 'b', 'c'}));
  // The answer gives version, full size and returned size before the data: 9, 3 and 2, as the
  // request allowed two bytes.
  EXPECT_EQ(payload(s.handle(req(0x34, cat({be32(0x70737973), {0, 2, 0, 2, 0x80, 0}})))),
            (Bytes{0, 9, 0, 3, 0, 2, 'a', 'b'}));
  EXPECT_EQ(payload(s.handle(req(0x34, cat({be32(0x70737973), {0, 2, 0, 0, 0x80, 0}})))),
            (Bytes{0, 9, 0, 3, 0, 0}));
  // The flag byte takes part in the lookup: with 0x00 instead of 0x80 the same creator and ID are
  // not found.
  EXPECT_EQ(err(s.handle(req(0x34, cat({be32(0x70737973), {0, 2, 0, 9, 0x00, 0}})))), 5);
  // The feature the user installer asks for.
  EXPECT_EQ(payload(s.handle(req(0x38, cat({be32(0x70737973), {0, 1}})))), be32(0x02003000));
  EXPECT_EQ(err(s.handle(req(0x38, cat({be32(0x70737973), {0, 2}})))), 5);
}

TEST_F(ServerTest, LargeAnswersUseTheSixteenBitFormAndFitOneMessage) {
  Server s;
  std::uint8_t h = open_rw(s, "MemoDB");
  // The request head takes 6 bytes and the record head 8, which leaves 65521 for data, so the
  // request is exactly 65535 bytes.
  Bytes big(65535 - 6 - 8, 'q');  // the largest record one request can carry
  Bytes r = s.handle(write_rec(h, 0, 0, 0, big));
  ASSERT_EQ(err(r), 0);
  Bytes rd = s.handle(req(0x20, {h, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0x21));
  EXPECT_EQ(rd[4], 0xA0);
  // The whole record would not fit: 4 + 4 bytes of response and argument head, 10 of record head
  // and 65521 of data make 65539. The server therefore has to return less data than the record
  // holds, although the request asked for up to 0xFFFF.
  EXPECT_LE(rd.size(), 65535u);
  Bytes d = payload(rd);
  EXPECT_EQ((d[6] << 8) | d[7], 65521);  // the size says the whole record
}

TEST_F(ServerTest, StateCanBeReadWhileTheLinkThreadServes) {
  Server s;
  // The thread sends 1 open, 200 writes and 1 End-of-Sync, the 202 requests that bound the check
  // below. Meanwhile the main thread reads the same server, so the accessors must cope with a
  // handle() call in progress.
  std::thread link([&] {
    std::uint8_t h = open_rw(s, "ToDoDB");
    for (int i = 0; i < 200; ++i) s.handle(write_rec(h, 0, 0, 0, {'x', 0, 0}));
    s.handle(req(0x2F, {0, 0}));
  });
  std::size_t seen = 0;
  for (int i = 0; i < 200; ++i) seen = std::max(seen, s.records("ToDoDB").size());
  EXPECT_LE(s.requests().size(), 202u);
  // Before the join only upper limits can be checked, since the thread may be anywhere in its
  // loop. The exact count is valid only after it, and destroying a thread that is still joinable
  // would end the program.
  link.join();
  EXPECT_EQ(s.records("ToDoDB").size(), 200u);
  EXPECT_LE(seen, 200u);
}

TEST_F(ServerTest, FixtureLoadsAndTodosPrintOneLineEach) {
  Server s;
  std::string why;
  ASSERT_TRUE(s.load_fixture(std::string(HH_SOURCE_DIR) + "/tests/fixtures/vhh_sample.txt", &why)) << why;
  EXPECT_EQ(s.user().userID, 4242u);
  EXPECT_EQ(s.user().username, "Sam Sample");
  EXPECT_EQ(s.clock(), utc(2024, 2, 2, 10, 11, 12));
  ASSERT_EQ(s.cards().size(), 2u);
  EXPECT_EQ(s.cards()[1].name, "Expansion");
  // The To Do record bytes as the codec packs them.
  auto todo = s.records("ToDoDB");
  ASSERT_EQ(todo.size(), 3u);
  // The due date is packed into 16 bits: seven for the year since 1904, four for the month, five
  // for the day. 2024-03-01 has year 120, so the first byte is 240; the second is 3 << 5 | 1 =
  // 0x61. Seven bits reach 2031, the limit named in the fixture error for due years. The third
  // byte is priority 1.
  Bytes want = {(2024 - 1904) << 1, (3 << 5) | 1, 1};
  want = cat({cat({want, text0("Call the printer shop")}), text0("Ask about toner")});
  EXPECT_EQ(todo[0].data, want);
  // FF FF stands for no due date. 0x83 is the completed bit 0x80 with priority 3, and the last
  // zero is the NUL of an empty note.
  EXPECT_EQ(todo[1].data, cat({cat({{0xFF, 0xFF, 0x83}, text0("Water the plants")}), {0}}));
  EXPECT_EQ(s.dump_todos(),
            "#0 id=0x00100001 cat=1 priority=1 complete=0 due=2024-03-01 "
            "desc=\"Call the printer shop\" note=\"Ask about toner\"\n"
            "#1 id=0x00100002 cat=2 priority=3 complete=1 due=none "
            "desc=\"Water the plants\" note=\"\"\n"
            "#2 id=0x00100003 cat=0 priority=5 complete=0 due=none "
            "desc=\"Tab\\there and a quote \\\"q\\\"\" note=\"\"\n");
  auto memo = s.records("MemoDB");
  ASSERT_EQ(memo.size(), 2u);
  EXPECT_EQ(memo[0].data, text0("Shopping\nbread\nmilk"));
  // A record marked as deleted is still loaded and listed; it goes away only with a purge.
  EXPECT_EQ(memo[1].attr, 0x80);
  EXPECT_NE(memo[0].id, memo[1].id);
  auto res = s.database("Sample Resources");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->resources.size(), 2u);
  EXPECT_EQ(res->resources[1].data, (Bytes{0, 0xFF, 0x10}));
  // The same database written by the desktop reads back through the dump.
  std::uint8_t h = open_rw(s, "ToDoDB");
  s.handle(write_rec(h, 0, 0, 0, {0xFF, 0xFF, 0x02, 'n', 'e', 'w', 0, 0}));
  EXPECT_NE(s.dump_todos().find("#3 id=0x00100004 cat=0 priority=2 complete=0 due=none "
                                "desc=\"new\" note=\"\"\n"),
            std::string::npos);
  // A truncated or hostile record prints without reading past its end.
  s.put_database([&] {
    vhh::Database d = *s.database("ToDoDB");
    // The first record is too short for the 3-byte head. The second has its head but no NUL after
    // "ab" and no note, so the dump must stop at the end of the data and treat the note as empty.
    d.records = {{1, 0, 0, {0xFF}}, {2, 0, 0, {0xFF, 0xFF, 0x01, 'a', 'b'}}};
    return d;
  }());
  EXPECT_EQ(s.dump_todos(),
            "#0 id=0x00000001 cat=0 short record of 1 bytes\n"
            "#1 id=0x00000002 cat=0 priority=1 complete=0 due=none desc=\"ab\" note=\"\"\n");
}

TEST_F(ServerTest, FixtureErrorsNameTheLine) {
  struct Case {
    const char *text;
    const char *error;
  } cases[] = {
      {"user id=1\nbogus x=1\n", "t:2: unknown directive 'bogus'"},
      {"record hex=00\n", "t:1: record before any db line"},
      {"db name=\"X\" type=DATA creator=abc\n", "t:1: a four-character code is four characters: 'abc'"},
      {"db name=X type=DATA creator=abcd\nrecord hex=0\n", "t:2: odd number of hex digits"},
      {"user name=\"open\n", "t:1: unterminated quote"},
      {"user id=12x\n", "t:1: bad number '12x'"},
      {"clock 2024-13-01\n", "t:1: bad date '2024-13-01'"},
      {"db name=X type=DATA creator=abcd\nrecord desc=a due=1900-01-01\n",
       "t:2: due year outside 1904 to 2031"},
      {"user colour=red\n", "t:1: unknown key 'colour'"},
  };
  for (const Case &c : cases) {
    Server s;
    std::string why;
    // The third argument is the label that error messages start with, which gives "t:2:" for a
    // fault in the second line.
    EXPECT_FALSE(s.load_fixture_text(c.text, &why, "t")) << c.text;
    EXPECT_EQ(why, c.error);
  }
  Server s;
  std::string why;
  // When a file cannot be opened the message starts with its path, and no line number follows.
  EXPECT_FALSE(s.load_fixture("/nonexistent/dir/fixture.txt", &why));
  EXPECT_NE(why.find("/nonexistent/dir/fixture.txt: "), std::string::npos);
  // clear and drop take databases away.
  ASSERT_TRUE(s.load_fixture_text("drop name=ToDoDB\n", &why)) << why;
  // Loading a text changes the server it is loaded into and does not start from an empty one: this
  // one removed a database that was there from the beginning.
  EXPECT_FALSE(s.database("ToDoDB"));
  EXPECT_EQ(err(s.handle(req(0x17, cat({{0, 0xC0}, text0("ToDoDB")})))), 5);
  ASSERT_TRUE(s.load_fixture_text("clear\n", &why)) << why;
  EXPECT_TRUE(s.databases().empty());
}

TEST_F(ServerTest, DatabaseDumpReloadsAsAFixture) {
  Server a;
  std::string why;
  ASSERT_TRUE(a.load_fixture(std::string(HH_SOURCE_DIR) + "/tests/fixtures/vhh_sample.txt", &why));
  Server b;
  // The leading "clear" removes the databases that a new server starts with, so b holds only what
  // the two dumps describe.
  ASSERT_TRUE(
      b.load_fixture_text("clear\n" + a.dump_database("MemoDB") + a.dump_database("Sample Resources"), &why))
      << why;
  for (const char *name : {"MemoDB", "Sample Resources"}) {
    auto x = a.database(name), y = b.database(name);
    ASSERT_TRUE(x && y) << name;
    EXPECT_EQ(a.dump_database(name), b.dump_database(name));
    // Comparing the dumps alone would miss entries that the dump leaves out, because both texts
    // would lack them in the same way. The counts catch that.
    EXPECT_EQ(x->records.size(), y->records.size());
    EXPECT_EQ(x->resources.size(), y->resources.size());
  }
}

// Random arguments for every function: each gets a well-formed response
// and nothing reads or writes past a buffer (the sanitizer build checks).
TEST_F(ServerTest, RandomArgumentsNeverBreakTheServer) {
  for (std::uint16_t version : {0x0100, 0x0101}) {
    Server s(version);
    // A fixed seed gives the same requests in each run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&] {
      // The multiplication wraps modulo 2^32. The result is taken from bits 16 to 23 because the
      // low bits of such a generator repeat after short cycles.
      seed = seed * 1103515245u + 12345u;
      return static_cast<std::uint8_t>(seed >> 16);
    };
    // One record database and one resource database are open, so that random handle bytes can
    // reach the code behind the handle check for both kinds.
    open_rw(s, "ToDoDB");
    open_rw(s, "System Preferences");
    for (int round = 0; round < 4000; ++round) {
      // 0x2A is 42, so the rounds run through functions 0x10 to 0x39 in turn.
      std::uint8_t fn = static_cast<std::uint8_t>(0x10 + round % 0x2A);
      Bytes arg(next() % 24);
      for (auto &b : arg) b = next() % 4 == 0 ? next() : next() % 3;  // small handles, IDs
      // Every fifth round sends no argument. As 5 and 42 share no factor, each function meets both
      // forms over the 4000 rounds.
      Bytes r = s.handle(round % 5 ? req(fn, arg, round % 7 ? 0x20 : 0x21) : Bytes{fn, 0});
      ASSERT_GE(r.size(), 4u);
      ASSERT_EQ(r[0], fn | 0x80);
      if (r[1]) payload(r);  // the declared length matches the bytes sent
    }
  }
}
}  // namespace
