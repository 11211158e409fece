// A socket of the library on a port, set up in one call: the start of a
// sync (or of a debugger line) for tests that do not test the set-up
// itself.
#pragma once

#include <string>

#include "hhproto/socket.h"

namespace support {

// The address of `device` as a socket names it ("pts/5", or a path),
// the serial family and SLP socket `port` (3, the sync's; a debugger line
// binds 0). A name longer than the field is cut: a test of such names
// builds its address by hand.
pi_sockaddr port_address(const std::string &device, int port = 3);

// How far open_port takes a stream socket.
enum class Upto {
  Bound,      // pi_bind: the port is open
  Listening,  // and pi_listen
  Accepted,   // and pi_accept: the handheld's wakeup answered
  Connected,  // pi_connect instead of the bind: our wakeup answered
};

// A stream (PADP) socket on socket 3 of `device`, taken as far as `upto`.
// The descriptor, or -1 with errno from the step that failed (the socket
// closed again) and *failed, when given, naming that step ("pi_bind").
// Accepting and connecting wait as the library waits for its peer.
int open_port(const std::string &device, Upto upto, const char **failed = nullptr);

// A raw (SLP) socket bound to SLP socket `port` of `device`: a debugger
// line. -1 as for open_port.
int open_raw_port(const std::string &device, int port = 0, const char **failed = nullptr);

}  // namespace support
