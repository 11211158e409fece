// PADP on a pseudo-terminal whose far end the test scripts: the peer's
// frames are written in advance, and the frames sent are read back whole.
#include <gtest/gtest.h>

#include "hhproto/padp.h"
#include "hhproto/serial.h"
#include "hhproto/socket.h"
#include "linktest.h"
#include "support/capture.h"

using namespace linktest;

namespace {

// Each test queues the peer's answers with peer() before it calls padp_tx or padp_rx, because both
// ends run on one thread and nobody could answer while the call waits. sent() comes after the
// call.
class Padp : public PtyFixture {
 protected:
  void peer(const Bytes &b) { write_all(pty.master, b); }
  // Reading takes the frames off the terminal, so a second call sees just what was sent since.
  // Leftover bytes that form no whole frame fail the test.
  std::vector<Bytes> sent() {
    Parsed p = parse(read_quiet(pty.master, 50));
    EXPECT_TRUE(p.rest.empty());
    return p.frames;
  }
  Bytes data_of(const std::vector<Bytes> &frames) {
    Bytes out;
    // The body starts after 14 bytes, 10 of frame header and 4 of PADP header, and stops before
    // the 2-byte checksum. A frame shorter than 16 bytes would make the range invalid.
    for (const Bytes &f : frames) out.insert(out.end(), f.begin() + 14, f.end() - 2);
    return out;
  }
};

// One expected segment. size is the header field: the length of the whole message in the first
// segment, the offset of the data in later ones. len is the data carried, at most 1024 bytes.
struct Segment {
  int flags, size, len;
};

TEST_F(Padp, SegmentFlagsAndSizes) {
  struct Case {
    int len;
    std::vector<Segment> segs;
  };
  const Case cases[] = {
      {0, {{0xC0, 0, 0}}},
      {1, {{0xC0, 1, 1}}},
      {1024, {{0xC0, 1024, 1024}}},
      {1025, {{0x80, 1025, 1024}, {0x40, 1024, 1}}},
      {3000, {{0x80, 3000, 1024}, {0x00, 1024, 1024}, {0x40, 2048, 952}}},
  };
  for (const Case &c : cases) {
    r->xid = 0;
    for (std::size_t i = 0; i < c.segs.size(); i++)
      peer(padp_frame(0x11, 2, c.segs[i].flags, c.segs[i].size));
    Bytes msg = pattern(c.len, 9);
    EXPECT_EQ(padp_tx(r.get(), msg.data(), c.len, padpTypeData), c.len);
    std::vector<Bytes> frames = sent();
    ASSERT_EQ(frames.size(), c.segs.size()) << c.len;
    for (std::size_t i = 0; i < frames.size(); i++) {
      const Bytes &f = frames[i];
      EXPECT_EQ(f[3], 3);
      EXPECT_EQ(f[4], 3);
      EXPECT_EQ(f[5], 2);
      EXPECT_EQ(frame_id(f), 0x11);  // an xid of 0 starts at 0x11
      EXPECT_EQ(padp_type(f), 1);
      EXPECT_EQ(padp_flags(f), c.segs[i].flags) << c.len << " seg " << i;
      EXPECT_EQ(padp_size(f), c.segs[i].size) << c.len << " seg " << i;
      EXPECT_EQ(body_len(f), c.segs[i].len + 4);
    }
    EXPECT_EQ(data_of(frames), msg);
    EXPECT_EQ(r->xid, 0x11);  // a non-initiator keeps its ID after sending
  }
}

TEST_F(Padp, InitiatorAdvancesItsIdPerMessage) {
  r->initiator = 1;
  r->xid = 0xFD;
  // The IDs run 0xFD, 0xFE, 0x01: the step skips 0xFF, which wakeups use, and 0, which stands for
  // an ID not yet chosen.
  for (int id : {0xFD, 0xFE, 0x01}) peer(padp_frame(id, 2, 0xC0, 1));
  std::uint8_t b = 'x';
  for (int i = 0; i < 3; i++) ASSERT_EQ(padp_tx(r.get(), &b, 1, padpTypeData), 1);
  std::vector<Bytes> frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frame_id(frames[0]), 0xFD);
  EXPECT_EQ(frame_id(frames[1]), 0xFE);
  EXPECT_EQ(frame_id(frames[2]), 0x01);
  EXPECT_EQ(r->xid, 0x02);
}

