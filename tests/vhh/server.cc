#include "vhh/server.h"

namespace vhh {
// Placeholder until the in-memory handheld exists.
Server::Server() = default;
Server::~Server() = default;
std::vector<std::uint8_t> Server::handle(const std::vector<std::uint8_t> &) { return {}; }
bool Server::ended() const { return false; }
}  // namespace vhh
