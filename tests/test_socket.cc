// The socket table and the socket interface: creation, configuration from
// the environment, lookups, closing and the exit hook.
#include <gtest/gtest.h>

#include "hhproto/dlp.h"
#include "hhproto/padp.h"
#include "hhproto/serial.h"
#include "hhproto/socket.h"
#include "linktest.h"
#include "support/alloc.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/port.h"

using namespace linktest;

namespace {

// The descriptor the next open would get.
int next_fd() {
  // POSIX hands out the lowest free number, so opening and closing at once tells which one comes
  // next. Two equal answers around a call show that the call left no descriptor open in that slot.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

class Socket : public testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : {"PILOTLOG", "PILOTLOGFILE", "PILOTRATE"}) unsetenv(v);
  }
  void TearDown() override {
    for (const char *v : {"PILOTLOG", "PILOTLOGFILE", "PILOTRATE", "PILOTDLP"}) unsetenv(v);
  }
};

TEST_F(Socket, ArgumentErrorsCreateNothing) {
  int before = next_fd();
  struct Args {
    int domain, type, protocol;
  };
  // Each triple is one value away from a pair of settings the other tests create sockets with, (1,
  // 16, 2) or (1, 48, 1). For example {1, 16, 3} has a wrong protocol and {2, 16, 2} a wrong
  // domain, so a check missing for one argument shows up here.
  for (Args a : {Args{1, 16, 3}, Args{2, 16, 2}, Args{1, 32, 2}, Args{0, 48, 1}, Args{1, 48, 0}}) {
    // Successful calls need not reset errno, and without this line the EINVAL of the previous
    // round could satisfy the check.
    errno = 0;
    EXPECT_EQ(pi_socket(a.domain, a.type, a.protocol), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(next_fd(), before);
  // A socket made by mistake would have taken the number in before, so that is the table entry to
  // look for.
  EXPECT_EQ(find_pi_socket(before), nullptr);
}

TEST_F(Socket, CreationDefaults) {
  int sd = pi_socket(1, 16, 2);
  ASSERT_GE(sd, 0);
  // The struct keyword is needed because the function pi_socket hides the type of the same name.
  struct pi_socket *ps = find_pi_socket(sd);
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(ps->sd, sd);
  EXPECT_EQ(ps->type, 16);
  EXPECT_EQ(ps->protocol, 2);
  EXPECT_EQ(ps->rate, 9600);
  EXPECT_EQ(ps->establishrate, 9600);
  EXPECT_EQ(ps->os2_read_timeout, 60);
  EXPECT_EQ(ps->os2_write_timeout, 60);
  EXPECT_EQ(ps->mac.fd, 0);
  EXPECT_EQ(ps->debuglog, nullptr);
  EXPECT_EQ(ps->xid, 0);
  EXPECT_EQ(ps->connected, 0);
  EXPECT_EQ(pi_version(sd), 0u);
  // The descriptor is the null device's handle.
  struct stat st, nul;
  ASSERT_EQ(fstat(sd, &st), 0);
  ASSERT_EQ(stat("/dev/null", &nul), 0);
  // st_rdev names the device behind a device node, so equal values mean sd is open on the null
  // device itself.
  EXPECT_EQ(st.st_rdev, nul.st_rdev);
  EXPECT_TRUE(fcntl(sd, F_GETFD) & FD_CLOEXEC);
  pi_close(sd);
}

TEST_F(Socket, LookupAndClose) {
  int a = pi_socket(1, 16, 2);
  int b = pi_socket(1, 48, 1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(pi_close(a), 0);
  EXPECT_EQ(find_pi_socket(a), nullptr);
  ASSERT_NE(find_pi_socket(b), nullptr);
  EXPECT_EQ(find_pi_socket(b)->sd, b);
  EXPECT_EQ(fcntl(a, F_GETFD), -1);  // its null device handle is closed
  errno = 0;
  EXPECT_EQ(pi_close(a), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(pi_close(b), 0);
}

TEST_F(Socket, EveryOperationOnAnUnknownDescriptorGivesEsrch) {
  // The number was valid a moment ago, so the calls below must fail on the table lookup and not on
  // an odd-looking argument.
  int sd = pi_socket(1, 16, 2);
  pi_close(sd);
  pi_sockaddr a{1, 3, "null"};
  char buf[4];
  int len;
  // The calls are wrapped in lambdas so that errno can be cleared right before each one runs; the
  // name tells which one failed.
  const std::pair<const char *, std::function<int()>> ops[] = {
      {"bind", [&] { return pi_bind(sd, &a, 16); }},
      {"listen", [&] { return pi_listen(sd, 1); }},
      {"accept", [&] { return pi_accept(sd, nullptr, nullptr); }},
      {"connect", [&] { return pi_connect(sd, &a, 16); }},
      {"send", [&] { return pi_send(sd, buf, 4, 0); }},
      {"recv", [&] { return pi_recv(sd, buf, 4, 0); }},
      {"read", [&] { return pi_read(sd, buf, 4); }},
      {"write", [&] { return pi_write(sd, buf, 4); }},
      {"tickle", [&] { return pi_tickle(sd); }},
      {"getsockname", [&] { return pi_getsockname(sd, &a, &len); }},
      {"getsockpeer", [&] { return pi_getsockpeer(sd, &a, &len); }},
  };
  for (const auto &op : ops) {
    errno = 0;
    EXPECT_EQ(op.second(), -1) << op.first;
    EXPECT_EQ(errno, ESRCH) << op.first;
  }
  errno = 0;
  // pi_version returns an unsigned value, so its failure is all ones instead of -1. It stands
  // outside the table because 0 is a valid answer for a socket that has not connected.
  EXPECT_EQ(pi_version(sd), 0xFFFFFFFFu);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Socket, ByteLogNameFromEnvironment) {
  // An empty value is enough: the variable's presence switches the log on, and the default file
  // name applies until PILOTLOGFILE gives another.
  setenv("PILOTLOG", "", 1);
  int a = pi_socket(1, 16, 2);
  EXPECT_STREQ(find_pi_socket(a)->debuglog, "PiDebug.log");
  setenv("PILOTLOGFILE", "/tmp/elsewhere.log", 1);
  int b = pi_socket(1, 16, 2);
  EXPECT_STREQ(find_pi_socket(b)->debuglog, "/tmp/elsewhere.log");
  // PILOTLOGFILE is still set here, which shows that a file name alone does not switch the log on.
  unsetenv("PILOTLOG");
  int c = pi_socket(1, 16, 2);
  EXPECT_EQ(find_pi_socket(c)->debuglog, nullptr);
  // Each socket keeps what the environment said when it was made.
  EXPECT_STREQ(find_pi_socket(a)->debuglog, "PiDebug.log");
  for (int sd : {a, b, c}) pi_close(sd);
}

TEST_F(Socket, DlpTraceSwitchesOnAndStaysOn) {
  // dlp_trace is global and not part of a socket, so it is set to a known value here and put back
  // to 0 at the end for the tests that follow.
  dlp_trace = 0;
  int a = pi_socket(1, 16, 2);
  EXPECT_EQ(dlp_trace, 0);
  setenv("PILOTDLP", "", 1);
  int b = pi_socket(1, 16, 2);
  EXPECT_EQ(dlp_trace, 1);
  unsetenv("PILOTDLP");
  int c = pi_socket(1, 16, 2);
  EXPECT_EQ(dlp_trace, 1);
  dlp_trace = 0;
  for (int sd : {a, b, c}) pi_close(sd);
}

TEST_F(Socket, PilotRate) {
  struct Case {
    const char *value;
    int rate;
  };
  // Leading blanks are skipped and reading stops at the first non-digit, so "57600baud" gives
  // 57600. Text without a number, zero and negative values fall back to 9600, and a number too
  // large for int is held at 2147483647.
  for (Case c :
       {Case{"19200", 19200}, Case{"57600baud", 57600}, Case{" 38400", 38400}, Case{"abc", 9600},
        Case{"0", 9600}, Case{"", 9600}, Case{"-5", 9600}, Case{"99999999999999999999", 2147483647}}) {
    setenv("PILOTRATE", c.value, 1);
    int sd = pi_socket(1, 16, 2);
    EXPECT_EQ(find_pi_socket(sd)->establishrate, c.rate) << c.value;
    // The variable changes establishrate alone; rate stays at 9600 on a socket that has just been
    // made.
    EXPECT_EQ(find_pi_socket(sd)->rate, 9600) << c.value;
    pi_close(sd);
  }
}

TEST_F(Socket, RawSocketIgnoresPilotRate) {
  setenv("PILOTRATE", "19200", 1);
  int sd = pi_socket(1, 48, 1);
  struct pi_socket *ps = find_pi_socket(sd);
  EXPECT_EQ(ps->rate, 57600);
  EXPECT_EQ(ps->establishrate, 57600);
  // Accept returns at once without reading; tickles are refused.
  EXPECT_EQ(pi_accept(sd, nullptr, nullptr), sd);
  EXPECT_EQ(ps->rx_errors, 0);
  EXPECT_EQ(ps->initiator, 0);
  errno = 0;
  EXPECT_EQ(pi_tickle(sd), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // Raw messages go to the debugger packet module: without a port a packet
  // goes nowhere and a read gives no packet instead of waiting for good.
  unsigned char b[4] = {};
  EXPECT_EQ(pi_write(sd, b, 4), 0);
  // The transaction number moves on even though the write reported 0 bytes.
  EXPECT_EQ(ps->xid, 1);
  EXPECT_EQ(pi_read(sd, b, 4), 0);
  pi_close(sd);
}

TEST_F(Socket, NamesAndPeer) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int sd = pi_socket(1, 48, 1);
  EXPECT_EQ(pi_getsockname(sd, nullptr, nullptr), 0);
  pi_sockaddr a = support::port_address(pty.name);
  ASSERT_EQ(pi_bind(sd, &a, 16), 0);
  EXPECT_EQ(pty.speed(), B57600);
  pi_sockaddr got{};
  int len = 0;
  ASSERT_EQ(pi_getsockname(sd, &got, &len), 0);
  EXPECT_EQ(len, 16);
  EXPECT_STREQ(got.device, a.device);
  EXPECT_EQ(got.port, 3);
  // The remote port is set by hand to differ from the local 3, so a getsockpeer that returned the
  // local address would be caught.
  find_pi_socket(sd)->raddr.port = 9;
  ASSERT_EQ(pi_getsockpeer(sd, &got, &len), 0);
  EXPECT_EQ(got.port, 9);
  EXPECT_EQ(pi_listen(sd, 1), 0);
  EXPECT_EQ(pi_close(sd), 0);
}

TEST_F(Socket, TickleLeavesAtOnce) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int sd = pi_socket(1, 16, 2);
  struct pi_socket *ps = find_pi_socket(sd);
  attach(ps, pty);
  // A known xid makes the expected frame predictable: 0x21 must come back as its first field.
  ps->xid = 0x21;
  EXPECT_EQ(pi_tickle(sd), 0);
  EXPECT_EQ(ps->txq, nullptr);
  Parsed p = parse(read_quiet(pty.master, 50));
  ASSERT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(p.frames[0], padp_frame(0x21, 4, 0xC0, 0));
  pi_close(sd);
}

TEST_F(Socket, RecordAllocationFailureGivesEnomem) {
  int before = next_fd();
  pi_set_allocator(support::no_memory);
  errno = 0;
  int sd = pi_socket(1, 16, 2);
  // The allocator is global, so it is put back before the checks and before another test can
  // allocate.
  pi_set_allocator(nullptr);
  EXPECT_EQ(sd, -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(next_fd(), before);
}

// A line on which no handheld speaks, under a clock that jumps 449 seconds
// at every look, so the 450-second wait passes after one port read.
TEST_F(Socket, AcceptWithoutWakeupTimesOut) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int sd = pi_socket(1, 16, 2);
  attach(find_pi_socket(sd), pty);
  clock_ms = 0;
  pi_set_clock(stepping_clock);
  support::Capture cap(STDERR_FILENO);
  errno = 0;
  EXPECT_EQ(pi_accept(sd, nullptr, nullptr), -1);
  cap.take();
  // The stepping clock is removed here so that the close below and later tests do not run on it.
  pi_set_clock(nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  // A failed accept does not close the socket; the caller still owns it and has to call pi_close.
  ASSERT_NE(find_pi_socket(sd), nullptr);  // still listed
  EXPECT_EQ(find_pi_socket(sd)->connected, 0);
  EXPECT_EQ(pi_close(sd), 0);
}

TEST_F(Socket, CloseReleasesWhatIsStillQueued) {
  int sd = pi_socket(1, 16, 2);
  struct pi_socket *ps = find_pi_socket(sd);
  // A whole frame ends up in rxq, while the five bytes fed next leave a partly filled buffer in
  // mac.rxb. With the unsent txq entry, close has three separate things to release.
  feed(ps, padp_frame(1, 1, 0xC0, 0));
  Bytes f = padp_frame(2, 1, 0xC0, 0);
  feed(ps, Bytes(f.begin(), f.begin() + 5));  // a frame under way
  // The buffer comes from pi_malloc because the socket takes it over and releases it with the
  // library's own allocator.
  auto *skb = static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb)));
  slp_tx(ps, skb, 0);  // queued while no port is open
  ASSERT_NE(ps->rxq, nullptr);
  ASSERT_NE(ps->mac.rxb, nullptr);
  ASSERT_NE(ps->txq, nullptr);
  EXPECT_EQ(pi_close(sd), 0);  // the sanitizer build checks nothing leaks
}

TEST_F(Socket, ExitHookClosesEverySocketOldestFirst) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  support::Child child;
  ASSERT_TRUE(child.start_function([&] {
    int first = pi_socket(1, 16, 2);
    int second = pi_socket(1, 16, 2);
    // The sockets are attached and given their data in reverse, second before first. Frames
    // arriving as 1, 2 therefore prove that the hook follows the order of creation and not that of
    // queueing.
    for (int sd : {second, first}) {
      struct pi_socket *ps = find_pi_socket(sd);
      attach(ps, pty);
      ps->xid = std::uint8_t(sd == first ? 1 : 2);
      slp_tx(ps, static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb))), 0);
    }
    // std::exit runs the exit handlers, which _exit would skip. The return after it is never
    // reached and just gives the lambda its int result.
    std::exit(0);  // the hook flushes each socket as it closes it
    return 0;
  })) << child.error();
  std::vector<int> ids;
  Bytes in;
  // The terminal is drained while the child runs, so that its flush cannot block on a full buffer.
  while (!child.done()) {
    Bytes got = read_quiet(pty.master, 20);
    in.insert(in.end(), got.begin(), got.end());
  }
  // Bytes may arrive between the last read in the loop and the child's end, so one more read
  // collects them.
  Bytes got = read_quiet(pty.master, 50);
  in.insert(in.end(), got.begin(), got.end());
  ASSERT_TRUE(child.succeeded()) << child.report();
  Parsed p = parse(in);
  ASSERT_EQ(p.frames.size(), 2u);
  EXPECT_EQ(frame_id(p.frames[0]), 1);
  EXPECT_EQ(frame_id(p.frames[1]), 2);
}

TEST_F(Socket, ForkedChildOnlyReleasesItsCopies) {
  // The socket is made before the fork, so the child inherits both the table entry and the open
  // descriptor, and its exit hook finds a socket it did not create.
  int sd = pi_socket(1, 16, 2);
  support::Child child;
  ASSERT_TRUE(child.start_function([&] {
    std::exit(0);
    return 0;
  })) << child.error();
  ASSERT_TRUE(child.wait(60000));
  ASSERT_TRUE(child.succeeded()) << child.report();
  EXPECT_EQ(child.err(), "");
  // Fork copies memory and the descriptor table, so what the child released must leave the
  // parent's record listed and its descriptor open.
  ASSERT_NE(find_pi_socket(sd), nullptr);
  EXPECT_EQ(fcntl(sd, F_GETFD) >= 0, true);
  pi_close(sd);
}

}  // namespace