TEST_F(Padp, WakeupGoesAsDataWithIdFF) {
  r->xid = 0x42;
  // The acknowledgement has to carry 0xFF as well, not the record's own xid of 0x42.
  peer(padp_frame(0xFF, 2, 0xC0, 10));
  Bytes msg = pattern(10, 1);
  EXPECT_EQ(padp_tx(r.get(), msg.data(), 10, padpTypeWake), 10);
  std::vector<Bytes> frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frame_id(frames[0]), 0xFF);
  EXPECT_EQ(padp_type(frames[0]), 1);
  EXPECT_EQ(padp_flags(frames[0]), 0xC0);
}

TEST_F(Padp, TickleAwaitsNothing) {
  r->xid = 0x20;
  peer(padp_frame(0x20, 2, 0xC0, 0));  // must stay unread
  EXPECT_EQ(padp_tx(r.get(), nullptr, 0, padpTypeTickle), 0);
  pi_socket_flush(r.get());
  std::vector<Bytes> frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], padp_frame(0x20, 4, 0xC0, 0));
  // The acknowledgement written above is still on the terminal: had padp_tx waited for an answer,
  // bytes would have been counted here.
  EXPECT_EQ(r->rx_bytes, 0);
}

// What each frame that comes back while an acknowledgement is due proves.
TEST_F(Padp, AnswersOtherThanTheAck) {
  const Bytes ack = padp_frame(0x11, 2, 0xC0, 5);
  struct Case {
    const char *name;
    std::vector<Bytes> answer;
    int len;
    int result;
    int err;
    const char *text;
    bool stays;  // a frame is left queued for the reader
  };
  const Case cases[] = {
      {"memory error", {padp_frame(0x11, 2, 0xE0, 5)}, 5, -1, EMSGSIZE, "Out of memory\n", false},
      // Wrong there, and dropped: left queued it would fail every later send.
      {"tickle", {padp_frame(0x11, 4, 0xC0, 0)}, 5, -1, EIO, "Weird packet\n", false},
      {"ack in a type-1 frame",
       {frame(3, 3, 1, 0x11, padp_body(2, 0xC0, 5))},
       5,
       -1,
       EIO,
       "Weird packet\n",
       false},
      {"body shorter than a header", {frame(3, 3, 2, 0x11, {2, 0xC0})}, 5, -1, EIO, "Weird packet\n", false},
      {"data under another ID",
       {padp_frame(0x12, 1, 0xC0, 3, {1, 2, 3})},
       5,
       -1,
       EIO,
       "Weird packet\n",
       false},
      {"a later segment of data",
       {padp_frame(0x11, 1, 0x40, 3, {1, 2, 3})},
       5,
       -1,
       EIO,
       "Weird packet\n",
       false},
      // The answer proves the message arrived though its ack was lost.
      {"data for an empty message",
       {padp_frame(0x11, 1, 0xC0, 3, {1, 2, 3})},
       0,
       0,
       0,
       "Missing ack\n",
       true},
      {"data for a real message", {padp_frame(0x11, 1, 0xC0, 3, {1, 2, 3})}, 5, 5, 0, "Missing ack\n", true},
      {"first of a long answer",
       {padp_frame(0x11, 1, 0x80, 3000, pattern(1024, 3))},
       5,
       5,
       0,
       "Missing ack\n",
       true},
      // Late copies prove nothing: passed over, the right ack still counts.
      {"ack of another size first", {padp_frame(0x11, 2, 0xC0, 9), ack}, 5, 5, 0, "", false},
      {"ack under another ID first", {padp_frame(0x10, 2, 0xC0, 5), ack}, 5, 5, 0, "", false},
      {"ack of a first segment first", {padp_frame(0x11, 2, 0x80, 5), ack}, 5, 5, 0, "", false},
  };
  for (const Case &c : cases) {
    r->xid = 0x11;
    free_queue(r->rxq);
    r->rxq = nullptr;
    for (const Bytes &a : c.answer) peer(a);
    Bytes msg = pattern(c.len, 2);
    errno = 0;
    support::Capture cap(STDERR_FILENO);
    int got = padp_tx(r.get(), msg.data(), c.len, padpTypeData);
    std::string err = cap.take();
    EXPECT_EQ(got, c.result) << c.name;
    if (c.err) {
      EXPECT_EQ(errno, c.err) << c.name;
    }
    EXPECT_EQ(err, c.text) << c.name;
    EXPECT_EQ(r->rxq != nullptr, c.stays) << c.name;
    EXPECT_EQ(r->xid, 0x11) << c.name;
    EXPECT_EQ(r->link_error, 0) << c.name << ": the link stands";
    EXPECT_EQ(sent().size(), 1u) << c.name << ": nothing sent again";
  }
}

