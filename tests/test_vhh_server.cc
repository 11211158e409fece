// The virtual handheld's DLP server on its own: request bytes in, response
// bytes out, no link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "vhh/server.h"

using vhh::Bytes;
using vhh::Server;

namespace {

// A request with one argument of ID 0x20 (or `id`) in the 16-bit form.
Bytes req(std::uint8_t fn, const Bytes &arg, std::uint8_t id = 0x20) {
  Bytes b{fn, 1, static_cast<std::uint8_t>(id | 0x80), 0,
          static_cast<std::uint8_t>(arg.size() >> 8), static_cast<std::uint8_t>(arg.size())};
  b.insert(b.end(), arg.begin(), arg.end());
  return b;
}
Bytes req(std::uint8_t fn) { return {fn, 0}; }

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes str0(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// The handheld error code of a response (-1 when it is not a response).
int err(const Bytes &r) { return r.size() < 4 ? -1 : (r[2] << 8) | r[3]; }

// The first argument's data of a successful response.
Bytes payload(const Bytes &r) {
  if (r.size() < 4 || r[1] == 0) return {};
  std::uint8_t id = r[4];
  std::size_t len, at;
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
  EXPECT_EQ(at + len, r.size());
  return Bytes(r.begin() + at, r.end());
}

time_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  Bytes want = {1, 2, 3, 4, 0, 0, 0, 5, 0xAA, 0xBB, 0xCC, 0xDD,
                0x07, 0xCC, 3, 5, 14, 7, 9, 0, 0x07, 0xCD, 1, 2, 3, 4, 5, 0,
                4, 2, 'A', 'n', 'n', 0, 'p', 'w'};
  EXPECT_EQ(payload(r), want);
  // The 8-bit argument form for a short answer.
  EXPECT_EQ(r[4], 0x20);
  EXPECT_EQ(r[5], want.size());
}

TEST_F(ServerTest, WriteUserInfoStoresFieldsAndRecordsTheRequest) {
  Server s;
  Bytes arg = {0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0x07, 0xCC, 3, 5, 14, 7, 9, 0, 0xFF, 4};
  arg = cat(arg, str0("Bob"));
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
  EXPECT_EQ(err(s.handle(req(0x11, arg))), 21);
  EXPECT_EQ(s.user().username, "Bob");
}

TEST_F(ServerTest, ReadSysInfoAndSyncControl) {
  Server s;
  vhh::SysInfo si{0x02003000, 0x00010203, "abc"};
  s.set_sys_info(si);
  EXPECT_EQ(payload(s.handle(req(0x12))),
            (Bytes{2, 0, 0x30, 0, 0, 1, 2, 3, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(s.handle(req(0x2E)), (Bytes{0xAE, 0, 0, 0}));
  EXPECT_EQ(s.conduit_opens(), 1u);
  EXPECT_EQ(s.handle(req(0x2A, {'h', 'i', '\n'})), (Bytes{0xAA, 0, 0, 0}));
  EXPECT_EQ(s.handle(req(0x2A)), (Bytes{0xAA, 0, 0, 0}));
  EXPECT_EQ(s.sync_log(), (std::vector<std::string>{"hi\n", ""}));
  EXPECT_FALSE(s.ended());
  EXPECT_EQ(s.end_of_sync_code(), -1);
  EXPECT_EQ(s.handle(req(0x2F, {0, 2})), (Bytes{0xAF, 0, 0, 0}));
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(s.end_of_sync_count(), 1u);
  EXPECT_EQ(s.end_of_sync_code(), 2);
  EXPECT_EQ(s.functions(), (std::vector<std::uint8_t>{0x12, 0x2E, 0x2A, 0x2A, 0x2F}));
}

}  // namespace
