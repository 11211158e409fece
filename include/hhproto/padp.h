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
// The first segment of the answer, found where the last segment's ack was
// due, counts as that ack ("Missing ack"; it stays queued for padp_rx).
// Returns the bytes delivered (`len`; 0 for a tickle, which awaits
// nothing), or -1 with errno: ETIMEDOUT (140 transmissions unanswered, each
// awaited 0.4 s) or the port's error (EIO for a hang-up), both of which end
// the link (ps->link_error; a later call fails at once with it), EMSGSIZE
// (the receiver is out of memory, or `len` over 65,535), EIO (a frame that
// is wrong there, "Weird packet"; it is dropped), EINVAL (`len` below 0)
// or ENOMEM.
int padp_tx(struct pi_socket *ps, void *msg, int len, int type);

// Receives one message, acknowledging every data segment (a repeat of the
// segment acknowledged last is acknowledged again, its data not taken
// again), and stores at most `len` bytes of it in `buf`; the rest of a
// longer message is received and dropped. Returns the bytes stored, or -1
// with errno ETIMEDOUT (450 s on pi_clock_ms() without a segment; tickles
// renew it) or the port's error, both of which end the link as for
// padp_tx, EINVAL (`len` below 0) or ENOMEM.
int padp_rx(struct pi_socket *ps, void *buf, int len);

// Debugging hook; it does nothing.
void padp_dump(pi_skb *skb, struct padp *pd, int rxtx);