// Our acknowledgement of the peer's last segment was lost, so it repeats
// the segment while we wait for the ack of our next message: it gets its
// ack again and is not taken as anything new.
TEST_F(Padp, RepeatOfTheLastSegmentReceivedIsAcknowledgedAgain) {
  r->xid = 0x20;
  Bytes answer = padp_frame(0x20, 1, 0xC0, 3, {7, 8, 9});
  peer(answer);
  std::uint8_t buf[8];
  ASSERT_EQ(padp_rx(r.get(), buf, sizeof buf), 3);
  ASSERT_EQ(sent(), std::vector<Bytes>{padp_frame(0x20, 2, 0xC0, 3)});
  ASSERT_EQ(r->xid, 0x21);

  peer(answer);                        // the repeat, ahead of
  peer(padp_frame(0x21, 2, 0xC0, 2));  // the ack of our next message
  Bytes msg = pattern(2, 5);
  support::Capture cap(STDERR_FILENO);
  EXPECT_EQ(padp_tx(r.get(), msg.data(), 2, padpTypeData), 2);
  EXPECT_EQ(cap.take(), "");
  std::vector<Bytes> frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], padp_frame(0x21, 1, 0xC0, 2, msg));
  EXPECT_EQ(frames[1], padp_frame(0x20, 2, 0xC0, 3)) << "the repeat acknowledged under its own ID";
  EXPECT_EQ(r->xid, 0x21);
  EXPECT_EQ(r->rxq, nullptr);
}

TEST_F(Padp, ReceiveOneSegmentAndAcknowledge) {
  r->xid = 0x30;
  Bytes msg = pattern(17, 4);
  peer(padp_frame(0x30, 1, 0xC0, 17, msg));
  Bytes buf(64, 0);
  EXPECT_EQ(padp_rx(r.get(), buf.data(), 64), 17);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 17), msg);
  std::vector<Bytes> acks = sent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], padp_frame(0x30, 2, 0xC0, 17));
  EXPECT_EQ(r->xid, 0x31);  // a non-initiator moves on after receiving
}

// The two roles step the ID at opposite moments: an initiator after sending, the other side after
// receiving. The reply to a request therefore carries the request's ID.
TEST_F(Padp, InitiatorKeepsItsIdAfterReceiving) {
  r->initiator = 1;
  r->xid = 0x05;
  peer(padp_frame(0x05, 1, 0xC0, 1, {1}));
  std::uint8_t b;
  EXPECT_EQ(padp_rx(r.get(), &b, 1), 1);
  EXPECT_EQ(r->xid, 0x05);
}

TEST_F(Padp, RepeatedLaterSegmentIsAckedButStoredOnce) {
  r->xid = 1;
  Bytes msg = pattern(3000, 6);
  Bytes s1(msg.begin(), msg.begin() + 1024), s2(msg.begin() + 1024, msg.begin() + 2048),
      s3(msg.begin() + 2048, msg.end());
  peer(padp_frame(1, 1, 0x80, 3000, s1));
  peer(padp_frame(1, 1, 0x00, 1024, s2));
  // The peer repeats a segment when its acknowledgement was lost. It must be acknowledged again or
  // the peer would stay stuck, but storing it twice would shift the data after it.
  peer(padp_frame(1, 1, 0x00, 1024, s2));
  peer(padp_frame(1, 1, 0x40, 2048, s3));
  Bytes buf(4000, 0);
  EXPECT_EQ(padp_rx(r.get(), buf.data(), 4000), 3000);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3000), msg);
  std::vector<Bytes> acks = sent();
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[2], padp_frame(1, 2, 0x00, 1024));
  EXPECT_EQ(acks[3], padp_frame(1, 2, 0x40, 2048));
}

