// An accepting and a connecting socket in two processes, each on the slave
// of its own pseudo-terminal; the test relays frames between the masters
// and may drop or corrupt one.
#include <gtest/gtest.h>

#include "hhproto/cmp.h"
#include "hhproto/padp.h"
#include "hhproto/serial.h"
#include "hhproto/socket.h"
#include "linktest.h"
#include "support/child.h"
#include "support/port.h"

using namespace linktest;

namespace {

// A side's socket on its pseudo-terminal, taken as far as `upto`; a step
// that fails ends the side, naming the step.
int open_on(const Pty &p, support::Upto upto) {
  const char *failed = "";
  int sd = support::open_port(p.name, upto, &failed);
  if (sd < 0) {
    int e = errno;
    std::fprintf(stderr, "%s failed\n", failed);
    errno = e;
  }
  SIDE_CHECK(sd >= 0);
  return sd;
}
int bind_on(const Pty &p) { return open_on(p, support::Upto::Listening); }
int accept_on(const Pty &p) { return open_on(p, support::Upto::Accepted); }
int connect_on(const Pty &p) { return open_on(p, support::Upto::Connected); }

// Ends an accepted connection the way abandoning the sync does: nothing
// more is sent.
void end_accepted(int sd) {
  // An accepted socket has connected == 1; this makes it 3. Without the added bit pi_close would
  // send End-of-Sync, which the peers here do not answer.
  find_pi_socket(sd)->connected |= 2;
  pi_close(sd);
}

// Byte 5 is the SLP packet type, 2 for PADP. The length test comes before padp_type because a body
// under 4 bytes has no whole PADP header to read.
bool is_data(const Bytes &f) { return f[5] == 2 && body_len(f) >= 4 && padp_type(f) == 1; }
bool is_ack(const Bytes &f) { return f[5] == 2 && body_len(f) >= 4 && padp_type(f) == 2; }
// Skips the 10-byte SLP header and the 4-byte PADP header and drops the 2-byte CRC: a 26-byte
// frame leaves the 10 bytes of a CMP packet. The frame must have at least 16 bytes.
Bytes cmp_of(const Bytes &f) { return Bytes(f.begin() + 14, f.end() - 2); }

class Link : public testing::Test {
 protected:
  Pty a, b;  // accepting side, connecting side
  Relay relay;
  void SetUp() override { ASSERT_TRUE(a.ok() && b.ok()); }

