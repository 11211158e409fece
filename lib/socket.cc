// The socket table and the socket interface over one serial line.
#include "hhproto/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hhproto/cmp.h"
#include "hhproto/dlp.h"
#include "hhproto/padp.h"
#include "hhproto/serial.h"
#include "hhproto/syspkt.h"
#include "hhproto/utils.h"

// Keeps the open sockets in a linked list and maps the descriptor a caller passes back to its
// entry. The socket type picks the path: stream sockets use PADP after a CMP handshake in
// pi_accept or pi_connect, raw sockets exchange system packets without one. pi_socket creates an
// entry, pi_bind or pi_connect opens its device, and pi_close unlinks and frees it. An exit
// handler closes whatever is still listed.
static struct pi_socket *psl = nullptr;
static int installedexit = 0;

static char default_log[] = "PiDebug.log";

// PILOTRATE's leading decimal digits; anything that gives no positive rate
// counts as unset, since a rate of 0 would hang up the line.
static int pilotrate() {
  const char *v = std::getenv("PILOTRATE");
  if (!v) return 9600;
  errno = 0;
  // strtol stops at the first character that is no digit, so 57600bps gives 57600 and a word gives
  // 0. On overflow it returns LONG_MAX, which is cut to INT_MAX below.
  long r = std::strtol(v, nullptr, 10);
  if (r <= 0) return 9600;
  return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

struct pi_socket *find_pi_socket(int sd) {
  for (struct pi_socket *p = psl; p; p = p->next)
    if (p->sd == sd) return p;
  return nullptr;
}

static struct pi_socket *lookup(int sd) {
  struct pi_socket *ps = find_pi_socket(sd);
  if (!ps) errno = ESRCH;
  return ps;
}

int pi_socket(int domain, int type, int protocol) {
  if (domain != PI_AF_SLP || (type != piSocketStream && type != piSocketRaw) ||
      (protocol != PI_PF_SLP && protocol != PI_PF_PADP)) {
    errno = EINVAL;
    return -1;
  }
  auto *ps = static_cast<struct pi_socket *>(pi_malloc(sizeof(struct pi_socket)));
  if (!ps) return -1;  // ENOMEM
  std::memset(ps, 0, sizeof *ps);

  ps->sd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (ps->sd < 0) {
    int e = errno;
    std::free(ps);
    errno = e;
    return -1;
  }
  ps->type = type;
  ps->protocol = protocol;
  ps->os2_read_timeout = 60;
  ps->os2_write_timeout = 60;
  ps->read_block = 59;  // 60 hundredths, as the driver holds them
  ps->write_block = 59;

  if (std::getenv("PILOTLOG")) {
    char *name = std::getenv("PILOTLOGFILE");
    ps->debuglog = name ? name : default_log;
  }
  if (std::getenv("PILOTDLP")) dlp_trace = 1;

  if (type == piSocketStream) {
    ps->establishrate = pilotrate();
    ps->rate = 9600;
  } else {
    ps->rate = 57600;
    ps->establishrate = 57600;
  }

  installexit();

  struct pi_socket **tail = &psl;
  while (*tail) tail = &(*tail)->next;
  *tail = ps;
  return ps->sd;
}

int pi_set_device(pi_sockaddr *addr, const char *port) {
  static const char dev[] = "/dev/";
  if (std::strncmp(port, dev, sizeof dev - 1) == 0) {
    // "/dev//P" is still the device /dev/P, never the path /P.
    port += sizeof dev - 1;
    while (*port == '/') ++port;
  }
  std::size_t n = std::strlen(port);
  if (n >= sizeof addr->device) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr->device, port, n + 1);
  return 0;
}

// The start of pi_bind and pi_connect: the socket of pi_sd with the port
// addr names open, and addr as its local and remote address. NULL with
// errno ESRCH, EINVAL (NULL address) or the port open's errno.
static struct pi_socket *open_port(int pi_sd, pi_sockaddr *addr) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return nullptr;
  if (!addr) {
    errno = EINVAL;
    return nullptr;
  }
  if (pi_device_open(addr->device, ps) < 0) return nullptr;
  ps->laddr = *addr;
  ps->raddr = *addr;
  return ps;
}

int pi_bind(int pi_sd, pi_sockaddr *addr, int) { return open_port(pi_sd, addr) ? 0 : -1; }

int pi_listen(int pi_sd, int) { return lookup(pi_sd) ? 0 : -1; }