// The peer repeats its first segment (our ack of it was lost): it is
// acknowledged again, its data not stored twice.
TEST_F(Padp, RepeatedFirstSegmentIsAcknowledgedAgain) {
  r->xid = 1;
  Bytes msg = pattern(1500, 6);
  Bytes s1(msg.begin(), msg.begin() + 1024), s2(msg.begin() + 1024, msg.end());
  peer(padp_frame(1, 1, 0x80, 1500, s1));
  peer(padp_frame(1, 1, 0x80, 1500, s1));
  peer(padp_frame(1, 1, 0x40, 1024, s2));
  Bytes buf(1500, 0);
  support::Capture cap(STDERR_FILENO);
  EXPECT_EQ(padp_rx(r.get(), buf.data(), 1500), 1500);
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(buf, msg);
  EXPECT_EQ(sent(), (std::vector<Bytes>{padp_frame(1, 2, 0x80, 1500), padp_frame(1, 2, 0x80, 1500),
                                        padp_frame(1, 2, 0x40, 1024)}));
}

TEST_F(Padp, LongerMessageIsReceivedWholeButStoredOnlyToLen) {
  r->xid = 1;
  Bytes msg = pattern(3000, 8);
  peer(padp_frame(1, 1, 0x80, 3000, Bytes(msg.begin(), msg.begin() + 1024)));
  peer(padp_frame(1, 1, 0x00, 1024, Bytes(msg.begin() + 1024, msg.begin() + 2048)));
  peer(padp_frame(1, 1, 0x40, 2048, Bytes(msg.begin() + 2048, msg.end())));
  // Ten bytes beyond the 100 offered act as a guard: they must still be 0xEE afterwards.
  Bytes buf(110, 0xEE);
  EXPECT_EQ(padp_rx(r.get(), buf.data(), 100), 100);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), Bytes(msg.begin(), msg.begin() + 100));
  EXPECT_EQ(Bytes(buf.begin() + 100, buf.end()), Bytes(10, 0xEE));
  EXPECT_EQ(sent().size(), 3u);  // every segment acknowledged: the peer stays in step
  EXPECT_EQ(r->xid, 2);
}

TEST_F(Padp, FramesThatAreNotTheAwaitedSegmentAreDropped) {
  r->xid = 7;
  peer(frame(3, 3, 2, 7, {1, 0xC0}));                      // shorter than a header
  peer(frame(3, 3, 1, 7, padp_body(1, 0xC0, 1, {0x66})));  // not a PADP frame type
  peer(padp_frame(7, 2, 0xC0, 1));                         // an ack
  peer(padp_frame(7, 1, 0x40, 1, {0x55}));                 // a later segment
  peer(padp_frame(7, 1, 0xC0, 1, {0x77}));
  std::uint8_t b = 0;
  support::Capture cap(STDERR_FILENO);
  EXPECT_EQ(padp_rx(r.get(), &b, 1), 1);
  std::string line = "Wrong packet type on queue\n";
  EXPECT_EQ(cap.take(), line + line + line + line);
  EXPECT_EQ(b, 0x77);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Padp, ShortDataSegmentNeverCopiesANegativeLength) {
  r->xid = 7;
  peer(frame(3, 3, 2, 7, {1, 0xC0}));
  peer(padp_frame(7, 1, 0xC0, 0));  // a message of 0 bytes
  std::uint8_t b = 0x11;
  support::Capture cap(STDERR_FILENO);
  EXPECT_EQ(padp_rx(r.get(), &b, 1), 0);
  EXPECT_EQ(cap.take(), "Wrong packet type on queue\n");
  EXPECT_EQ(b, 0x11);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Padp, TickleWhileWaitingIsReported) {
  r->xid = 3;
  peer(padp_frame(3, 4, 0xC0, 0));
  peer(padp_frame(3, 1, 0xC0, 2, {9, 8}));
  std::uint8_t buf[2];
  support::Capture cap(STDERR_FILENO);
  EXPECT_EQ(padp_rx(r.get(), buf, 2), 2);
  EXPECT_EQ(cap.take(), "Got tickled\nWrong packet type on queue\n");
  EXPECT_EQ(sent().size(), 1u);  // a tickle gets no ack
}

