// Debugger packets on a raw socket over a pseudo-terminal whose master the
// test plays: the packet prefix and transaction IDs, each command's request
// bytes and reply test, the memory loops, register and state blocks, and
// remote trap calls with their parameter blocks.
#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <functional>
#include <thread>

#include "hhproto/socket.h"
#include "hhproto/syspkt.h"
#include "linktest.h"
#include "support/bytes.h"
#include "support/port.h"
#include "vhh/debugger.h"

using namespace linktest;

namespace {

using support::cat;

using support::be16;
using support::be32;

// Strips the 10-byte SLP header and the 2-byte checksum at the end, so f must be a whole frame of
// at least 12 bytes.
Bytes body_of(const Bytes &f) { return Bytes(f.begin() + 10, f.end() - 2); }

// The first n bytes of b, and what follows them.
Bytes head(const Bytes &b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }
// n must not exceed b.size(), as in head; neither helper checks it.
Bytes tail(const Bytes &b, std::size_t n) { return Bytes(b.begin() + long(n), b.end()); }

// A raw socket on the slave of a fresh pseudo-terminal. Replies are queued
// on the master before the command runs: the command reads them after its
// request has gone out, as it would a real answer.
class RawLine : public testing::Test {
 protected:
  Pty pty;
  int sd = -1;
  struct pi_socket *ps = nullptr;

  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    sd = pi_socket(PI_AF_SLP, piSocketRaw, PI_PF_SLP);
    ASSERT_GE(sd, 0);
    // The tests reach into the socket's own structure to set and read the transaction ID and the
    // ports, which the call interface does not show them.
    ps = find_pi_socket(sd);
    attach(ps, pty);
  }
  void TearDown() override { pi_close(sd); }

  // A frame from the handheld's SLP socket `socket` to the same socket.
  void reply(const Bytes &body, int socket = 0, int type = 0, int id = 0x42) {
    write_all(pty.master, frame(socket, socket, type, id, body));
  }
  // The frames the desktop has sent.
  std::vector<Bytes> sent() { return parse(read_quiet(pty.master, 50)).frames; }
  // Their bodies, each checked to go from `socket` to `socket` as type 0.
  std::vector<Bytes> bodies(int socket = 0) {
    // Calling this takes the frames off the line, so a second call sees just what was sent after
    // the first. A wrong address is reported but the body is still collected, which lets the
    // caller's comparison fail with the full list.
    std::vector<Bytes> out;
    for (const Bytes &f : sent()) {
      EXPECT_EQ(f[3], socket);
      EXPECT_EQ(f[4], socket);
      EXPECT_EQ(f[5], 0);
      out.push_back(body_of(f));
    }
    return out;
  }
  // True when bytes from the handheld still wait on the line (nothing
  // read them).
  bool unread_frame() {
    // Bytes may already have moved from the descriptor into the socket's receive queue, so both
    // places are looked at. The poll gives the pseudo-terminal a moment to deliver.
    if (ps->rxq) return true;
    pollfd p{ps->mac.fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }
};

// Packet prefix and transaction IDs.

TEST_F(RawLine, PrefixAddressesTheFrameAndTheIdSkipsZeroAndFF) {
  // The next ID is the last one plus one, unless that gives 0xFF: 0x41 leads to 0x42, but 0xFE
  // leads to 0x11. Setting xid directly reaches these edges without hundreds of writes.
  struct Case {
    int xid_before, id_sent;
  } cases[] = {{0, 1}, {0x10, 0x11}, {0x41, 0x42}, {0xFE, 0x11}};
  // Byte 0 is the local port and byte 1 the remote one, so {5, 7} leaves as a frame to 7 from 5.
  // Byte 2 is the type, and the frame body starts at byte 4.
  unsigned char msg[] = {5, 7, 9, 0xAB, 1, 2, 3};  // byte 3 is not used
  for (const Case &c : cases) {
    ps->xid = std::uint8_t(c.xid_before);
    EXPECT_EQ(pi_write(sd, msg, sizeof msg), 0);
    // Emptying the line in each round is what lets the next line insist on exactly one frame.
    std::vector<Bytes> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], frame(7, 5, 9, c.id_sent, {1, 2, 3})) << c.xid_before;
  }
  // An incoming frame sets the ID; 0xFF is followed by 0x11.
  reply({0x7F, 0}, 1, 0, 0xFF);
  unsigned char buf[16];
  // Four prefix bytes and the two body bytes make 6. Reading also takes over the frame's ID, so
  // the write below counts on from 0xFF and not from the ID last sent.
  ASSERT_EQ(pi_read(sd, buf, sizeof buf), 6);
  EXPECT_EQ(ps->xid, 0xFF);
  EXPECT_EQ(pi_write(sd, msg, sizeof msg), 0);
  EXPECT_EQ(frame_id(sent().at(0)), 0x11);
}

TEST_F(RawLine, ReceivedPacketIsPrefixedWithTheFrameHeaderWhateverItCarries) {
  write_all(pty.master, frame(1, 4, 0, 0x37, {0x7F, 0, 'h', 'i', 0}));
  write_all(pty.master, padp_frame(0x38, 1, 0xC0, 2, {9, 9}));  // not filtered out
  unsigned char buf[64];
  ASSERT_EQ(pi_read(sd, buf, sizeof buf), 9);
  EXPECT_EQ(Bytes(buf, buf + 9), (Bytes{1, 4, 0, 0x37, 0x7F, 0, 'h', 'i', 0}));
  // Reading readdresses the socket: the frame's destination becomes the local port and its source
  // the remote one. The prefix keeps that order, so it has the same layout as the one a write
  // takes.
  EXPECT_EQ(ps->laddr.port, 1);
  EXPECT_EQ(ps->raddr.port, 4);
  EXPECT_EQ(ps->xid, 0x37);
  // The PADP header arrives as plain data: 4 prefix bytes, 4 header bytes and 2 data bytes make
  // 10.
  ASSERT_EQ(pi_read(sd, buf, sizeof buf), 10);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{3, 3, 2, 0x38}));
}