  // Runs each side in a process of its own, the relay between them; keeps
  // what each wrote.
  void run(const std::function<int()> &accepting, const std::function<int()> &connecting) {
    support::Child sa, sb;
    ASSERT_TRUE(sa.start_function(accepting)) << sa.error();
    ASSERT_TRUE(sb.start_function(connecting)) << sb.error();
    ASSERT_TRUE(relay.run(a, b, {&sa, &sb})) << "timed out\n" << sa.report() << sb.report();
    EXPECT_TRUE(sa.succeeded()) << "accepting side: " << sa.report();
    EXPECT_TRUE(sb.succeeded()) << "connecting side: " << sb.report();
    accept_out = sa.out();
    connect_out = sb.out();
    accept_err = sa.err();
    connect_err = sb.err();
  }
  // What crossed, less what a side sends again when the machine was slow to
  // run the other (a segment whose ack came after its wait, a wakeup sent
  // before the accepting side listened, the second ack of such a repeat):
  // a frame equal to the last one of its kind (data or ack) from the same
  // side is left out. Distinct frames always differ (ID, flags, size).
  std::vector<Relay::Seen> crossed() const {
    std::vector<Relay::Seen> out;
    Bytes last[2][2];
    for (const auto &s : relay.seen) {
      Bytes &l = last[s.dir][is_ack(s.bytes)];
      if (s.bytes == l) continue;
      l = s.bytes;
      out.push_back(s);
    }
    return out;
  }
  std::vector<Bytes> frames(int dir) const {
    std::vector<Bytes> out;
    for (const auto &s : crossed())
      if (s.dir == dir) out.push_back(s.bytes);
    return out;
  }
  std::string accept_out, connect_out, accept_err, connect_err;
};

class Handshake : public Link {
 protected:
  // A handshake with the accepting side limited by PILOTRATE (or not), then
  // one message each way on the agreed line.
  void handshake(const char *pilotrate, int agreed, const Bytes &init) {
    speed_t at_init = speed_t(-1);
    relay.observe = [&](int dir, const Bytes &f) {
      if (dir == 0 && is_data(f) && f[14] == cmpTypeInit) at_init = a.speed();
    };
    auto accepting = [&] {
      if (pilotrate) setenv("PILOTRATE", pilotrate, 1);
      int sd = accept_on(a);
      struct pi_socket *ps = find_pi_socket(sd);
      SIDE_CHECK(ps->rate == agreed);
      SIDE_CHECK(ps->establishrate == agreed);
      SIDE_CHECK(ps->version == 0x0100);
      SIDE_CHECK(pi_version(sd) == 0x0100u);
      SIDE_CHECK(ps->connected == 1);
      SIDE_CHECK(ps->initiator == 0);
      char msg[] = "Sent from server";
      SIDE_CHECK(pi_write(sd, msg, 17) == 17);
      char buf[64] = {};
      SIDE_CHECK(pi_read(sd, buf, 64) == 17);
      SIDE_CHECK(std::strcmp(buf, "Sent from client") == 0);
      end_accepted(sd);
      return 0;
    };
    auto connecting = [&] {
      int sd = connect_on(b);
      struct pi_socket *ps = find_pi_socket(sd);
      SIDE_CHECK(ps->rate == agreed);
      SIDE_CHECK(ps->initiator == 1);
      SIDE_CHECK(ps->connected == 0);
      SIDE_CHECK(pi_version(sd) == 0u);
      char buf[64] = {};
      SIDE_CHECK(pi_read(sd, buf, 64) == 17);
      SIDE_CHECK(std::strcmp(buf, "Sent from server") == 0);
      char msg[] = "Sent from client";
      SIDE_CHECK(pi_write(sd, msg, 17) == 17);
      pi_close(sd);
      return 0;
    };
    run(accepting, connecting);
    std::vector<Bytes> from_b, from_a;
    for (const auto &s : crossed()) (s.dir == 0 ? from_a : from_b).push_back(s.bytes);
    ASSERT_GE(from_b.size(), 2u);
    ASSERT_GE(from_a.size(), 2u);
    EXPECT_EQ(frame_id(from_b[0]), 0xFF);
    EXPECT_EQ(cmp_of(from_b[0]), Bytes({0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00}));
    EXPECT_EQ(from_a[0], padp_frame(0xFF, 2, 0xC0, 10));
    EXPECT_EQ(cmp_of(from_a[1]), init);
    EXPECT_EQ(at_init, B9600);  // the line switches only after the init
    speed_t want = agreed == 9600 ? B9600 : agreed == 19200 ? B19200 : B38400;
    EXPECT_EQ(a.speed(), want);
    EXPECT_EQ(b.speed(), want);
  }
};

TEST_F(Handshake, WithoutPilotRateStaysAt9600) {
  handshake(nullptr, 9600, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x25, 0x80});
}

TEST_F(Handshake, PilotRate19200SwitchesAfterTheInit) {
  handshake("19200", 19200, {0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4B, 0x00});
}

TEST_F(Handshake, OfferLimitsAHigherPilotRate) {
  handshake("115200", 38400, {0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00});
}

class Messages : public Link {};

