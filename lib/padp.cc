// PADP delivery: segmenting, acknowledgements, retransmission, tickles and
// the transaction IDs of a stream socket.
//
// A lossy line brings frames that are not the one awaited. What each proves:
// - the acknowledgement of the segment under way (its ID, size and
//   first/last flags) proves delivery; any other acknowledgement is a late
//   copy and proves nothing;
// - a data frame equal to the last segment this socket acknowledged is the
//   peer repeating it because our acknowledgement was lost: it is
//   acknowledged again and never taken as new data;
// - the first segment of the answer, under the ID of the message just sent
//   (of any ID after the wakeup, whose answer starts the peer's own IDs),
//   proves that the whole message arrived though its acknowledgement was
//   lost: it counts as delivered and stays queued for the reader;
// - anything else while an acknowledgement is due is wrong ("Weird
//   packet"): the send fails, and the frame is dropped so that it cannot
//   fail every later send too.
// A line that hung up, or a message that went unacknowledged or unanswered
// for the whole of its budget, ends the link: every later message fails at
// once with the same error (link_error) instead of waiting its budget again.
#include "hhproto/padp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "hhproto/serial.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"

namespace {

const int kMaxTransmissions = 140;
const int kAckWait = 40;          // hundredths
const int kSegmentWait = 450;     // hundredths per port read
const time_t kMessageWait = 450;  // seconds

// IDs cycle through 1 to 0xFE.
unsigned char successor(unsigned char x) { return x >= 0xFE ? 1 : static_cast<unsigned char>(x + 1); }

int body_len(const pi_skb *skb) { return static_cast<int>(get_be16(skb->data + 6)); }

unsigned short crc_of(const pi_skb *skb) {
  return static_cast<unsigned short>(get_be16(skb->data + SLP_HEADER_LEN + body_len(skb)));
}

// The PADP header of a received frame, when its body holds one.
bool header_of(const pi_skb *skb, padp *h) {
  if (body_len(skb) < PADP_HEADER_LEN) return false;
  const unsigned char *b = skb->data + SLP_HEADER_LEN;
  h->type = b[0];
  h->flags = b[1];
  h->size = static_cast<unsigned short>(get_be16(b + 2));
  return true;
}

void put_header(pi_skb *skb, int type, int flags, int size) {
  unsigned char *b = skb->data + SLP_HEADER_LEN;
  b[0] = static_cast<unsigned char>(type & 0xFF);
  b[1] = static_cast<unsigned char>(flags & 0xFF);
  put_be16(b + 2, static_cast<unsigned int>(size));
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

void drop_head(struct pi_socket *ps) { std::free(dequeue(ps)); }

// A PADP data segment in a frame of the stream type.
bool is_data(const pi_skb *skb, const padp &h) { return skb->data[5] == 2 && h.type == padpTypeData; }

bool repeats_acked(const struct pi_socket *ps, const pi_skb *skb, const padp &h) {
  const pi_acked &a = ps->acked;
  return a.valid && is_data(skb, h) && skb->data[8] == a.id && h.flags == a.flags && h.size == a.size &&
         body_len(skb) == a.body_len && crc_of(skb) == a.crc;
}

// Acknowledges a data segment at once, under the segment's own ID, and
// remembers it so that a repeat of it is known. Returns 0, or -1 with
// errno ENOMEM.
int acknowledge(struct pi_socket *ps, const pi_skb *seg, const padp &h) {
  pi_skb *ack = new_frame();
  if (!ack) {
    errno = ENOMEM;
    return -1;
  }
  const unsigned char keep = ps->xid;
  ps->xid = seg->data[8];
  put_header(ack, padpTypeAck, h.flags, h.size);
  padp ah{padpTypeAck, h.flags, h.size};
  padp_dump(ack, &ah, 1);
  slp_tx(ps, ack, PADP_HEADER_LEN);
  pi_socket_flush(ps);
  ps->xid = keep;
  ps->acked = pi_acked{1, seg->data[8], h.flags, h.size, body_len(seg), crc_of(seg)};
  return 0;
}

// Ends the link with `e` (the first error is kept) and fails the call.
int link_failed(struct pi_socket *ps, int e) {
  if (!ps->link_error) ps->link_error = e;
  errno = ps->link_error;
  return -1;
}

// A port read of `timeout` hundredths. False when the port failed (the link
// has then failed); a missing frame buffer only costs the wait.
bool read_port(struct pi_socket *ps, int timeout) {
  if (pi_socket_read(ps, timeout) == 0 || errno == ENOMEM) return true;
  link_failed(ps, errno);
  return false;
}

enum class Verdict { Delivered, Answer, Stale, Failed };

// Judges the frame at the head of the receive queue while the
// acknowledgement of a segment (sent under `sent_id` with `flags` and
// `size`) is due; `last` when it is the last segment of the message and
// `wakeup` when the message is the CMP wakeup.
Verdict judge_head(struct pi_socket *ps, unsigned char sent_id, int flags, int size, bool last, bool wakeup) {
  pi_skb *head = ps->rxq;
  padp r;
  bool has_header = header_of(head, &r);
  if (has_header) padp_dump(head, &r, 0);
  bool slp2 = head->data[5] == 2;
  unsigned char id = head->data[8];
  const int ends = padpFlagFirst | padpFlagLast;

  if (slp2 && has_header && r.type == padpTypeAck) {
    drop_head(ps);
    if (id != sent_id || r.size != size || (r.flags & ends) != (flags & ends))
      return Verdict::Stale;  // a late copy for an earlier segment
    if (r.flags & padpFlagMemError) {
      std::fprintf(stderr, "Out of memory\n");
      errno = EMSGSIZE;
      return Verdict::Failed;
    }
    return Verdict::Delivered;
  }
  if (has_header && repeats_acked(ps, head, r)) {
    int acked = acknowledge(ps, head, r);
    drop_head(ps);
    return acked < 0 ? Verdict::Failed : Verdict::Stale;
  }
  if (has_header && is_data(head, r) && (r.flags & padpFlagFirst) && last && (id == sent_id || wakeup)) {
    std::fprintf(stderr, "Missing ack\n");
    return Verdict::Answer;
  }
  std::fprintf(stderr, "Weird packet\n");
  drop_head(ps);
  errno = EIO;
  return Verdict::Failed;
}

}  // namespace

void padp_dump(pi_skb *, struct padp *, int) {}

int padp_tx(struct pi_socket *ps, void *msg, int len, int type) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  if (len > PADP_MAX_MESSAGE) {
    errno = EMSGSIZE;
    return -1;
  }
  if (ps->link_error) return link_failed(ps, ps->link_error);
  if (type == padpTypeWake) ps->xid = 0xFF;
  if (ps->xid == 0) ps->xid = 0x11;
  ps->nextid = ps->initiator ? successor(ps->xid) : ps->xid;
  const unsigned char sent_id = ps->xid;

