// The virtual handheld's link: pseudo-terminal, SLP framing, PADP delivery
// and the CMP wakeup, played from the handheld's side.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vhh/vhh.h"

namespace vhh {

const char *end_reason_name(EndReason r) {
  switch (r) {
    case EndReason::Running: return "running";
    case EndReason::EndOfSync: return "end-of-sync";
    case EndReason::Refused: return "refused";
    case EndReason::LineClosed: return "line closed";
    case EndReason::NeverOpened: return "never opened";
    case EndReason::Timeout: return "timeout";
    case EndReason::Stopped: return "stopped";
    case EndReason::Error: return "error";
  }
  return "?";
}

std::uint16_t crc16_xmodem(const std::uint8_t *p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

Bytes make_frame(std::uint8_t dest, std::uint8_t src, std::uint8_t type, std::uint8_t id,
                 const Bytes &body) {
  const std::size_t n = body.size();
  Bytes f(n + 12);
  f[0] = 0xBE;
  f[1] = 0xEF;
  f[2] = 0xED;
  f[3] = dest;
  f[4] = src;
  f[5] = type;
  f[6] = static_cast<std::uint8_t>(n >> 8);
  f[7] = static_cast<std::uint8_t>(n);
  f[8] = id;
  unsigned sum = 0;
  for (int i = 0; i < 9; ++i) sum += f[i];
  f[9] = static_cast<std::uint8_t>(sum);
  for (std::size_t i = 0; i < n; ++i) f[10 + i] = body[i];
  std::uint16_t crc = crc16_xmodem(f.data(), n + 10);
  f[n + 10] = static_cast<std::uint8_t>(crc >> 8);
  f[n + 11] = static_cast<std::uint8_t>(crc);
  return f;
}

std::uint8_t next_xid(std::uint8_t id) { return id >= 0xFE ? 1 : static_cast<std::uint8_t>(id + 1); }

Handheld::Handheld(Server &server, LinkOptions options) : server_(server), opt_(std::move(options)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error(std::string("vhh: no pseudo-terminal: ") + std::strerror(errno));
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0)
    throw std::runtime_error("vhh: ptsname failed");
  device_ = name;
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("vhh: pipe failed");
}

Handheld::~Handheld() {
  stop();
  if (master_ >= 0) close(master_);
  for (int fd : stop_pipe_)
    if (fd >= 0) close(fd);
}

std::string Handheld::port() const { return device_.substr(5); }
std::string Handheld::device() const { return device_; }

void Handheld::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

bool Handheld::wait(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
}

bool Handheld::join(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return finished_; });
}

void Handheld::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) return;
  }
  if (stop_pipe_[1] >= 0) {
    char c = 1;
    ssize_t w = write(stop_pipe_[1], &c, 1);
    (void)w;
  }
  if (thread_.joinable()) thread_.join();
}

bool Handheld::ended() const { std::lock_guard<std::mutex> g(mu_); return ended_; }
EndReason Handheld::end_reason() const { std::lock_guard<std::mutex> g(mu_); return reason_; }
bool Handheld::handshake_done() const { std::lock_guard<std::mutex> g(mu_); return handshake_; }
std::optional<CmpPacket> Handheld::cmp_reply() const { std::lock_guard<std::mutex> g(mu_); return cmp_reply_; }
LinkStats Handheld::stats() const { std::lock_guard<std::mutex> g(mu_); return stats_; }
std::vector<FrameRecord> Handheld::trace() const { std::lock_guard<std::mutex> g(mu_); return trace_; }
std::vector<std::string> Handheld::anomalies() const { std::lock_guard<std::mutex> g(mu_); return anomalies_; }
std::vector<Bytes> Handheld::requests() const { std::lock_guard<std::mutex> g(mu_); return requests_; }

void Handheld::run() {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = finished_ = true;
  reason_ = EndReason::Error;
  cv_.notify_all();
}

RunResult run_tool(const std::vector<std::string> &, const std::vector<std::pair<std::string, std::string>> &,
                   Handheld &hh, int, const std::string &) {
  hh.start();
  RunResult r;
  r.status = 127;
  r.err = "not built yet";
  return r;
}

}  // namespace vhh
