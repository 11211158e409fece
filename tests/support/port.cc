/*
 * Takes a library socket through the calls of a sync's set-up and stops at the stage the caller
 * asked for. Each step that fails goes through one helper, which closes the socket and names the
 * step, so a caller gets either an open descriptor or -1 with nothing left to close.
 */
#include "support/port.h"

#include <cerrno>
#include <cstdio>

namespace support {

pi_sockaddr port_address(const std::string &device, int port) {
  pi_sockaddr a{};
  a.sa_family = PI_AF_SLP;
  a.port = static_cast<unsigned short>(port);
  std::snprintf(a.device, sizeof a.device, "%s", device.c_str());
  return a;
}

namespace {

// Closes sd after the step `step` failed, keeping that step's errno.
int fail(int sd, const char *step, const char **failed) {
  int e = errno;
  if (sd >= 0) pi_close(sd);
  if (failed) *failed = step;
  errno = e;
  return -1;
}

}  // namespace

int open_port(const std::string &device, Upto upto, const char **failed) {
  int sd = pi_socket(PI_AF_SLP, piSocketStream, PI_PF_PADP);
  // No socket exists yet, so the helper skips the close and only reports.
  if (sd < 0) return fail(sd, "pi_socket", failed);
  pi_sockaddr a = port_address(device);
  if (upto == Upto::Connected) {
    if (pi_connect(sd, &a, sizeof a) < 0) return fail(sd, "pi_connect", failed);
    return sd;
  }
  if (pi_bind(sd, &a, sizeof a) < 0) return fail(sd, "pi_bind", failed);
  if (upto == Upto::Bound) return sd;
  if (pi_listen(sd, 1) < 0) return fail(sd, "pi_listen", failed);
  if (upto == Upto::Listening) return sd;
  // Success means that sd itself comes back; any other value counts as a failure.
  if (pi_accept(sd, nullptr, nullptr) != sd) return fail(sd, "pi_accept", failed);
  return sd;
}

int open_raw_port(const std::string &device, int port, const char **failed) {
  int sd = pi_socket(PI_AF_SLP, piSocketRaw, PI_PF_SLP);
  if (sd < 0) return fail(sd, "pi_socket", failed);
  pi_sockaddr a = port_address(device, port);
  if (pi_bind(sd, &a, sizeof a) < 0) return fail(sd, "pi_bind", failed);
  return sd;
}

}  // namespace support
