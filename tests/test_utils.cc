// CRC-16, four-character codes, hex dumps and the clock and allocator seams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hhproto/utils.h"
#include "support/alloc.h"
#include "support/capture.h"

namespace {

// An empty or negative length yields 0, the starting value. The run of 0xFF bytes checks that the
// int result stays within 16 bits and never turns negative.
TEST(Crc16, KnownValues) {
  unsigned char digits[] = "123456789";
  EXPECT_EQ(crc16(digits, 9), 0x31C3);
  EXPECT_EQ(crc16(digits, 0), 0);
  EXPECT_EQ(crc16(digits, -3), 0);
  unsigned char ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  int c = crc16(ones, 4);
  EXPECT_GE(c, 0);
  EXPECT_LE(c, 0xFFFF);
}

TEST(FourCharCode, MakeAndPrint) {
  char psys[] = "psys";
  EXPECT_EQ(makelong(psys), 0x70737973UL);
  EXPECT_STREQ(printlong(0x70737973UL), "psys");
  // High bytes read as unsigned, no NUL stop.
  char high[4] = {char(0xFF), 0, char(0x80), 'a'};
  EXPECT_EQ(makelong(high), 0xFF008061UL);
}

TEST(FourCharCode, SharedBufferAndEarlyNul) {
  char *a = printlong(0x41420000UL);
  EXPECT_STREQ(a, "AB");
  // printlong returns the same static buffer each time, so this call overwrites the text `a`
  // points to. Copy a result that must outlive the next call.
  char *b = printlong(0x44415441UL);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "DATA");
  // Only the low 32 bits of a 64-bit long count.
  EXPECT_STREQ(printlong(0x1234570737973UL), "psys");
}

std::string dump(const unsigned char *p, int len) {
  // The capture has to be in place before dumpdata runs, since the dump goes to standard error.
  support::Capture cap(STDERR_FILENO);
  dumpdata(const_cast<unsigned char *>(p), len);
  return cap.take();
}

TEST(Dump, ShortLineLayout) {
  unsigned char b[] = {0x41, 0x42, 0x00};
  std::string want = "0000  41 42 00 ";
  // A line has 16 byte columns of three characters; the 13 missing ones are blank so that the text
  // column stays aligned.
  for (int i = 0; i < 13; i++) want += "   ";
  want += "  AB.\n";
  EXPECT_EQ(dump(b, 3), want);
}

TEST(Dump, LinesAndOffsets) {
  unsigned char b[17];
  for (int i = 0; i < 17; i++) b[i] = static_cast<unsigned char>('a' + i);
  std::string one = dump(b, 16);
  EXPECT_EQ(one, "0000  61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70   abcdefghijklmnop\n");
  std::string two = dump(b, 17);
  std::string second = "0010  71 ";
  for (int i = 0; i < 15; i++) second += "   ";
  second += "  q\n";
  EXPECT_EQ(two, one + second);
  EXPECT_EQ(dump(b, 0), "");
}

TEST(Dump, PrintableRange) {
  unsigned char b[] = {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF};
  std::string out = dump(b, 6);
  // The last nine characters are two blanks, one character for each of the six bytes, and the line
  // feed. Only 0x20 to 0x7E print as themselves.
  EXPECT_EQ(out.substr(out.size() - 9), "  . ~...\n");
}

TEST(Dump, LineOffsetUsesAtLeastFourDigits) {
  unsigned char b[] = {1};
  support::Capture cap(STDERR_FILENO);
  dumpline(b, 1, 0x12345);
  std::string out = cap.take();
  EXPECT_EQ(out.substr(0, 10), "12345  01 ");
}

long long fixed_time() { return 1234567; }

TEST(Seams, ClockIsReplaceable) {
  pi_set_clock(fixed_time);
  EXPECT_EQ(pi_clock_ms(), 1234567);
  // Milliseconds are cut to whole seconds, not rounded: 1234567 gives 1234.
  EXPECT_EQ(pi_now(), 1234);
  // Null brings back the built-in clock, which follows CLOCK_MONOTONIC; the slack of 2 allows for
  // a second passing between the two readings.
  pi_set_clock(nullptr);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  EXPECT_LE(std::abs(static_cast<long>(pi_now() - ts.tv_sec)), 2);
}

TEST(Seams, AllocatorFailureSetsEnomem) {
  pi_set_allocator(support::no_memory);
  // Cleared first so that an ENOMEM left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(pi_malloc(16), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  pi_set_allocator(nullptr);
  void *p = pi_malloc(16);
  EXPECT_NE(p, nullptr);
  free(p);
}

}  // namespace
