// The DLP client against the virtual handheld, in-process: exact request
// bytes, what each call unpacks, and the trace it prints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "../lib/dlp_internal.h"
#include "calltable.h"
#include "hhproto/dlp.h"
#include "hhproto/socket.h"
#include "hhproto/syspkt.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/session.h"
#include "vhh/server.h"
#include "vhh/vhh.h"
#include "vhh/wire.h"

namespace {

using vhh::Bytes;

// Sets the zone while globals are being initialised, before main runs, because the expected dates
// and trace lines below are written for UTC. The value itself is not read, so the variable exists
// just to run the lambda.
[[maybe_unused]] const int kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}();

// The tests run with TZ=UTC: the local time is UTC.
constexpr auto &utc = vhh::wire::local_time;

using calltable::CallCase;
using calltable::run_calls;
using calltable::with_descriptor;
using support::cat;
using support::text;

// A whole response message to function fn carrying data in its first
// argument (8-bit form when it fits, else 16-bit).
Bytes response(int fn, const Bytes &data) {
  // The first byte is the function number with its top bit set, so 0x10 is answered as 0x90. Then
  // come the argument count 1 and a two-byte error code of zero, meaning success.
  Bytes out = {(uint8_t)(fn | 0x80), 1, 0, 0};
  // One length byte reaches 255, so 256 bytes is the first size that needs the longer form. A body
  // of 282 bytes is written as A0 00 01 1A. Two length bytes hold at most 65535, which is the
  // limit for data here.
  if (data.size() < 256) {
    out.push_back(0x20);
    out.push_back((uint8_t)data.size());
  } else {
    out.push_back(0xA0);
    out.push_back(0);
    out.push_back((uint8_t)(data.size() >> 8));
    out.push_back((uint8_t)data.size());
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The head of a user-record response: IDs, two dates, the two lengths.
Bytes user_head(uint8_t namelen, uint8_t passlen) {
  // The fixed part is 12 bytes of IDs, two dates of 8 bytes and two length bytes, 30 in all. That
  // is the minimum the client demands in the "expected at least 30" case. The IDs 1, 2 and 3 show
  // up in the trace as UID, VID and PCID.
  Bytes b = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  // 0x07E8 is 2024, so both dates read Mon Jan 1 12:00:00 2024; the last byte is padding.
  Bytes date = {0x07, 0xE8, 1, 1, 12, 0, 0, 0};
  b.insert(b.end(), date.begin(), date.end());
  b.insert(b.end(), date.begin(), date.end());
  // The two lengths are what the record claims. Callers append whatever bytes they like after
  // them, so claim and content can disagree.
  b.push_back(namelen);
  b.push_back(passlen);
  return b;
}

// The head of a card response with the given flag bytes and name lengths.
Bytes card_head(uint8_t more, uint8_t count, uint8_t namelen, uint8_t manuflen) {
  // 28 bytes here and the two name lengths make a 30-byte head. It describes card 7, version 2,
  // created on 1 June 2023 (0x07E7), with sizes 1, 2 and 3. Only the more flag, the card count and
  // the name lengths vary between callers.
  Bytes b = {0, more, 0, count, 0, 7, 0, 2, 0x07, 0xE7, 6, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  b.push_back(namelen);
  b.push_back(manuflen);
  return b;
}

using support::Session;

// A handheld with its default databases, whose link lingers only briefly
// after End-of-Sync (close_and_wait then returns soon).
support::SessionOptions full_handheld(std::uint16_t version = 0x0101) {
  // The version decides which form of a call the client uses: 0x0101 gets the newer forms, and
  // tests of the version-1.0 forms pass 0x0100.
  return {.version = version, .bare = false, .linger_ms = 500};
}

// ---------------------------------------------------------------------------
// Conventions that need no handheld

TEST(DlpDate, BothWays) {
  // The wire date is a big-endian year, then month, day, hour, minute, second and a pad byte.
  // 0x07CC is 1996, and the month counts from 1.
  unsigned char d[8] = {0x07, 0xCC, 0x03, 0x05, 0x0E, 0x07, 0x09, 0x00};
  time_t t = utc(1996, 3, 5, 14, 7, 9);
  EXPECT_EQ(dlp_ptohdate(d), t);
  d[7] = 0xAB;  // the pad byte is not read
  EXPECT_EQ(dlp_ptohdate(d), t);
  unsigned char out[8];
  // The fill differs from the expected bytes, so a byte that dlp_htopdate skipped, the pad
  // included, would show up in the comparison.
  memset(out, 0x55, sizeof out);
  dlp_htopdate(t, out);
  const unsigned char want[8] = {0x07, 0xCC, 0x03, 0x05, 0x0E, 0x07, 0x09, 0x00};
  EXPECT_EQ(0, memcmp(out, want, 8));
}

// The largest time_t lies in a year too big for the int in struct tm, so the conversion to a
// calendar date fails. The encoder then writes eight zero bytes rather than leaving the buffer as
// it was.
TEST(DlpDate, UnconvertibleTimeGivesZeros) {
  unsigned char out[8];
  memset(out, 0x55, sizeof out);
  dlp_htopdate(std::numeric_limits<time_t>::max(), out);
  const unsigned char zero[8] = {};
  EXPECT_EQ(0, memcmp(out, zero, 8));
  // The trace shows such a time without failing.
  EXPECT_STREQ(dlp_ctime(std::numeric_limits<time_t>::max()), "(unrepresentable time)\n");
  // An ordinary time keeps ctime's layout with its closing newline, and the substitute text ends
  // in a newline too, so trace lines break the same way for both.
  EXPECT_STREQ(dlp_ctime(utc(1996, 3, 5, 14, 7, 9)), "Tue Mar  5 14:07:09 1996\n");
}

// Covers the narrow band where localtime_r still succeeds but tm_year + 1900 would overflow a
// signed int. The encoder must widen before adding, and the date field then takes the low 16 bits
// of the year.
TEST(DlpDate, YearAtTheEndOfTheRangeKeepsItsLow16Bits) {
  // Convertible, but the year does not fit an int once 1900 is added.
  time_t t = (time_t)((long long)std::numeric_limits<int>::max() - 500) * 31556952;
  // 31556952 seconds is 365.2425 days, so t lies about 2147483147 years after 1970. That makes
  // tm_year roughly 2147483217, which still fits an int, with less than 1900 to spare.
  struct tm tm;
  ASSERT_NE(localtime_r(&t, &tm), nullptr);
  // Confirms that t really falls in the band under test; without this the checks below could pass
  // on an ordinary year.
  ASSERT_GT(tm.tm_year, std::numeric_limits<int>::max() - 1900);
  // The sum is formed in a wider unsigned type, because plain int arithmetic would overflow here,
  // which is undefined behaviour.
  unsigned long long year = (unsigned long long)tm.tm_year + 1900;
  unsigned char out[8];
  dlp_htopdate(t, out);
  EXPECT_EQ(out[0], (unsigned char)(year >> 8));
  EXPECT_EQ(out[1], (unsigned char)year);
  EXPECT_EQ(out[2], tm.tm_mon + 1);
  EXPECT_EQ(out[7], 0);
}

// The table of messages ends at -21. Anything past it, including the client's own codes such as
// dlpErrNotInV1, and any positive number gets the same fallback text, so a lookup cannot run off
// the end.
TEST(DlpErrors, MessageOfEveryResult) {
  struct {
    int result;
    const char *text;
  } cases[] = {
      {0, "No error"},
      {-1, "General System error"},
      {-5, "Not found"},
      {-14, "-Unused-"},
      {-21, "Bad argument size"},
      {-22, "Unknown error"},
      {dlpErrUnknown, "Unknown error"},
      {dlpErrNotInV1, "Unknown error"},
      {-65535, "Unknown error"},
      {1, "Unknown error"},
  };
  for (auto &c : cases) EXPECT_STREQ(dlp_strerror(c.result), c.text) << c.result;
  // Pins the numeric values, since the handheld's error codes arrive as plain numbers and must
  // match these names.
  EXPECT_EQ(dlpErrNoError, -1);
  EXPECT_EQ(dlpErrSize, -21);
  EXPECT_EQ(dlpErrUnknown, -128);
}

TEST(DlpExec, OversizeRequestRefusedBeforeSending) {
  // One byte longer than the limit, so the length passed below is backed by real storage. It is
  // static to keep a buffer of this size off the stack.
  static unsigned char big[DLP_MAX_ARGUMENT + 1];
  errno = 0;
  // Descriptor 12345 belongs to no socket. Getting EMSGSIZE instead of the exchange error shows
  // that the size is checked before the descriptor is used.
  EXPECT_EQ(dlp_exec(12345, 0x2A, 0x20, big, DLP_MAX_ARGUMENT + 1, nullptr, 0), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  errno = 0;
  // A negative length takes the same refusal as one that is too large.
  EXPECT_EQ(dlp_exec(12345, 0x2A, 0x20, big, -3, nullptr, 0), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // An unknown descriptor reaches the exchange, which fails.
  EXPECT_EQ(dlp_exec(12345, 0x2A, 0x20, big, 3, nullptr, 0), -1);
  // With an acceptable length the same descriptor gets further, and the failure is now reported as
  // a failed exchange.
  EXPECT_EQ(errno, dlpErrnoExchange);
}

TEST(DlpVersionSwitch, UnknownAndConnectingSockets) {
  // The descriptor's version is looked up before the call picks its form. A descriptor without a
  // socket counts as new enough here, while a real socket that has no connection yet reports
  // version 0 and is treated as older than 1.1.
  NetSyncInfo n{};
  // No socket: the newer form runs and its exchange fails.
  EXPECT_EQ(dlp_ReadNetSyncInfo(23456, &n), -1);
  // A socket that never accepted has version 0: the version-1.0 answer.
  int sd = pi_socket(PI_AF_SLP, piSocketStream, PI_PF_PADP);
  ASSERT_GE(sd, 0);
  // Trace output goes to stderr, so capturing that descriptor gives the exact text. dlp_trace is
  // global and must go back to 0, or later tests in this process would print as well.
  support::Capture cap(STDERR_FILENO);
  dlp_trace = 1;
  EXPECT_EQ(dlp_ReadNetSyncInfo(sd, &n), dlpErrNotInV1);
  EXPECT_EQ(dlp_WriteNetSyncInfo(sd, &n), dlpErrNotInV1);
  dlp_trace = 0;
  // The version check returns before the trace heading is printed, so even an enabled trace stays
  // silent.
  EXPECT_EQ(cap.take(), "");
  pi_close(sd);
}

TEST(DlpCallApplication, UnknownDescriptorTakesTheVersionOneForm) {
  support::Capture cap(STDERR_FILENO);
  dlp_trace = 1;
  // Unlike the network sync calls above, this one falls back to the version-1.0 form for a
  // descriptor it cannot find, which is why the trace shows no type. The null output pointers are
  // allowed.
  EXPECT_EQ(dlp_CallApplication(23458, 0x6D656D6F, 0x6170706C, 1, 0, nullptr, nullptr, 0, nullptr, nullptr),
            -1);
  dlp_trace = 0;
  EXPECT_EQ(cap.take(),
            "DLP 23458: CallApplicationV10\n"
            " Wrote: Creator: 'memo', Action code: 1, and 0 bytes of data:\n"
            "Result: Error: General System error (-1)\n");
}

TEST(DlpAbortSync, UnknownDescriptor) {
  support::Capture cap(STDERR_FILENO);
  dlp_trace = 1;
  errno = 0;
  // The descriptor lookup fails with ESRCH, yet the heading and the fixed result line are printed
  // all the same.
  EXPECT_EQ(dlp_AbortSync(23457), -1);
  EXPECT_EQ(errno, ESRCH);
  dlp_trace = 0;
  EXPECT_EQ(cap.take(), "DLP 23457: AbortSync\nResult: Whatever\n");
}

// ---------------------------------------------------------------------------
// Every call against the handheld

PilotUser g_user;
// The structures that calls fill live at file scope, so the setup, the call and the check of a
// table entry can reach them without captures. Their contents carry over from one entry to the
// next unless a setup resets them.
SysInfo g_sys;
CardInfo g_card;
NetSyncInfo g_net;
time_t g_time;

// Fills an object with 0x5A bytes, so that a later check can tell fields the call wrote from
// fields it left alone. It writes raw bytes, so T must be a plain structure or array without
// constructors to respect.
template <class T>
void poison(T &v) {
  memset(&v, 0x5A, sizeof v);
}

// Out-parameters of the application and feature calls.
unsigned long g_retcode, g_feature;
// The preset of -7 can't be mistaken for a returned length, since lengths are zero or more.
int g_retlen;
unsigned char g_retdata[16];
// Must run in the setup of an entry whose check looks for untouched results or for 0x5A behind the
// returned data.
void poison_app_results() {
  g_retcode = g_feature = 0x5A5A;
  g_retlen = -7;
  poison(g_retdata);
}
// Holds only after poison_app_results. It proves that a failed call stores no result code, no
// length and no data.
void expect_app_results_untouched() {
  EXPECT_EQ(g_retcode, 0x5A5Au);
  EXPECT_EQ(g_retlen, -7);
  EXPECT_EQ(g_retdata[0], 0x5A);
}

// An application 'memo'/'appl' whose action 7 answers result 5 with the data
// it was given, and whose action 8 answers with ten bytes.
void put_memo_app(vhh::Server &s) {
  // The application stays registered with the server, so later entries on the same session call it
  // without adding it again.
  vhh::Application a;
  a.creator = 0x6D656D6F;
  // The third field turns echoing on: the reply carries the request's own data, and the data field
  // stays empty.
  a.actions[7] = {5, {}, true};
  // 0xFFFFFFFE needs all 32 bits, which separates the two forms of the call: the newer one returns
  // it whole, and the version-1.0 one returns 0xFFFE.
  a.actions[8] = {0xFFFFFFFE, text("0123456789"), false};
  s.put_application(a);
}
// Action 7 given "abc": result 5 and "abc" back, nothing past it.
void expect_echoed_abc() {
  EXPECT_EQ(g_retcode, 5u);
  EXPECT_EQ(g_retlen, 3);
  // Compares one byte more than was returned. The fourth byte must still be the 0x5A fill, so a
  // copy that ran too long would fail here.
  EXPECT_EQ(Bytes(g_retdata, g_retdata + 4), cat({text("abc"), {0x5A}}));
}
// The trace's hex dump of "abc".
const std::string kAbcDump = "0000  61 62 63 " + std::string(13 * 3, ' ') + "  abc\n";
// The length comes from strlen, so data cannot contain a zero byte, and "" means no data.
// maxretlen may be at most 16, the size of g_retdata. The cast drops const because the call takes
// a plain void pointer.
int call_memo_app(int sd, int action, const char *data, int maxretlen) {
  return dlp_CallApplication(sd, 0x6D656D6F, 0x6170706C, action, (int)strlen(data), (void *)data, &g_retcode,
                             maxretlen, &g_retlen, g_retdata);
}

// An entry gives a name, a setup on the server, the call, its return value, the request bytes and
// the trace with %d for the descriptor. A check and a request count may follow. Order matters:
// some setups start from what an earlier entry left on the server, such as the stored user or the
// registered application.
std::vector<CallCase> call_cases() {
  // 3 February 2024, 04:05:06 in wire form, as it must appear in both user-record writes below.
  const Bytes d2024 = {0x07, 0xE8, 2, 3, 4, 5, 6, 0};
  std::vector<CallCase> cs;

  // --- ReadUserInfo ---
  cs.push_back({"ReadUserInfo with password",
                [](vhh::Server &s) {
                  // The reply is the 30-byte head, "Ann" with its NUL and 4 password bytes, 38 in
                  // all. The password is sent without a NUL, so its length has to be read from
                  // passwordLen.
                  vhh::UserInfo u;
                  u.userID = 0x1234;
                  u.viewerID = 2;
                  u.lastSyncPC = 0xABCDEF01;
                  u.succSyncDate = utc(2024, 1, 1, 12, 0, 0);
                  u.lastSyncDate = utc(2024, 2, 3, 4, 5, 6);
                  u.username = "Ann";
                  u.password = text("secr");
                  s.set_user(u);
                  poison(g_user);
                },
                [](int sd) { return dlp_ReadUserInfo(sd, &g_user); },
                38,
                {0x10, 0x00},
                "DLP %d: ReadUserInfo\n"
                "Result: No error, 38 bytes\n"
                "  Read: UID: 0x00001234, VID: 0x00000002, PCID: 0xABCDEF01\n"
                "        Last sync date: Sat Feb  3 04:05:06 2024\n"
                "        Successful sync date: Mon Jan  1 12:00:00 2024\n"
                "        User name 'Ann', Password of 4 bytes:\n",
                [] {
                  EXPECT_EQ(g_user.userID, 0x1234u);
                  EXPECT_EQ(g_user.lastSyncPC, 0xABCDEF01u);
                  EXPECT_EQ(g_user.lastSyncDate, utc(2024, 2, 3, 4, 5, 6));
                  EXPECT_EQ(g_user.succSyncDate, utc(2024, 1, 1, 12, 0, 0));
                  EXPECT_STREQ(g_user.username, "Ann");
                  EXPECT_EQ(g_user.passwordLen, 4);
                  EXPECT_EQ(0, memcmp(g_user.password, "secr", 4));
                }});
  // Starts from the user stored by the entry before it, so name, IDs and dates are unchanged.
  // Dropping the 4 password bytes takes the size from 38 to 34.
  cs.push_back({"ReadUserInfo without password",
                [](vhh::Server &s) {
                  vhh::UserInfo u = s.user();
                  u.password.clear();
                  s.set_user(u);
                },
                [](int sd) { return dlp_ReadUserInfo(sd, &g_user); },
                34,
                {0x10, 0x00},
                "DLP %d: ReadUserInfo\n"
                "Result: No error, 34 bytes\n"
                "  Read: UID: 0x00001234, VID: 0x00000002, PCID: 0xABCDEF01\n"
                "        Last sync date: Sat Feb  3 04:05:06 2024\n"
                "        Successful sync date: Mon Jan  1 12:00:00 2024\n"
                "        User name 'Ann', No password\n",
                [] { EXPECT_EQ(g_user.passwordLen, 0); }});
  cs.push_back({"ReadUserInfo short",
                [](vhh::Server &s) {
                  // One byte less than the 30-byte head. The call must refuse the reply as a whole
                  // instead of unpacking the fields that did arrive.
                  s.respond_raw(0x10, response(0x10, Bytes(29, 1)));
                  poison(g_user);
                },
                [](int sd) { return dlp_ReadUserInfo(sd, &g_user); },
                -128,
                {0x10, 0x00},
                "DLP %d: ReadUserInfo\nResult: Read 29 bytes, expected at least 30\n",
                [] {
                  // Comparing against a second poisoned object covers the whole structure, padding
                  // included, because both were filled byte by byte.
                  PilotUser p;
                  poison(p);
                  EXPECT_EQ(0, memcmp(&p, &g_user, sizeof p));
                }});
  cs.push_back({"ReadUserInfo name length 255 with 10 bytes",
                [](vhh::Server &s) {
                  // The head claims 255 name bytes and 200 password bytes, but ten follow. The
                  // name takes those ten and gets a terminator. Nothing is left for the password,
                  // so its length becomes 0 and not the claimed 200.
                  s.respond_raw(0x10, response(0x10, cat({user_head(255, 200), text("0123456789")})));
                  poison(g_user);
                },
                [](int sd) { return dlp_ReadUserInfo(sd, &g_user); },
                40,
                {0x10, 0x00},
                "DLP %d: ReadUserInfo\n"
                "Result: No error, 40 bytes\n"
                "  Read: UID: 0x00000001, VID: 0x00000002, PCID: 0x00000003\n"
                "        Last sync date: Mon Jan  1 12:00:00 2024\n"
                "        Successful sync date: Mon Jan  1 12:00:00 2024\n"
                "        User name '0123456789', No password\n",
                [] {
                  EXPECT_STREQ(g_user.username, "0123456789");
                  EXPECT_EQ(g_user.passwordLen, 0);
                }});
  // The reply is 30 + 2 + 250 = 282 bytes, which arrive in full. The password is cut to its
  // 128-byte field, and passwordLen reports the stored 128, not the claimed 250.
  cs.push_back({"ReadUserInfo password over its field",
                [](vhh::Server &s) {
                  s.respond_raw(
                      0x10,
                      response(0x10, cat({user_head(2, 250), text("A"), Bytes(1, 0), Bytes(250, 'p')})));
                  poison(g_user);
                },
                [](int sd) { return dlp_ReadUserInfo(sd, &g_user); },
                282,
                {0x10, 0x00},
                "DLP %d: ReadUserInfo\n"
                "Result: No error, 282 bytes\n"
                "  Read: UID: 0x00000001, VID: 0x00000002, PCID: 0x00000003\n"
                "        Last sync date: Mon Jan  1 12:00:00 2024\n"
                "        Successful sync date: Mon Jan  1 12:00:00 2024\n"
                "        User name 'A', Password of 128 bytes:\n",
                [] {
                  EXPECT_STREQ(g_user.username, "A");
                  EXPECT_EQ(g_user.passwordLen, 128);
                  EXPECT_EQ(g_user.password[127], 'p');
                }});
  // 30 + 200 = 230 bytes arrive. The name keeps 127 characters, because the last byte of its
  // 128-byte field is needed for the terminator.
  cs.push_back({"ReadUserInfo name longer than its field",
                [](vhh::Server &s) {
                  s.respond_raw(0x10, response(0x10, cat({user_head(200, 0), Bytes(200, 'n')})));
                },
                [](int sd) { return dlp_ReadUserInfo(sd, &g_user); },
                230,
                {0x10, 0x00},
                "",
                [] { EXPECT_EQ(strlen(g_user.username), 127u); }});
  cs.push_back({"ReadUserInfo handheld error",
                [](vhh::Server &s) { s.fail_call(0x10, 5); },
                [](int sd) {
                  // errno is checked inside the call itself, since library code that runs before
                  // the entry's check could change it.
                  int r = dlp_ReadUserInfo(sd, &g_user);
                  EXPECT_EQ(errno, dlpErrnoExchange);
                  return r;
                },
                -5,
                {0x10, 0x00},
                "DLP %d: ReadUserInfo\nResult: Error: Not found (-5)\n"});
  // A code that has no message is still returned unchanged as -22; just the text falls back.
  cs.push_back({"ReadUserInfo error code above the table",
                [](vhh::Server &s) { s.fail_call(0x10, 22); },
                [](int sd) { return dlp_ReadUserInfo(sd, &g_user); },
                -22,
                {0x10, 0x00},
                "DLP %d: ReadUserInfo\nResult: Error: Unknown error (-22)\n"});

  // --- WriteUserInfo ---
  cs.push_back({"WriteUserInfo",
                [](vhh::Server &) {
                  // Starting from a cleared structure keeps leftovers of the earlier read entries
                  // out of the request. The payload is 12 bytes of IDs, 8 of the last sync date, 2
                  // bytes and "Ann" with its NUL, 26 in all. The successful sync date is traced
                  // but not sent, and the password is not sent either.
                  g_user = PilotUser{};
                  g_user.userID = 0x01020304;
                  g_user.viewerID = 0x05060708;
                  g_user.lastSyncPC = 0x0A0B0C0D;
                  g_user.lastSyncDate = utc(2024, 2, 3, 4, 5, 6);
                  g_user.succSyncDate = utc(2024, 1, 1, 12, 0, 0);
                  strcpy(g_user.username, "Ann");
                  g_user.passwordLen = 4;
                  memcpy(g_user.password, "secr", 4);
                },
                [](int sd) { return dlp_WriteUserInfo(sd, &g_user); }, 0,
                cat({{0x11, 0x01, 0xA0, 0x00, 0x00, 26, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D},
                     d2024,
                     {0xFF, 4, 'A', 'n', 'n', 0}}),
                "DLP %d: WriteUserInfo\n"
                " Wrote: UID: 0x01020304, VID: 0x05060708, PCID: 0x0A0B0C0D\n"
                "        Last sync date: Sat Feb  3 04:05:06 2024\n"
                "        Successful sync date: Mon Jan  1 12:00:00 2024\n"
                "        User name 'Ann'\n"
                "Result: No error, 0 bytes\n"});

  // --- ReadSysInfo ---
  cs.push_back({"ReadSysInfo",
                [](vhh::Server &s) {
                  // Here the fixed part is 10 bytes, with the name length in the last of them. The
                  // nine letters follow without a NUL, which gives 19 bytes, so the client has to
                  // add the terminator itself.
                  vhh::SysInfo i;
                  i.romVersion = 0x02003000;
                  i.localizationID = 1;
                  i.name = "vhandheld";
                  s.set_sys_info(i);
                },
                [](int sd) { return dlp_ReadSysInfo(sd, &g_sys); },
                19,
                {0x12, 0x00},
                "DLP %d: ReadSysInfo\n"
                "Result: No error, 19 bytes\n"
                "  Read: ROM Version: 0x02003000, Localization ID: 0x00000001\n"
                "        Name 'vhandheld'\n",
                [] {
                  EXPECT_EQ(g_sys.ROMVersion, 0x02003000u);
                  EXPECT_EQ(g_sys.namelength, 9);
                  EXPECT_STREQ(g_sys.name, "vhandheld");
                }});
  // The length byte claims 250, the data holds 200 and the field has room for 127 characters. The
  // smallest wins, and namelength is lowered to match the stored text.
  cs.push_back({"ReadSysInfo name over its field and the data",
                [](vhh::Server &s) {
                  s.respond_raw(0x12, response(0x12, cat({Bytes(9, 0), {250}, Bytes(200, 'x')})));
                },
                [](int sd) { return dlp_ReadSysInfo(sd, &g_sys); },
                210,
                {0x12, 0x00},
                "",
                [] {
                  EXPECT_EQ(g_sys.namelength, 127);
                  EXPECT_EQ(strlen(g_sys.name), 127u);
                }});
  // The cut counts from the start of the message: 4 bytes of response header and 2 of argument
  // header, then 9 data bytes, one short of the fixed part.
  cs.push_back({"ReadSysInfo short",
                [](vhh::Server &s) { s.truncate_response(0x12, 6 + 9); },
                [](int sd) { return dlp_ReadSysInfo(sd, &g_sys); },
                -128,
                {0x12, 0x00},
                "DLP %d: ReadSysInfo\nResult: Read 9 bytes, expected at least 10\n"});

  // --- clock ---
  cs.push_back({"GetSysDateTime",
                [](vhh::Server &s) { s.set_clock(utc(2024, 1, 15, 9, 30, 0)); },
                [](int sd) { return dlp_GetSysDateTime(sd, &g_time); },
                8,
                {0x13, 0x00},
                "DLP %d: GetSysDateTime\n"
                "Result: No error, 8 bytes\n"
                "   Read: Time: Mon Jan 15 09:30:00 2024\n",
                [] { EXPECT_EQ(g_time, utc(2024, 1, 15, 9, 30, 0)); }});
  cs.push_back({"GetSysDateTime short",
                [](vhh::Server &s) {
                  // Leaves 7 of the date's 8 bytes behind the 6 header bytes. The preset 77 must
                  // survive, because a partial date is not converted.
                  s.truncate_response(0x13, 6 + 7);
                  g_time = 77;
                },
                [](int sd) { return dlp_GetSysDateTime(sd, &g_time); },
                -128,
                {0x13, 0x00},
                "DLP %d: GetSysDateTime\nResult: Read 7 bytes, expected at least 8\n",
                [] { EXPECT_EQ(g_time, 77); }});
  // The handheld keeps this time, and EveryCall reads it back from the server at the end. An entry
  // placed later that sets the clock would break that check.
  cs.push_back({"SetSysDateTime",
                [](vhh::Server &) {},
                [](int sd) { return dlp_SetSysDateTime(sd, utc(1996, 3, 5, 14, 7, 9)); },
                0,
                {0x14, 0x01, 0xA0, 0x00, 0x00, 0x08, 0x07, 0xCC, 0x03, 0x05, 0x0E, 0x07, 0x09, 0x00},
                "DLP %d: SetSysDateTime\n"
                "  Wrote: Time: Tue Mar  5 14:07:09 1996\n"
                "Result: No error, 0 bytes\n"});

  // --- ReadStorageInfo ---
  cs.push_back({"ReadStorageInfo",
                [](vhh::Server &s) {
                  // The reply is the 30-byte head plus "Inter" and "Vdv", 38 bytes, with no
                  // terminators sent. The call passes card 0x100: a single byte carries the
                  // number, so 0 goes out and card 0 answers, while the trace still prints 256.
                  vhh::Card c;
                  c.cardno = 0;
                  c.version = 1;
                  c.creation = utc(2023, 6, 1, 0, 0, 0);
                  c.romSize = 524288;
                  c.ramSize = 1048576;
                  c.ramFree = 921600;
                  c.name = "Inter";
                  c.manuf = "Vdv";
                  s.set_cards({c});
                  poison(g_card);
                },
                [](int sd) { return dlp_ReadStorageInfo(sd, 0x100, &g_card); },
                38,
                {0x15, 0x01, 0xA0, 0x00, 0x00, 0x02, 0x00, 0x00},
                "DLP %d: ReadStorageInfo\n"
                " Wrote: Cardno: 256\n"
                "Result: No error, 38 bytes\n"
                "  Read: Cardno: 0, Card Version: 1, Creation time: Thu Jun  1 00:00:00 2023\n"
                "        Total ROM: 524288, Total RAM: 1048576, Free RAM: 921600\n"
                "        Card name: 'Inter'\n"
                "        Manufacturer name: 'Vdv'\n"
                "        More: No\n",
                [] {
                  EXPECT_EQ(g_card.cardno, 0);
                  EXPECT_EQ(g_card.more, 0);
                  EXPECT_STREQ(g_card.name, "Inter");
                  EXPECT_STREQ(g_card.manuf, "Vdv");
                  EXPECT_EQ(g_card.RAMfree, 921600u);
                }});
  // More cards follow if the flag is set or the count is above 1. So {0, 2} gives 1 by its count,
  // {1, 0} gives 1 by its flag, and {0, 1} gives 0.
  struct MoreCase {
    uint8_t flag, count;
    int more;
  } mores[] = {{0, 2, 1}, {0, 1, 0}, {1, 0, 1}, {1, 5, 1}, {0, 0, 0}};
  // The lambdas run after this loop has ended, so they capture m by value; a reference would
  // dangle.
  for (auto m : mores)
    cs.push_back({"ReadStorageInfo more flag",
                  [m](vhh::Server &s) {
                    s.respond_raw(0x15, response(0x15, cat({card_head(m.flag, m.count, 1, 1), text("ab")})));
                    // 9 is neither of the two possible answers, so the call must have written the
                    // field in both outcomes.
                    g_card.more = 9;
                  },
                  [](int sd) { return dlp_ReadStorageInfo(sd, 7, &g_card); },
                  32,
                  {0x15, 0x01, 0xA0, 0x00, 0x00, 0x02, 0x07, 0x00},
                  "",
                  [m] {
                    EXPECT_EQ(g_card.more, m.more) << int(m.flag) << "/" << int(m.count);
                    EXPECT_EQ(g_card.cardno, 7);
                    EXPECT_EQ(g_card.version, 2);
                    EXPECT_STREQ(g_card.name, "a");
                    EXPECT_STREQ(g_card.manuf, "b");
                  }});
  // With more cleared on failure, a loop that asks for the next card while more is set comes to an
  // end. The other fields keep their old contents.
  cs.push_back({"ReadStorageInfo failure clears more only",
                [](vhh::Server &s) {
                  s.fail_call(0x15, 5);
                  g_card.more = 1;
                  strcpy(g_card.name, "kept");
                },
                [](int sd) { return dlp_ReadStorageInfo(sd, 1, &g_card); },
                -5,
                {0x15, 0x01, 0xA0, 0x00, 0x00, 0x02, 0x01, 0x00},
                "DLP %d: ReadStorageInfo\n Wrote: Cardno: 1\nResult: Error: Not found (-5)\n",
                [] {
                  EXPECT_EQ(g_card.more, 0);
                  EXPECT_STREQ(g_card.name, "kept");
                }});
  // Both names claim 200 bytes while ten follow. The card name uses them up, and the maker's name
  // becomes an empty string instead of reading past the 40 bytes received.
  cs.push_back({"ReadStorageInfo name lengths overrun the response",
                [](vhh::Server &s) {
                  s.respond_raw(0x15, response(0x15, cat({card_head(0, 1, 200, 200), text("0123456789")})));
                  poison(g_card);
                },
                [](int sd) { return dlp_ReadStorageInfo(sd, 0, &g_card); },
                40,
                {0x15, 0x01, 0xA0, 0x00, 0x00, 0x02, 0x00, 0x00},
                "",
                [] {
                  EXPECT_STREQ(g_card.name, "0123456789");
                  EXPECT_STREQ(g_card.manuf, "");
                }});
  cs.push_back({"ReadStorageInfo names over their fields",
                [](vhh::Server &s) {
                  // 282 bytes are taken at most: 30 + 200 + 52 of the maker.
                  s.respond_raw(
                      0x15,
                      response(0x15, cat({card_head(0, 1, 200, 200), Bytes(200, 'n'), Bytes(200, 'm')})));
                },
                [](int sd) { return dlp_ReadStorageInfo(sd, 0, &g_card); },
                282,
                {0x15, 0x01, 0xA0, 0x00, 0x00, 0x02, 0x00, 0x00},
                "",
                [] {
                  // Although 127 letters of the card name are stored, the maker's name is looked
                  // for after the full 200 claimed. Had it been taken from where the copy stopped,
                  // it would begin with 'n'.
                  EXPECT_EQ(strlen(g_card.name), 127u);
                  EXPECT_EQ(std::string(g_card.manuf), std::string(52, 'm'));
                }});

  // --- sync control ---
  cs.push_back({"ResetSystem",
                [](vhh::Server &) {},
                [](int sd) { return dlp_ResetSystem(sd); },
                0,
                {0x29, 0x00},
                "DLP %d: ResetSystem\nResult: No error, 0 bytes\n"});
  cs.push_back({"OpenConduit",
                [](vhh::Server &) {},
                [](int sd) { return dlp_OpenConduit(sd); },
                0,
                {0x2E, 0x00},
                "DLP %d: OpenConduit\nResult: No error, 0 bytes\n"});
  // The handheld's error number comes back negated, so 18 is returned as -18 and looked up as
  // "Sync cancelled".
  cs.push_back({"OpenConduit failed",
                [](vhh::Server &s) { s.fail_call(0x2E, 18); },
                [](int sd) { return dlp_OpenConduit(sd); },
                -18,
                {0x2E, 0x00},
                "DLP %d: OpenConduit\nResult: Error: Sync cancelled (-18)\n"});
  // The text goes out without its NUL, so "Hi" is two bytes. A dump row has 16 columns of three
  // characters, and the 14 unused ones are filled with spaces to keep the text column aligned.
  cs.push_back({"AddSyncLogEntry",
                [](vhh::Server &) {},
                [](int sd) { return dlp_AddSyncLogEntry(sd, (char *)"Hi"); },
                0,
                {0x2A, 0x01, 0xA0, 0x00, 0x00, 0x02, 'H', 'i'},
                "DLP %d: AddSyncLogEntry\n Wrote: Entry:\n"
                "0000  48 69 " +
                    std::string(14 * 3, ' ') +
                    "  Hi\n"
                    "Result: No error, 0 bytes\n"});
  // With no bytes to send, the request has no argument at all, so its count is 0. The handheld
  // still adds an empty entry to its log, which EveryCall counts.
  cs.push_back({"AddSyncLogEntry empty",
                [](vhh::Server &) {},
                [](int sd) { return dlp_AddSyncLogEntry(sd, (char *)""); },
                0,
                {0x2A, 0x00},
                "DLP %d: AddSyncLogEntry\n Wrote: Entry:\nResult: No error, 0 bytes\n"});

  // --- network sync ---
  cs.push_back({"ReadNetSyncInfo",
                [](vhh::Server &s) {
                  // After a 24-byte head come the three texts with their NULs: 8, 12 and 14 bytes,
                  // which makes 58.
                  s.set_net_sync({1, "desktop", "192.168.0.2", "255.255.255.0"});
                },
                [](int sd) { return dlp_ReadNetSyncInfo(sd, &g_net); },
                58,
                {0x36, 0x00},
                "DLP %d: ReadNetSyncInfo\n"
                "Result: No error, 58 bytes\n"
                "  Read: Active: 1\n"
                "        PC hostname: 'desktop', address '192.168.0.2', mask '255.255.255.0'\n",
                [] {
                  EXPECT_EQ(g_net.active, 1);
                  EXPECT_STREQ(g_net.PCMask, "255.255.255.0");
                }});
  cs.push_back(
      {"ReadNetSyncInfo texts without NUL, over fields and the data",
       [](vhh::Server &s) {
         // The lengths of the host name, address and mask sit at offsets 18, 20 and 22. They claim
         // 300, 50 and 65535 bytes, but the mask has two bytes of data. The reply is 24 + 300 + 50
         // + 2 = 376 bytes.
         Bytes head(24, 0);
         head[18] = 0x01, head[19] = 0x2C;  // 300
         head[20] = 0x00, head[21] = 50;
         head[22] = 0xFF, head[23] = 0xFF;
         s.respond_raw(0x36, response(0x36, cat({head, Bytes(300, 'h'), Bytes(50, 'a'), text("mm")})));
         // Without the fill, an old zero byte in the fields could stand in for a terminator that
         // the call failed to write.
         poison(g_net);
       },
       [](int sd) { return dlp_ReadNetSyncInfo(sd, &g_net); },
       376,
       {0x36, 0x00},
       "",
       [] {
         // The fields hold 255 and 39 characters plus a terminator. The texts that follow are
         // still found at the claimed offsets, 300 and 50 bytes on, not at the cut lengths.
         EXPECT_EQ(std::string(g_net.PCName), std::string(255, 'h'));
         EXPECT_EQ(std::string(g_net.PCAddr), std::string(39, 'a'));
         EXPECT_STREQ(g_net.PCMask, "mm");
       }});
  cs.push_back({"WriteNetSyncInfo",
                [](vhh::Server &) {
                  g_net = NetSyncInfo{};
                  // More than one byte's worth, to show that active goes out as the single byte 01
                  // and is traced as 1.
                  g_net.active = 0x101;
                  // The lengths on the wire count the NULs, so they are 5, 3 and 2. With 2 leading
                  // bytes, 16 zero bytes and 6 bytes of lengths, the payload comes to 34.
                  strcpy(g_net.PCName, "host");
                  strcpy(g_net.PCAddr, "ab");
                  strcpy(g_net.PCMask, "m");
                },
                [](int sd) { return dlp_WriteNetSyncInfo(sd, &g_net); }, 0,
                cat({{0x37, 0x01, 0xA0, 0x00, 0x00, 34, 0xF0, 0x01},
                     Bytes(16, 0),
                     {0, 5, 0, 3, 0, 2, 'h', 'o', 's', 't', 0, 'a', 'b', 0, 'm', 0}}),
                "DLP %d: WriteNetSyncInfo\n"
                "  Wrote: Active: 1\n"
                "        PC hostname: 'host', address 'ab', mask 'm'\n"
                "Result: No error, 0 bytes\n"});

  // --- ResetLastSyncPC ---
  cs.push_back({"ResetLastSyncPC read fails: nothing written",
                [](vhh::Server &s) { s.fail_call(0x10, 4); },
                [](int sd) { return dlp_ResetLastSyncPC(sd); },
                -4,
                {0x10, 0x00},
                "DLP %d: ReadUserInfo\nResult: Error: Invalid parameter (-4)\n"});
  // The call reads the user record and writes it back with the PC ID set to zero. The expected
  // bytes are those of the second request: user 9, viewer 2, a zero where 0x77 was, the unchanged
  // date and "Bo". When the read fails, as in the entry above, no write follows.
  cs.push_back({"ResetLastSyncPC",
                [](vhh::Server &s) {
                  vhh::UserInfo u = s.user();
                  u.userID = 9;
                  u.viewerID = 2;
                  u.lastSyncPC = 0x77;
                  u.username = "Bo";
                  u.lastSyncDate = utc(2024, 2, 3, 4, 5, 6);
                  s.set_user(u);
                },
                [](int sd) { return dlp_ResetLastSyncPC(sd); },
                0,
                cat({{0x11, 0x01, 0xA0, 0x00, 0x00, 25, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 0},
                     d2024,
                     {0xFF, 3, 'B', 'o', 0}}),
                "",
                {},
                2});  // the read, then the write
  // --- CallApplication, newer form ---
  const Bytes app_head = {0x28, 0x01, 0xA1, 0x00};
  // The payload is creator and type (8 bytes), action (2), data length (4) and 8 zero bytes, so 22
  // bytes come before the data, and "abc" makes 25. The reply has a 16-byte head before its data,
  // hence 19 bytes received and 3 returned.
  cs.push_back({"CallApplicationV2",
                [](vhh::Server &s) {
                  put_memo_app(s);
                  poison_app_results();
                },
                [](int sd) { return call_memo_app(sd, 7, "abc", 16); }, 3,
                cat({app_head, {0x00, 25}, text("memoappl"), {0, 7, 0, 0, 0, 3}, Bytes(8, 0), text("abc")}),
                "DLP %d: CallApplicationV2\n"
                " Wrote: Creator: 'memo', Type: 'appl', Action code: 7, and 3 bytes of data:\n" +
                    kAbcDump + "Result: No error, 19 bytes\n" +
                    "  Read: Result: 5 (0x00000003), and 3 bytes:\n" + kAbcDump,
                expect_echoed_abc});
  // The caller allows 4 bytes and the application returns 10. Four are copied, while the return
  // value and g_retlen both report 10, so a caller can see that data was cut.
  cs.push_back({"CallApplicationV2 returned data over maxretlen", [](vhh::Server &) { poison_app_results(); },
                [](int sd) { return call_memo_app(sd, 8, "", 4); }, 10,
                cat({app_head, {0x00, 22}, text("memoappl"), {0, 8}, Bytes(12, 0)}), "",
                [] {
                  EXPECT_EQ(g_retcode, 0xFFFFFFFEu);
                  EXPECT_EQ(g_retlen, 10);
                  EXPECT_EQ(Bytes(g_retdata, g_retdata + 5), cat({text("0123"), {0x5A}}));
                }});
  cs.push_back({"CallApplicationV2 response of exactly 16 bytes",
                [](vhh::Server &s) {
                  // The second word, filled with EE here, appears in the trace but is not used as
                  // the data length. That comes from the bytes received: 16 less the 16-byte head
                  // leaves 0.
                  s.respond_raw(0x28, response(0x28, cat({{0, 0, 0, 9}, Bytes(12, 0xEE)})));
                  poison_app_results();
                },
                [](int sd) { return call_memo_app(sd, 7, "x", 16); }, 0,
                cat({app_head, {0x00, 23}, text("memoappl"), {0, 7, 0, 0, 0, 1}, Bytes(8, 0), text("x")}),
                "DLP %d: CallApplicationV2\n"
                " Wrote: Creator: 'memo', Type: 'appl', Action code: 7, and 1 bytes of data:\n"
                "0000  78 " +
                    std::string(15 * 3, ' ') +
                    "  x\n"
                    "Result: No error, 16 bytes\n"
                    "  Read: Result: 9 (0xEEEEEEEE), and 0 bytes:\n",
                [] {
                  EXPECT_EQ(g_retcode, 9u);
                  EXPECT_EQ(g_retlen, 0);
                  EXPECT_EQ(g_retdata[0], 0x5A);
                }});
  cs.push_back({"CallApplicationV2 response of 15 bytes",
                [](vhh::Server &s) {
                  // One byte short of the reply's head, so neither the result code nor the length
                  // may be stored, though the bytes for the code did arrive.
                  s.respond_raw(0x28, response(0x28, Bytes(15, 1)));
                  poison_app_results();
                },
                [](int sd) { return call_memo_app(sd, 7, "", 16); }, -128,
                cat({app_head, {0x00, 22}, text("memoappl"), {0, 7}, Bytes(12, 0)}),
                "DLP %d: CallApplicationV2\n"
                " Wrote: Creator: 'memo', Type: 'appl', Action code: 7, and 0 bytes of data:\n"
                "Result: Read 15 bytes, expected at least 16\n",
                expect_app_results_untouched});
  // No application has the creator 'none', so the handheld refuses the call with its own error and
  // the outputs keep their presets.
  cs.push_back({"CallApplicationV2 unknown application", [](vhh::Server &) { poison_app_results(); },
                [](int sd) {
                  return dlp_CallApplication(sd, 0x6E6F6E65, 0x6170706C, 1, 0, nullptr, &g_retcode, 16,
                                             &g_retlen, g_retdata);
                },
                -5, cat({app_head, {0x00, 22}, text("noneappl"), {0, 1}, Bytes(12, 0)}),
                "DLP %d: CallApplicationV2\n"
                " Wrote: Creator: 'none', Type: 'appl', Action code: 1, and 0 bytes of data:\n"
                "Result: Error: Not found (-5)\n",
                expect_app_results_untouched});

  // --- ReadFeature, newer form ---
  cs.push_back({"ReadFeatureV2",
                [](vhh::Server &s) {
                  // The low byte and the high byte of the feature number differ, which would
                  // reveal a swapped byte order: 0x0102 goes out as 01 02 and is traced as 258.
                  s.set_feature(0x70737973, 0x0102, 0xCAFEF00D);
                  g_feature = 0;
                },
                [](int sd) { return dlp_ReadFeature(sd, 0x70737973, 0x0102, &g_feature); },
                4,
                {0x38, 0x01, 0xA0, 0x00, 0x00, 0x06, 'p', 's', 'y', 's', 0x01, 0x02},
                "DLP %d: ReadFeatureV2\n"
                " Wrote: Creator: 'psys', Number: 258\n"
                "Result: No error, 4 bytes\n"
                "  Read: Feature: 0xCAFEF00D\n",
                [] { EXPECT_EQ(g_feature, 0xCAFEF00Du); }});
  // The request is sent and 4 is returned even though the value has nowhere to go. The version-1.0
  // form behaves differently and sends nothing.
  cs.push_back({"ReadFeatureV2 without a place for the value still asks",
                [](vhh::Server &) {},
                [](int sd) { return dlp_ReadFeature(sd, 0x70737973, 1, nullptr); },
                4,
                {0x38, 0x01, 0xA0, 0x00, 0x00, 0x06, 'p', 's', 'y', 's', 0x00, 0x01},
                ""});
  cs.push_back({"ReadFeatureV2 unknown feature",
                [](vhh::Server &) { g_feature = 77; },
                [](int sd) { return dlp_ReadFeature(sd, 0x70737973, 9, &g_feature); },
                -5,
                {0x38, 0x01, 0xA0, 0x00, 0x00, 0x06, 'p', 's', 'y', 's', 0x00, 0x09},
                "DLP %d: ReadFeatureV2\n"
                " Wrote: Creator: 'psys', Number: 9\n"
                "Result: Error: Not found (-5)\n",
                [] { EXPECT_EQ(g_feature, 77u); }});
  // Three of the value's four bytes arrive, and the preset 77 must stay, with no half-filled
  // value.
  cs.push_back({"ReadFeatureV2 short",
                [](vhh::Server &s) {
                  s.truncate_response(0x38, 6 + 3);
                  g_feature = 77;
                },
                [](int sd) { return dlp_ReadFeature(sd, 0x70737973, 1, &g_feature); },
                -128,
                {0x38, 0x01, 0xA0, 0x00, 0x00, 0x06, 'p', 's', 'y', 's', 0x00, 0x01},
                "DLP %d: ReadFeatureV2\n"
                " Wrote: Creator: 'psys', Number: 1\n"
                "Result: Read 3 bytes, expected at least 4\n",
                [] { EXPECT_EQ(g_feature, 77u); }});
  return cs;
}

// The trap-call reply that a version-1.0 handheld gives the feature read:
// D0, then the three parameters as they went out, the feature slot holding
// `slot`.
Bytes ftrget_reply(std::uint32_t D0, std::uint32_t slot) {
  // The handheld's numbers are big-endian, so 0x0C01 becomes 00 00 0C 01.
  auto be32 = [](std::uint32_t v) {
    return Bytes{(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  };
  // After D0 and A0 comes the parameter count, 3, and then the parameters with the last one of the
  // call first. Two bytes precede each value: 01 for by reference or 00 for by value, and the
  // size. So the feature slot comes first, then the number 1, then the creator.
  return cat({{0xAD, 0x01, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x1C},
              be32(D0),
              Bytes(4, 0),
              {0x00, 0x03, 0x01, 0x04},
              be32(slot),
              {0x00, 0x02, 0x00, 0x01, 0x00, 0x04},
              text("psys")});
}

// The calls whose version-1.0 form differs, on a version-1.0 handheld.
std::vector<CallCase> v1_call_cases() {
  // On a version-1.0 handheld the feature is read through a trap call. The slot for the answer
  // goes out holding the preset 0x12345678, and that preset is what a caller finds after an
  // exchange that failed.
  const Bytes ftrget = cat({{0x2D, 0x01, 0x00, 0x00, 0xA2, 0x7B},
                            Bytes(8, 0),
                            {0x00, 0x03, 0x01, 0x04, 0x12, 0x34, 0x56, 0x78},
                            {0x00, 0x02, 0x00, 0x01, 0x00, 0x04},
                            text("psys")});
  const std::string ftrget_lines =
      "DLP %d: ReadFeatureV1\n"
      " Wrote: Creator: 'psys', Number: 1\n";
  // The entries that share this call expect the same request bytes and heading; they differ in how
  // the handheld replies.
  auto read_psys = [](int sd) { return dlp_ReadFeature(sd, 0x70737973, 1, &g_feature); };
  std::vector<CallCase> cs;
  // This form has no type, and its lengths are 16-bit: creator (4), action (2), length (2) and
  // "abc" make 11 bytes. The reply's head is 6 bytes, so 9 bytes received carry 3 of data.
  cs.push_back({"CallApplicationV10",
                [](vhh::Server &s) {
                  put_memo_app(s);
                  poison_app_results();
                },
                [](int sd) { return call_memo_app(sd, 7, "abc", 16); }, 3,
                cat({{0x28, 0x01, 0xA0, 0x00, 0x00, 11}, text("memo"), {0, 7, 0, 3}, text("abc")}),
                "DLP %d: CallApplicationV10\n"
                " Wrote: Creator: 'memo', Action code: 7, and 3 bytes of data:\n" +
                    kAbcDump + "Result: No error, 9 bytes\n" +
                    "  Read: Action: 7, Result: 5 (0x0005), and 3 bytes:\n" + kAbcDump,
                expect_echoed_abc});
  cs.push_back({"CallApplicationV10 without data, 16-bit result", [](vhh::Server &) { poison_app_results(); },
                [](int sd) { return call_memo_app(sd, 8, "", 16); }, 10,
                cat({{0x28, 0x01, 0xA0, 0x00, 0x00, 8}, text("memo"), {0, 8, 0, 0}}), "",
                [] {
                  // The application's result is 0xFFFFFFFE, but this form has 16 bits for it, and
                  // they are not sign-extended.
                  EXPECT_EQ(g_retcode, 0xFFFEu);
                  EXPECT_EQ(g_retlen, 10);
                  EXPECT_EQ(Bytes(g_retdata, g_retdata + 10), text("0123456789"));
                }});
  // The head needs 6 bytes, so five are refused and the outputs keep their presets.
  cs.push_back({"CallApplicationV10 response of 5 bytes",
                [](vhh::Server &s) {
                  s.respond_raw(0x28, response(0x28, Bytes(5, 1)));
                  poison_app_results();
                },
                [](int sd) { return call_memo_app(sd, 7, "", 16); }, -128,
                cat({{0x28, 0x01, 0xA0, 0x00, 0x00, 8}, text("memo"), {0, 7, 0, 0}}),
                "DLP %d: CallApplicationV10\n"
                " Wrote: Creator: 'memo', Action code: 7, and 0 bytes of data:\n"
                "Result: Read 5 bytes, expected at least 6\n",
                expect_app_results_untouched});

  // The handheld already knows this feature, so no setup adds it. Success returns 0 here, while
  // the newer form returns the 4 bytes read.
  cs.push_back({"ReadFeatureV1", [](vhh::Server &) { g_feature = 0; }, read_psys, 0, ftrget,
                ftrget_lines + "  Read: Feature: 0x01003001\n", [] { EXPECT_EQ(g_feature, 0x01003001u); }});
  // The empty request list means that nothing reached the handheld. The trace stops after its
  // heading lines, and the result is 0.
  cs.push_back({"ReadFeatureV1 without a place for the value sends nothing",
                [](vhh::Server &) {},
                [](int sd) { return dlp_ReadFeature(sd, 0x70737973, 1, nullptr); },
                0,
                {},
                "DLP %d: ReadFeatureV1\n"});
  // The exchange itself worked, so the slot's value is stored even though D0 reports an error. The
  // return value is the negated D0, and the trace names the trap's error instead of a result line.
  cs.push_back({"ReadFeatureV1 trap error keeps what the reply carried",
                [](vhh::Server &s) {
                  s.respond_raw(0x2D, ftrget_reply(0x0C01, 0x0000ABCD));
                  g_feature = 0;
                },
                read_psys, -0x0C01, ftrget, ftrget_lines + "FtrGet error 0x00000C01\n",
                [] { EXPECT_EQ(g_feature, 0xABCDu); }});
  // The negative of 0xFFFFFFFF does not fit an int, and a plain cast would give 1, which looks
  // like success. The result is held at INT_MIN instead.
  cs.push_back({"ReadFeatureV1 trap error beyond int's range stays negative",
                [](vhh::Server &s) { s.respond_raw(0x2D, ftrget_reply(0xFFFFFFFF, 0)); }, read_psys, INT_MIN,
                ftrget, ftrget_lines + "FtrGet error 0xFFFFFFFF\n"});
  // The handheld's code 13 does not come through: the call returns -1. g_feature starts at 0, so
  // finding 0x12345678 shows that the call stored its preset.
  cs.push_back({"ReadFeatureV1 failed exchange keeps the preset",
                [](vhh::Server &s) {
                  // A plain error response: too short to be a trap-call reply.
                  s.fail_call(0x2D, 13);
                  g_feature = 0;
                },
                read_psys, -1, ftrget, ftrget_lines + "Result: Error: General System error (-1)\n",
                [] { EXPECT_EQ(g_feature, 0x12345678u); }});
  cs.push_back({"ReadFeatureV1 reply cut inside the feature fails",
                [](vhh::Server &s) {
                  Bytes cut = ftrget_reply(0, 0xABCDEF01);
                  // The slot occupies bytes 20 to 23 of the reply, so 22 bytes leave half of it.
                  // Nothing of 0xABCDEF01 may be stored, and the caller gets the preset.
                  cut.resize(22);
                  s.respond_raw(0x2D, cut);
                  g_feature = 0;
                },
                read_psys, -1, ftrget, ftrget_lines + "Result: Error: General System error (-1)\n",
                [] { EXPECT_EQ(g_feature, 0x12345678u); }});
  return cs;
}

// One session serves the whole table, which makes it possible for entries to build on each other
// and for the stored state to be checked afterwards.
TEST(DlpCalls, EveryCall) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  run_calls(s, call_cases());

  // What the handheld stored from the writes above.
  EXPECT_EQ(s.server().net_sync().pcName, "host");
  // The clock entry that ran last wrote 1996, replacing the 2024 time that an earlier entry had
  // set on the server.
  EXPECT_EQ(s.server().clock(), utc(1996, 3, 5, 14, 7, 9));
  EXPECT_EQ(s.server().resets(), 1u);
  std::vector<std::string> log = s.server().sync_log();
  // Two entries, "Hi" and the empty one. The assertion also protects the access to log[0].
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Hi");
}

// The handheld announces version 1.0, so the same client calls as in the other table now pick
// their older forms.
TEST(DlpCalls, EveryVersionOneForm) {
  Session s(full_handheld(0x0100));
  ASSERT_GE(s.accept(), 0) << s.error();
  run_calls(s, v1_call_cases());
}

// ---------------------------------------------------------------------------
// Trap calls

// A trap call with, in call order, a 4-byte integer by reference (converted
// to the handheld's order and back), 3 bytes by reference with no data, and
// 2 bytes by value. On the wire the last goes first.
std::uint32_t g_var;
// Run this before each trap call, since a reply overwrites g_var. The swapped 0x0102 lies in
// memory as 01 02 on a little-endian host, the order the request needs. An ASSERT failure returns
// from this helper but does not stop the calling test.
void pack_trap(RPC_params *p, int reply) {
  g_var = 0x11223344;
  ASSERT_EQ(PackRPC(p, 0xA123, reply, 4, static_cast<void *>(&g_var), 1, 3, nullptr, 0, -2,
                    int(__builtin_bswap16(0x0102)), 0),
            0);
}
// After the trap number and 8 zero bytes comes the count, 3, then the parameters in reverse: 01 02
// by value, three zero bytes for the block without data, and the integer in big-endian order.
const Bytes kTrapRequest = {0x2D, 0x01, 0x00, 0x00, 0xA1, 0x23, 0,    0,    0,    0,    0,
                            0,    0,    0,    0x00, 0x03, 0x00, 0x02, 0x01, 0x02, 0x01, 0x03,
                            0,    0,    0,    0x01, 0x04, 0x11, 0x22, 0x33, 0x44};
// The whole reply to it: D0 7, A0 9, the integer's bytes AA BB CC DD.
const Bytes kTrapReply = {0xAD, 0x01, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x1D, 0,    0,    0,
                          7,    0,    0,    0,    9,    0x00, 0x03, 0x00, 0x02, 0xFF, 0xFF,
                          0x01, 0x03, 0xEE, 0xEE, 0xEE, 0x01, 0x04, 0xAA, 0xBB, 0xCC, 0xDD};

TEST(DlpTrapCall, RepliesAndTheirChecks) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  // Both helpers take their bytes by value, so a variant leaves the shared kTrapReply unchanged.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  const unsigned long kUnset = 0x5A5A;
  // Reply kind 2 returns D0, kind 1 returns A0, and another nonzero kind leaves *result alone
  // while the integer is still copied back. A failure sets *result to 0 and leaves the integer as
  // it was, even when the cut comes in the last parameter, so a reply is checked to its end before
  // anything is stored.
  struct Case {
    const char *name;
    int reply;
    Bytes raw;
    int result;
    unsigned long out;  // what *result holds afterwards
    std::uint32_t var;  // the by-reference integer afterwards (host order)
  } cases[] = {
      {"D0 for reply kind 2", 2, kTrapReply, 0, 7, 0xAABBCCDD},
      {"A0 for reply kind 1", 1, kTrapReply, 0, 9, 0xAABBCCDD},
      {"another reply kind stores nothing", 3, kTrapReply, 0, kUnset, 0xAABBCCDD},
      {"error code", 2, with(kTrapReply, 3, 5), -5, 0, 0x11223344},
      {"error code in a six-byte reply", 1, {0xAD, 0x00, 0x01, 0x02, 0x00, 0x00}, -0x0102, 0, 0x11223344},
      {"five bytes", 2, cut(kTrapReply, 5), -1, 0, 0x11223344},
      {"another function", 2, with(kTrapReply, 0, 0xAE), -2, 0, 0x11223344},
      {"cut inside D0", 2, cut(kTrapReply, 10), -1, 0, 0x11223344},
      {"cut short of the last parameter", 2, cut(kTrapReply, kTrapReply.size() - 1), -1, 0, 0x11223344},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the reply set for the previous case before the next one is installed.
    s.server().clear_faults();
    s.server().respond_raw(0x2D, c.raw);
    RPC_params p;
    pack_trap(&p, c.reply);
    unsigned long out = kUnset;
    support::Capture cap(STDERR_FILENO);
    // Tracing is on to show that dlp_RPC prints nothing itself, on success or on failure.
    dlp_trace = 1;
    int r = dlp_RPC(s.sd(), &p, &out);
    dlp_trace = 0;
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(g_var, c.var);
    // The request is the same for each case: the reply kind is kept on the client's side and does
    // not go over the wire.
    EXPECT_EQ(s.last_request(), kTrapRequest);
  }
  s.server().clear_faults();
}

TEST(DlpTrapCall, NoReplyAwaitedReadsNothing) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  // The handheld answers nothing: a read would wait for it.
  s.server().drop_response(0x2D);
  RPC_params p;
  // Reply kind 0 means that no answer is awaited.
  pack_trap(&p, 0);
  unsigned long out = 0x5A5A;
  std::size_t before = s.server().requests().size();
  EXPECT_EQ(dlp_RPC(s.sd(), &p, &out), 0);
  // The call returns at the acknowledgement, before the handheld has the
  // request in hand.
  ASSERT_TRUE(s.server().wait_requests(before + 1, 10000));
  EXPECT_EQ(s.last_request(), kTrapRequest);
  // With no reply read, neither the result nor the by-reference integer may change.
  EXPECT_EQ(out, 0x5A5Au);
  EXPECT_EQ(g_var, 0x11223344u);
  // Nothing was left unread in between.
  EXPECT_EQ(dlp_OpenConduit(s.sd()), 0);
}

TEST(DlpTrapCall, BlockTheRequestCannotCarryIsRefused) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  size_t before = s.server().requests().size();
  RPC_params p;
  pack_trap(&p, 2);
  // A parameter's size goes out as a single byte, so 256 cannot be expressed and would read as 0.
  p.param[1].size = 256;
  unsigned long out = 0x5A5A;
  errno = 0;
  EXPECT_EQ(dlp_RPC(s.sd(), &p, &out), -1);
  EXPECT_EQ(errno, EINVAL);
  // The result is cleared even when the call is refused, so a caller that overlooks the return
  // value does not find an old number there.
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(g_var, 0x11223344u);
  // The block is packed again so that the parameter count is the one thing wrong with it this
  // time.
  pack_trap(&p, 2);
  p.args = RPC_MAX_PARAMS + 1;
  errno = 0;
  EXPECT_EQ(dlp_RPC(s.sd(), &p, &out), -1);
  EXPECT_EQ(errno, EINVAL);
  // Both refusals happen before anything is sent.
  EXPECT_EQ(s.server().requests().size(), before);
}

TEST(DlpCallApplication, LimitsOfTheNewerForm) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  put_memo_app(s.server());
  // One byte more than the largest data that fits, so the first refusal below also points at real
  // storage.
  static unsigned char big[65508];
  memset(big, 'b', sizeof big);
  // The largest request goes out whole, and its echo comes back whole.
  EXPECT_EQ(dlp_CallApplication(s.sd(), 0x6D656D6F, 0x6170706C, 7, 65507, big, nullptr, 0, nullptr, nullptr),
            65507);
  // 6 bytes of header, 22 of fixed fields and 65507 of data fill the message to exactly 65535
  // bytes. The return value is the full echo length although maxretlen was 0.
  EXPECT_EQ(s.last_request().size(), 65535u);
  size_t before = s.server().requests().size();
  // Too much data gives EMSGSIZE. A negative length, a length without a data pointer and a
  // negative maxretlen give EINVAL.
  struct Refusal {
    int length;
    void *data;
    int maxretlen;
    int err;
  } refusals[] = {
      {65508, big, 0, EMSGSIZE}, {-1, big, 0, EINVAL}, {3, nullptr, 0, EINVAL}, {3, big, -1, EINVAL}};
  for (const Refusal &f : refusals) {
    support::Capture cap(STDERR_FILENO);
    dlp_trace = 1;
    errno = 0;
    EXPECT_EQ(dlp_CallApplication(s.sd(), 0x6D656D6F, 0x6170706C, 7, f.length, f.data, nullptr, f.maxretlen,
                                  nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, f.err) << f.length;
    dlp_trace = 0;
    // Searches for the result line instead of comparing the whole text. The refusals are traced
    // like any other failure.
    EXPECT_NE(cap.take().find("Result: Error: General System error (-1)\n"), std::string::npos);
  }
  EXPECT_EQ(s.server().requests().size(), before);
}

TEST(DlpCalls, UnterminatedNameIsSentCut) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  PilotUser u{};
  // Fills the whole field and leaves no terminator, so a plain strlen on it would run into the
  // members behind it.
  memset(u.username, 'u', sizeof u.username);
  EXPECT_EQ(dlp_WriteUserInfo(s.sd(), &u), 0);
  Bytes req = s.last_request();
  // The 6 header bytes are followed by 12 of IDs, 8 of date, 2 bytes, 127 letters and a NUL. The
  // name's length byte, at offset 21 of the payload, counts the NUL and is therefore 128.
  ASSERT_EQ(req.size(), 6u + 23 + 127);
  EXPECT_EQ(req[6 + 21], 128);
  EXPECT_EQ(req.back(), 0);
  EXPECT_EQ(s.server().user().username, std::string(127, 'u'));
}

// The exchange itself: the argument forms of a response and its failures.
TEST(DlpExec, ResponseForms) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  // The top bits of the argument ID choose the header: 0x20 and 0x60 have a one-byte length, 0xA0
  // a two-byte one and 0xE0 a four-byte one. The data returned is the smallest of the announced
  // length, the bytes received and maxlen. The error code is looked at before the function byte,
  // so {0x55, 0, 0, 5} gives -5 and not a wrong-function failure.
  struct Case {
    const char *name;
    Bytes raw;
    int maxlen;
    int result;
    Bytes data;
    int err;  // errno after a failure
  } cases[] = {
      {"8-bit", {0x92, 1, 0, 0, 0x20, 3, 'a', 'b', 'c'}, 256, 3, text("abc"), 0},
      {"cut to maxlen", {0x92, 1, 0, 0, 0x20, 3, 'a', 'b', 'c'}, 2, 2, text("ab"), 0},
      {"8-bit id 0x60", {0x92, 1, 0, 0, 0x60, 2, 'x', 'y'}, 256, 2, text("xy"), 0},
      {"16-bit", {0x92, 1, 0, 0, 0xA0, 9, 0, 2, 'p', 'q', 'r'}, 256, 2, text("pq"), 0},
      {"32-bit", {0x92, 1, 0, 0, 0xE0, 9, 0, 0, 0, 3, 'k', 'l', 'm', 'n'}, 256, 3, text("klm"), 0},
      {"32-bit huge length", {0x92, 1, 0, 0, 0xE0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'k'}, 256, 1, text("k"), 0},
      {"length beyond received", {0x92, 1, 0, 0, 0x20, 10, 'a', 'b', 'c'}, 256, 3, text("abc"), 0},
      {"count 0", {0x92, 0, 0, 0, 0x20, 3, 'a', 'b', 'c'}, 256, 0, {}, 0},
      {"argument header cut", {0x92, 1, 0, 0, 0xA0, 0}, 256, 0, {}, 0},
      {"error before function", {0x55, 0, 0, 5}, 256, -5, {}, dlpErrnoExchange},
      {"wrong function", {0x12, 1, 0, 0, 0x20, 1, 'a'}, 256, -1, {}, dlpErrnoOther},
      {"shorter than header", {0x92, 1, 0}, 256, -1, {}, dlpErrnoExchange},
      {"large error code", {0x92, 0, 0xFF, 0xFF}, 256, -65535, {}, dlpErrnoExchange},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    s.server().clear_faults();
    s.server().respond_raw(0x12, c.raw);
    // Larger than the biggest maxlen in the table, so a write past the limit would land in the
    // fill and be noticed.
    unsigned char out[300];
    memset(out, 0xEE, sizeof out);
    errno = 0;
    int r = dlp_exec(s.sd(), 0x12, 0, nullptr, 0, out, c.maxlen);
    EXPECT_EQ(r, c.result);
    // errno has a meaning only after a failure, so successful cases don't compare it.
    if (r < 0) {
      EXPECT_EQ(errno, c.err);
    }
    if (r > 0) {
      EXPECT_EQ(Bytes(out, out + r), c.data);
    }
    EXPECT_EQ(out[r > 0 ? r : 0], 0xEE);  // nothing past the count
  }
  // A NULL result buffer takes nothing, whatever came.
  s.server().clear_faults();
  s.server().respond_raw(0x12, {0x92, 1, 0, 0, 0x20, 1, 'a'});
  EXPECT_EQ(dlp_exec(s.sd(), 0x12, 0, nullptr, 0, nullptr, 10), 0);
  s.server().clear_faults();

  // Request forms: no argument for an ID without data or data without ID.
  unsigned char three[3] = {1, 2, 3};
  // Data is sent if the ID, the pointer and the length are all nonzero. The ID's low byte gets its
  // top bit set, so 0x20 becomes 0xA0 and 0x121 becomes 0xA1, and even one byte of data uses the
  // two-byte length.
  struct Req {
    int arg;
    unsigned char *msg;
    int len;
    Bytes want;
  } reqs[] = {
      {0, nullptr, 0, {0x2E, 0x00}},
      {0x20, nullptr, 3, {0x2E, 0x00}},
      {0x20, three, 0, {0x2E, 0x00}},
      {0, three, 3, {0x2E, 0x00}},
      {0x20, three, 3, {0x2E, 0x01, 0xA0, 0x00, 0x00, 0x03, 1, 2, 3}},
      {0x121, three, 1, {0x2E, 0x01, 0xA1, 0x00, 0x00, 0x01, 1}},
  };
  for (const Req &q : reqs) {
    EXPECT_EQ(dlp_exec(s.sd(), 0x2E, q.arg, q.msg, q.len, nullptr, 0), 0);
    EXPECT_EQ(s.last_request(), q.want);
  }

  // The largest request goes out whole; one byte more is refused unsent.
  std::string big(DLP_MAX_ARGUMENT, 'L');
  EXPECT_EQ(dlp_AddSyncLogEntry(s.sd(), big.data()), 0);
  ASSERT_FALSE(s.server().sync_log().empty());
  EXPECT_EQ(s.server().sync_log().back().size(), (size_t)DLP_MAX_ARGUMENT);
  size_t before = s.server().requests().size();
  // Growing the string may move it, so data() is called again for the next request.
  big.push_back('L');
  support::Capture cap(STDERR_FILENO);
  dlp_trace = 1;
  EXPECT_EQ(dlp_AddSyncLogEntry(s.sd(), big.data()), -1);
  dlp_trace = 0;
  std::string trace = cap.take();
  EXPECT_EQ(s.server().requests().size(), before);
  EXPECT_NE(trace.find("Result: Error: General System error (-1)\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Ending the sync

TEST(DlpEnd, EndOfSyncMarksTheSocket) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  support::Capture cap(STDERR_FILENO);
  dlp_trace = 1;
  EXPECT_EQ(dlp_EndOfSync(s.sd(), dlpEndCodeNormal), 0);
  dlp_trace = 0;
  EXPECT_EQ(cap.take(), with_descriptor("DLP %d: EndOfSync\nResult: No error, 0 bytes\n", s.sd()));
  EXPECT_EQ(s.last_request(), (Bytes{0x2F, 0x01, 0xA0, 0x00, 0x00, 0x02, 0x00, 0x00}));
  // Bit 2 records that the sync has been ended. Closing the socket then sends no second
  // End-of-Sync, as the count of one 0x2F request below shows.
  EXPECT_EQ(find_pi_socket(s.sd())->connected & 2, 2);
  // The counters are read after the handheld has finished, so a late second request could not be
  // missed.
  s.close_and_wait();
  EXPECT_EQ(s.server().end_of_sync_count(), 1u);
  EXPECT_EQ(s.server().count(0x2F), 1u);
}

TEST(DlpEnd, FailedEndOfSyncIsSentAgainAtClose) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  // The last argument limits the failure to one call, so the handheld accepts the next
  // End-of-Sync.
  s.server().fail_call(0x2F, 4, 1);
  EXPECT_EQ(dlp_EndOfSync(s.sd(), dlpEndCodeOther), -4);
  EXPECT_EQ(s.last_request(), (Bytes{0x2F, 0x01, 0xA0, 0x00, 0x00, 0x02, 0x00, 0x03}));
  // A refused End-of-Sync leaves the mark clear, and that is what makes the close send another
  // one.
  EXPECT_EQ(find_pi_socket(s.sd())->connected & 2, 0);
  s.close_and_wait();
  // Two requests arrived and one was accepted. The second comes from the close and carries code 0,
  // not the caller's 3.
  EXPECT_EQ(s.server().count(0x2F), 2u);
  EXPECT_EQ(s.server().end_of_sync_count(), 1u);
  EXPECT_EQ(s.server().end_of_sync_code(), 0);
}

// A program that closes without ending the sync itself still has it ended properly, with code 0.
TEST(DlpEnd, CloseEndsTheSyncOnce) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  EXPECT_EQ(dlp_OpenConduit(s.sd()), 0);
  s.close_and_wait();
  EXPECT_EQ(s.server().end_of_sync_count(), 1u);
  EXPECT_EQ(s.server().end_of_sync_code(), 0);
}

TEST(DlpEnd, AbortSyncSendsNothing) {
  Session s(full_handheld());
  ASSERT_GE(s.accept(), 0) << s.error();
  size_t before = s.server().requests().size();
  // The byte count would also show traffic that does not add up to a complete request.
  uint64_t bytes = s.handheld().stats().bytes_received;
  // Saved now, because the descriptor is still needed after the session has let go of it.
  int sd = s.sd();
  support::Capture cap(STDERR_FILENO);
  dlp_trace = 1;
  EXPECT_EQ(dlp_AbortSync(sd), 0);
  dlp_trace = 0;
  EXPECT_EQ(cap.take(), with_descriptor("DLP %d: AbortSync\nResult: Whatever\n", sd));
  // The session must not close the same descriptor again when it is torn down.
  s.forget_socket();  // closed by the abort
  EXPECT_EQ(find_pi_socket(sd), nullptr);
  // Waits for the handheld to notice that the link is gone, so the counts below are final.
  s.handheld().join(10000);
  EXPECT_EQ(s.server().requests().size(), before);
  EXPECT_EQ(s.handheld().stats().bytes_received, bytes);
  EXPECT_EQ(s.server().end_of_sync_count(), 0u);
}

TEST(DlpVersionSwitch, NetSyncOnVersionOneHandheld) {
  Session s(full_handheld(0x0100));
  ASSERT_GE(s.accept(), 0) << s.error();
  // Makes sure the version came from the connection; an unconnected socket, with version 0, would
  // get the same refusals.
  EXPECT_EQ(pi_version(s.sd()), 0x0100u);
  size_t before = s.server().requests().size();
  NetSyncInfo n{};
  strcpy(n.PCName, "h");
  support::Capture cap(STDERR_FILENO);
  dlp_trace = 1;
  EXPECT_EQ(dlp_ReadNetSyncInfo(s.sd(), &n), dlpErrNotInV1);
  EXPECT_EQ(dlp_WriteNetSyncInfo(s.sd(), &n), dlpErrNotInV1);
  dlp_trace = 0;
  EXPECT_EQ(cap.take(), "");
  // The refusals are decided on the client's side, and the handheld sees no request for them.
  EXPECT_EQ(s.server().requests().size(), before);
  // Other calls still work on it.
  EXPECT_EQ(dlp_OpenConduit(s.sd()), 0);
}

}  // namespace