  auto *bytes = static_cast<unsigned char *>(msg);
  int count = 0;
  int flags = padpFlagFirst;
  do {
    int remaining = len - count;
    int tlen = remaining < PADP_SEGMENT ? remaining : PADP_SEGMENT;
    bool last = tlen == remaining;
    int seg_flags = flags | (last ? padpFlagLast : 0);
    int size = (flags & padpFlagFirst) ? remaining : count;
    Verdict v = Verdict::Stale;
    bool resend = true;
    // Every wait counts as one of the transmissions, also one that a stale
    // frame cut short and that therefore sent nothing again.
    for (int attempt = 0; attempt < kMaxTransmissions; attempt++) {
      if (resend) {
        pi_skb *skb = new_frame();
        if (!skb) return -1;
        put_header(skb, type, seg_flags, size);
        if (tlen > 0) std::memcpy(skb->data + SLP_HEADER_LEN + PADP_HEADER_LEN, bytes + count, tlen);
        padp h{static_cast<unsigned char>(type & 0xFF), static_cast<unsigned char>(seg_flags),
               static_cast<unsigned short>(size)};
        padp_dump(skb, &h, 1);
        if (slp_tx(ps, skb, tlen + PADP_HEADER_LEN) < 0) return -1;

        if (type == padpTypeTickle) {
          ps->xid = ps->nextid;
          return count;
        }
      }
      resend = true;

      if (!read_port(ps, kAckWait)) {
        ps->xid = sent_id;
        return -1;
      }
      if (!ps->rxq) continue;  // no answer: a fresh frame for the same segment

      v = judge_head(ps, sent_id, seg_flags, size, last, type == padpTypeWake);
      if (v == Verdict::Answer) return count + tlen;  // the answer set xid
      // Our frames keep the message's ID whatever the other frames brought.
      ps->xid = sent_id;
      if (v == Verdict::Failed) return -1;
      if (v == Verdict::Delivered) break;
      resend = false;
    }
    if (v != Verdict::Delivered) return link_failed(ps, ETIMEDOUT);
    count += tlen;
    flags = 0;
  } while (count < len);

  ps->xid = ps->nextid;
  return count;
}

int padp_rx(struct pi_socket *ps, void *buf, int len) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  if (ps->link_error) return link_failed(ps, ps->link_error);
  auto *out = static_cast<unsigned char *>(buf);
  int ouroffset = 0;  // position in the message; at most `len` bytes are stored
  time_t deadline = pi_now() + kMessageWait;
  ps->nextid = ps->initiator ? ps->xid : successor(ps->xid);
  bool first = true;

  for (;;) {
    if (pi_now() > deadline) {
      if (!first) std::fprintf(stderr, "segment timeout\n");
      return link_failed(ps, ETIMEDOUT);
    }
    if (!ps->rxq) {
      if (!read_port(ps, kSegmentWait)) return -1;
      continue;
    }
    pi_skb *skb = dequeue(ps);
    padp h;
    bool has_header = header_of(skb, &h);
    if (has_header && repeats_acked(ps, skb, h)) {
      // The peer missed our acknowledgement of a segment we have.
      int acked = acknowledge(ps, skb, h);
      std::free(skb);
      if (acked < 0) return -1;
      continue;
    }
    bool accepted = has_header && is_data(skb, h) && skb->data[8] == ps->xid &&
                    (first ? (h.flags & padpFlagFirst) != 0 : (h.flags & padpFlagFirst) == 0);
    if (!accepted) {
      if (has_header && h.type == padpTypeTickle) {
        deadline = pi_now() + kMessageWait;
        std::fprintf(stderr, "Got tickled\n");
      }
      std::fprintf(stderr, "Wrong packet type on queue\n");
      std::free(skb);
      if (!read_port(ps, kSegmentWait)) return -1;
      continue;
    }

    padp_dump(skb, &h, 0);
    if (acknowledge(ps, skb, h) < 0) {
      std::free(skb);
      return -1;
    }

    int offset = (h.flags & padpFlagFirst) ? 0 : h.size;
    int dlen = body_len(skb) - PADP_HEADER_LEN;
    if (offset == ouroffset) {
      if (offset < len) {
        int n = dlen < len - offset ? dlen : len - offset;
        std::memcpy(out + offset, skb->data + SLP_HEADER_LEN + PADP_HEADER_LEN, n);
      }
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
