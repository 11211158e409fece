// PADP: whole messages of up to 65,535 bytes as acknowledged segments.
#pragma once
#include "hhproto/slp.h"

struct pi_socket;

enum { padpTypeData = 1, padpTypeAck = 2, padpTypeTickle = 4, padpTypeWake = 0x101 };
enum { padpFlagFirst = 0x80, padpFlagLast = 0x40, padpFlagMemError = 0x20 };
enum { PADP_SEGMENT = 1024, PADP_HEADER_LEN = 4, PADP_MAX_MESSAGE = 65535 };

// Segment header at the start of a frame body (size big-endian on the
// wire): the total length in a first segment, the data offset in later ones.
struct padp {
  unsigned char type;
  unsigned char flags;
  unsigned short size;
};

// Sends `len` bytes (0 to 65,535) of `msg` as one message of `type` (data,
// tickle, or the CMP wakeup), each segment acknowledged before the next.
// Returns the bytes delivered (0 for a tickle, which awaits nothing, and
// for a data segment found where the ack of an empty message was due), or
// -1 with errno ETIMEDOUT (140 transmissions unanswered, each awaited 0.4 s),
// EMSGSIZE (the receiver is out of memory, or `len` over 65,535), EIO (some
// other frame came back), EINVAL (`len` below 0) or ENOMEM.
int padp_tx(struct pi_socket *ps, void *msg, int len, int type);

// Receives one message, acknowledging every data segment, and stores at
// most `len` bytes of it in `buf`; the rest of a longer message is received
// and dropped. Returns the bytes stored, or -1 with errno ETIMEDOUT (450 s
// of wall-clock time, from pi_now(), without a segment; tickles renew it),
// EINVAL (`len` below 0) or ENOMEM.
int padp_rx(struct pi_socket *ps, void *buf, int len);

// Debugging hook; it does nothing.
void padp_dump(pi_skb *skb, struct padp *pd, int rxtx);
