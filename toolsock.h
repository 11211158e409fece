// What every device tool shares: the start of its sync (a stream socket on
// the port the user named, and the handheld's connection accepted on it)
// and the report of a DLP call that failed.
#pragma once
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"

// Creates a stream socket, binds it to `port` (as pi_set_device takes a
// port name), listens and waits for the handheld. Returns the accepted
// descriptor; on a failure reports the failed step with perror
// ("pi_socket", "pi_bind" also for a name that does not fit, "pi_listen",
// "pi_accept") and returns -1. Waits as pi_accept does. From here on a
// write to a closed standard output fails instead of killing the process:
// a reader that went away must not cut the sync short.
inline int tool_accept(const char *port) {
  std::signal(SIGPIPE, SIG_IGN);
  int sd = pi_socket(PI_AF_SLP, piSocketStream, PI_PF_PADP);
  if (sd < 0) {
    std::perror("pi_socket");
    return -1;
  }
  pi_sockaddr addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sa_family = PI_AF_SLP;
  addr.port = 3;
  if (pi_set_device(&addr, port) == -1 || pi_bind(sd, &addr, sizeof addr) == -1) {
    std::perror("pi_bind");
    return -1;
  }
  if (pi_listen(sd, 1) == -1) {
    std::perror("pi_listen");
    return -1;
  }
  sd = pi_accept(sd, nullptr, nullptr);
  if (sd < 0) {
    std::perror("pi_accept");
    return -1;
  }
  return sd;
}

// True once the link of `sd` has failed; every later DLP call on it then
// fails at once, so a tool ends its run instead of going on.
inline bool tool_link_failed(int sd) { return pi_link_error(sd) > 0; }

// Why a DLP call on `sd` gave the negative `result`: on a failed link the
// system's text for the errno that ended it (the result is then only the
// library's -1), else the handheld's own error ("General System error" for
// -1), else "unexpected answer (RESULT)" for an answer the library could
// not take. errno says nothing here: after a DLP call it is the library's
// -5. The text is valid until the next call.
inline const char *tool_reason(int sd, int result) {
  static char text[40];
  int e = pi_link_error(sd);
  if (e > 0) return std::strerror(e);
  if (result < 0 && result >= -21) return dlp_errorlist[-result];
  std::snprintf(text, sizeof text, "unexpected answer (%d)", result);
  return text;
}

inline void tool_vreport(const char *prog, int sd, int result, const char *fmt, std::va_list ap) {
  const char *why = tool_reason(sd, result);
  std::fprintf(stderr, "%s: ", prog);
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, ": %s\n", why);
}

// Reports a failed DLP call on standard error as "PROG: WHAT: REASON",
// WHAT formatted from `fmt` (the call's name, or what was lost and the
// call).
__attribute__((format(printf, 4, 5))) inline void tool_report(const char *prog, int sd,
                                                              int result, const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  tool_vreport(prog, sd, result, fmt, ap);
  va_end(ap);
}

// tool_report, and on a failed link the end of the run there: exit with 1
// (the exit hook closes the socket). Returns 1, the exit status a run
// with a failed call ends with.
__attribute__((format(printf, 4, 5))) inline int tool_failed(const char *prog, int sd,
                                                             int result, const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  tool_vreport(prog, sd, result, fmt, ap);
  va_end(ap);
  if (tool_link_failed(sd)) std::exit(1);
  return 1;
}

// For a call whose refusal by the handheld the run passes over: a failure
// on a failed link is reported under the call's name and ends the run.
inline void tool_check_link(const char *prog, int sd, int result, const char *call) {
  if (result < 0 && tool_link_failed(sd)) tool_failed(prog, sd, result, "%s", call);
}