int pi_accept(int pi_sd, pi_sockaddr *, int *) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return -1;
  if (ps->type == piSocketRaw) {
    ps->initiator = 0;
    return pi_sd;
  }

  pi_socket_read(ps, 200);
  struct cmp c;
  if (cmp_rx(ps, &c) < 0) return -1;

  if ((c.version & 0xFF00) != 0x0100) {
    cmp_abort(ps, 0x80);
    pi_device_close(ps);
    std::fprintf(stderr, "pi_socket connection failed due to comm version mismatch\n");
    std::fprintf(stderr, " (expected version 01xx, got %4.4X)\n", static_cast<unsigned>(c.version));
    errno = ECONNREFUSED;
    return -1;
  }

  std::uint32_t mine = static_cast<std::uint32_t>(ps->establishrate);
  if (c.baudrate < mine) mine = c.baudrate;
  ps->establishrate = static_cast<int>(mine);
  ps->rate = ps->establishrate;
  ps->version = static_cast<int>(c.version);

  if (cmp_init(ps, ps->rate) < 0) return -1;
  if (ps->rate != 9600) {
    pi_socket_flush(ps);
    pi_device_changebaud(ps);
  }
  ps->connected = 1;
  ps->dlprecord = 0;
  ps->initiator = 0;
  return pi_sd;
}

int pi_connect(int pi_sd, pi_sockaddr *addr, int) {
  struct pi_socket *ps = open_port(pi_sd, addr);
  if (!ps) return -1;
  if (ps->type == piSocketRaw) {
    ps->initiator = 1;
    return 0;
  }

  if (cmp_wakeup(ps, 38400) < 0) return -1;
  struct cmp c;
  if (cmp_rx(ps, &c) < 0) return -1;
  if (c.type == cmpTypeInit) {
    if (c.flags & cmpFlagChangeBaud) {
      ps->rate = static_cast<int>(c.baudrate);
      pi_device_changebaud(ps);
    }
  } else if (c.type == cmpTypeAbort) {
    pi_device_close(ps);
    errno = dlpErrnoExchange;
    return -1;
  }
  ps->initiator = 1;
  return 0;
}

int pi_send(int pi_sd, void *msg, int len, unsigned int) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return -1;
  if (ps->type == piSocketStream) return padp_tx(ps, msg, len, padpTypeData);
  return syspkt_tx(ps, msg, len);
}

int pi_recv(int pi_sd, void *msg, int len, unsigned int) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return -1;
  if (ps->type == piSocketStream) return padp_rx(ps, msg, len);
  return syspkt_rx(ps, msg, len);
}

int pi_read(int pi_sd, void *msg, int len) { return pi_recv(pi_sd, msg, len, 0); }

int pi_write(int pi_sd, void *msg, int len) { return pi_send(pi_sd, msg, len, 0); }

int pi_tickle(int pi_sd) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return -1;
  if (ps->type != piSocketStream) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int r = padp_tx(ps, nullptr, 0, padpTypeTickle);
  pi_socket_flush(ps);
  return r;
}

static void release_queue(pi_skb *q) {
  while (q) {
    pi_skb *next = q->next;
    std::free(q);
    q = next;
  }
}

int pi_close(int pi_sd) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return -1;
  // Ending the sync needs the descriptor still listed and the device still open, so it comes
  // before the teardown. It is skipped when bit 0 of connected is clear or bit 1 is set.
  if (ps->type == piSocketStream && (ps->connected & 1) && !(ps->connected & 2))
    dlp_EndOfSync(pi_sd, dlpEndCodeNormal);

  if (ps->mac.fd) {
    pi_socket_flush(ps);
    pi_device_close(ps);
  }
  close(ps->sd);

  for (struct pi_socket **p = &psl; *p; p = &(*p)->next) {
    if (*p == ps) {
      *p = ps->next;
      break;
    }
  }
  // Nothing is left to read them: frames still queued, and the one being
  // assembled, go with the socket.
  release_queue(ps->txq);
  release_queue(ps->rxq);
  std::free(ps->mac.rxb);
  std::free(ps);
  return 0;
}

void pi_onexit(void) {
  struct pi_socket *p = psl;
  while (p) {
    // pi_close frees p, so its successor is read first.
    struct pi_socket *next = p->next;
    pi_close(p->sd);
    p = next;
  }
}

void installexit(void) {
  if (installedexit) return;
  std::atexit(pi_onexit);
  installedexit = 1;
}

int pi_getsockname(int pi_sd, pi_sockaddr *addr, int *namelen) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return -1;
  if (addr) *addr = ps->laddr;
  // The length is output only: 16 is stored without looking at what the caller put there.
  if (namelen) *namelen = 16;
  return 0;
}

int pi_getsockpeer(int pi_sd, pi_sockaddr *addr, int *namelen) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return -1;
  if (addr) *addr = ps->raddr;
  if (namelen) *namelen = 16;
  return 0;
}

int pi_link_error(int pi_sd) {
  struct pi_socket *ps = lookup(pi_sd);
  return ps ? ps->link_error : -1;
}

unsigned int pi_version(int pi_sd) {
  struct pi_socket *ps = lookup(pi_sd);
  if (!ps) return static_cast<unsigned int>(-1);
  return static_cast<unsigned int>(ps->version);
}
