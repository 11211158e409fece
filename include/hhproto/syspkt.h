// Debugger packets on raw sockets.
#pragma once

struct pi_socket;

// Sends one raw message (4-byte prefix, then the packet). Not yet built:
// returns -1 with errno EOPNOTSUPP.
int syspkt_tx(struct pi_socket *ps, void *msg, int length);

// Receives one raw message into `buf` (at most `len` bytes). Not yet built:
// returns -1 with errno EOPNOTSUPP.
int syspkt_rx(struct pi_socket *ps, void *buf, int len);