TEST_F(RawLine, PacketLongerThanTheBufferIsCutAndItsRestDropped) {
  reply(pattern(20, 3));
  reply({0x81, 0, 9});
  reply({0x82, 0});
  unsigned char buf[32];
  std::memset(buf, 0xEE, sizeof buf);
  // The whole packet would be 4 + 20 = 24 bytes. A buffer of 10 takes the prefix and 6 body bytes,
  // and the result is the number stored, not the packet's full length.
  ASSERT_EQ(pi_read(sd, buf, 10), 10);
  EXPECT_EQ(Bytes(buf, buf + 10), cat({{0, 0, 0, 0x42}, head(pattern(20, 3), 6)}));
  EXPECT_EQ(buf[10], 0xEE);
  // The next read starts at the next packet, not inside the cut one.
  ASSERT_EQ(pi_read(sd, buf, sizeof buf), 7);
  EXPECT_EQ(buf[6], 9);
  std::memset(buf, 0xEE, sizeof buf);
  // Even a buffer smaller than the prefix is respected: two prefix bytes are stored and the 0xEE
  // after them survives.
  EXPECT_EQ(pi_read(sd, buf, 2), 2);
  EXPECT_EQ(buf[2], 0xEE);
}

TEST_F(RawLine, FailedPortReadEndsTheWaitWithoutAPacket) {
  close(pty.master);  // the line hangs up
  pty.master = -1;
  unsigned char buf[16];
  // A lost line gives 0 here, not -1. The debugger command below then sees a reply of no length
  // and fails its own test, so its caller gets 0 as well.
  EXPECT_EQ(pi_read(sd, buf, sizeof buf), 0);
  EXPECT_EQ(sys_ToggleDbgBreaks(sd), 0);
}

// A signal handler may portably write little more than an object of this type. The socket code is
// given its address and watches it during a wait.
volatile std::sig_atomic_t stop_flag = 0;

void on_signal(int) { stop_flag = 1; }

TEST_F(RawLine, InterruptFlagEndsAWaitInProgress) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  stop_flag = 0;
  syspkt_set_interrupt(&stop_flag);
  pthread_t waiter = pthread_self();
  std::thread later([waiter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(waiter, SIGUSR1);
  });
  unsigned char buf[16];
  EXPECT_EQ(pi_read(sd, buf, sizeof buf), 0);
  later.join();
  sigaction(SIGUSR1, &old, nullptr);
  // Once the flag is down again the socket waits for packets as before.
  stop_flag = 0;
  reply({0x8D, 0, 1});
  EXPECT_EQ(pi_read(sd, buf, sizeof buf), 7);
  syspkt_set_interrupt(nullptr);
}

TEST_F(RawLine, UnsendablePacketsAreRefused) {
  // One byte more than the largest packet: sizeof big is refused, and sizeof big - 1 further down
  // is the largest length that goes out.
  unsigned char big[int(SYSPKT_PREFIX) + SLP_MAX_BODY + 1] = {};
  struct Case {
    const char *name;
    void *msg;
    int len, err;
  } cases[] = {{"shorter than the prefix", big, 3, EMSGSIZE},
               {"body over one frame", big, int(sizeof big), EMSGSIZE},
               {"no message", nullptr, 6, EINVAL}};
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(pi_write(sd, c.msg, c.len), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
  }
  EXPECT_EQ(pi_write(sd, big, int(sizeof big) - 1), 0);  // exactly one full frame
  std::vector<Bytes> f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(body_len(f[0]), SLP_MAX_BODY);
  // The socket began at ID 0 and the one accepted write moved it to 1, so the length and null
  // checks must come before the ID is advanced.
  EXPECT_EQ(ps->xid, 1);  // refused packets used no ID
}

// Requests and their replies.

Pilot_registers sample_registers() {
  // Every register gets its own value, so two that change places in packing or unpacking cannot go
  // unnoticed.
  Pilot_registers r{};
  for (int i = 0; i < 8; i++) r.D[i] = 0xD0000000u + std::uint32_t(i);
  for (int i = 0; i < 7; i++) r.A[i] = 0xA0000000u + std::uint32_t(i);
  r.USP = 0x11111111;
  r.SSP = 0x22222222;
  r.PC = 0x00C0FFEE;
  r.SR = 0xABCD2700;  // only 0x2700 travels
  return r;
}

// The wire block of sample_registers(), written out by hand.
Bytes sample_register_block() {
  // Wire order is eight D and seven A values, USP, SSP, PC and a two-byte SR: 32 + 28 + 12 + 2 =
  // 74 bytes. It is built without the packing code, so an error there cannot hide in the expected
  // block too.
  Bytes b;
  for (int i = 0; i < 8; i++) b = cat({b, be32(0xD0000000u + std::uint32_t(i))});
  for (int i = 0; i < 7; i++) b = cat({b, be32(0xA0000000u + std::uint32_t(i))});
  return cat({b, be32(0x11111111), be32(0x22222222), be32(0x00C0FFEE), {0x27, 0x00}});
}

struct Command {
  const char *name;
  std::vector<Bytes> replies;  // from socket 0, queued before the call
  std::function<int(int sd)> call;
  int result;
  int socket;                   // where the requests go
  std::vector<Bytes> requests;  // their bodies
};

void PrintTo(const Command &c, std::ostream *os) { *os << c.name; }

class Commands : public RawLine, public testing::WithParamInterface<Command> {};

TEST_P(Commands, SendExactRequestsAndTestTheirReplies) {
  const Command &c = GetParam();
  // Queued before the call because the command blocks in the same thread; with nothing on the line
  // it would have no answer to read.
  for (const Bytes &r : c.replies) reply(r);
  EXPECT_EQ(c.call(sd), c.result);
  // The whole list is compared, so an extra, missing or reordered request fails as surely as a
  // wrong byte.
  EXPECT_EQ(bodies(c.socket), c.requests);
  EXPECT_FALSE(unread_frame()) << "every reply is read, and only one per request";
}

