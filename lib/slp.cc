// SLP framing: building outgoing frames and the receive state machine that
// the port layer feeds.
#include "hhproto/slp.h"

#include <cerrno>
#include <cstdlib>

#include "bytes.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"

void slp_dump(pi_skb *, int) {}
void dph(unsigned char *) {}

static unsigned char header_sum(const unsigned char *d) {
  unsigned sum = 0;
  for (int i = 0; i < 9; i++) sum += d[i];
  return static_cast<unsigned char>(sum & 0xFF);
}

int slp_tx(struct pi_socket *ps, pi_skb *nskb, int len) {
  if (len < 0 || len > SLP_MAX_BODY) {
    std::free(nskb);
    errno = EMSGSIZE;
    return -1;
  }
  unsigned char *d = nskb->data;
  d[0] = 0xBE;
  d[1] = 0xEF;
  d[2] = 0xED;
  d[3] = static_cast<unsigned char>(ps->raddr.port & 0xFF);
  d[4] = static_cast<unsigned char>(ps->laddr.port & 0xFF);
  d[5] = static_cast<unsigned char>(ps->protocol & 0xFF);
  put_be16(d + 6, static_cast<unsigned int>(len));
  d[8] = ps->xid;
  d[9] = header_sum(d);
  int crc = crc16(d, len + SLP_HEADER_LEN);
  put_be16(d + SLP_HEADER_LEN + len, static_cast<unsigned int>(crc));
  nskb->len = len + 12;
  nskb->next = nullptr;

  pi_skb **tail = &ps->txq;
  while (*tail) tail = &(*tail)->next;
  *tail = nskb;

  dph(d);
  slp_dump(nskb, 1);
  ps->tx_packets++;
  return 0;
}

// Ask for `n` bytes at offset `off` of the frame being assembled.
static void ask(struct pi_socket *ps, int state, int off, int n) {
  ps->mac.state = state;
  ps->mac.buf = ps->mac.rxb->data + off;
  ps->mac.expect = n;
}

// Give the frame up and hunt for the next preamble in the same buffer.
static void restart(struct pi_socket *ps) {
  ask(ps, 1, 0, 1);
  ps->rx_errors++;
}

int slp_rx(struct pi_socket *ps) {
  pi_mac &m = ps->mac;
  if (m.state == 0 || !m.rxb) {
    if (!m.rxb) {
      auto *skb = static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb)));
      if (!skb) {
        // Nothing can be received now; the port layer sees expect 0.
        m.state = 0;
        m.expect = 0;
        m.buf = nullptr;
        return 0;
      }
      skb->next = nullptr;
      skb->len = 0;
      m.rxb = skb;
    }
    ask(ps, 1, 0, 1);
    return 0;
  }

  unsigned char *d = m.rxb->data;
  switch (m.state) {
    case 1:
      if (d[0] == 0xBE)
        ask(ps, 2, 1, 1);
      else
        ask(ps, 1, 0, 1);  // noise between frames is not an error
      break;
    case 2:
      if (d[1] == 0xEF)
        ask(ps, 3, 2, 1);
      else
        restart(ps);
      break;
    case 3:
      if (d[2] == 0xED)
        ask(ps, 4, 3, 7);
      else
        restart(ps);
      break;
    case 4: {
      dph(d);
      int dlen = static_cast<int>(get_be16(d + 6));
      // A body that cannot fit the buffer is as bad as a wrong checksum.
      if (d[9] != header_sum(d) || dlen > SLP_MAX_BODY) {
        restart(ps);
        break;
      }
      m.rxb->len = dlen + 12;
      ask(ps, 5, SLP_HEADER_LEN, dlen + 2);
      break;
    }
    case 5: {
      int len = m.rxb->len;
      int crc = crc16(d, len - 2);
      bool good = static_cast<int>(get_be16(d + len - 2)) == crc;
      slp_dump(m.rxb, 0);
      if (!good) {
        restart(ps);
        break;
      }
      ps->xid = d[8];
      ps->laddr.port = d[3];
      ps->raddr.port = d[4];
      ps->protocol = d[5];
      ps->rx_packets++;
      if (d[5] == 3) {
        ask(ps, 1, 0, 1);  // reuse the buffer and read on
        break;
      }
      pi_skb *skb = m.rxb;
      skb->next = nullptr;
      pi_skb **tail = &ps->rxq;
      while (*tail) tail = &(*tail)->next;
      *tail = skb;
      m.rxb = nullptr;
      m.buf = nullptr;
      m.state = 0;
      m.expect = 0;
      break;
    }
    default:
      // A state the machine never sets: start the hunt over.
      restart(ps);
      break;
  }
  return 0;
}
