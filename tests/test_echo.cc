// The socket test pair run against each other over a linked pseudo-terminal
// pair made by socat under the programs' fixed names.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "echopair.h"
#include "linktest.h"

namespace {

using echopair::kMaster;
using echopair::kSlave;
using echopair::SocatPair;
using linktest::Child;

std::string make_dir() {
  char tmpl[] = "/tmp/hh-echo-XXXXXX";
  const char *d = mkdtemp(tmpl);
  return d ? d : "";
}

const std::string kListen = HH_BINARY_DIR "/echolisten";
const std::string kDial = HH_BINARY_DIR "/echodial";

struct PairCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> listen_env;
  std::vector<std::pair<std::string, std::string>> dial_env;
  bool traced;
};

class EchoPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(EchoPair, ExchangeOneMessageEachWay) {
  const PairCase &c = GetParam();
  SocatPair pair;
  ASSERT_TRUE(pair.start());
  std::string dir = make_dir();
  ASSERT_FALSE(dir.empty());

  // Start the listener and let it open its end before the dialer's first
  // wakeup, so no stale wakeups pile up ahead of it.
  char target[64] = {};
  ASSERT_GT(readlink(kMaster, target, sizeof target - 1), 0);
  int ino = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(inotify_add_watch(ino, target, IN_OPEN), 0);
  Child listen, dial;
  listen.start(kListen, c.listen_env, dir, "listen");
  pollfd p{ino, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "echolisten never opened " << kMaster;
  close(ino);
  dial.start(kDial, c.dial_env, dir, "dial");

  EXPECT_TRUE(dial.wait(60000)) << "echodial hung";
  EXPECT_TRUE(listen.wait(60000)) << "echolisten hung";
  EXPECT_EQ(listen.out(), "Sent from client\n");
  EXPECT_EQ(dial.out(), "Sent from server\n");
  EXPECT_EQ(listen.exit_code(), 0) << listen.err();
  EXPECT_EQ(dial.exit_code(), 0) << dial.err();
  if (c.traced) {
    EXPECT_NE(listen.err().find(": AbortSync\nResult: Whatever\n"), std::string::npos)
        << listen.err();
    EXPECT_NE(dial.err().find(": AbortSync\nResult: Whatever\n"), std::string::npos)
        << dial.err();
    // The sync is abandoned: neither side sends End-of-Sync on its way out.
    EXPECT_EQ(listen.err().find("EndOfSync"), std::string::npos) << listen.err();
    EXPECT_EQ(dial.err().find("EndOfSync"), std::string::npos) << dial.err();
  } else {
    EXPECT_EQ(listen.err(), "");
    EXPECT_EQ(dial.err(), "");
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoPair,
    ::testing::Values(PairCase{"Plain", {}, {}, false},
                      // The listener agrees to the dialer's 38,400 and both
                      // switch the line after the handshake.
                      PairCase{"RateChangeTraced",
                               {{"PILOTRATE", "57600"}, {"PILOTDLP", "1"}},
                               {{"PILOTDLP", "1"}},
                               true}),
    [](const auto &info) { return std::string(info.param.name); });

// Without the pair the fixed devices do not exist: each program reports the
// step that opens its port and exits with 1.
TEST(EchoDevice, MissingDeviceIsReported) {
  echopair::DevLock lock;
  ASSERT_GE(lock.fd, 0);
  if (access(kMaster, F_OK) == 0 || access(kSlave, F_OK) == 0)
    GTEST_SKIP() << "a pair is set up by hand";
  std::string dir = make_dir();
  ASSERT_FALSE(dir.empty());
  Child listen, dial;
  listen.start(kListen, {}, dir, "listen");
  ASSERT_TRUE(listen.wait(20000));
  dial.start(kDial, {}, dir, "dial");
  ASSERT_TRUE(dial.wait(20000));
  EXPECT_EQ(listen.exit_code(), 1);
  EXPECT_EQ(listen.err(), std::string("pi_bind: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(listen.out(), "");
  EXPECT_EQ(dial.exit_code(), 1);
  EXPECT_EQ(dial.err(), std::string("pi_connect: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(dial.out(), "");
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
