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

// One frame buffer, which is also a queue node. Frame buffers come from
// pi_malloc() (hhproto/utils.h) and whoever takes one off a queue releases
// it with free().
struct pi_skb {
  pi_skb *next;
  int len;                            // whole frame: body + 12
  unsigned char data[SLP_FRAME_MAX];  // header, body, CRC
};

// Receive state of a socket's line.
struct pi_mac {
  int fd;              // port handle; 0 when no port is open
  int state;           // 0 to 5
  int expect;          // bytes still missing for the current step
  pi_skb *rxb;         // frame buffer being filled
  unsigned char *buf;  // where the next received byte goes
};

// Wraps the `len`-byte body at nskb->data + 10 in header and CRC, addressed
// from the socket's current fields, and appends it to the transmit queue;
// it leaves at the next flush. Returns 0; a body over 1028 bytes or below 0
// is refused: the frame is released, -1, errno EMSGSIZE. Never waits.
int slp_tx(struct pi_socket *ps, pi_skb *nskb, int len);

// The receive state machine: examines the step the port layer has just
// completed and sets the next mac.expect (0 once a good frame is on the
// receive queue). Returns 0. With no frame buffer to be had it leaves
// mac.expect at 0 and mac.rxb NULL. Never waits, never touches the port.
int slp_rx(struct pi_socket *ps);

// Debugging hooks; they do nothing.
void slp_dump(pi_skb *skb, int rxtx);
void dph(unsigned char *d);