// A silent line under a clock that jumps 449 seconds at every look (see
// stepping_clock): each wait passes at its next look, without the real wait.
class PadpDeadline : public PtyFixture {
 protected:
  void SetUp() override {
    PtyFixture::SetUp();
    clock_ms = 0;
    pi_set_clock(stepping_clock);
  }
  void TearDown() override { pi_set_clock(nullptr); }
  int receive(std::string *err) {
    std::uint8_t buf[2048];
    support::Capture cap(STDERR_FILENO);
    errno = 0;
    int got = padp_rx(r.get(), buf, sizeof buf);
    *err = cap.take();
    return got;
  }
};

TEST_F(PadpDeadline, NoFirstSegmentWithin450Seconds) {
  std::string err;
  EXPECT_EQ(receive(&err), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(err.find("segment timeout"), std::string::npos);
  // Deadline 449 + 450 s; one port read (two looks) after the check at
  // 898 s, the next check at 2245 s is past it.
  EXPECT_EQ(clock_ms, 2245000);
  EXPECT_EQ(r->link_error, ETIMEDOUT);
}

TEST_F(PadpDeadline, TickleRenewsTheWait) {
  r->xid = 1;
  feed(r.get(), padp_frame(1, 4, 0xC0, 0));
  std::string err;
  EXPECT_EQ(receive(&err), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_NE(err.find("Got tickled\nWrong packet type on queue\n"), std::string::npos);
  // The tickle, seen at 898 s, renews the deadline at 1347 s to 1797 s.
  EXPECT_EQ(clock_ms, 2694000);
}

TEST_F(PadpDeadline, NoLaterSegmentWithin450Seconds) {
  r->xid = 1;
  // The first segment announces 2000 bytes but brings 1024, so padp_rx goes on waiting for the
  // other 976.
  feed(r.get(), padp_frame(1, 1, 0x80, 2000, pattern(1024, 1)));
  std::string err;
  EXPECT_EQ(receive(&err), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_NE(err.find("segment timeout\n"), std::string::npos);
  EXPECT_EQ(r->xid, 1);  // a failed receive leaves the ID as the traffic set it
}

// Without any answer a segment is sent 140 times; then the link has failed
// and every later message fails at once with the same error.
TEST_F(PadpDeadline, SilentLineEndsTheLinkAfter140Transmissions) {
  Bytes msg = pattern(3, 1);
  errno = 0;
  EXPECT_EQ(padp_tx(r.get(), msg.data(), 3, padpTypeData), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(r->tx_packets, 140);
  EXPECT_EQ(parse(read_quiet(pty.master, 50)).frames,
            std::vector<Bytes>(140, padp_frame(0x11, 1, 0xC0, 3, msg)));
  EXPECT_EQ(r->link_error, ETIMEDOUT);

  long long before = clock_ms;
  write_all(pty.master, padp_frame(0x11, 2, 0xC0, 3));  // an ack it must not even read
  std::uint8_t buf[4];
  EXPECT_EQ(padp_tx(r.get(), msg.data(), 3, padpTypeData), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(padp_rx(r.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(clock_ms, before) << "no wait on a failed link";
  EXPECT_EQ(r->tx_packets, 140) << "nothing sent on a failed link";
}

// A line that hangs up fails the exchange at its first read, and the link
// with it.
TEST_F(PadpDeadline, HangUpFailsAtOnce) {
  close(pty.master);
  pty.master = -1;
  Bytes msg = pattern(3, 1);
  long long before = clock_ms;
  errno = 0;
  EXPECT_EQ(padp_tx(r.get(), msg.data(), 3, padpTypeData), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(r->tx_packets, 1);
  EXPECT_EQ(r->link_error, EIO);
  std::uint8_t buf[4];
  EXPECT_EQ(padp_rx(r.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_LE(clock_ms - before, 2 * 449000) << "at most the one read's looks";
}

}  // namespace
