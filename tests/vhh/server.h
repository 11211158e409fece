// The virtual handheld's DLP server: an in-memory handheld that answers DLP
// requests. The link side (framing, PADP, CMP) hands it whole request
// messages and sends back whatever it returns.
#pragma once
#include <cstdint>
#include <vector>

namespace vhh {

class Server {
 public:
  Server();
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Answers one DLP request message with one response message. An empty
  // result means "send nothing" (a fault that makes the desktop time out).
  std::vector<std::uint8_t> handle(const std::vector<std::uint8_t> &request);

  // True once End-of-Sync has been answered; the link then stops serving.
  bool ended() const;
};

}  // namespace vhh
