// PADP's real wait for an acknowledgement: 140 transmissions, 0.4 s apart.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "hhproto/padp.h"
#include "hhproto/socket.h"
#include "linktest.h"

using namespace linktest;

namespace {

// A line that stays silent: 140 transmissions, each awaited 0.4 s.
TEST(PadpSilentLine, GivesUpAfter140Transmissions) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Record r;
  attach(r.get(), pty);
  Bytes msg = pattern(3, 1);
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(padp_tx(r.get(), msg.data(), 3, padpTypeData), -1);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(r->tx_packets, 140);
  EXPECT_GE(waited, std::chrono::milliseconds(140 * 400));
  EXPECT_EQ(r->link_error, ETIMEDOUT);
}

}  // namespace
