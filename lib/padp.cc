// PADP delivery: segmenting, acknowledgements, retransmission, tickles and
// the transaction IDs of a stream socket.
#include "hhproto/padp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hhproto/cmp.h"
#include "hhproto/serial.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"

namespace {

const int kMaxTransmissions = 140;
const int kAckWait = 40;        // hundredths
const int kSegmentWait = 450;   // hundredths per port read
const time_t kMessageWait = 450;  // seconds

// IDs cycle through 1 to 0xFE.
unsigned char successor(unsigned char x) { return x >= 0xFE ? 1 : static_cast<unsigned char>(x + 1); }

// The big-endian length in the SLP header covers the PADP header as well as the data, so a
// segment's data length is this minus PADP_HEADER_LEN.
int body_len(const pi_skb *skb) { return (skb->data[6] << 8) | skb->data[7]; }

// The PADP header of a received frame, when its body holds one.
bool header_of(const pi_skb *skb, padp *h) {
  // On false h stays unset, so callers must test the result before they read it.
  if (body_len(skb) < PADP_HEADER_LEN) return false;
  const unsigned char *b = skb->data + SLP_HEADER_LEN;
  h->type = b[0];
  h->flags = b[1];
  h->size = static_cast<unsigned short>((b[2] << 8) | b[3]);
  return true;
}

void put_header(pi_skb *skb, int type, int flags, int size) {
  unsigned char *b = skb->data + SLP_HEADER_LEN;
  b[0] = static_cast<unsigned char>(type & 0xFF);
  b[1] = static_cast<unsigned char>(flags & 0xFF);
  b[2] = static_cast<unsigned char>((size >> 8) & 0xFF);
  b[3] = static_cast<unsigned char>(size & 0xFF);
}

pi_skb *new_frame() {
  auto *skb = static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb)));
  if (skb) {
    skb->next = nullptr;
    skb->len = 0;
  }
  return skb;
}

// Needs a non-empty queue; the caller owns the frame afterwards and must free it.
pi_skb *dequeue(struct pi_socket *ps) {
  pi_skb *skb = ps->rxq;
  ps->rxq = skb->next;
  skb->next = nullptr;
  return skb;
}

// A repeat of the handheld's CMP wakeup: one whole data message of ten
// bytes under the wakeup's transaction ID whose first byte is the wakeup
// type.
bool is_wakeup_copy(const pi_skb *skb) {
  padp h;
  if (!header_of(skb, &h) || skb->data[5] != 2 || skb->data[8] != 0xFF) return false;
  return h.type == padpTypeData && h.flags == (padpFlagFirst | padpFlagLast) &&
         h.size == CMP_PACKET_LEN && body_len(skb) == int{PADP_HEADER_LEN} + CMP_PACKET_LEN &&
         skb->data[int{SLP_HEADER_LEN} + PADP_HEADER_LEN] == cmpTypeWakeup;
}

}  // namespace

void padp_dump(pi_skb *, struct padp *, int) {}

// Sends one segment at a time and starts the next only when the last one has been acknowledged.
// Returns the number of bytes acknowledged, or -1 with errno set.
int padp_tx(struct pi_socket *ps, void *msg, int len, int type) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  if (len > PADP_MAX_MESSAGE) {
    errno = EMSGSIZE;
    return -1;
  }
  if (type == padpTypeWake) ps->xid = 0xFF;
  if (ps->xid == 0) ps->xid = 0x11;
  // The ID moves on once per exchange: an initiator steps it after sending, the other side after
  // receiving, in padp_rx. An initiator sending under 0x11 goes on to 0x12; after 0xFE or the
  // wakeup's 0xFF comes 1.
  ps->nextid = ps->initiator ? successor(ps->xid) : ps->xid;

  auto *bytes = static_cast<unsigned char *>(msg);
  int count = 0;
  int flags = padpFlagFirst;
  do {
    int remaining = len - count;
    int tlen = remaining < PADP_SEGMENT ? remaining : PADP_SEGMENT;
    // With len 0 both tlen and remaining are 0, so the loop runs once and sends an empty segment
    // flagged first and last.
    int seg_flags = flags | (tlen == remaining ? padpFlagLast : 0);
    // The first segment announces the whole message length, later ones their offset. If
    // PADP_SEGMENT were 1024, a 2500-byte message would go out with sizes 2500, 1024 and 2048.
    int size = (flags & padpFlagFirst) ? remaining : count;
    bool delivered = false;
    bool resend = true;
    const unsigned char sent_id = ps->xid;
    for (int attempt = 0; attempt < kMaxTransmissions && !delivered; attempt++) {
      if (resend) {
        // Each transmission needs its own frame, because pi_socket_send frees a frame once it is
        // written.
        pi_skb *skb = new_frame();
        if (!skb) return -1;
        put_header(skb, type, seg_flags, size);
        if (tlen > 0) std::memcpy(skb->data + SLP_HEADER_LEN + PADP_HEADER_LEN, bytes + count, tlen);
        padp h{static_cast<unsigned char>(type & 0xFF), static_cast<unsigned char>(seg_flags),
               static_cast<unsigned short>(size)};
        padp_dump(skb, &h, 1);
        if (slp_tx(ps, skb, tlen + PADP_HEADER_LEN) < 0) return -1;

        // A tickle is not acknowledged, so it returns without waiting, with count still 0.
        if (type == padpTypeTickle) {
          ps->xid = ps->nextid;
          return count;
        }
      }
      resend = true;

      // This also sends the frame: pi_socket_read flushes the transmit queue before it reads.
      pi_socket_read(ps, kAckWait);
      if (!ps->rxq) continue;  // no answer: a fresh frame for the same segment

      pi_skb *head = ps->rxq;
      if (ps->awaiting_init_ack && is_wakeup_copy(head)) {
        // The handheld sent this copy before our ack of its wakeup reached
        // it: no answer to the init, which is on its way. Drop it, undo the
        // ID it brought and wait on, each wait counting as one attempt.
        std::free(dequeue(ps));
        ps->xid = sent_id;
        resend = false;
        continue;
      }
      padp r;
      bool has_header = header_of(head, &r);
      bool slp2 = head->data[5] == 2;
      bool same_id = head->data[8] == ps->xid;
      if (has_header) padp_dump(head, &r, 0);
      // Data under our ID in place of the ack of an empty message ends the send. The frame stays
      // on rxq for padp_rx, and ps->xid is not stepped, so it still matches.
      if (slp2 && has_header && r.type == padpTypeData && same_id && len == 0) {
        std::fprintf(stderr, "Missing ack\n");
        return 0;
      }
      if (slp2 && has_header && r.type == padpTypeAck && same_id) {
        std::free(dequeue(ps));
        if (r.flags & padpFlagMemError) {
          std::fprintf(stderr, "Out of memory\n");
          errno = EMSGSIZE;
          return -1;
        }
        delivered = true;
        break;
      }
      std::fprintf(stderr, "Weird packet\n");
      errno = EIO;
      return -1;
    }
    if (!delivered) {
      errno = ETIMEDOUT;
      return -1;
    }
    count += tlen;
    flags = 0;
  } while (count < len);

  ps->xid = ps->nextid;
  return count;
}

