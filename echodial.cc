// echodial: the connecting half of the socket test pair. Connects over the
// slave end of the test pseudo-terminal, prints the message it gets, sends
// one back and abandons the sync.
#include <cstdio>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"

#include "toolsock.h"
#include "toolsupport.h"

int main() {
  pi_sockaddr addr;
  tool_address(&addr, "/dev/ttyp9");

  int sd = tool_socket();
  if (sd < 0) return 1;
  if (pi_connect(sd, &addr, sizeof addr) == -1) {
    std::perror("pi_connect");
    return 1;
  }

  char buf[64] = {};
  int n = pi_read(sd, buf, sizeof buf);
  tool_print_message(buf, n, sizeof buf);

  char out[] = "Sent from client";
  pi_write(sd, out, sizeof out);

  dlp_AbortSync(sd);
  return 0;
}
