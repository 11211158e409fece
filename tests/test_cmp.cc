// CMP packets: exact bytes of the packets sent, and unpacking of received
// ones, against a scripted peer on a pseudo-terminal.
#include <gtest/gtest.h>

#include "hhproto/cmp.h"
#include "hhproto/padp.h"
#include "linktest.h"
#include "support/capture.h"

using namespace linktest;

namespace {

class Cmp : public PtyFixture {
 protected:
  void SetUp() override {
    PtyFixture::SetUp();
    if (HasFatalFailure()) return;
    r->xid = 0x11;
  }
  // The one frame sent, its PADP data after the header.
  Bytes sent_packet(int *id) {
    Parsed p = parse(read_quiet(pty.master, 50));
    EXPECT_EQ(p.frames.size(), 1u);
    if (p.frames.empty()) return {};
    const Bytes &f = p.frames[0];
    *id = frame_id(f);
    EXPECT_EQ(padp_type(f), 1);
    EXPECT_EQ(padp_flags(f), 0xC0);
    return Bytes(f.begin() + 14, f.end() - 2);
  }
};

TEST_F(Cmp, PacketsOnTheWire) {
  struct Case {
    const char *name;
    std::function<int(struct pi_socket *)> send;
    int id;
    Bytes packet;
  };
  const Case cases[] = {
      {"wakeup 38400",
       [](struct pi_socket *ps) { return cmp_wakeup(ps, 38400); },
       0xFF,
       {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00}},
      {"init 9600",
       [](struct pi_socket *ps) { return cmp_init(ps, 9600); },
       0x11,
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x25, 0x80}},
      {"init 19200",
       [](struct pi_socket *ps) { return cmp_init(ps, 19200); },
       0x11,
       {0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4B, 0x00}},
      {"abort 0x80",
       [](struct pi_socket *ps) { return cmp_abort(ps, 0x80); },
       0x11,
       {0x03, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"abort keeps the low byte",
       [](struct pi_socket *ps) { return cmp_abort(ps, 0x1FF); },
       0x11,
       {0x03, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case &c : cases) {
    r->xid = 0x11;
    write_all(pty.master, padp_frame(c.id, 2, 0xC0, 10));
    EXPECT_EQ(c.send(r.get()), 10) << c.name;
    int id = -1;
    EXPECT_EQ(sent_packet(&id), c.packet) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST_F(Cmp, ReceiveUnpacksAllFields) {
  Bytes wakeup = {0x01, 0x00, 0x01, 0x02, 0xAB, 0xCD, 0x00, 0x01, 0xC2, 0x00};
  write_all(pty.master, padp_frame(0xFF, 1, 0xC0, 10, wakeup));
  struct cmp c {};
  ASSERT_EQ(cmp_rx(r.get(), &c), 0);
  EXPECT_EQ(c.type, cmpTypeWakeup);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.version, 0x0102u);
  EXPECT_EQ(c.reserved, 0xABCD);
  EXPECT_EQ(c.baudrate, 115200u);
  // Acknowledged under the wakeup's ID.
  Parsed p = parse(read_quiet(pty.master, 50));
  ASSERT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(p.frames[0], padp_frame(0xFF, 2, 0xC0, 10));
}

TEST_F(Cmp, ShortPacketIsRefusedLongerOneIsRead) {
  write_all(pty.master, padp_frame(0x11, 1, 0xC0, 9, Bytes(9, 0)));
  struct cmp c {};
  EXPECT_EQ(cmp_rx(r.get(), &c), -1);
  // A later version's longer packet still yields its first ten bytes.
  Bytes longer = {0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4B, 0x00, 0x77, 0x77};
  write_all(pty.master, padp_frame(0x12, 1, 0xC0, 12, longer));
  ASSERT_EQ(cmp_rx(r.get(), &c), 0);
  EXPECT_EQ(c.type, cmpTypeInit);
  EXPECT_EQ(c.flags, cmpFlagChangeBaud);
  EXPECT_EQ(c.baudrate, 19200u);
}

// While the accepting side waits for the ack of its init, copies of the
// handheld's wakeup (it missed our ack of it, or sent them before the ack
// arrived) are acknowledged again and passed over; any other frame there
// still fails the send.
TEST_F(Cmp, InitAckWaitAcknowledgesWakeupCopiesAgain) {
  const Bytes wakeup = {0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x00};
  const Bytes copy = padp_frame(0xFF, 1, 0xC0, 10, wakeup);
  struct Case {
    const char *name;
    bool wakeup_received;           // the socket took (and acknowledged) the wakeup first
    std::vector<Bytes> before_ack;  // frames ahead of the init's ack
    int result;
    const char *text;
  };
  const Case cases[] = {
      {"one copy", true, {copy}, 10, ""},
      {"three copies", true, std::vector<Bytes>(3, copy), 10, ""},
      {"tickle", true, {padp_frame(0xFF, 4, 0xC0, 0)}, -1, "Weird packet\n"},
      {"other data under the wakeup's ID",
       true,
       {padp_frame(0xFF, 1, 0xC0, 3, {1, 2, 3})},
       -1,
       "Weird packet\n"},
      {"a copy of a wakeup never received", false, {copy}, -1, "Weird packet\n"},
  };
  for (const Case &c : cases) {
    free_queue(r->rxq);
    r->rxq = nullptr;
    r->acked = pi_acked{};
    tcflush(r->mac.fd, TCIFLUSH);  // what a failed case left unread
    r->xid = 0;
    if (c.wakeup_received) {
      write_all(pty.master, copy);
      struct cmp got {};
      ASSERT_EQ(cmp_rx(r.get(), &got), 0) << c.name;
      read_quiet(pty.master, 20);  // its ack
    } else {
      r->xid = 0x01;
    }
    for (const Bytes &f : c.before_ack) write_all(pty.master, f);
    write_all(pty.master, padp_frame(0x01, 2, 0xC0, 10));
    support::Capture cap(STDERR_FILENO);
    int got = cmp_init(r.get(), 9600);
    std::string err = cap.take();
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(err, c.text) << c.name;
    Parsed p = parse(read_quiet(pty.master, 50));
    ASSERT_FALSE(p.frames.empty()) << c.name;
    EXPECT_EQ(p.frames[0],
              padp_frame(0x01, 1, 0xC0, 10, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x25, 0x80}))
        << c.name << ": the init goes once, under its own ID";
    std::vector<Bytes> acks(p.frames.begin() + 1, p.frames.end());
    if (c.result == 10) {
      EXPECT_EQ(acks, std::vector<Bytes>(c.before_ack.size(), padp_frame(0xFF, 2, 0xC0, 10)))
          << c.name << ": each copy acknowledged again";
      EXPECT_EQ(r->rxq, nullptr) << c.name;
      EXPECT_EQ(r->xid, 0x01) << c.name << ": the copies' ID does not stay";
    } else {
      EXPECT_TRUE(acks.empty()) << c.name;
    }
  }
}

}  // namespace