// Collects one message in segment order, acknowledging each segment it accepts, and returns the
// number of bytes stored, at most len.
int padp_rx(struct pi_socket *ps, void *buf, int len) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  auto *out = static_cast<unsigned char *>(buf);
  int ouroffset = 0;  // position in the message; at most `len` bytes are stored
  time_t deadline = pi_now() + kMessageWait;
  ps->nextid = ps->initiator ? ps->xid : successor(ps->xid);
  bool first = true;

  for (;;) {
    // The results of pi_socket_read are ignored below, so a quiet or failed port ends here, once
    // kMessageWait seconds have passed without an accepted segment or a tickle.
    if (pi_now() > deadline) {
      if (!first) std::fprintf(stderr, "segment timeout\n");
      errno = ETIMEDOUT;
      return -1;
    }
    if (!ps->rxq) {
      pi_socket_read(ps, kSegmentWait);
      continue;
    }
    pi_skb *skb = dequeue(ps);
    padp h;
    bool has_header = header_of(skb, &h);
    bool accepted = has_header && skb->data[5] == 2 && h.type == padpTypeData &&
                    skb->data[8] == ps->xid &&
                    (first ? (h.flags & padpFlagFirst) != 0 : (h.flags & padpFlagFirst) == 0);
    if (!accepted) {
      if (has_header && h.type == padpTypeTickle) {
        // A tickle is dropped like other unwanted frames, but it shows the peer is still busy and
        // so restarts the wait.
        deadline = pi_now() + kMessageWait;
        std::fprintf(stderr, "Got tickled\n");
      }
      std::fprintf(stderr, "Wrong packet type on queue\n");
      std::free(skb);
      pi_socket_read(ps, kSegmentWait);
      continue;
    }

    padp_dump(skb, &h, 0);
    pi_skb *ack = new_frame();
    if (!ack) {
      std::free(skb);
      return -1;
    }
    // The ack repeats the flags and size of the segment it answers.
    put_header(ack, padpTypeAck, h.flags, h.size);
    padp ah{padpTypeAck, h.flags, h.size};
    padp_dump(ack, &ah, 1);
    slp_tx(ps, ack, PADP_HEADER_LEN);
    // Without this flush the ack of a last segment would stay queued, as the function returns
    // without another read.
    pi_socket_flush(ps);

    int offset = (h.flags & padpFlagFirst) ? 0 : h.size;
    int dlen = body_len(skb) - PADP_HEADER_LEN;
    // A later segment sent again because its ack got lost is acknowledged once more but not stored
    // twice: with 2048 bytes taken, a repeat at offset 1024 fails this test.
    if (offset == ouroffset) {
      if (offset < len) {
        int n = dlen < len - offset ? dlen : len - offset;
        std::memcpy(out + offset, skb->data + SLP_HEADER_LEN + PADP_HEADER_LEN, n);
      }
      // Counts the full segment even when the buffer is too small, so that later offsets still
      // match. With len 100, a 150-byte message stores 100 bytes, counts 150 and returns 100.
      ouroffset += dlen;
    }
    bool last = (h.flags & padpFlagLast) != 0;
    std::free(skb);
    if (last) {
      ps->xid = ps->nextid;
      return ouroffset < len ? ouroffset : len;
    }
    first = false;
    deadline = pi_now() + kMessageWait;
  }
}
