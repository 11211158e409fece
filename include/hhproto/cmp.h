// CMP: the connection handshake that settles the bit rate of the line.
#pragma once
#include <cstdint>

struct pi_socket;

enum { cmpTypeWakeup = 1, cmpTypeInit = 2, cmpTypeAbort = 3 };
enum { cmpFlagChangeBaud = 0x80 };
enum { CMP_PACKET_LEN = 10 };

// A CMP packet in host form (10 bytes big-endian on the wire).
struct cmp {
  unsigned char type;
  unsigned char flags;    // flags, or the reason of an abort
  std::uint32_t version;  // the 16-bit version word: major high, minor low
  int reserved;           // the 16-bit reserved word
  std::uint32_t baudrate;
};

// Receives one CMP packet (a PADP message of at least 10 bytes) into *c.
// Returns 0, or -1: with padp_rx's errno (ETIMEDOUT after 450 s without a
// message), or with errno untouched when the message was shorter than 10.
int cmp_rx(struct pi_socket *ps, struct cmp *c);

// Sends an init naming `baudrate` (flag 0x80 unless it is 9600). Returns
// padp_tx's result.
int cmp_init(struct pi_socket *ps, int baudrate);

// Sends an abort with reason `reason`. Returns padp_tx's result.
int cmp_abort(struct pi_socket *ps, int reason);

// Sends a wakeup (version 1.0) offering `maxbaud`, with transaction ID 0xFF.
// Returns padp_tx's result.
int cmp_wakeup(struct pi_socket *ps, int maxbaud);

// Debugging hook; it does nothing.
void cmp_dump(unsigned char *cmp, int rxtx);