// These stand at namespace scope so that the lambdas in the table can use them without capturing
// anything.
Pilot_registers regs = sample_registers();
Pilot_watch watch{0x1000, 0x20, 0xCAFEBABE};
// The four entries left out are zero and still travel, six bytes each, which is the Bytes(24, 0)
// in the table. Of the flag 0x102 just the low byte, 2, is sent.
Pilot_breakpoint breaks[6] = {{0x12345678, 1}, {0xABCD, 0x102}};
int traps_out[5] = {0xA043, 0x1A044, 0, 7, 0xFFFF};
unsigned char three[] = {1, 2, 3};

const Command commands[] = {
    {"QueryState", {}, [](int sd) { return sys_QueryState(sd); }, 0, 0, {{0x00, 0}}},
    {"Step", {}, [](int sd) { return sys_Step(sd); }, 0, 0, {{0x03, 0}}},
    {"ContinueWithoutRegistersIgnoresTheWatch",
     {},
     [](int sd) { return sys_Continue(sd, nullptr, &watch); },
     0,
     0,
     {{0x07, 0}}},
    {"ContinueWithRegistersAndWatch",
     {},
     [](int sd) { return sys_Continue(sd, &regs, &watch); },
     0,
     0,
     {cat({{0x07, 0}, sample_register_block(), {1, 0}, be32(0x1000), be32(0x20), be32(0xCAFEBABE)})}},
    {"ContinueWithRegistersOnly",
     {},
     [](int sd) { return sys_Continue(sd, &regs, nullptr); },
     0,
     0,
     {cat({{0x07, 0}, sample_register_block(), {0, 0}, Bytes(12, 0)})}},
    {"SetBreakpoints",
     {{0x8C, 0}},
     [](int sd) { return sys_SetBreakpoints(sd, breaks); },
     1,
     0,
     {cat({{0x0C, 0}, be32(0x12345678), {1, 0}, be32(0xABCD), {2, 0}, Bytes(24, 0)})}},
    {"SetBreakpointsTakesAFiveByteReply",
     {{0x8C}},
     [](int sd) { return sys_SetBreakpoints(sd, breaks); },
     1,
     0,
     {cat({{0x0C, 0}, be32(0x12345678), {1, 0}, be32(0xABCD), {2, 0}, Bytes(24, 0)})}},
    {"SetBreakpointsOtherCommand",
     {{0x8D, 0}},
     [](int sd) { return sys_SetBreakpoints(sd, breaks); },
     0,
     0,
     {cat({{0x0C, 0}, be32(0x12345678), {1, 0}, be32(0xABCD), {2, 0}, Bytes(24, 0)})}},
    {"ToggleDbgBreaks",
     {{0x8D, 0, 0xA5}},
     [](int sd) { return sys_ToggleDbgBreaks(sd); },
     0xA5,
     0,
     {{0x0D, 0}}},
    {"ToggleDbgBreaksShortReply",
     {{0x8D, 0}},
     [](int sd) { return sys_ToggleDbgBreaks(sd); },
     0,
     0,
     {{0x0D, 0}}},
    {"GetTrapBreaks",
     {cat({{0x90, 0}, be16(0xA001), be16(2), be16(3), be16(4), be16(0xFFFF)})},
     [](int sd) {
       int t[5] = {};
       int r = sys_GetTrapBreaks(sd, t);
       return r == 1 && t[0] == 0xA001 && t[1] == 2 && t[4] == 0xFFFF ? 1 : -100;
     },
     1,
     0,
     {{0x10, 0}}},
    {"GetTrapBreaksFifteenBytesLeavesTrapsUntouched",
     {cat({{0x90, 0}, Bytes(9, 1)})},
     [](int sd) {
       int t[5] = {-1, -1, -1, -1, -1};
       int r = sys_GetTrapBreaks(sd, t);
       for (int v : t)
         if (v != -1) return -100;
       return r;
     },
     0,
     0,
     {{0x10, 0}}},
    {"SetTrapBreaks",
     {{0x91, 0}},
     [](int sd) { return sys_SetTrapBreaks(sd, traps_out); },
     1,
     0,
     {cat({{0x11, 0}, be16(0xA043), be16(0xA044), be16(0), be16(7), be16(0xFFFF)})}},
    {"SetTrapBreaksOtherCommand",
     {{0x90, 0}},
     [](int sd) { return sys_SetTrapBreaks(sd, traps_out); },
     0,
     0,
     {cat({{0x11, 0}, be16(0xA043), be16(0xA044), be16(0), be16(7), be16(0xFFFF)})}},
    {"ReadMemory",
     {{0x81, 0, 9, 8, 7, 6}},
     [](int sd) {
       unsigned char d[4] = {};
       int r = sys_ReadMemory(sd, 0x00012345, 4, d);
       return Bytes(d, d + 4) == Bytes{9, 8, 7, 6} ? r : -100;
     },
     4,
     0,
     {cat({{0x01, 0}, be32(0x12345), be16(4)})}},
    {"ReadMemoryShortReply",
     {{0x81, 0, 9, 8, 7}},
     [](int sd) {
       unsigned char d[4] = {};
       return sys_ReadMemory(sd, 0x00012345, 4, d);
     },
     0,
     0,
     {cat({{0x01, 0}, be32(0x12345), be16(4)})}},
    {"ReadMemoryLongReply",
     {{0x81, 0, 9, 8, 7, 6, 5}},
     [](int sd) {
       unsigned char d[4] = {};
       return sys_ReadMemory(sd, 0x00012345, 4, d);
     },
     0,
     0,
     {cat({{0x01, 0}, be32(0x12345), be16(4)})}},
    {"ReadMemoryOfNothingStillAsks",
     {{0x81, 0}},
     [](int sd) { return sys_ReadMemory(sd, 0x10, 0, nullptr); },
     0,
     0,
     {cat({{0x01, 0}, be32(0x10), be16(0)})}},
    {"WriteMemory",
     {{0x82, 0}},
     [](int sd) { return sys_WriteMemory(sd, 0x2000, 3, three); },
     3,
     0,
     {cat({{0x02, 0}, be32(0x2000), be16(3), {1, 2, 3}})}},
    {"WriteMemoryFiveByteReply",
     {{0x82}},
     [](int sd) { return sys_WriteMemory(sd, 0x2000, 3, three); },
     0,
     0,
     {cat({{0x02, 0}, be32(0x2000), be16(3), {1, 2, 3}})}},
    {"WriteMemoryOtherCommand",
     {{0x81, 0}},
     [](int sd) { return sys_WriteMemory(sd, 0x2000, 3, three); },
     0,
     0,
     {cat({{0x02, 0}, be32(0x2000), be16(3), {1, 2, 3}})}},
    {"Find",
     {cat({{0x93, 0}, be32(0x1234), {1, 0}})},
     [](int sd) {
       unsigned long at = 0;
       int r = sys_Find(sd, 0x1000, 0x2000, 3, 0x101, const_cast<char *>("abc"), &at);
       return at == 0x1234 ? r : -100;
     },
     1,
     0,
     {cat({{0x13, 0}, be32(0x1000), be32(0x2000), be16(3), {1, 'a', 'b', 'c'}})}},
    {"FindOtherCommandLeavesFoundUntouched",
     {cat({{0x91, 0}, be32(0x1234), {1, 0}})},
     [](int sd) {
       unsigned long at = 77;
       int r = sys_Find(sd, 0x1000, 0x2000, 1, 0, const_cast<char *>("a"), &at);
       return at == 77 ? r : -100;
     },
     0,
     0,
     {cat({{0x13, 0}, be32(0x1000), be32(0x2000), be16(1), {0, 'a'}})}},
    {"FindShortReply",
     {cat({{0x93, 0}, be32(0x1234)})},
     [](int sd) {
       unsigned long at = 77;
       int r = sys_Find(sd, 0, 0, 0, 0, nullptr, &at);
       return at == 77 ? r : -100;
     },
     0,
     0,
     {cat({{0x13, 0}, be32(0), be32(0), be16(0), {0}})}},
    {"RemoteEvent",
     {},
     [](int sd) { return sys_RemoteEvent(sd, 0x101, 5, 170, 0x201, 0x1FFFF, 'a', 0x10); },
     0,
     2,
     {{0x0D, 0, 1, 0, 0, 5, 0, 170, 1, 0, 0xFF, 0xFF, 0, 'a', 0, 0x10}}},
};

