// The socket interface: a socket-style API over one serial line.
#pragma once
#include <cstdint>
#include "hhproto/slp.h"

enum { PI_AF_SLP = 1 };
enum { piSocketStream = 16, piSocketRaw = 48 };
enum { PI_PF_SLP = 1, PI_PF_PADP = 2 };

// Socket address; its length is 16 on every interface.
struct pi_sockaddr {
  unsigned short sa_family;
  unsigned short port;     // SLP socket number
  char device[12];         // NUL-terminated within the field
};

// The socket record. The function pi_socket() hides the bare name, so code
// names the record as `struct pi_socket`.
struct pi_socket {
  pi_sockaddr laddr;
  pi_sockaddr raddr;
  int type;
  int protocol;            // SLP frame type of outgoing frames
  unsigned char xid;
  unsigned char nextid;
  int sd;
  int initiator;
  pi_mac mac;
  pi_skb *txq;
  pi_skb *rxq;
  struct pi_socket *next;
  int rate;
  int establishrate;
  int connected;           // bit 0: handshake done; bit 1: sync ended
  int majorversion;
  int minorversion;
  int version;             // the handheld's CMP version word
  int dlprecord;           // record cursor of the version-1.0 category read
  int tx_packets;
  int rx_packets;
  int tx_bytes;
  int rx_bytes;
  int tx_errors;
  int rx_errors;
  char last_tid;
  unsigned short os2_read_timeout;
  unsigned short os2_write_timeout;
  char *debuglog;
  int debugfd;
};

int pi_socket(int domain, int type, int protocol);
int pi_bind(int pi_sd, pi_sockaddr *addr, int addrlen);
int pi_listen(int pi_sd, int backlog);
int pi_accept(int pi_sd, pi_sockaddr *addr, int *addrlen);
int pi_connect(int pi_sd, pi_sockaddr *addr, int addrlen);
int pi_send(int pi_sd, void *msg, int len, unsigned int flags);
int pi_recv(int pi_sd, void *msg, int len, unsigned int flags);
int pi_read(int pi_sd, void *msg, int len);
int pi_write(int pi_sd, void *msg, int len);
int pi_tickle(int pi_sd);
int pi_close(int pi_sd);
void pi_onexit(void);
void installexit(void);
int pi_getsockname(int pi_sd, pi_sockaddr *addr, int *namelen);
int pi_getsockpeer(int pi_sd, pi_sockaddr *addr, int *namelen);
unsigned int pi_version(int pi_sd);
struct pi_socket *find_pi_socket(int sd);
