// The socket test pair run against each other over a linked pseudo-terminal
// pair made by socat under the programs' fixed names.
#include <gtest/gtest.h>

#include <ostream>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "echopair.h"
#include "support/child.h"

namespace {

using echopair::kMaster;
using echopair::kSlave;
using echopair::SocatPair;
using support::Child;

const std::string kListen = HH_BINARY_DIR "/echolisten";
const std::string kDial = HH_BINARY_DIR "/echodial";

// Starts `prog` and waits until it has opened the device behind `link`.
::testing::AssertionResult start_and_wait_open(Child &c, const std::string &prog, const support::Env &env,
                                               const char *tag, const char *link) {
  char target[64] = {};
  if (readlink(link, target, sizeof target - 1) <= 0)
    return ::testing::AssertionFailure() << link << " is no link";
  int ino = inotify_init1(IN_CLOEXEC);
  if (ino < 0 || inotify_add_watch(ino, target, IN_OPEN) < 0)
    return ::testing::AssertionFailure() << "inotify on " << target;
  if (!c.start(prog, {}, {.env = env})) {
    close(ino);
    return ::testing::AssertionFailure() << tag << ": " << c.error();
  }
  pollfd p{ino, POLLIN, 0};
  bool opened = poll(&p, 1, 10000) == 1;
  close(ino);
  if (!opened) return ::testing::AssertionFailure() << tag << " never opened " << link;
  return ::testing::AssertionSuccess();
}

void expect_exchanged(Child &listen, Child &dial) {
  EXPECT_TRUE(dial.wait(60000)) << "echodial hung";
  EXPECT_TRUE(listen.wait(60000)) << "echolisten hung";
  EXPECT_EQ(listen.out(), "Sent from client\n");
  EXPECT_EQ(dial.out(), "Sent from server\n");
  EXPECT_EQ(listen.exit_code(), 0) << listen.err();
  EXPECT_EQ(dial.exit_code(), 0) << dial.err();
}

struct PairCase {
  const char *name;
  support::Env listen_env;
  support::Env dial_env;
  bool traced;
};
// Failure reports name the case, not its bytes.
void PrintTo(const PairCase &c, std::ostream *os) { *os << c.name; }

class EchoPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(EchoPair, ExchangeOneMessageEachWay) {
  const PairCase &c = GetParam();
  SocatPair pair;
  ASSERT_TRUE(pair.start());

  // The listener opens its end first, the usual order.
  Child listen, dial;
  ASSERT_TRUE(start_and_wait_open(listen, kListen, c.listen_env, "listen", kMaster));
  ASSERT_TRUE(dial.start(kDial, {}, {.env = c.dial_env})) << dial.error();
  expect_exchanged(listen, dial);
  if (c.traced) {
    EXPECT_NE(listen.err().find(": AbortSync\nResult: Whatever\n"), std::string::npos) << listen.err();
    EXPECT_NE(dial.err().find(": AbortSync\nResult: Whatever\n"), std::string::npos) << dial.err();
    // The sync is abandoned: neither side sends End-of-Sync on its way out.
    EXPECT_EQ(listen.err().find("EndOfSync"), std::string::npos) << listen.err();
    EXPECT_EQ(dial.err().find("EndOfSync"), std::string::npos) << dial.err();
  } else {
    EXPECT_EQ(listen.err(), "");
    EXPECT_EQ(dial.err(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EchoPair,
                         ::testing::Values(PairCase{"Plain", {}, {}, false},
                                           // The listener agrees to the dialer's 38,400 and both
                                           // switch the line after the handshake.
                                           PairCase{"RateChangeTraced",
                                                    {{"PILOTRATE", "57600"}, {"PILOTDLP", "1"}},
                                                    {{"PILOTDLP", "1"}},
                                                    true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The dialer's wakeups pile up on the listener's line before it listens:
// they are no connection, and the next one is answered.
TEST(EchoPairOrder, DialerStartedBeforeTheListener) {
  SocatPair pair;
  ASSERT_TRUE(pair.start());
  Child listen, dial;
  ASSERT_TRUE(start_and_wait_open(dial, kDial, {}, "dial", kSlave));
  usleep(2500 * 1000);
  ASSERT_TRUE(listen.start(kListen)) << listen.error();
  expect_exchanged(listen, dial);
  EXPECT_EQ(listen.err(), "");
  EXPECT_EQ(dial.err(), "");
}

// A dialer interrupted while it sends wakeups leaves them on the line; the
// next pair does not take them for its own.
TEST(EchoPairOrder, InterruptedDialerLeavesNothingForTheNextPair) {
  SocatPair pair;
  ASSERT_TRUE(pair.start());
  Child first;
  ASSERT_TRUE(start_and_wait_open(first, kDial, {}, "first", kSlave));
  usleep(2500 * 1000);  // the port settles in 1 s, then a wakeup every 0.4 s
  first.signal(SIGINT);
  first.wait(10000);
  ASSERT_TRUE(WIFSIGNALED(first.status())) << first.err();

  Child listen, dial;
  ASSERT_TRUE(start_and_wait_open(listen, kListen, {}, "listen", kMaster));
  ASSERT_TRUE(dial.start(kDial)) << dial.error();
  // A dialer misled by stale frames would wait out its 450-s message wait.
  expect_exchanged(listen, dial);
  EXPECT_EQ(listen.err(), "");
  EXPECT_EQ(dial.err(), "");
}

// Without the pair the fixed devices do not exist: each program reports the
// step that opens its port and exits with 1.
TEST(EchoDevice, MissingDeviceIsReported) {
  echopair::DevLock lock;
  ASSERT_GE(lock.fd, 0);
  if (access(kMaster, F_OK) == 0 || access(kSlave, F_OK) == 0) GTEST_SKIP() << "a pair is set up by hand";
  Child listen, dial;
  ASSERT_TRUE(listen.start(kListen)) << listen.error();
  ASSERT_TRUE(listen.wait(20000));
  ASSERT_TRUE(dial.start(kDial)) << dial.error();
  ASSERT_TRUE(dial.wait(20000));
  EXPECT_EQ(listen.exit_code(), 1);
  EXPECT_EQ(listen.err(), std::string("pi_bind: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(listen.out(), "");
  EXPECT_EQ(dial.exit_code(), 1);
  EXPECT_EQ(dial.err(), std::string("pi_connect: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(dial.out(), "");
}

}  // namespace
