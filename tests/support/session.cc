/*
 * Ties a virtual handheld and the socket that accepts it into one object. A descriptor of -1 means
 * there is nothing to close, and both closing paths test for it before waiting on the handheld.
 */
#include "support/session.h"

#include <cerrno>
#include <cstring>

#include "hhproto/socket.h"
#include "support/port.h"
#include "vhh/wire.h"

namespace support {

namespace {

vhh::LinkOptions link_options(const SessionOptions &o) {
  vhh::LinkOptions l;
  l.cmp_version = o.version;
  l.linger_ms = o.linger_ms;
  return l;
}

}  // namespace

Session::Session(const SessionOptions &options)
    : server_(options.version), hh_(server_, link_options(options)) {
  if (options.bare)
    for (const vhh::Database &d : server_.databases())
      if (d.name != "System Preferences") server_.remove_database(d.name);
}

Session::~Session() {
  if (sd_ >= 0) pi_close(sd_);
  hh_.wait(10000);
}

int Session::accept() {
  hh_.start();
  const char *failed = "";
  sd_ = open_port(hh_.port(), Upto::Accepted, &failed);
  if (sd_ < 0) error_ = std::string(failed) + ": " + std::strerror(errno);
  return sd_;
}

void Session::close_and_wait() {
  if (sd_ >= 0) pi_close(sd_);
  // Keeps the destructor from closing the same number again.
  sd_ = -1;
  hh_.join(10000);
}

std::vector<std::string> Session::since(std::size_t m) const {
  std::vector<std::string> out;
  auto all = server_.requests();
  // With five requests, a mark of 2 gives the last three; a mark of 5 gives none.
  for (std::size_t i = m; i < all.size(); i++) {
    std::string s = vhh::wire::hex_text({all[i].function}, true) + ":";
    // Only the first argument is shown; without one the text ends at the colon.
    if (!all[i].args.empty()) s += vhh::wire::hex_text(all[i].args[0].data, true);
    out.push_back(s);
  }
  return out;
}

vhh::Bytes Session::last_request() const {
  auto r = server_.requests();
  return r.empty() ? vhh::Bytes{} : r.back().bytes;
}

}  // namespace support