TEST_F(Messages, AllSizesBothWaysWithTransactionIds) {
  const int sizes[] = {0, 1, 1024, 1025, 3000, 65535};
  static std::uint8_t buf[65535];
  run(
      [&] {
        int sd = accept_on(a);
        for (int len : sizes) {
          Bytes m = pattern(len, len);
          SIDE_CHECK(pi_write(sd, m.data(), len) == len);
        }
        for (int len : sizes) {
          SIDE_CHECK(pi_read(sd, buf, sizeof buf) == len);
          SIDE_CHECK(Bytes(buf, buf + len) == pattern(len, len + 1));
        }
        for (int i = 0; i < 3; i++) SIDE_CHECK(pi_read(sd, buf, sizeof buf) == 1);
        end_accepted(sd);
        return 0;
      },
      [&] {
        int sd = connect_on(b);
        // The init (ID 1) was on the queue before its receive began, so the
        // handshake leaves this side at the ID after it.
        SIDE_CHECK(find_pi_socket(sd)->xid == 2);
        for (int len : sizes) {
          SIDE_CHECK(pi_read(sd, buf, sizeof buf) == len);
          SIDE_CHECK(Bytes(buf, buf + len) == pattern(len, len));
        }
        for (int len : sizes) {
          Bytes m = pattern(len, len + 1);
          SIDE_CHECK(pi_write(sd, m.data(), len) == len);
        }
        find_pi_socket(sd)->xid = 0xFD;
        std::uint8_t one = 1;
        for (int i = 0; i < 3; i++) SIDE_CHECK(pi_write(sd, &one, 1) == 1);
        pi_close(sd);
        return 0;
      });
  // Every data segment is followed by the other side's ack of it.
  const std::vector<Relay::Seen> seen = crossed();
  int data = 0;
  for (std::size_t i = 0; i < seen.size(); i++) {
    if (!is_data(seen[i].bytes)) continue;
    data++;
    ASSERT_LT(i + 1, seen.size());
    const Bytes &d = seen[i].bytes, &k = seen[i + 1].bytes;
    EXPECT_EQ(seen[i + 1].dir, 1 - seen[i].dir);
    EXPECT_TRUE(is_ack(k));
    EXPECT_EQ(frame_id(k), frame_id(d));
    EXPECT_EQ(padp_flags(k), padp_flags(d));
    EXPECT_EQ(padp_size(k), padp_size(d));
  }
  // Handshake 2, then 1+1+1+2+3+64 segments each way, then 3.
  EXPECT_EQ(data, 2 + 2 * 72 + 3);
  // The accepting side answers under the IDs it is given: all 1 here.
  for (const auto &s : seen) {
    if (s.dir == 0 && is_data(s.bytes)) {
      EXPECT_EQ(frame_id(s.bytes), 1);
    }
  }
  // The initiator gives each message it sends the next ID, from 2 on.
  std::vector<int> first_ids;
  for (const auto &s : seen)
    if (s.dir == 1 && is_data(s.bytes) && (padp_flags(s.bytes) & 0x80))
      first_ids.push_back(frame_id(s.bytes));
  ASSERT_EQ(first_ids.size(), 1u + 6 + 3);
  EXPECT_EQ(first_ids[0], 0xFF);  // the wakeup
  for (int i = 0; i < 6; i++) EXPECT_EQ(first_ids[1 + i], 2 + i);
  EXPECT_EQ(first_ids[7], 0xFD);
  EXPECT_EQ(first_ids[8], 0xFE);
  EXPECT_EQ(first_ids[9], 0x01);
}

TEST_F(Messages, TickleWhileTheOtherSideWaits) {
  run(
      [&] {
        int sd = accept_on(a);
        char buf[8] = {};
        SIDE_CHECK(pi_read(sd, buf, 8) == 3);
        end_accepted(sd);
        return 0;
      },
      [&] {
        int sd = connect_on(b);
        SIDE_CHECK(pi_tickle(sd) == 0);
        char msg[] = "hi";
        SIDE_CHECK(pi_write(sd, msg, 3) == 3);
        pi_close(sd);
        return 0;
      });
  // The tickle interrupts the wait for data and is reported, yet the pi_read above still goes on
  // to return the 3-byte message.
  EXPECT_EQ(accept_err, "Got tickled\nWrong packet type on queue\n");
  bool tickle = false;
  for (const Bytes &f : frames(1))
    if (f[5] == 2 && padp_type(f) == 4) tickle = (f == padp_frame(frame_id(f), 4, 0xC0, 0));
  EXPECT_TRUE(tickle);
}

class Refused : public Link {};

