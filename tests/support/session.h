// One sync with the virtual handheld, accepted in this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vhh/server.h"
#include "vhh/vhh.h"

namespace support {

struct SessionOptions {
  std::uint16_t version = 0x0101;  // the handheld's CMP version (0x0100: a version-1.0 one)
  bool bare = true;                // only "System Preferences" on it; false: its default databases
  int linger_ms = 5000;            // how long its link answers on after End-of-Sync
};

// The test puts the handheld's databases in place, accepts, makes its
// calls on sd() and reads what the handheld received from server().
class Session {
 public:
  explicit Session(const SessionOptions &options = {});
  // Closes the socket, which ends the sync, and waits up to 10 s for the
  // handheld's session to end.
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Starts the handheld and accepts it on a fresh socket: call it once the
  // databases are in place. The descriptor, or -1 with error() naming the
  // step that failed.
  int accept();
  // Closes the socket and waits up to 10 s for the link to finish,
  // lingering included, so the server's record is complete.
  void close_and_wait();
  // Drops the socket without closing it: a call (AbortSync) closed it.
  void forget_socket() { sd_ = -1; }

  vhh::Server &server() { return server_; }
  const vhh::Server &server() const { return server_; }
  vhh::Handheld &handheld() { return hh_; }
  int sd() const { return sd_; }
  const std::string &error() const { return error_; }

  // A mark in the handheld's requests, and the requests since one, each
  // as "FN:argument data in hex".
  std::size_t mark() const { return server_.requests().size(); }
  std::vector<std::string> since(std::size_t m) const;
  // The last request whole, or nothing before the first.
  vhh::Bytes last_request() const;

 private:
  vhh::Server server_;
  vhh::Handheld hh_;
  int sd_ = -1;
  std::string error_;
};

}  // namespace support