// The names become parts of test names, so they must be unique within the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Debugger, Commands, testing::ValuesIn(commands),
                         [](const testing::TestParamInfo<Command> &i) { return std::string(i.param.name); });

TEST_F(RawLine, ConsoleMessageBeforeTheReplyFailsTheCommand) {
  reply({0x7F, 0, 'b', 'o', 'o', 't', 0}, 1);
  reply({0x8C, 0});
  // One packet is read per request and none is skipped. The console text has command 0x7F where
  // 0x8C is expected, so the call gives up at once with 0.
  EXPECT_EQ(sys_SetBreakpoints(sd, breaks), 0);
  EXPECT_TRUE(unread_frame());  // the real reply comes too late
}

TEST_F(RawLine, ReadMemoryInChunks) {
  Bytes mem = pattern(300, 11);
  reply(cat({{0x81, 0}, Bytes(mem.begin(), mem.begin() + 256)}));
  reply(cat({{0x81, 0}, Bytes(mem.begin() + 256, mem.end())}));
  Bytes got(300);
  // 300 bytes go as 256 and 44. The second address is 0xFFFFFF00 + 0x100, which is 0 in 32 bits;
  // where unsigned long has 64 bits the sum would not wrap by itself.
  EXPECT_EQ(sys_ReadMemory(sd, 0xFFFFFF00, 300, got.data()), 300);
  EXPECT_EQ(got, mem);
  // The address wraps at 32 bits as the handheld's does.
  EXPECT_EQ(bodies(), (std::vector<Bytes>{cat({{0x01, 0}, be32(0xFFFFFF00), be16(256)}),
                                          cat({{0x01, 0}, be32(0x00000000), be16(44)})}));

  reply(cat({{0x81, 0}, Bytes(256, 1)}));
  reply(cat({{0x81, 0}, Bytes(43, 2)}));  // one byte short
  // The result counts complete chunks. The second one brought 43 of its 44 bytes, so it adds
  // nothing and 256 is returned, though both requests went out.
  EXPECT_EQ(sys_ReadMemory(sd, 0x100, 300, got.data()), 256);
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(RawLine, WriteMemoryInChunks) {
  Bytes data = pattern(600, 5);
  for (int i = 0; i < 3; i++) reply({0x82, 0});
  EXPECT_EQ(sys_WriteMemory(sd, 0x3000, 600, data.data()), 600);
  std::vector<Bytes> b = bodies();
  ASSERT_EQ(b.size(), 3u);
  const int at[] = {0, 256, 512}, count[] = {256, 256, 88};
  for (int i = 0; i < 3; i++) {
    Bytes want = cat({{0x02, 0},
                      be32(0x3000u + unsigned(at[i])),
                      be16(unsigned(count[i])),
                      Bytes(data.begin() + at[i], data.begin() + at[i] + count[i])});
    EXPECT_EQ(b[std::size_t(i)], want) << "chunk " << i;
  }
  reply({0x82, 0});
  reply({0x7F, 0, 'x', 0}, 1);
  EXPECT_EQ(sys_WriteMemory(sd, 0x3000, 600, data.data()), 256);
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(RawLine, OverlongSearchIsRefusedWithoutWaiting) {
  // The fixed part of a search body is 2 + 4 + 4 + 2 + 1 = 13 bytes, so 1015 search bytes fill a
  // frame of 1028 exactly and 1016 is one too many.
  Bytes data(1016, 'x');
  errno = 0;
  EXPECT_EQ(sys_Find(sd, 0, 0, 1016, 0, data.data(), nullptr), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(sys_Find(sd, 0, 0, -1, 0, data.data(), nullptr), -1);
  EXPECT_TRUE(sent().empty());
  reply(cat({{0x93, 0}, be32(0), {0, 0}}));
  EXPECT_EQ(sys_Find(sd, 0, 0, 1015, 0, data.data(), nullptr), 0);
  std::vector<Bytes> f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(body_len(f[0]), SLP_MAX_BODY);
}

TEST(DebuggerCommand, OnAnUnknownSocketNothingIsAwaited) {
  // Opening and closing a socket yields a number that no longer belongs to one. A failed write
  // must then end each command before it waits for a reply.
  int sd = pi_socket(PI_AF_SLP, piSocketRaw, PI_PF_SLP);
  pi_close(sd);
  int traps[5] = {};
  unsigned char mem[4];
  errno = 0;
  // The failure value differs by command: the trap and memory calls give 0, as for a bad reply,
  // while sys_Find and sys_QueryState give -1. In both cases errno tells the cause.
  EXPECT_EQ(sys_GetTrapBreaks(sd, traps), 0);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(sys_ReadMemory(sd, 0, 4, mem), 0);
  EXPECT_EQ(sys_Find(sd, 0, 0, 0, 0, nullptr, nullptr), -1);
  EXPECT_EQ(sys_QueryState(sd), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Register and state blocks.

TEST(DebuggerBlocks, RegisterBlockPutsDataRegistersFirst) {
  Bytes block = sample_register_block();
  Pilot_registers r;
  // Filling with 0xEE first makes the memcmp below catch a field that unpacking leaves unset.
  std::memset(&r, 0xEE, sizeof r);
  EXPECT_EQ(sys_UnpackRegisters(block.data(), &r), 0);
  Pilot_registers want = sample_registers();
  want.SR = 0x2700;
  EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0);
  Bytes sr_max = block;
  // SR is the last two of the 74 bytes, at offsets 72 and 73. Sign extension would turn FF FF into
  // 0xFFFFFFFF.
  sr_max[72] = sr_max[73] = 0xFF;
  sys_UnpackRegisters(sr_max.data(), &r);
  EXPECT_EQ(r.SR, 0xFFFFu);  // zero-extended

  Pilot_registers src = sample_registers();
  // The spare byte at the end shows whether packing writes past its length.
  Bytes out(SYS_REGISTERS_LEN + 1, 0xEE);
  EXPECT_EQ(sys_PackRegisters(out.data(), &src), 0);
  EXPECT_EQ(Bytes(out.begin(), out.end() - 1), block);
  EXPECT_EQ(out.back(), 0xEE);
}

TEST(DebuggerBlocks, StateBlock) {
  // Offsets for a change to the layout: two words and the registers end at 78, instructions at
  // 108, six breakpoints of six bytes at 144, the two function addresses at 152, the name at 184
  // and the trap revision at 186.
  Bytes b = cat({be16(0x0102), be16(0x8003), sample_register_block()});
  for (int i = 0; i < 30; i++) b.push_back(std::uint8_t(0x40 + i));
  for (int i = 0; i < 6; i++)
    b = cat({b, be32(0x100u * unsigned(i + 1)), {std::uint8_t(i % 2), 0xFF}});  // the sixth byte is ignored
  b = cat({b, be32(0x10C00000), be32(0x10C00400), Bytes(32, 'N'), be16(0xFFFE)});
  ASSERT_EQ(b.size(), std::size_t(SYS_STATE_LEN));

  Pilot_state s;
  std::memset(&s, 0xEE, sizeof s);
  EXPECT_EQ(sys_UnpackState(b.data(), &s), 0);
  EXPECT_EQ(s.reset, 0x0102);
  EXPECT_EQ(s.exception, 0x8003);
  EXPECT_EQ(s.regs.PC, 0x00C0FFEEu);
  EXPECT_EQ(s.regs.D[7], 0xD0000007u);
  EXPECT_EQ(s.regs.SR, 0x2700u);
  // Compared as raw bytes because the instructions are copied in wire order, unlike the numbers
  // around them, which are converted.
  const auto *ins = reinterpret_cast<const unsigned char *>(s.instructions);
  EXPECT_EQ(Bytes(ins, ins + 30), Bytes(b.begin() + 78, b.begin() + 108));
  EXPECT_EQ(ins[30], 0xEE);  // the rest of the field is not written
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(s.breakpoint[i].address, 0x100u * unsigned(i + 1)) << i;
    EXPECT_EQ(s.breakpoint[i].enabled, i % 2) << i;
  }
  EXPECT_EQ(s.func_start, 0x10C00000u);
  EXPECT_EQ(s.func_end, 0x10C00400u);
  // The 32 name bytes on the wire hold no terminator. Unpacking gives up the last one for it, so
  // 31 letters remain.
  EXPECT_EQ(std::string(s.func_name), std::string(31, 'N'));
  EXPECT_EQ(s.trap_rev, 0xFFFE);
}

// Remote trap calls.

std::uint32_t swap16(std::uint32_t v) { return __builtin_bswap16(std::uint16_t(v)); }

// The reply to a trap call: D0, A0 and the parameters as given (last first).
Bytes rpc_reply(std::uint32_t d0, std::uint32_t a0, const std::vector<Bytes> &params,
                std::uint8_t command = 0x8A) {
  // The fixed part is 2 + 2 + 4 + 4 + 2 = 14 bytes, then the parameters. Each is a by-reference
  // flag, a size byte and the data, and the caller lists them in wire order.
  Bytes b = cat({{command, 0}, be16(0xA000), be32(d0), be32(a0), be16(unsigned(params.size()))});
  for (const Bytes &p : params) b = cat({b, p});
  return b;
}

// A request has the same fixed part as a reply, with zeros in the places where D0 and A0 come
// back.
Bytes rpc_head(std::uint32_t trap, unsigned count) {
  return cat({{0x0A, 0}, be16(trap), be32(0), be32(0), be16(count)});
}

TEST_F(RawLine, TrapCallCarriesItsParametersLastToFirstAndAwaitsNothingForReplyKind2) {
  reply(rpc_reply(1, 2, {}), 1);  // must stay unread
  std::int32_t v = 0x11223344;
  sys_RPCerror = 99;
  EXPECT_EQ(RPC(sd, 1, 0xA123, 2, -2, int(swap16(0x0102)), 4, static_cast<void *>(&v), 1, 0), 0);
  EXPECT_EQ(sys_RPCerror, 0);
  EXPECT_EQ(v, 0x11223344);  // back in host order
  EXPECT_EQ(
      bodies(1),
      (std::vector<Bytes>{cat({rpc_head(0xA123, 2), {1, 4, 0x11, 0x22, 0x33, 0x44}, {0, 2, 0x01, 0x02}})}));
  EXPECT_TRUE(unread_frame());
}

TEST_F(RawLine, TrapCallOnSocket3CarriesTheLengthInPlaceOfTheCommand) {
  EXPECT_EQ(RPC(sd, 3, 0xA0B1, 2, -4, int(__builtin_bswap32(0x01020304)), 0), 0);
  Bytes want = rpc_head(0xA0B1, 1);
  want[0] = 0x00;
  want[1] = 0x12;  // 14 + 6 bytes, less the two
  EXPECT_EQ(bodies(3), (std::vector<Bytes>{cat({want, {0, 4, 1, 2, 3, 4}})}));
  // Without parameters the body is 14 bytes, and 14 - 2 gives the length 0x0C.
  EXPECT_EQ(RPC(sd, 3, 0xA0B1, 2, 0), 0);
  EXPECT_EQ(body_of(sent().at(0)), cat({{0x00, 0x0C}, tail(rpc_head(0xA0B1, 0), 2)}));
}

struct ReplyKind {
  const char *name;
  std::function<int(int sd)> call;
  int result;
};

void PrintTo(const ReplyKind &c, std::ostream *os) { *os << c.name; }

class TrapResults : public RawLine, public testing::WithParamInterface<ReplyKind> {};

TEST_P(TrapResults, ComeFromTheNamedRegister) {
  // D0 and A0 differ so that the result shows which was taken. 0xFFFFFFF9 must come back as -7, so
  // D0 is read as a signed 32-bit value.
  reply(rpc_reply(0xFFFFFFF9, 0x00001000, {}), 1);
  sys_RPCerror = 99;
  EXPECT_EQ(GetParam().call(sd), GetParam().result);
  EXPECT_EQ(sys_RPCerror, 0);
  EXPECT_EQ(bodies(1), std::vector<Bytes>{rpc_head(0xA043, 0)});
}

const ReplyKind reply_kinds[] = {
    {"RPCKind0GivesD0", [](int sd) { return RPC(sd, 1, 0xA043, 0, 0); }, -7},
    {"RPCKind1GivesA0", [](int sd) { return RPC(sd, 1, 0xA043, 1, 0); }, 0x1000},
    {"IntVoidGivesD0", [](int sd) { return RPC_Int_Void(sd, 0xA043); }, -7},
    {"PtrVoidGivesA0", [](int sd) { return RPC_Ptr_Void(sd, 0xA043); }, 0x1000},
};

INSTANTIATE_TEST_SUITE_P(Rpc, TrapResults, testing::ValuesIn(reply_kinds),
                         [](const testing::TestParamInfo<ReplyKind> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(RawLine, ByReferenceIntegerTravelsBigEndianAndComesBackInHostOrder) {
  std::int32_t x = 0x1234;
  // The parameter is two bytes of a four-byte variable. Just those two are sent and replaced, and
  // x ends as 5 because its upper half was already zero.
  reply(rpc_reply(0, 0, {{1, 2, 0x00, 0x05}}), 1);
  RPC(sd, 1, 0xA000, 0, 2, static_cast<void *>(&x), 1, 0);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(bodies(1), (std::vector<Bytes>{cat({rpc_head(0xA000, 1), {1, 2, 0x12, 0x34}})}));
}

struct BadReply {
  const char *name;
  Bytes body;
  int result;
  int params = 2;  // of the call below
};

void PrintTo(const BadReply &c, std::ostream *os) { *os << c.name; }

class BadTrapReplies : public RawLine, public testing::WithParamInterface<BadReply> {};

TEST_P(BadTrapReplies, FailAndUpdateNothing) {
  reply(GetParam().body, 1);
  unsigned char data[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  // Fields in order are by-reference flag, size, conversion flag, value and data pointer. On the
  // wire the second entry comes first.
  RPC_param p[2] = {{1, 4, 0, 0, data}, {0, 2, 0, 0, nullptr}};
  long d0 = 0x55, a0 = 0x66;
  EXPECT_EQ(sys_RPC(sd, 1, 0xA000, &d0, &a0, GetParam().params, p, 1), GetParam().result);
  // In MissingParameter the registers arrive intact and are still not stored: the parameters are
  // checked before D0 and A0 are handed over.
  EXPECT_EQ(d0, 0x55);
  EXPECT_EQ(a0, 0x66);
  EXPECT_EQ(Bytes(data, data + 4), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(p[0].size, 4);
  EXPECT_EQ(p[1].size, 2);
}

// A reply that is too short gives -1 and one with another command gives -2. Cutting at 10 bytes
// leaves two of A0's four, which fails even when no parameters are expected.
const BadReply bad_replies[] = {
    {"FiveBytes", {0x8A}, -1},
    {"OtherCommand", rpc_reply(1, 2, {{0, 2, 0, 0}, {1, 4, 1, 2, 3, 4}}, 0x8B), -2},
    {"TooShortForA0", head(rpc_reply(1, 2, {}), 10), -1},
    {"TooShortForA0WithoutParameters", head(rpc_reply(1, 2, {}), 10), -1, 0},
    {"TooShortForTheFirstParameterData", rpc_reply(1, 2, {{0, 2, 0, 0}, {1, 4, 1, 2}}), -1},
    {"MissingParameter", rpc_reply(1, 2, {{0, 2, 0, 0}}), -1},
};

INSTANTIATE_TEST_SUITE_P(Rpc, BadTrapReplies, testing::ValuesIn(bad_replies),
                         [](const testing::TestParamInfo<BadReply> &i) { return std::string(i.param.name); });

TEST_F(RawLine, ReplyNeverWritesMoreThanTheParameterHeld) {
  unsigned char data[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  unsigned char other[2] = {0xEE, 0xEE};
  RPC_param p[2] = {{1, 2, 0, 0, data}, {1, 2, 0, 0, other}};
  long d0 = 0, a0 = 0;
  // Last parameter first: `other` shrinks to one byte, `data` is offered four.
  reply(rpc_reply(7, 8, {{1, 1, 0x11}, {1, 4, 1, 2, 3, 4}}), 1);
  EXPECT_EQ(sys_RPC(sd, 1, 0xA000, &d0, &a0, 2, p, 1), 0);
  EXPECT_EQ(d0, 7);
  EXPECT_EQ(a0, 8);
  // The reply offers four bytes but the entry holds two, so 1 and 2 are stored and the neighbours
  // CC DD stay.
  EXPECT_EQ(Bytes(data, data + 4), (Bytes{1, 2, 0xCC, 0xDD}));
  EXPECT_EQ(p[0].size, 2);  // never grows past what the caller's object holds
  EXPECT_EQ(Bytes(other, other + 2), (Bytes{0x11, 0xEE}));
  // A shorter answer does lower the size, which tells the caller how many bytes are now valid.
  EXPECT_EQ(p[1].size, 1);
}

TEST_F(RawLine, TrapCallsThatCannotBeSentAreRefusedWithoutWaiting) {
  unsigned char data[255] = {};
  RPC_param wide = {1, 256, 0, 0, data};
  long d0 = 0, a0 = 0;
  errno = 0;
  EXPECT_EQ(sys_RPC(sd, 1, 0xA000, &d0, &a0, 1, &wide, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  RPC_param many[4];
  for (RPC_param &p : many) p = {1, 255, 0, 0, data};  // 14 + 4 * 257 > 1028
  EXPECT_EQ(sys_RPC(sd, 1, 0xA000, &d0, &a0, 4, many, 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(sys_RPC(sd, 1, 0xA000, &d0, &a0, -1, many, 1), -1);

  sys_RPCerror = 0;
  EXPECT_EQ(RPC(sd, 1, 0xA000, 0, -5, 0, 0), 0);  // by value holds at most 4 bytes
  EXPECT_EQ(sys_RPCerror, -1);
  sys_RPCerror = 0;
  EXPECT_EQ(RPC(sd, 1, 0xA000, 0, 256, static_cast<void *>(data), 0, 0), 0);
  EXPECT_EQ(sys_RPCerror, -1);
  sys_RPCerror = 0;
  EXPECT_EQ(RPC(sd, 1, 0xA000, 2, -2, 1, -2, 2, -2, 3, -2, 4, -2, 5, -2, 6, -2, 7, -2, 8, -2, 9, -2, 10, -2,
                11, -2, 12, -2, 13, -2, 14, -2, 15, -2, 16, -2, 17, -2, 18, -2, 19, -2, 20, -2, 21, 0),
            0);
  EXPECT_EQ(sys_RPCerror, -1);
  EXPECT_TRUE(sent().empty());
}

TEST(RpcBlock, PackRPCFillsTheBlockWithoutConverting) {
  RPC_params p;
  std::memset(&p, 0xEE, sizeof p);
  std::int32_t target = 0x01020304;
  EXPECT_EQ(PackRPC(&p, 0xA27B, 2, -2, 0x3412, 4, static_cast<void *>(&target), 1, 0), 0);
  EXPECT_EQ(p.trap, 0xA27B);
  EXPECT_EQ(p.reply, 2);
  ASSERT_EQ(p.args, 2);
  EXPECT_EQ(p.param[0].byRef, 0);
  EXPECT_EQ(p.param[0].size, 2);
  EXPECT_EQ(p.param[0].invert, 0);
  EXPECT_EQ(p.param[0].arg, 0x3412);
  // A by-value entry points into its own block. A copied RPC_params would still point at the
  // original's values, so a block should be used where it was packed.
  EXPECT_EQ(p.param[0].data, &p.param[0].arg);
  EXPECT_EQ(p.param[1].byRef, 1);
  EXPECT_EQ(p.param[1].size, 4);
  EXPECT_EQ(p.param[1].invert, 1);
  EXPECT_EQ(p.param[1].data, &target);
  // The conversion flag is merely recorded. The bytes are swapped around the call itself, so
  // packing must leave the caller's variable alone.
  EXPECT_EQ(target, 0x01020304);

  errno = 0;
  EXPECT_EQ(PackRPC(&p, 0xA27B, 2, -2, 1, -2, 2, -2, 3, -2, 4, -2, 5, -2, 6, -2, 7, -2, 8, -2, 9, -2, 10, -2,
                    11, -2, 12, -2, 13, -2, 14, -2, 15, -2, 16, -2, 17, -2, 18, -2, 19, -2, 20, -2, 21, 0),
            -1);
  EXPECT_EQ(errno, EINVAL);
  // A failed pack leaves no parameters in the block, not the ones taken before the limit was hit.
  EXPECT_EQ(p.args, 0);
}

// Size 2 uses the low 16 bits and writes back 32, so 0xABCD1234 becomes 0x3412 with the upper half
// cleared. Flag 2 at that size moves the low byte into the word's high half: 0x1241 becomes bytes
// 41 00. Other sizes swap all 32 bits under either flag.
TEST(RpcBlock, InvertAndUninvertUseOneRuleEachWay) {
  struct Case {
    const char *name;
    int invert, size;
    std::uint32_t host, handheld;
  } cases[] = {
      {"word", 1, 2, 0xABCD1234, 0x00003412},
      {"long", 1, 4, 0x12345678, 0x78563412},
      {"odd size swaps 32 bits", 1, 3, 0x12345678, 0x78563412},
      {"byte in the high half of a word", 2, 2, 0x00001241, 0x00000041},
      {"flag 2 on a long", 2, 4, 0x12345678, 0x78563412},
      {"no flag", 0, 4, 0x12345678, 0x12345678},
  };
  for (const Case &c : cases) {
    std::uint32_t v = c.host, beyond = 0x5A5A5A5A;
    RPC_params p{};
    p.args = 1;
    p.param[0] = {1, c.size, c.invert, 0, &v};
    p.param[1] = {1, 4, 1, 0, &beyond};  // past args: left alone
    InvertRPC(&p);
    EXPECT_EQ(v, c.handheld) << c.name;
    EXPECT_EQ(beyond, 0x5A5A5A5Au) << c.name;
    UninvertRPC(&p);
    // What the round trip loses: at size 2, flag 1 brings back the low 16 bits, 0xABCD1234 as
    // 0x1234, and flag 2 the low 8, 0x1241 as 0x41. The other cases return in full.
    std::uint32_t back = c.size != 2 || !c.invert ? c.host : c.invert == 2 ? c.host & 0xFF : c.host & 0xFFFF;
    EXPECT_EQ(v, back) << c.name;
  }
}

TEST_F(RawLine, DoRPCConvertsAroundTheCallAndReportsThroughError) {
  std::int32_t flag = 0x41, word = 0x1234;
  RPC_params p;
  ASSERT_EQ(PackRPC(&p, 0xA0C0, 2, 2, static_cast<void *>(&flag), 2, 2, static_cast<void *>(&word), 1, 0), 0);
  // The answer lists the last parameter first, so BE EF belongs to word and 07 00 to flag, whose
  // value sits in the high byte.
  reply(rpc_reply(0x2A, 0x1000, {{1, 2, 0xBE, 0xEF}, {1, 2, 0x07, 0x00}}), 1);
  int error = 99;
  // DoRPC numbers its reply kinds differently from RPC: in the block, 2 gives D0, 1 gives A0 and 0
  // reads no answer, whereas RPC uses 0, 1 and 2 for these.
  EXPECT_EQ(DoRPC(sd, 1, &p, &error), 0x2Au);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(word, 0xBEEF);
  EXPECT_EQ(bodies(1), (std::vector<Bytes>{cat({rpc_head(0xA0C0, 2), {1, 2, 0x12, 0x34}, {1, 2, 0x41, 0}})}));

  p.reply = 1;
  reply(rpc_reply(0x2A, 0x1000, {{1, 2, 0, 1}, {1, 2, 0, 0}}), 1);
  // The error pointer may be null when the caller does not want the code.
  EXPECT_EQ(DoRPC(sd, 1, &p, nullptr), 0x1000u);

  // A failed call gives 0 and the code, the values back in host order.
  word = 0x1234;
  reply({0x8A}, 1);
  // The parameters were already swapped for sending when the call failed, so they must be swapped
  // back on this path too, or word would stay in wire order.
  EXPECT_EQ(DoRPC(sd, 1, &p, &error), 0u);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(word, 0x1234);
  sent();

  // Reply kind 0 reads nothing.
  p.reply = 0;
  reply(rpc_reply(1, 2, {}), 1);
  error = 99;
  EXPECT_EQ(DoRPC(sd, 1, &p, &error), 0u);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(unread_frame());
}

// The commands against the virtual handheld's own reading of the wire.
TEST(DebuggerSession, CommandsAgainstTheVirtualHandheld) {
  vhh::Debugger dbg;
  dbg.start();
  int sd = support::open_raw_port(dbg.port());
  ASSERT_GE(sd, 0) << strerror(errno);
  const unsigned long base = 0x00010000;

  Bytes data = pattern(600, 9);
  data[300] = 'N';
  data[301] = 'e';
  data[302] = 'E';
  EXPECT_EQ(sys_WriteMemory(sd, base + 100, 600, data.data()), 600);
  Bytes back(600);
  EXPECT_EQ(sys_ReadMemory(sd, base + 100, 600, back.data()), 600);
  EXPECT_EQ(back, data);
  EXPECT_EQ(head(tail(dbg.memory(), 100), 600), data);
  unsigned long at = 0;
  EXPECT_EQ(sys_Find(sd, base, base + 4096, 3, 1, const_cast<char *>("nee"), &at), 1);
  EXPECT_EQ(at, base + 400);
  EXPECT_EQ(sys_Find(sd, base, base + 4096, 3, 0, const_cast<char *>("nee"), &at), 0);

  int set[5] = {0xA043, 0xA044, 0, 0, 0xA0FF}, got[5] = {};
  EXPECT_EQ(sys_SetTrapBreaks(sd, set), 1);
  EXPECT_EQ(sys_GetTrapBreaks(sd, got), 1);
  EXPECT_EQ(std::vector<int>(got, got + 5), std::vector<int>(set, set + 5));
  EXPECT_EQ(sys_SetBreakpoints(sd, breaks), 1);
  EXPECT_EQ(sys_ToggleDbgBreaks(sd), 1);

  EXPECT_EQ(sys_QueryState(sd), 0);
  unsigned char reply[256];
  ASSERT_EQ(pi_read(sd, reply, sizeof reply), 6 + SYS_STATE_LEN);
  EXPECT_EQ(reply[4], 0x80);
  Pilot_state st;
  sys_UnpackState(reply + 6, &st);
  EXPECT_EQ(st.regs.PC, base);
  EXPECT_STREQ(st.func_name, "DebugMain");

  RPC_params p;
  PackRPC(&p, 0xA043, 2, -2, int(swap16(0)), 0);
  int error = 1;
  EXPECT_EQ(DoRPC(sd, 1, &p, &error), 3u);
  EXPECT_EQ(error, 0);
  pi_close(sd);
  EXPECT_TRUE(dbg.anomalies().empty());
}

}  // namespace
