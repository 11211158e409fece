// echolisten: the accepting half of the socket test pair. Waits on the
// master end of the test pseudo-terminal for the other half to connect,
// sends one message, prints the one it gets back and abandons the sync.
#include <cstdio>
#include <cstring>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"

namespace {

// Prints the received text as one line: never past the bytes received or
// the buffer, ending at the first NUL; a failed read prints an empty line.
void print_message(const char *buf, int n, int cap) {
  if (n < 0) n = 0;
  if (n > cap) n = cap;
  std::fwrite(buf, 1, strnlen(buf, static_cast<std::size_t>(n)), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main() {
  pi_sockaddr addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sa_family = PI_AF_SLP;
  addr.port = 3;
  std::strcpy(addr.device, "/dev/ptyp9");

  int sd = pi_socket(PI_AF_SLP, piSocketStream, PI_PF_PADP);
  if (sd < 0) {
    std::perror("pi_socket");
    return 1;
  }
  if (pi_bind(sd, &addr, sizeof addr) == -1) {
    std::perror("pi_bind");
    return 1;
  }
  if (pi_listen(sd, 1) == -1) {
    std::perror("pi_listen");
    return 1;
  }
  sd = pi_accept(sd, nullptr, nullptr);
  if (sd < 0) {
    std::perror("pi_accept");
    return 1;
  }

  char out[] = "Sent from server";
  pi_write(sd, out, sizeof out);

  char buf[64] = {};
  int n = pi_read(sd, buf, sizeof buf);
  print_message(buf, n, sizeof buf);

  dlp_AbortSync(sd);
  return 0;
}
