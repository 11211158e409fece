// What every device tool shares: the start of its sync (a stream socket on
// the port the user named, and the handheld's connection accepted on it),
// in one call or in its two steps; the report of a DLP call that failed;
// and the start and end of a sync that installs records into one database.
#pragma once
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"

// The address of the sync's port: SLP port 3 on the device named `port`,
// taken as pi_set_device takes a port name. Returns 0, or -1 with errno
// ENAMETOOLONG for a name that does not fit.
inline int tool_address(pi_sockaddr *addr, const char *port) {
  std::memset(addr, 0, sizeof *addr);
  addr->sa_family = PI_AF_SLP;
  addr->port = 3;
  return pi_set_device(addr, port);
}

// The first step of a device tool's start: a stream socket. Returns it, or
// -1 after perror("pi_socket").
inline int tool_socket() {
  int sd = pi_socket(PI_AF_SLP, piSocketStream, PI_PF_PADP);
  if (sd < 0) std::perror("pi_socket");
  return sd;
}

// The rest of the start on the socket `sd` from tool_socket: binds it to
// `port`, listens and waits for the handheld. Returns the accepted
// descriptor; on a failure reports the failed step with perror ("pi_bind"
// also for a name that does not fit, "pi_listen", "pi_accept") and
// returns -1. Waits as pi_accept does. Leaves SIGPIPE as it is. A tool
// with work of its own before the line is opened (dayweave starts its
// calendar program) does it between the two steps.
inline int tool_bind_accept(int sd, const char *port) {
  pi_sockaddr addr;
  if (tool_address(&addr, port) == -1 || pi_bind(sd, &addr, sizeof addr) == -1) {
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

// The whole start: tool_socket, then tool_bind_accept on `port`. Returns
// the accepted descriptor, or -1 after the failed step's perror. From here
// on a write to a closed standard output fails instead of killing the
// process: a reader that went away must not cut the sync short.
inline int tool_accept(const char *port) {
  std::signal(SIGPIPE, SIG_IGN);
  int sd = tool_socket();
  return sd < 0 ? -1 : tool_bind_accept(sd, port);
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
  if (result < 0 && result > -static_cast<int>(std::size(dlp_errorlist))) return dlp_errorlist[-result];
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
__attribute__((format(printf, 4, 5))) inline void tool_report(const char *prog, int sd, int result,
                                                              const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  tool_vreport(prog, sd, result, fmt, ap);
  va_end(ap);
}

// tool_report, and on a failed link the end of the run there: exit with 1
// (the exit hook closes the socket). Returns 1, the exit status a run
// with a failed call ends with.
__attribute__((format(printf, 4, 5))) inline int tool_failed(const char *prog, int sd, int result,
                                                             const char *fmt, ...) {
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

// The sync of a tool that installs records into one database (taskdrop,
// notedrop): the accepted socket, the database opened for writing, and the
// user record as the start read it.
struct ToolInstall {
  int sd;
  int db;
  PilotUser user;
  int user_read;  // dlp_ReadUserInfo's result: only a record read is written back
};

// The start of an installing sync: tool_accept on `port`, the user record
// read, the conduit opened and database `dbname` opened for reading and
// writing, into *s. A refusal of the first two is passed over. A database
// that cannot be opened is said on standard output ("Unable to open
// DBNAME") and in the handheld's sync log, and the run ends with 1 (the
// exit hook ends the sync); a failed link ends the run at the call it
// failed. Returns false, after the failed step's perror, when no handheld
// was accepted. Waits as pi_accept and the DLP calls do.
// The handheld refused to open `dbname`: said on standard output and in
// the handheld's sync log, and the run ends with 1 (the exit hook ends the
// sync; a failed link ends it at the log entry, named).
[[noreturn]] inline void tool_open_refused(const char *prog, int sd, const char *dbname) {
  std::printf("Unable to open %s\n", dbname);
  std::string entry = std::string("Unable to open ") + dbname + ".\n";
  tool_check_link(prog, sd, dlp_AddSyncLogEntry(sd, entry.data()), "dlp_AddSyncLogEntry");
  std::exit(1);
}

inline bool tool_install_start(const char *prog, const char *port, const char *dbname, ToolInstall *s) {
  s->sd = tool_accept(port);
  if (s->sd < 0) return false;
  std::memset(&s->user, 0, sizeof s->user);
  s->user_read = dlp_ReadUserInfo(s->sd, &s->user);
  tool_check_link(prog, s->sd, s->user_read, "dlp_ReadUserInfo");
  tool_check_link(prog, s->sd, dlp_OpenConduit(s->sd), "dlp_OpenConduit");

  s->db = 0;
  int r = dlp_OpenDB(s->sd, 0, dlpOpenReadWrite, dbname, &s->db);
  if (r < 0) {
    tool_check_link(prog, s->sd, r, "dlp_OpenDB");
    tool_open_refused(prog, s->sd, dbname);
  }
  return true;
}

// The end of an installing sync: the database closed, the user record
// written back stamped with this sync (only when it was read), `log` added
// to the sync log, the sync ended and the socket closed. Each failed call
// is reported (tool_failed; a failed link ends the run there). Returns
// `status`, or 1 when a call failed.
inline int tool_install_end(const char *prog, ToolInstall *s, const char *log, int status) {
  int r;
  if ((r = dlp_CloseDB(s->sd, s->db)) < 0) status = tool_failed(prog, s->sd, r, "dlp_CloseDB");
  if (s->user_read >= 0) {
    s->user.lastSyncPC = 0x10000;
    s->user.succSyncDate = s->user.lastSyncDate = std::time(nullptr);
    if ((r = dlp_WriteUserInfo(s->sd, &s->user)) < 0)
      status = tool_failed(prog, s->sd, r, "dlp_WriteUserInfo");
  }
  std::string entry = log;
  if ((r = dlp_AddSyncLogEntry(s->sd, entry.data())) < 0)
    status = tool_failed(prog, s->sd, r, "dlp_AddSyncLogEntry");
  if ((r = dlp_EndOfSync(s->sd, dlpEndCodeNormal)) < 0) status = tool_failed(prog, s->sd, r, "dlp_EndOfSync");
  pi_close(s->sd);
  return status;
}
