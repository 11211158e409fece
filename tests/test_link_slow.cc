// The real acknowledgement wait: a connecting socket on a line that never
// answers sends its wakeup 140 times, 0.4 s apart, then gives up.
#include <gtest/gtest.h>

#include "hhproto/socket.h"
#include "linktest.h"
#include "support/child.h"
#include "support/port.h"

using namespace linktest;

namespace {

TEST(SilentLine, ConnectGivesUpAfter140Wakeups) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  support::Child side;
  ASSERT_TRUE(side.start_function(
      [&] {
        int sd = pi_socket(1, 16, 2);
        pi_sockaddr a = support::port_address(pty.name);
        errno = 0;
        SIDE_CHECK(pi_connect(sd, &a, 16) == -1);
        SIDE_CHECK(errno == ETIMEDOUT);
        SIDE_CHECK(find_pi_socket(sd)->tx_packets == 140);
        pi_close(sd);
        return 0;
      },
      150))
      << side.error();
  Bytes in;
  while (!side.done()) {
    Bytes got = read_quiet(pty.master, 50);
    in.insert(in.end(), got.begin(), got.end());
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  ASSERT_TRUE(side.succeeded()) << side.report();
  Parsed p = parse(in);
  ASSERT_EQ(p.frames.size(), 140u);
  for (const Bytes &f : p.frames) EXPECT_EQ(f, p.frames[0]);
  EXPECT_EQ(frame_id(p.frames[0]), 0xFF);
  double secs = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_GE(secs, 140 * 0.4);  // each transmission waited its full 0.4 s
}

}  // namespace
