// PADP's real wait for an acknowledgement: 140 transmissions, 0.4 s apart.
#include <gtest/gtest.h>

#include <cerrno>

#include "hhproto/padp.h"
#include "hhproto/socket.h"
#include "linktest.h"

using namespace linktest;

namespace {

TEST(PadpNoPort, GivesUpAfter140Transmissions) {
  Record r;
  Bytes msg = pattern(3, 1);
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(padp_tx(r.get(), msg.data(), 3, padpTypeData), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(r->tx_packets, 140);
}

}  // namespace
