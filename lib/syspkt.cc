// Debugger packets. The packet protocol itself comes later; until then a
// raw socket carries nothing.
#include "hhproto/syspkt.h"

#include <cerrno>

int syspkt_tx(struct pi_socket *, void *, int) {
  errno = EOPNOTSUPP;
  return -1;
}

int syspkt_rx(struct pi_socket *, void *, int) {
  errno = EOPNOTSUPP;
  return -1;
}
