// SLP framing: exact frame bytes and the receive state machine, fed
// directly without a port.
#include <gtest/gtest.h>

#include <random>

#include "hhproto/slp.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"
#include "linktest.h"
#include "support/alloc.h"

using namespace linktest;

namespace {

// Puts the body at offset 10 and leaves the space before it for the header that slp_tx fills in.
// The length is not checked, so a body must fit the buffer. An empty one skips the copy, since an
// empty vector may give a null pointer, which memcpy must not get.
pi_skb *new_skb(const Bytes &body) {
  auto *skb = static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb)));
  if (!body.empty()) std::memcpy(skb->data + 10, body.data(), body.size());
  return skb;
}

Bytes bytes_of(const pi_skb *skb) { return Bytes(skb->data, skb->data + skb->len); }

TEST(SlpTx, AcknowledgementFrameBytes) {
  Record r;
  r->xid = 0x11;
  ASSERT_EQ(slp_tx(r.get(), new_skb({0x02, 0xC0, 0x00, 0x0A}), 4), 0);
  ASSERT_NE(r->txq, nullptr);
  // The tenth byte is the header checksum, the sum of the nine bytes before it modulo 256: 695 -
  // 512 = 183 = 0xB7. The body length 4 and the closing CRC travel high byte first.
  Bytes want = {0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x00, 0x04,
                0x11, 0xB7, 0x02, 0xC0, 0x00, 0x0A, 0x51, 0xC7};
  EXPECT_EQ(bytes_of(r->txq), want);
  EXPECT_EQ(r->tx_packets, 1);
}

TEST(SlpTx, AddressingAndQueueOrder) {
  Record r;
  // Port 0x102 goes out as 2 and protocol 0x101 as 1, as the expected frames show. The id is taken
  // from the record at each call, so changing it between calls tells the queued frames apart.
  r->laddr.port = 0x102;  // only the low byte travels
  r->raddr.port = 1;
  r->protocol = 0x101;
  r->xid = 5;
  ASSERT_EQ(slp_tx(r.get(), new_skb({}), 0), 0);
  r->xid = 6;
  ASSERT_EQ(slp_tx(r.get(), new_skb({9}), 1), 0);
  ASSERT_EQ(queue_len(r->txq), 2);
  EXPECT_EQ(r->txq->len, 12);
  EXPECT_EQ(bytes_of(r->txq), frame(1, 2, 1, 5, {}));
  EXPECT_EQ(bytes_of(r->txq->next), frame(1, 2, 1, 6, {9}));
  EXPECT_EQ(r->tx_packets, 2);
}

