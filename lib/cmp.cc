// The CMP handshake packets.
#include "hhproto/cmp.h"

#include <cstdint>

#include "hhproto/padp.h"
#include "hhproto/serial.h"
#include "hhproto/socket.h"

// Builds and parses the fixed-size CMP packets carried over PADP. The three senders fill a local
// buffer through pack and return the result of padp_tx, while cmp_rx splits a received packet into
// the caller's struct. No state is kept here between calls.
void cmp_dump(unsigned char *, int) {}

// Multi-byte fields go out high byte first, the order cmp_rx decodes: a rate of 57600 (0xE100)
// becomes 00 00 E1 00 in bytes 6 to 9.
static void pack(unsigned char *p, int type, int flags, unsigned version, std::uint32_t rate) {
  p[0] = static_cast<unsigned char>(type);
  p[1] = static_cast<unsigned char>(flags & 0xFF);
  p[2] = static_cast<unsigned char>((version >> 8) & 0xFF);
  p[3] = static_cast<unsigned char>(version & 0xFF);
  p[4] = 0;
  p[5] = 0;
  p[6] = static_cast<unsigned char>((rate >> 24) & 0xFF);
  p[7] = static_cast<unsigned char>((rate >> 16) & 0xFF);
  p[8] = static_cast<unsigned char>((rate >> 8) & 0xFF);
  p[9] = static_cast<unsigned char>(rate & 0xFF);
}

int cmp_rx(struct pi_socket *ps, struct cmp *c) {
  unsigned char b[CMP_PACKET_LEN];
  if (!ps->rxq) pi_socket_read(ps, 200);
  // A short or failed read returns before c is touched, so its fields keep their old values.
  if (padp_rx(ps, b, CMP_PACKET_LEN) < CMP_PACKET_LEN) return -1;
  cmp_dump(b, 0);
  c->type = b[0];
  c->flags = b[1];
  c->version = static_cast<std::uint32_t>((b[2] << 8) | b[3]);
  c->reserved = (b[4] << 8) | b[5];
  c->baudrate = (static_cast<std::uint32_t>(b[6]) << 24) | (static_cast<std::uint32_t>(b[7]) << 16) |
                (static_cast<std::uint32_t>(b[8]) << 8) | static_cast<std::uint32_t>(b[9]);
  return 0;
}

int cmp_init(struct pi_socket *ps, int baudrate) {
  unsigned char b[CMP_PACKET_LEN];
  pack(b, cmpTypeInit, baudrate != 9600 ? cmpFlagChangeBaud : 0, 0, static_cast<std::uint32_t>(baudrate));
  cmp_dump(b, 1);
  return padp_tx(ps, b, CMP_PACKET_LEN, padpTypeData);
}

int cmp_abort(struct pi_socket *ps, int reason) {
  unsigned char b[CMP_PACKET_LEN];
  // The reason travels in the flags byte, so only its low 8 bits are sent.
  pack(b, cmpTypeAbort, reason, 0, 0);
  cmp_dump(b, 1);
  return padp_tx(ps, b, CMP_PACKET_LEN, padpTypeData);
}

int cmp_wakeup(struct pi_socket *ps, int maxbaud) {
  unsigned char b[CMP_PACKET_LEN];
  pack(b, cmpTypeWakeup, 0, 0x0100, static_cast<std::uint32_t>(maxbaud));
  cmp_dump(b, 1);
  return padp_tx(ps, b, CMP_PACKET_LEN, padpTypeWake);
}
