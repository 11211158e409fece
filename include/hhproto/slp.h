// SLP framing: frame buffers, the receive state of a line, the frame queues.
#pragma once

struct pi_socket;

// Largest frame body: a 4-byte PADP header and 1024 data bytes.
enum { SLP_MAX_BODY = 1028, SLP_HEADER_LEN = 10, SLP_FRAME_MAX = SLP_MAX_BODY + 12 };

// Wire header of one frame (all fields one byte except dlen, big-endian).
struct slp {
  unsigned char _be, _ef, _ed;
  unsigned char dest, src, type;
  unsigned short dlen;
  unsigned char id, csum;
};

// One frame buffer, which is also a queue node.
struct pi_skb {
  pi_skb *next;
  int len;                               // whole frame: body + 12
  unsigned char data[SLP_FRAME_MAX];     // header, body, CRC
};

// Receive state of a socket's line.
struct pi_mac {
  int fd;              // port handle; 0 when no port is open
  int state;           // 0 to 5
  int expect;          // bytes still missing for the current step
  pi_skb *rxb;         // frame buffer being filled
  unsigned char *buf;  // where the next received byte goes
};

int slp_tx(struct pi_socket *ps, pi_skb *nskb, int len);
int slp_rx(struct pi_socket *ps);
void slp_dump(pi_skb *skb, int rxtx);
void dph(unsigned char *d);