TEST_F(Refused, WakeupOfVersion2IsAborted) {
  run(
      [&] {
        int sd = bind_on(a);
        errno = 0;
        SIDE_CHECK(pi_accept(sd, nullptr, nullptr) == -1);
        SIDE_CHECK(errno == ECONNREFUSED);
        // A refused accept closes the line, but the socket itself remains and must still be closed
        // by the caller.
        SIDE_CHECK(find_pi_socket(sd)->mac.fd == 0);
        SIDE_CHECK(pi_close(sd) == 0);
        return 0;
      },
      [&] {
        // Opens the line without the usual wakeup, so one with version 0x0200 can be sent by hand.
        // The high byte is what the accepting side objects to.
        int sd = bind_on(b);
        struct pi_socket *ps = find_pi_socket(sd);
        Bytes wake = {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00};
        SIDE_CHECK(padp_tx(ps, wake.data(), 10, padpTypeWake) == 10);
        struct cmp c {};
        SIDE_CHECK(cmp_rx(ps, &c) == 0);
        SIDE_CHECK(c.type == cmpTypeAbort);
        SIDE_CHECK(c.flags == 0x80);
        pi_close(sd);
        return 0;
      });
  EXPECT_EQ(accept_err,
            "pi_socket connection failed due to comm version mismatch\n"
            " (expected version 01xx, got 0200)\n");
  std::vector<Bytes> from_a = frames(0);
  ASSERT_GE(from_a.size(), 2u);
  // Frame 0 is the ack of the wakeup, so the abort is frame 1: type 3, flags 0x80 and the rest
  // zero.
  EXPECT_EQ(cmp_of(from_a[1]), Bytes({0x03, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Refused, ConnectAnsweredWithAbortGivesMinus5) {
  run(
      [&] {
        int sd = bind_on(a);
        struct pi_socket *ps = find_pi_socket(sd);
        struct cmp c {};
        pi_socket_read(ps, 200);
        SIDE_CHECK(cmp_rx(ps, &c) == 0);
        SIDE_CHECK(c.type == cmpTypeWakeup && c.version == 0x0100 && c.baudrate == 38400);
        SIDE_CHECK(cmp_abort(ps, 0x42) == 10);
        pi_close(sd);
        return 0;
      },
      [&] {
        int sd = pi_socket(1, 16, 2);
        pi_sockaddr addr = support::port_address(b.name);
        errno = 0;
        SIDE_CHECK(pi_connect(sd, &addr, 16) == -1);
        SIDE_CHECK(errno == -5);
        SIDE_CHECK(find_pi_socket(sd)->mac.fd == 0);
        SIDE_CHECK(pi_close(sd) == 0);
        return 0;
      });
}

class Recovery : public Link {
 protected:
  // One 3000-byte message each way; the filter spoils one segment.
  void exchange(int *rx_errors_a, int *rx_errors_b) {
    static std::uint8_t buf[4096];
    run(
        [&] {
          int sd = accept_on(a);
          Bytes m = pattern(3000, 1);
          SIDE_CHECK(pi_write(sd, m.data(), 3000) == 3000);
          SIDE_CHECK(pi_read(sd, buf, sizeof buf) == 3000);
          SIDE_CHECK(Bytes(buf, buf + 3000) == pattern(3000, 2));
          std::printf("%d", find_pi_socket(sd)->rx_errors);
          end_accepted(sd);
          return 0;
        },
        [&] {
          int sd = connect_on(b);
          SIDE_CHECK(pi_read(sd, buf, sizeof buf) == 3000);
          SIDE_CHECK(Bytes(buf, buf + 3000) == pattern(3000, 1));
          Bytes m = pattern(3000, 2);
          SIDE_CHECK(pi_write(sd, m.data(), 3000) == 3000);
          std::printf("%d", find_pi_socket(sd)->rx_errors);
          pi_close(sd);
          return 0;
        });
    *rx_errors_a = std::atoi(accept_out.c_str());
    *rx_errors_b = std::atoi(connect_out.c_str());
  }
  // How often the middle segment (flags 0, offset 1024) went from `dir`:
  // twice, the spoiled copy and the one sent again (a third when the
  // machine was too slow to run the receiver within the ack's wait).
  int middle_segments(int dir) const {
    int n = 0;
    for (const auto &s : relay.seen)
      if (s.dir == dir && is_data(s.bytes) && padp_flags(s.bytes) == 0 && padp_size(s.bytes) == 1024) n++;
    return n;
  }
};

TEST_F(Recovery, DroppedSegmentIsSentAgain) {
  bool dropped = false;
  relay.filter = [&](int d, Bytes &f) {
    if (d == 0 && !dropped && is_data(f) && padp_flags(f) == 0) {
      dropped = true;
      return false;
    }
    return true;
  };
  int ea = -1, eb = -1;
  exchange(&ea, &eb);
  EXPECT_TRUE(dropped);
  EXPECT_GE(middle_segments(0), 2);
  EXPECT_LE(middle_segments(0), 3);
  EXPECT_EQ(eb, 0);
}

TEST_F(Recovery, CorruptedSegmentIsSentAgain) {
  bool corrupted = false;
  relay.filter = [&](int d, Bytes &f) {
    if (d == 1 && !corrupted && is_data(f) && padp_flags(f) == 0) {
      corrupted = true;
      f[500] ^= 0x5A;  // a data byte: the CRC no longer holds
    }
    return true;
  };
  int ea = -1, eb = -1;
  exchange(&ea, &eb);
  EXPECT_TRUE(corrupted);
  EXPECT_GE(middle_segments(1), 2);
  EXPECT_LE(middle_segments(1), 3);
  EXPECT_EQ(ea, 1);
  EXPECT_EQ(eb, 0);
}

}  // namespace
