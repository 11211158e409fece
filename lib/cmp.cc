// The CMP handshake packets.
#include "hhproto/cmp.h"

#include <cstdint>

#include "bytes.h"
#include "hhproto/padp.h"
#include "hhproto/serial.h"
#include "hhproto/socket.h"

// Builds and parses CMP handshake packets: the senders fill a local buffer through pack and hand
// it to padp_tx, while cmp_rx decodes what padp_rx delivers.
void cmp_dump(unsigned char *, int) {}

// The rate goes high byte first into bytes 6 to 9: 57600 (0xE100) becomes 00 00 E1 00.
static void pack(unsigned char *p, int type, int flags, unsigned version, std::uint32_t rate) {
  p[0] = static_cast<unsigned char>(type);
  p[1] = static_cast<unsigned char>(flags & 0xFF);
  put_be16(p + 2, version);
  p[4] = 0;
  p[5] = 0;
  put_be32(p + 6, rate);
}

int cmp_rx(struct pi_socket *ps, struct cmp *c) {
  unsigned char b[CMP_PACKET_LEN];
  if (!ps->rxq) pi_socket_read(ps, 200);
  // A failed or short read returns before *c is touched.
  if (padp_rx(ps, b, CMP_PACKET_LEN) < CMP_PACKET_LEN) return -1;
  cmp_dump(b, 0);
  c->type = b[0];
  c->flags = b[1];
  c->version = get_be16(b + 2);
  c->reserved = static_cast<int>(get_be16(b + 4));
  c->baudrate = get_be32(b + 6);
  return 0;
}

int cmp_init(struct pi_socket *ps, int baudrate) {
  unsigned char b[CMP_PACKET_LEN];
  // At 9600 the change flag stays clear, but the rate is sent either way.
  pack(b, cmpTypeInit, baudrate != 9600 ? cmpFlagChangeBaud : 0, 0, static_cast<std::uint32_t>(baudrate));
  cmp_dump(b, 1);
  return padp_tx(ps, b, CMP_PACKET_LEN, padpTypeData);
}

// The reason travels in the flags byte, so only its low 8 bits survive.
int cmp_abort(struct pi_socket *ps, int reason) {
  unsigned char b[CMP_PACKET_LEN];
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
