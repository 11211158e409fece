// probecon: a console on the handheld's debugger. Command words typed at
// the keyboard become remote pen events and remote trap calls; every
// packet the handheld sends is shown as a hex dump, and the text of its
// console messages is printed.
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hhproto/socket.h"
#include "hhproto/syspkt.h"
#include "hhproto/utils.h"

// Set by "quit", the end of standard input and the interrupt signal.
volatile std::sig_atomic_t done = 0;

namespace {

// The handheld's system traps the console calls.
constexpr int kTrapNumDatabases = 0xA043;     // number of databases on a card
constexpr int kTrapDatabaseByIndex = 0xA044;  // a database's ID by its index
constexpr int kTrapDatabaseInfo = 0xA046;     // a database's name and header
constexpr int kTrapHardReset = 0xA08B;
constexpr int kTrapSoftReset = 0xA08C;

void prompt() {
  std::printf("probecon>");
  std::fflush(stdout);
}

// By-value arguments travel as the first bytes of a host integer: hand
// them over byte-swapped so that they arrive big-endian.
int word(std::uint16_t v) { return static_cast<int>(__builtin_bswap16(v)); }
int dword(std::uint32_t v) { return static_cast<int>(__builtin_bswap32(v)); }

void tap(int sd, int x, int y) {
  sys_RemoteEvent(sd, 1, x, y, 0, 0, 0, 0);
  sys_RemoteEvent(sd, 0, x, y, 0, 0, 0, 0);
}

void dbinfo(int sd) {
  int id = RPC(sd, 1, kTrapDatabaseByIndex, 0, -2, word(0), -2, word(0), 0);
  // Zeroed first: without a reply the name shows empty, never stale bytes.
  char name[32] = {};
  std::int32_t attr = 0, version = 0, crdate = 0, moddate = 0, backdate = 0, modnum = 0;
  std::int32_t appInfo = 0, sortInfo = 0, type = 0, creator = 0;
  RPC(sd, 1, kTrapDatabaseInfo, 0, -2, word(0), -4, dword(static_cast<std::uint32_t>(id)), 32,
      static_cast<void *>(name), 0, 2, static_cast<void *>(&attr), 1, 2, static_cast<void *>(&version), 1, 4,
      static_cast<void *>(&crdate), 1, 4, static_cast<void *>(&moddate), 1, 4, static_cast<void *>(&backdate),
      1, 4, static_cast<void *>(&modnum), 1, 4, static_cast<void *>(&appInfo), 1, 4,
      static_cast<void *>(&sortInfo), 1, 4, static_cast<void *>(&type), 1, 4, static_cast<void *>(&creator),
      1, 0);
  std::printf("The name of db 0 (LocalID %x) is %.32s\n", static_cast<unsigned>(id), name);
}

}  // namespace

void sig(int) { done = 1; }

void read_user(int sd) {
  char line[256];
  ssize_t n = read(0, line, sizeof line);
  if (n > 0) {
    line[n - 1] = 0;  // the newline, or the last byte of a longer line
    if (std::strcmp(line, "apps") == 0) {
      tap(sd, 5, 170);
    } else if (std::strcmp(line, "menu") == 0) {
      tap(sd, 5, 200);
    } else if (std::strcmp(line, "reboot") == 0) {
      RPC(sd, 1, kTrapSoftReset, 2, 0);
    } else if (std::strcmp(line, "coldboot") == 0) {
      RPC(sd, 1, kTrapHardReset, 2, -4, 0, -4, 0, -4, 0, -4, 0, 0);
    } else if (std::strcmp(line, "numdb") == 0) {
      int count = RPC(sd, 1, kTrapNumDatabases, 0, -2, word(0), 0);
      std::printf("Number of databases on card 0: %d\n", count);
    } else if (std::strcmp(line, "dbinfo") == 0) {
      dbinfo(sd);
    } else if (std::strcmp(line, "quit") == 0) {
      done = 1;
    } else if (n > 1) {
      std::printf("unknown command '%s' (try 'apps', 'menu', 'coldboot', 'reboot', 'dbinfo', or 'quit')\n",
                  line);
    }
  }
  if (!done) prompt();
  if (n == 0) done = 1;
}

// Set when the line has hung up: the console ends with status 1.
int line_error = 0;

void read_pilot(int sd) {
  unsigned char buffer[4096];
  int n = pi_read(sd, buffer, sizeof buffer);
  if (n <= 0 && pi_link_error(sd) != 0) {
    // The descriptor stays readable on a dead line: without this every
    // wait would return at once with nothing to show.
    line_error = pi_link_error(sd);
    done = 1;
    return;
  }
  std::printf("From Pilot:\n");
  std::fflush(stdout);  // before the dump on standard error
  dumpdata(buffer, n);
  if (n >= 5 && buffer[0] == 1 && buffer[2] == 0 && buffer[4] == syspktCmdConsoleMessage && n > 6) {
    for (int i = 6; i < n; i++)
      if (buffer[i] == '\r') buffer[i] = '\n';
    char *text = reinterpret_cast<char *>(buffer + 6);
    std::fwrite(text, 1, strnlen(text, static_cast<std::size_t>(n - 6)), stdout);
  }
  if (!done) prompt();
}

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage:%s %s\n", argv[0], "com#");
    return 2;
  }
  int sd = pi_socket(PI_AF_SLP, piSocketRaw, PI_PF_SLP);
  if (sd < 0) {
    std::perror("pi_socket");
    return 1;
  }
  pi_sockaddr addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sa_family = PI_AF_SLP;
  // A name that does not fit is refused, never cut to another device.
  if (pi_set_device(&addr, argv[1]) == -1 || pi_bind(sd, &addr, sizeof addr) == -1) {
    std::perror("pi_bind");
    return 1;
  }

  prompt();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sig;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the interrupt ends the wait
  sigaction(SIGINT, &sa, nullptr);
  // The interrupt also ends a wait for the handheld's reply.
  syspkt_set_interrupt(&done);

  // The interrupt is let in only during the wait and the steps, so that
  // one arriving just before the wait still ends it.
  sigset_t intr, waiting;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  sigprocmask(SIG_BLOCK, &intr, &waiting);
  sigdelset(&waiting, SIGINT);
  while (!done) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(0, &ready);
    FD_SET(sd, &ready);
    if (pselect(sd + 1, &ready, nullptr, nullptr, nullptr, &waiting) < 0) break;
    sigprocmask(SIG_UNBLOCK, &intr, nullptr);
    if (FD_ISSET(0, &ready))
      read_user(sd);
    else if (FD_ISSET(sd, &ready))
      read_pilot(sd);
    sigprocmask(SIG_BLOCK, &intr, nullptr);
  }

  if (line_error) {
    std::fprintf(stderr, "\n%s: the line to the handheld failed: %s\n", argv[0], std::strerror(line_error));
    pi_close(sd);
    return 1;
  }
  std::printf("\nExiting...\n");
  pi_close(sd);
  return 0;
}
