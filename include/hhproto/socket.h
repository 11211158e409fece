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
  unsigned short port;  // SLP socket number
  char device[12];      // NUL-terminated within the field
};

// The last data segment a socket acknowledged: a frame equal to it is the
// peer repeating a segment whose acknowledgement it missed, to be
// acknowledged again, never taken as a new message.
struct pi_acked {
  int valid;
  unsigned char id;
  unsigned char flags;
  unsigned short size;
  int body_len;
  unsigned short crc;
};

// The socket record. The function pi_socket() hides the bare name, so code
// names the record as `struct pi_socket`.
struct pi_socket {
  pi_sockaddr laddr;
  pi_sockaddr raddr;
  int type;
  int protocol;  // SLP frame type of outgoing frames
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
  int connected;   // bit 0: handshake done; bit 1: sync ended
  int link_error;  // errno that ended the link; 0 while it stands
  pi_acked acked;  // the last data segment acknowledged on this link
  int majorversion;
  int minorversion;
  int version;    // the handheld's CMP version word
  int dlprecord;  // record cursor of the version-1.0 category read
  int tx_packets;
  int rx_packets;
  int tx_bytes;
  int rx_bytes;
  int tx_errors;
  int rx_errors;
  char last_tid;
  unsigned short os2_read_timeout;   // the port's time-outs in hundredths,
  unsigned short os2_write_timeout;  // as last set
  unsigned int read_block;           // the same as the port's driver holds
  unsigned int write_block;          // them: a wait of value + 1 hundredths
  char *debuglog;
  int debugfd;
};

// Creates a socket (domain 1; type 16 stream or 48 raw; protocol 1 or 2)
// configured from PILOTLOG, PILOTLOGFILE, PILOTDLP and PILOTRATE. Returns
// its descriptor, or -1 with errno EINVAL (bad argument), ENOMEM, or the
// errno of opening /dev/null. Never waits.
int pi_socket(int domain, int type, int protocol);
// Opens the port named in addr->device (see pi_device_open) and takes the
// address as local and remote. Returns 0, or -1 with ESRCH, EINVAL (NULL
// address) or the port open's errno. Pauses one second for the line.
int pi_bind(int pi_sd, pi_sockaddr *addr, int addrlen);
// Returns 0, or -1 with ESRCH.
int pi_listen(int pi_sd, int backlog);
// Runs the accepting side of the handshake: waits for the wakeup, answers
// with an init at the agreed rate and switches the line to it. Returns
// pi_sd, or -1 with ESRCH, ECONNREFUSED (major version not 1: abort sent,
// port closed), ETIMEDOUT (no wakeup within 450 s), EMSGSIZE or EIO. A raw
// socket returns pi_sd at once.
int pi_accept(int pi_sd, pi_sockaddr *addr, int *addrlen);
// Opens the port and runs the connecting side: a wakeup offering 38,400
// bit/s, then the line follows the init. Returns 0, or -1 with ESRCH, the
// open's errno, ETIMEDOUT (140 wakeups of 0.4 s unanswered), EIO, EMSGSIZE
// or dlpErrnoExchange (-5: answered with abort; port closed).
int pi_connect(int pi_sd, pi_sockaddr *addr, int addrlen);
// Sends one message: stream sockets as one PADP message (see padp_tx),
// raw sockets as one system packet through syspkt_tx. Returns the bytes
// sent (0 on a raw socket), or -1 with ESRCH or the lower layer's errno; on
// a stream socket whose link has failed, at once with pi_link_error's.
int pi_send(int pi_sd, void *msg, int len, unsigned int flags);
// Receives one message, storing at most `len` bytes: stream sockets through
// padp_rx (waits up to 450 s per segment), raw through syspkt_rx (waits
// for the next frame without limit; 0 when none could be read). Returns
// the bytes stored, or -1 with ESRCH or the lower layer's errno; on a
// stream socket whose link has failed, at once with pi_link_error's.
int pi_recv(int pi_sd, void *msg, int len, unsigned int flags);
// pi_recv with flags 0.
int pi_read(int pi_sd, void *msg, int len);
// pi_send with flags 0.
int pi_write(int pi_sd, void *msg, int len);
// Sends an empty tickle at once, awaiting nothing. Returns 0, or -1 with
// ESRCH or EOPNOTSUPP (raw socket).
int pi_tickle(int pi_sd);
// Ends the sync of an accepted socket (End-of-Sync) unless it was ended,
// sends what is queued, closes port, byte log and descriptor and frees the
// socket with any frames still queued. Returns 0, or -1 with ESRCH.
int pi_close(int pi_sd);
// The exit hook: closes every socket, oldest first.
void pi_onexit(void);
// Registers pi_onexit with atexit once per process.
void installexit(void);
// Copies the local address (when addr is not NULL) and stores 16 in
// *namelen (when not NULL). Returns 0, or -1 with ESRCH.
int pi_getsockname(int pi_sd, pi_sockaddr *addr, int *namelen);
// As pi_getsockname, for the remote address.
int pi_getsockpeer(int pi_sd, pi_sockaddr *addr, int *namelen);
// The handheld's CMP version word of an accepted socket, 0 otherwise, or
// all bits set with ESRCH.
unsigned int pi_version(int pi_sd);
// The errno that ended the link of a stream socket, 0 while it stands:
// EIO (or the port's own error) once the line hung up or failed,
// ETIMEDOUT once a message went unacknowledged through all its
// transmissions or none came within its wait. Once it is set every later
// message on the socket, and so every DLP call, fails at once with it;
// opening a port starts a new link. -1 with ESRCH for an unknown descriptor.
int pi_link_error(int pi_sd);
// The record of descriptor `sd`, or NULL; sets no errno.
struct pi_socket *find_pi_socket(int sd);
// Puts a port name as a user types it into addr->device: "/dev/ttyUSB0"
// goes in as "ttyUSB0" (names below /dev/ are the short form; "/dev//P"
// is "P"), any other name as it is. Returns 0, or -1 with errno ENAMETOOLONG when the name
// does not fit the field's 11 characters; a name is never cut, since a cut
// name could open another device.
int pi_set_device(pi_sockaddr *addr, const char *port);
