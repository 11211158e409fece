// One sync accepted in process with the virtual handheld: the test sets up
// the handheld's databases, connects, makes its calls and reads what the
// handheld received.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hhproto/socket.h"
#include "support/port.h"
#include "vhh/server.h"
#include "vhh/vhh.h"
#include "vhh/wire.h"

namespace session {

// One accepted sync with the virtual handheld of the given version. It
// starts without databases other than "System Preferences".
class Session {
 public:
  explicit Session(std::uint16_t version)
      : server_(version), hh_(server_, options(version)) {
    for (const vhh::Database &d : server_.databases())
      if (d.name != "System Preferences") server_.remove_database(d.name);
  }
  ~Session() {
    if (sd_ >= 0) pi_close(sd_);
    hh_.wait(10000);
  }

  // Connects; call after the databases are in place.
  int accept() {
    hh_.start();
    const char *failed = "";
    sd_ = support::open_port(hh_.port(), support::Upto::Accepted, &failed);
    EXPECT_GE(sd_, 0) << failed << ": " << std::strerror(errno);
    return sd_;
  }

  vhh::Server &server() { return server_; }
  int sd() const { return sd_; }
  std::size_t mark() const { return server_.requests().size(); }
  // The requests since mark m, each as "FN:argument data in hex".
  std::vector<std::string> since(std::size_t m) const {
    std::vector<std::string> out;
    auto all = server_.requests();
    for (std::size_t i = m; i < all.size(); i++) {
      std::string s = vhh::wire::hex_text({all[i].function}, true) + ":";
      if (!all[i].args.empty()) s += vhh::wire::hex_text(all[i].args[0].data, true);
      out.push_back(s);
    }
    return out;
  }

 private:
  static vhh::LinkOptions options(std::uint16_t version) {
    vhh::LinkOptions o;
    o.cmp_version = version;
    return o;
  }
  vhh::Server server_;
  vhh::Handheld hh_;
  int sd_ = -1;
};

}  // namespace session
