// echolisten: the accepting half of the socket test pair. Waits on the
// master end of the test pseudo-terminal for the other half to connect,
// sends one message, prints the one it gets back and abandons the sync.
#include <cstdio>
#include <cstring>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"

#include "toolsock.h"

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
  // SIGPIPE keeps its default here: only the device tools ignore it.
  int sd = tool_socket();
  if (sd < 0) return 1;
  sd = tool_bind_accept(sd, "/dev/ptyp9");
  if (sd < 0) return 1;

  char out[] = "Sent from server";
  pi_write(sd, out, sizeof out);

  char buf[64] = {};
  int n = pi_read(sd, buf, sizeof buf);
  print_message(buf, n, sizeof buf);

  dlp_AbortSync(sd);
  return 0;
}
