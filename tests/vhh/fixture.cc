// The virtual handheld's fixture files and printed dumps (format in
// server.h).
#include <algorithm>

#include "vhh/server.h"
#include "vhh/wire.h"

namespace vhh {
using namespace wire;

Bytes wire::category_appinfo(const std::string &kind, const std::vector<std::string> &names) {
  Bytes b(278, 0);
  std::size_t n = std::min<std::size_t>(names.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = names[i].substr(0, 15);
    std::copy(s.begin(), s.end(), b.begin() + 2 + 16 * static_cast<std::ptrdiff_t>(i));
    b[258 + i] = static_cast<std::uint8_t>(i);
  }
  b[274] = n ? static_cast<std::uint8_t>(n - 1) : 0;
  if (kind == "todo") b.insert(b.end(), 4, 0);
  if (kind == "datebook") b.push_back(0);
  return b;
}

bool Server::load_fixture(const std::string &, std::string *error) {
  if (error) *error = "not yet";
  return false;
}
bool Server::load_fixture_text(const std::string &, std::string *error, const std::string &) {
  if (error) *error = "not yet";
  return false;
}
std::string Server::dump_todos(const std::string &) const { return {}; }
std::string Server::dump_database(const std::string &) const { return {}; }

}  // namespace vhh
