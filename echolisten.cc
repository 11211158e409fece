// echolisten: the accepting half of the socket test pair. Waits on the
// master end of the test pseudo-terminal for the other half to connect,
// sends one message, prints the one it gets back and abandons the sync.

#include "hhproto/dlp.h"
#include "hhproto/socket.h"

#include "toolsock.h"
#include "toolsupport.h"

int main() {
  // SIGPIPE keeps its default here: only the device tools ignore it.
  int sd = tool_socket();
  if (sd < 0) return 1;
  sd = tool_bind_accept(sd, "/dev/ptyp9");
  if (sd < 0) return 1;

  char out[] = "Sent from server";
  pi_write(sd, out, sizeof out);

  char buf[64] = {};
  int n = pi_read(sd, buf, sizeof buf);
  tool_print_message(buf, n, sizeof buf);

  dlp_AbortSync(sd);
  return 0;
}