TEST(SlpTx, RefusesBodyThatCannotFit) {
  Record r;
  auto *skb = static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb)));
  errno = 0;
  // One byte too many is refused before anything is queued, while a body of exactly the maximum
  // still passes.
  EXPECT_EQ(slp_tx(r.get(), skb, SLP_MAX_BODY + 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(r->txq, nullptr);
  EXPECT_EQ(slp_tx(r.get(), new_skb(Bytes(SLP_MAX_BODY, 1)), SLP_MAX_BODY), 0);
  EXPECT_EQ(r->txq->len, SLP_FRAME_MAX);
}

TEST(SlpRx, EmptyBodyAsksOnlyForTheCrc) {
  Record r;
  Bytes f = frame(3, 3, 2, 1, {});
  feed(r.get(), Bytes(f.begin(), f.begin() + 10));
  EXPECT_EQ(r->mac.state, 5);
  // With an announced length of 0 only the two CRC bytes remain to be asked for.
  EXPECT_EQ(r->mac.expect, 2);
  feed(r.get(), Bytes(f.begin() + 10, f.end()));
  ASSERT_EQ(queue_len(r->rxq), 1);
  EXPECT_EQ(r->rxq->len, 12);
  // The buffer has gone to the queue with the frame, so the machine is back at its start and asks
  // for nothing until it gets a new one.
  EXPECT_EQ(r->mac.state, 0);
  EXPECT_EQ(r->mac.expect, 0);
}

TEST(SlpRx, GoodFrameSetsSocketFields) {
  Record r;
  feed(r.get(), frame(7, 9, 2, 0x42, {1, 2, 3, 4, 5}));
  ASSERT_EQ(queue_len(r->rxq), 1);
  EXPECT_EQ(bytes_of(r->rxq), frame(7, 9, 2, 0x42, {1, 2, 3, 4, 5}));
  EXPECT_EQ(r->xid, 0x42);
  EXPECT_EQ(r->laddr.port, 7);
  EXPECT_EQ(r->raddr.port, 9);
  EXPECT_EQ(r->protocol, 2);
  EXPECT_EQ(r->rx_packets, 1);
  EXPECT_EQ(r->rx_errors, 0);
}

struct Case {
  const char *name;
  Bytes prefix;  // bytes before a good frame
  // Bytes skipped while hunting cost nothing. An error is counted only once a preamble has begun
  // with BE and then breaks off, or when the header checksum fails.
  int errors;    // receive errors they cost
  int frames;    // frames on the queue afterwards (the good one included)
};

TEST(SlpRx, PreambleHunting) {
  Bytes good = frame(3, 3, 2, 1, {1, 2, 3, 4});
  Bytes badsum = good;
  badsum[9] ^= 1;
  const Case cases[] = {
      {"noise", {0x00, 0x12, 0xED, 0xEF, 0x55}, 0, 1},
      {"BE EF 00", {0xBE, 0xEF, 0x00}, 1, 1},
      {"BE 00", {0xBE, 0x00}, 1, 1},
      {"bad header checksum", Bytes(badsum.begin(), badsum.begin() + 10), 1, 1},
  };
  for (const Case &c : cases) {
    Record r;
    Bytes in = c.prefix;
    in.insert(in.end(), good.begin(), good.end());
    feed(r.get(), in);
    EXPECT_EQ(r->rx_errors, c.errors) << c.name;
    EXPECT_EQ(queue_len(r->rxq), c.frames) << c.name;
  }
}

// The second BE fails as the second preamble byte and is used up by that; it is not tried as a new
// first byte. The frame's remaining bytes are then skipped as noise.
TEST(SlpRx, StrayBeforePreambleCostsTheFrame) {
  Record r;
  Bytes f = frame(3, 3, 2, 1, {1, 2, 3, 4});
  Bytes in = {0xBE};
  in.insert(in.end(), f.begin(), f.end());
  feed(r.get(), in);
  EXPECT_EQ(queue_len(r->rxq), 0);
  EXPECT_EQ(r->rx_errors, 1);
  feed(r.get(), f);  // the next frame is received normally
  EXPECT_EQ(queue_len(r->rxq), 1);
}

TEST(SlpRx, BadCrcLeavesFieldsUntouched) {
  Record r;
  r->xid = 0x33;
  r->protocol = 2;
  Bytes f = frame(5, 6, 1, 0x44, {1, 2, 3, 4});
  // Byte 12 lies in the body, which the header checksum does not cover, so only the CRC can catch
  // the change. Ports, type and id must therefore not be stored before the CRC has been checked.
  f[12] ^= 0x80;
  feed(r.get(), f);
  EXPECT_EQ(queue_len(r->rxq), 0);
  EXPECT_EQ(r->rx_errors, 1);
  EXPECT_EQ(r->xid, 0x33);
  EXPECT_EQ(r->laddr.port, 3);
  EXPECT_EQ(r->raddr.port, 3);
  EXPECT_EQ(r->protocol, 2);
  EXPECT_EQ(r->rx_packets, 0);
  feed(r.get(), frame(3, 3, 2, 1, {}));
  EXPECT_EQ(queue_len(r->rxq), 1);
}

TEST(SlpRx, TypeThreeSetsFieldsButIsNotQueued) {
  Record r;
  Bytes in = frame(4, 5, 3, 0x77, {1, 2});
  feed(r.get(), in);
  EXPECT_EQ(queue_len(r->rxq), 0);
  EXPECT_EQ(r->xid, 0x77);
  EXPECT_EQ(r->laddr.port, 4);
  EXPECT_EQ(r->raddr.port, 5);
  EXPECT_EQ(r->protocol, 3);
  EXPECT_EQ(r->rx_packets, 1);
  // The machine reads on: it is hunting again in the same buffer.
  EXPECT_EQ(r->mac.state, 1);
  EXPECT_EQ(r->mac.expect, 1);
  feed(r.get(), frame(3, 3, 2, 0x78, {9}));
  ASSERT_EQ(queue_len(r->rxq), 1);
  EXPECT_EQ(r->rx_packets, 2);
  EXPECT_EQ(r->xid, 0x78);
}

TEST(SlpRx, OversizedLengthIsTreatedLikeBadChecksum) {
  Record r;
  // A header with a correct checksum that announces 1029 body bytes.
  Bytes big = {0xBE, 0xEF, 0xED, 3, 3, 2, 0x04, 0x05, 1, 0};
  unsigned sum = 0;
  for (int i = 0; i < 9; i++) sum += big[i];
  big[9] = std::uint8_t(sum);
  feed(r.get(), big);
  EXPECT_EQ(r->rx_errors, 1);
  EXPECT_EQ(r->mac.state, 1);
  EXPECT_EQ(r->mac.expect, 1);
  // The largest body that fits is still received.
  feed(r.get(), frame(3, 3, 2, 1, Bytes(SLP_MAX_BODY, 0xAB)));
  ASSERT_EQ(queue_len(r->rxq), 1);
  EXPECT_EQ(r->rxq->len, SLP_FRAME_MAX);
}

TEST(SlpRx, ByteAtATimeMatchesWhole) {
  Record r;
  Bytes in = frame(3, 3, 2, 1, {1, 2, 3});
  Bytes f2 = frame(3, 3, 2, 2, pattern(500, 3));
  in.insert(in.end(), f2.begin(), f2.end());
  feed(r.get(), in, 1);
  ASSERT_EQ(queue_len(r->rxq), 2);
  EXPECT_EQ(bytes_of(r->rxq->next), f2);
}

TEST(SlpRx, NoFrameBufferLeavesNothingAsked) {
  Record r;
  pi_set_allocator(support::no_memory);
  // The call with no input only tries to get a buffer. When that fails, expect stays 0, so a
  // caller has no bytes to read that it could not store.
  slp_rx(r.get());
  pi_set_allocator(nullptr);
  EXPECT_EQ(r->mac.expect, 0);
  EXPECT_EQ(r->mac.rxb, nullptr);
  feed(r.get(), frame(3, 3, 2, 1, {}));
  EXPECT_EQ(queue_len(r->rxq), 1);
}

// Whatever the line brings, every queued frame is one that fits the buffer
// and whose checks hold (the sanitizer build watches the writes).
TEST(SlpRx, RandomLineNeverOverrunsOrQueuesBadFrames) {
  // The fixed seed gives the same line on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  Record r;
  Bytes in;
  int good = 0;
  for (int round = 0; round < 400; round++) {
    int kind = int(rng() % 4);
    if (kind == 0) {
      for (int i = int(rng() % 40); i > 0; i--) in.push_back(std::uint8_t(rng()));
    } else {
      Bytes f = frame(3, 3, 2, int(rng() % 256), pattern(int(rng() % 1100 % (SLP_MAX_BODY + 1)), round));
      if (kind == 1) {
        // The value XORed in is 1 to 255, never 0, so the byte really changes.
        f[rng() % f.size()] ^= std::uint8_t(1 + rng() % 255);
      } else if (kind == 2) {
        // The remainder is below the full size, so at least the last byte is missing.
        f.resize(rng() % f.size());
      } else {
        good++;
      }
      in.insert(in.end(), f.begin(), f.end());
    }
  }
  for (std::size_t i = 0; i < in.size();) {
    std::size_t n = 1 + rng() % 64;
    // Parts of 1 to 64 bytes, fed in steps of 1 to 16, put the breaks at changing places within
    // frames; min keeps the last part inside the line.
    Bytes part(in.begin() + long(i), in.begin() + long(std::min(in.size(), i + n)));
    feed(r.get(), part, 1 + rng() % 16);
    i += n;
  }
  int queued = 0;
  for (pi_skb *s = r->rxq; s; s = s->next, queued++) {
    ASSERT_LE(s->len, SLP_FRAME_MAX);
    int dlen = s->data[6] << 8 | s->data[7];
    ASSERT_EQ(s->len, dlen + 12);
    int crc = crc16(s->data, s->len - 2);
    ASSERT_EQ((s->data[s->len - 2] << 8) | s->data[s->len - 1], crc);
  }
  // A cut or corrupted frame may cost the good one behind it, never more.
  EXPECT_GT(queued, good / 2);
}

}  // namespace
