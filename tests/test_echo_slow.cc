// echodial with nothing answering on the line: the real wait of its 140
// wakeup transmissions, 0.4 s apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "echopair.h"
#include "linktest.h"
#include "support/child.h"

namespace {

using echopair::kMaster;
using echopair::SocatPair;

// Counts the whole SLP frames of type 2 (PADP) with a good header checksum.
int count_padp_frames(const std::vector<std::uint8_t> &b) {
  int frames = 0;
  std::size_t i = 0;
  while (i + 10 <= b.size()) {
    if (b[i] != 0xBE || b[i + 1] != 0xEF || b[i + 2] != 0xED) {
      ++i;
      continue;
    }
    unsigned sum = 0;
    for (int k = 0; k < 9; ++k) sum += b[i + k];
    if ((sum & 0xFF) != b[i + 9]) {
      ++i;
      continue;
    }
    std::size_t dlen = static_cast<std::size_t>(b[i + 6]) << 8 | b[i + 7];
    if (i + 12 + dlen > b.size()) break;
    if (b[i + 5] == 2) ++frames;
    i += 12 + dlen;
  }
  return frames;
}

TEST(EchoDialSlow, NothingAnsweringTimesOutAfter140Wakeups) {
  SocatPair pair;
  ASSERT_TRUE(pair.start());

  // Read what reaches the listener's end, answering nothing.
  int line = open(kMaster, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(line, 0);
  termios t;
  ASSERT_EQ(tcgetattr(line, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(line, TCSANOW, &t), 0);

  support::Child dial;
  ASSERT_TRUE(dial.start(HH_BINARY_DIR "/echodial", {"echodial"})) << dial.error();

  std::vector<std::uint8_t> seen;
  bool exited = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{line, POLLIN, 0}, {dial.pidfd(), POLLIN, 0}};
    if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      std::uint8_t buf[4096];
      ssize_t n = read(line, buf, sizeof buf);
      if (n > 0) seen.insert(seen.end(), buf, buf + n);
    }
    if (p[1].revents & POLLIN) exited = true;
  }
  dial.wait(0);  // reaps it, killed first when it is still running
  // Bytes still in flight through socat.
  linktest::Bytes rest = linktest::read_quiet(line, 200);
  seen.insert(seen.end(), rest.begin(), rest.end());
  close(line);

  ASSERT_TRUE(exited) << "echodial did not give up";
  EXPECT_EQ(dial.exit_code(), 1);
  EXPECT_EQ(dial.err(), std::string("pi_connect: ") + std::strerror(ETIMEDOUT) + "\n");
  EXPECT_EQ(count_padp_frames(seen), 140);
}

}  // namespace
