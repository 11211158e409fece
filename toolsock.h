// The start of every device tool's sync: a stream socket on the port the
// user named, and the handheld's connection accepted on it.
#pragma once
#include <cstdio>
#include <cstring>

#include "hhproto/socket.h"

// Creates a stream socket, binds it to `port` (as pi_set_device takes a
// port name), listens and waits for the handheld. Returns the accepted
// descriptor; on a failure reports the failed step with perror
// ("pi_socket", "pi_bind" also for a name that does not fit, "pi_listen",
// "pi_accept") and returns -1. Waits as pi_accept does.
inline int tool_accept(const char *port) {
  int sd = pi_socket(PI_AF_SLP, piSocketStream, PI_PF_PADP);
  if (sd < 0) {
    std::perror("pi_socket");
    return -1;
  }
  pi_sockaddr addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sa_family = PI_AF_SLP;
  addr.port = 3;
  if (pi_set_device(&addr, port) == -1 || pi_bind(sd, &addr, sizeof addr) == -1) {
    std::perror("pi_bind");
    return -1;
  }
  if (pi_listen(sd, 1) == -1) {
    std::perror("pi_listen");
    return -1;
  }
  sd = pi_accept(sd, nullptr, nullptr);
  if (sd < 0) {
    std::perror("pi_accept");
    return -1;
  }
  return sd;
}
