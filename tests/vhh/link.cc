// The virtual handheld's link: pseudo-terminal, SLP framing, PADP delivery
// and the CMP wakeup, played from the handheld's side.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "vhh/vhh.h"

namespace vhh {

const char *end_reason_name(EndReason r) {
  switch (r) {
    case EndReason::Running:
      return "running";
    case EndReason::EndOfSync:
      return "end-of-sync";
    case EndReason::Refused:
      return "refused";
    case EndReason::LineClosed:
      return "line closed";
    case EndReason::NeverOpened:
      return "never opened";
    case EndReason::Timeout:
      return "timeout";
    case EndReason::Stopped:
      return "stopped";
    case EndReason::Error:
      return "error";
    case EndReason::HungUp:
      return "hung up";
    case EndReason::Silenced:
      return "silenced";
  }
  return "?";
}

// Works bit by bit from the top, with polynomial 0x1021 and a start value of 0, so no lookup table
// is needed. Empty input gives 0.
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

Bytes make_frame(std::uint8_t dest, std::uint8_t src, std::uint8_t type, std::uint8_t id, const Bytes &body) {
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

// Skips 0 and 0xFF: 0xFD gives 0xFE, while both 0xFE and the wakeup's 0xFF give 1. Link reads 0 as
// "no ID yet", and 0xFF marks the wakeup.
std::uint8_t next_xid(std::uint8_t id) { return id >= 0xFE ? 1 : static_cast<std::uint8_t>(id + 1); }

// Returns the non-blocking master, which the caller must close, and stores the slave's path in
// *device. Any failure that is reported throws, with the master already closed.
int open_line(std::string *device) {
  int master = -1;
  // Holds master by reference because it is still -1 here. errno is saved first, since close() may
  // change it before the message is built.
  auto fail = [&master](const std::string &why) {
    int e = errno;
    if (master >= 0) close(master);
    throw std::runtime_error("vhh: " + why + ": " + std::strerror(e));
  };
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("no pseudo-terminal");
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) fail("no slave name");
  // Raw line settings before any tool opens the slave, so no byte of the
  // wakeup is echoed or translated; closing our slave leaves the master
  // reporting a hang-up until the desktop opens it.
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) fail(std::string("cannot open ") + name);
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  close(slave);
  // write_line() and Link::fill() depend on this: both treat EAGAIN as "not now" and go back to
  // poll(), where they can keep to a deadline.
  if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
  *device = name;
  return master;
}

bool line_is_open(int master) {
  if (master < 0) return false;
  pollfd p{master, POLLIN, 0};
  int r = poll(&p, 1, 0);
  return r == 0 || (r == 1 && !(p.revents & (POLLHUP | POLLERR)));
}

// Writes all of b or returns false, in which case part of it may already be on the line. The time
// limit covers the whole buffer and is tested only when the terminal takes no more bytes.
bool write_line(int master, const Bytes &b, int timeout_ms) {
  std::size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (off < b.size()) {
    ssize_t n = write(master, b.data() + off, b.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) return false;  // the desktop stopped reading
      pollfd p{master, POLLOUT, 0};
      // Waits in slices of 50 ms so that the deadline is looked at again even if the line never
      // becomes writable.
      poll(&p, 1, 50);
      continue;
    }
    return false;
  }
  return true;
}

LineEnd::LineEnd() {
  master_ = open_line(&device_);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    int e = errno;
    // The destructor does not run for an object whose constructor throws, so the master has to be
    // closed here.
    close(master_);
    master_ = -1;
    throw std::runtime_error(std::string("vhh: pipe: ") + std::strerror(e));
  }
}

// Does not join the thread. A derived class must call stop_thread() in its own destructor, while
// the members its thread uses still exist and before these descriptors are closed.
LineEnd::~LineEnd() {
  if (master_ >= 0) close(master_);
  for (int fd : stop_pipe_)
    if (fd >= 0) close(fd);
}

// Drops the leading "/dev/", five characters: "/dev/pts/4" becomes "pts/4".
std::string LineEnd::port() const { return device_.substr(5); }
std::string LineEnd::device() const { return device_; }

// Runs serve at most once in the object's life: later calls do nothing, even after stop_thread().
void LineEnd::start_thread(std::function<void()> serve) {
  std::lock_guard<std::mutex> g(start_mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread(std::move(serve));
}

// Wakes the thread and waits for it to end; does nothing if it was never started. It must not be
// called from the thread itself, which cannot join itself.
void LineEnd::stop_thread() {
  {
    std::lock_guard<std::mutex> g(start_mu_);
    if (!started_) return;
  }
  char c = 1;
  // Nobody here reads this byte back, so the pipe stays readable and each later poll of it sees
  // the stop too, not just the one in progress.
  ssize_t w = write(stop_pipe_[1], &c, 1);
  (void)w;
  if (thread_.joinable()) thread_.join();
}

// The master reports a hang-up while no slave is open (open_line opened
// and closed it once).
LineEnd::Opened LineEnd::await_open(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!line_is_open(master_)) {
    // Tested after the look at the line, so a line that is already open gives Yes even with a
    // timeout of 0.
    if (std::chrono::steady_clock::now() >= deadline) return Opened::TimedOut;
    // The hang-up is level-triggered, so pause on the stop pipe between looks.
    pollfd s{stop_pipe_[0], POLLIN, 0};
    if (poll(&s, 1, 5) > 0) return Opened::Stopped;
  }
  return Opened::Yes;
}

void LineEnd::hang_up() {
  if (master_ >= 0) close(std::exchange(master_, -1));
}

namespace {
bool rate_ok(double r) { return r >= 0 && r <= 1; }  // false for NaN too
}  // namespace

Handheld::Handheld(Server &server, LinkOptions options) : server_(server), opt_(std::move(options)) {
  if (!rate_ok(opt_.loss) || !rate_ok(opt_.damage))
    throw std::runtime_error("vhh: loss and damage rates run from 0 to 1");
}

// Stops the thread before any member goes away, because run() works on this object through a Link
// that holds a reference to it.
Handheld::~Handheld() { stop(); }

void Handheld::start() {
  start_thread([this] { run(); });
}

// True once the session has an outcome. After an End-of-Sync that comes before the thread is done,
// as it lingers for late traffic; use join() to wait for that as well.
bool Handheld::wait(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
}

// Waits for the finished_ flag that Link::run() sets as its last step. It does not join the thread
// itself; stop() does.
bool Handheld::join(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return finished_; });
}

void Handheld::stop() { stop_thread(); }

bool Handheld::wait_stats(int timeout_ms, const std::function<bool(const LinkStats &)> &done) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return done(stats_); });
}

bool Handheld::ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}
EndReason Handheld::end_reason() const {
  std::lock_guard<std::mutex> g(mu_);
  return reason_;
}
bool Handheld::line_opened() const {
  std::lock_guard<std::mutex> g(mu_);
  return line_opened_;
}
bool Handheld::handshake_done() const {
  std::lock_guard<std::mutex> g(mu_);
  return handshake_;
}
std::optional<CmpPacket> Handheld::cmp_reply() const {
  std::lock_guard<std::mutex> g(mu_);
  return cmp_reply_;
}
LinkStats Handheld::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return stats_;
}
std::vector<FrameRecord> Handheld::trace() const {
  std::lock_guard<std::mutex> g(mu_);
  return trace_;
}
std::vector<std::string> Handheld::anomalies() const {
  std::lock_guard<std::mutex> g(mu_);
  return anomalies_;
}
std::vector<Bytes> Handheld::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSocket = 3;    // both ends of a sync use SLP socket 3
constexpr std::uint8_t kTypePadp = 2;  // SLP frame type of PADP
constexpr std::uint8_t kPadpData = 1, kPadpAck = 2, kPadpTickle = 4;
constexpr std::uint8_t kFirst = 0x80, kLast = 0x40, kMemError = 0x20;
constexpr std::size_t kSegment = 1024;
// 1024 data bytes plus the 4-byte PADP header. With SLP header and CRC the longest frame is 1040
// bytes.
constexpr std::size_t kMaxBody = kSegment + 4;

// A frame delimited on the line.
struct Frame {
  // The whole frame from preamble to CRC. The helpers below subtract fixed sizes from it, so they
  // are valid only once at least 12 bytes are stored.
  Bytes raw;
  std::uint8_t dest = 0, src = 0, type = 0, id = 0;
  bool good = false;
  // PADP view of the body (valid when body_len >= 4).
  std::uint8_t ptype = 0, pflags = 0;
  std::uint16_t psize = 0;
  std::size_t body_len() const { return raw.size() - 12; }
  // Skips the 10-byte SLP header and the 4-byte PADP header.
  const std::uint8_t *data() const { return raw.data() + 14; }
  std::size_t data_len() const { return body_len() >= 4 ? body_len() - 4 : 0; }
};

// How a wait on the line ended. Cut: a HangUp or Silence fault took effect.
enum class Got { Frame, Timeout, Closed, Stopped, Failed, Cut };

// What a frame is, for faults that count only one kind.
enum class Kind { Other, Data, Ack };
Kind kind_of(const Bytes &f) {
  if (f.size() < 16 || f[5] != kTypePadp) return Kind::Other;
  return f[10] == kPadpData ? Kind::Data : f[10] == kPadpAck ? Kind::Ack : Kind::Other;
}

// One direction's numbering of frames.
struct Count {
  unsigned any = 0, acks = 0, data = 0;
  void add(Kind k) {
    ++any;
    if (k == Kind::Ack) ++acks;
    if (k == Kind::Data) ++data;
  }
};

// One frame's draw of the random faults. Three numbers are drawn for every
// frame, hit or not, so the pattern depends only on the frame's place.
struct Chance {
  bool lose = false, damage = false;
  std::size_t at = 0;     // byte to change
  std::uint8_t mask = 0;  // never 0, so the byte does change
};

// What befalls one frame of `size` bytes: a fault aimed at it, else the
// random draw. Lost, or damaged at byte `at` with `mask` (at == size: left
// intact).
struct Hit {
  bool lose = false;
  std::size_t at = 0;
  std::uint8_t mask = 0xFF;
};
Hit hit_of(const FrameFault *fault, const Chance &chance, std::size_t size) {
  Hit h;
  h.at = size;
  if (fault) {
    h.lose = fault->action == FrameFault::Action::Drop;
    h.at = fault->offset < 0 || static_cast<std::size_t>(fault->offset) >= size
               ? size - 1
               : static_cast<std::size_t>(fault->offset);
  } else if (chance.lose) {
    h.lose = true;
  } else if (chance.damage) {
    h.at = chance.at;
    h.mask = chance.mask;
  }
  return h;
}

std::mt19937 direction_rng(std::uint32_t seed, std::uint32_t dir) {
  std::seed_seq s{seed, dir};
  return std::mt19937(s);
}

}  // namespace

class Link {
 public:
  explicit Link(Handheld &h)
      : h_(h), o_(h.opt_), rx_rng_(direction_rng(o_.seed, 0)), tx_rng_(direction_rng(o_.seed, 1)) {}
  void run();

 private:
  Handheld &h_;
  const LinkOptions &o_;
  Bytes in_;  // bytes read, not yet framed
  std::size_t in_pos_ = 0;
  Clock::time_point line_free_{};
  Count rx_count_, tx_count_;
  std::mt19937 rx_rng_, tx_rng_;
  EndReason cut_ = EndReason::Running;  // HungUp or Silenced once a fault cut the line
  std::uint8_t xid_ = 0;                // ID due for the next message each way
  std::optional<Frame> held_;           // a frame read while waiting for something else
  Bytes last_rx_seg_;                   // body of the last segment received (repeat detection)
  std::uint8_t last_rx_id_ = 0;
  bool have_last_rx_ = false;
  std::uint8_t last_tx_flags_ = 0, last_tx_id_ = 0;  // last segment we sent
  std::uint16_t last_tx_size_ = 0;
  bool have_last_tx_ = false;
  EndReason fail_ = EndReason::Running;  // why the last wait failed

  template <class F>
  void stat(F f) {
    std::lock_guard<std::mutex> g(h_.mu_);
    f(h_.stats_);
    h_.cv_.notify_all();  // for wait_stats
  }
  void note(const std::string &what, unsigned LinkStats::*counter = nullptr) {
    std::lock_guard<std::mutex> g(h_.mu_);
    h_.anomalies_.push_back(what);
    if (counter) {
      ++(h_.stats_.*counter);
      h_.cv_.notify_all();
    }
  }
  void record(bool sent, const Bytes &b, bool injected, bool lost, bool good) {
    if (!o_.record_frames) return;
    std::lock_guard<std::mutex> g(h_.mu_);
    h_.trace_.push_back(FrameRecord{sent, b, injected, lost, good});
  }
  void finish(EndReason r) {
    std::lock_guard<std::mutex> g(h_.mu_);
    if (!h_.ended_) {
      h_.ended_ = true;
      h_.reason_ = r;
    }
    h_.cv_.notify_all();
  }

  void charge(std::size_t n, Clock::time_point from);
  void pace_write(std::size_t n);
  bool stop_requested();
  bool wait_open();
  const FrameFault *numbered(FrameFault::Dir dir, Kind kind, const Count &c) const;
  Chance roll(std::mt19937 &rng, std::size_t n) const;
  void cut(FrameFault::Action a);
  EndReason reason(Got g) const;
  void drain();
  Got fill(Clock::time_point deadline);
  Got next_frame(Clock::time_point deadline, Frame *f);
  bool write_all(const Bytes &b);
  // `counted`: the frame takes a number for FrameFault (repeats of the
  // wakeup do not: how many a desktop misses while it settles varies).
  // False when the session is over (fail_ says why).
  bool send_frame(Bytes f, bool counted = true);
  bool send_ack(const Frame &seg);
  bool send_message(const Bytes &msg, bool wakeup, int try_ms, int tries);
  std::optional<Bytes> receive_message(int first_wait_ms);
  void serve();
};

// The line is one half-duplex clock: bytes either way occupy it for 10 bit
// times each. Received bytes only advance the clock, so the handheld works
// on a frame while its line time runs; a write waits until the line is free
// and its own bytes have had their time.
void Link::charge(std::size_t n, Clock::time_point from) {
  if (o_.pace_bps == 0 || n == 0) return;
  auto start = std::max(from, line_free_);
  auto dur = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(n) * 10.0 * 1e9 / static_cast<double>(o_.pace_bps)));
  line_free_ = start + std::chrono::duration_cast<Clock::duration>(dur);
}

void Link::pace_write(std::size_t n) {
  if (o_.pace_bps == 0) return;
  // The sleep comes before the write, so the other side sees the frame at the moment its last byte
  // would have arrived on a real line.
  charge(n, Clock::now());
  std::this_thread::sleep_until(line_free_);
}

bool Link::stop_requested() {
  pollfd p{h_.stop_pipe_[0], POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Waits until the desktop opens the slave.
bool Link::wait_open() {
  switch (h_.await_open(o_.open_timeout_ms)) {
    case LineEnd::Opened::Yes:
      return true;
    case LineEnd::Opened::TimedOut:
      finish(EndReason::NeverOpened);
      return false;
    case LineEnd::Opened::Stopped:
      finish(EndReason::Stopped);
      return false;
  }
  return false;
}

// The fault aimed at the frame just counted, if any (the last one listed
// wins).
const FrameFault *Link::numbered(FrameFault::Dir dir, Kind kind, const Count &c) const {
  const FrameFault *fault = nullptr;
  for (const auto &ff : o_.faults) {
    if (ff.dir != dir) continue;
    bool hit = false;
    switch (ff.only) {
      case FrameFault::Only::Any:
        hit = ff.nth == c.any;
        break;
      case FrameFault::Only::Acks:
        hit = kind == Kind::Ack && ff.nth == c.acks;
        break;
      case FrameFault::Only::Data:
        hit = kind == Kind::Data && ff.nth == c.data;
        break;
    }
    if (hit) fault = &ff;
  }
  return fault;
}

Chance Link::roll(std::mt19937 &rng, std::size_t n) const {
  const std::uint32_t a = rng(), b = rng(), c = rng();
  Chance ch;
  ch.lose = a * 0x1p-32 < o_.loss;
  ch.damage = !ch.lose && b * 0x1p-32 < o_.damage;
  ch.at = n ? c % n : 0;
  ch.mask = static_cast<std::uint8_t>(1 + (c >> 24) % 255);
  return ch;
}

// A HangUp or Silence fault: the line goes dead for the desktop.
void Link::cut(FrameFault::Action a) {
  if (a == FrameFault::Action::HangUp) {
    h_.hang_up();
    cut_ = EndReason::HungUp;
  } else {
    cut_ = EndReason::Silenced;
  }
  fail_ = cut_;
}

EndReason Link::reason(Got g) const {
  switch (g) {
    case Got::Timeout:
      return EndReason::Timeout;
    case Got::Stopped:
      return EndReason::Stopped;
    case Got::Closed:
      return EndReason::LineClosed;
    case Got::Cut:
      return cut_;
    case Got::Frame:
    case Got::Failed:
      break;
  }
  return EndReason::Error;
}

// Silent: keep reading (next_frame ignores every frame now) so the desktop's
// writes never stall, until the line closes, stop() or a HangUp fault.
void Link::drain() {
  for (;;) {
    Frame f;
    if (next_frame(Clock::now() + std::chrono::hours(1), &f) != Got::Timeout) return;
  }
}

// Reads what the line has, waiting until `deadline` for the first byte.
Got Link::fill(Clock::time_point deadline) {
  for (;;) {
    auto now = Clock::now();
    int ms = deadline <= now
                 ? 0
                 : static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
                       1;
    pollfd p[2] = {{h_.master_, POLLIN, 0}, {h_.stop_pipe_[0], POLLIN, 0}};
    int r = poll(p, 2, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Got::Failed;
    }
    if (p[1].revents) return Got::Stopped;
    if (r == 0) return Got::Timeout;
    if (p[0].revents & POLLIN) {
      std::uint8_t buf[4096];
      ssize_t n = read(h_.master_, buf, sizeof buf);
      if (n > 0) {
        auto when = Clock::now();
        if (in_pos_ > 0 && in_pos_ == in_.size()) {
          in_.clear();
          in_pos_ = 0;
        }
        in_.insert(in_.end(), buf, buf + n);
        stat([n](LinkStats &s) { s.bytes_received += static_cast<std::uint64_t>(n); });
        charge(static_cast<std::size_t>(n), when);
        return Got::Frame;  // caller looks for a frame in the new bytes
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return Got::Closed;  // EIO: the desktop closed the slave
    }
    if (p[0].revents & (POLLHUP | POLLERR)) return Got::Closed;
  }
}

// The next frame with a good header; bad frames are counted and skipped.
Got Link::next_frame(Clock::time_point deadline, Frame *f) {
  if (held_) {
    *f = std::move(*held_);
    held_.reset();
    return Got::Frame;
  }
  for (;;) {
    // Hunt for the preamble in the bytes at hand.
    while (in_pos_ < in_.size()) {
      std::size_t avail = in_.size() - in_pos_;
      const std::uint8_t *b = in_.data() + in_pos_;
      if (b[0] != 0xBE) {
        ++in_pos_;
        stat([](LinkStats &s) { ++s.noise_bytes; });
        continue;
      }
      if (avail < 3) break;
      if (b[1] != 0xEF || b[2] != 0xED) {
        ++in_pos_;
        note("broken preamble", &LinkStats::preamble_errors);
        continue;
      }
      if (avail < 10) break;
      unsigned sum = 0;
      for (int i = 0; i < 9; ++i) sum += b[i];
      std::size_t dlen = (static_cast<std::size_t>(b[6]) << 8) | b[7];
      if (static_cast<std::uint8_t>(sum) != b[9] || dlen > kMaxBody) {
        ++in_pos_;
        note(dlen > kMaxBody ? "frame body over 1028 bytes" : "bad header checksum",
             &LinkStats::header_errors);
        continue;
      }
      if (avail < dlen + 12) break;
      Frame fr;
      fr.raw.assign(b, b + dlen + 12);
      in_pos_ += dlen + 12;
      fr.dest = b[3];
      fr.src = b[4];
      fr.type = b[5];
      fr.id = b[8];
      const Kind kind = kind_of(fr.raw);
      rx_count_.add(kind);
      stat([](LinkStats &s) { ++s.frames_received; });
      const FrameFault *fault = numbered(FrameFault::Dir::Received, kind, rx_count_);
      const Chance chance = roll(rx_rng_, fr.raw.size());
      const std::uint16_t crc = crc16_xmodem(fr.raw.data(), dlen + 10);
      const bool intact = fr.raw[dlen + 10] == (crc >> 8) && fr.raw[dlen + 11] == (crc & 0xFF);
      // Silent, only a hang-up still applies.
      if (fault && (fault->action == FrameFault::Action::HangUp ||
                    (fault->action == FrameFault::Action::Silence && cut_ != EndReason::Silenced))) {
        record(false, fr.raw, true, true, intact);
        if (fault->action == FrameFault::Action::Silence || cut_ == EndReason::Silenced)
          stat([](LinkStats &s) { ++s.ignored_received; });
        cut(fault->action);
        return Got::Cut;
      }
      if (cut_ == EndReason::Silenced) {
        record(false, fr.raw, false, false, intact);
        stat([](LinkStats &s) { ++s.ignored_received; });
        continue;
      }
      const Hit hit = hit_of(fault, chance, fr.raw.size());
      if (hit.lose) {
        stat([](LinkStats &s) { ++s.dropped_received; });
        record(false, fr.raw, true, true, intact);
        continue;
      }
      const bool damaged = hit.at < fr.raw.size();
      if (damaged) {
        // Any one byte changed fails the CRC, which covers header and body.
        fr.raw[hit.at] ^= hit.mask;
        stat([](LinkStats &s) { ++s.corrupted_received; });
        record(false, fr.raw, true, false, false);
        continue;
      }
      fr.good = intact;
      record(false, fr.raw, false, false, fr.good);
      if (!fr.good) {
        note("bad CRC", &LinkStats::crc_errors);
        continue;
      }
      if (dlen >= 4) {
        fr.ptype = fr.raw[10];
        fr.pflags = fr.raw[11];
        fr.psize = static_cast<std::uint16_t>((fr.raw[12] << 8) | fr.raw[13]);
      }
      if (fr.dest != kSocket || fr.src != kSocket || fr.type != kTypePadp) {
        char m[96];
        std::snprintf(m, sizeof m, "frame to socket %u from %u of type %u", fr.dest, fr.src, fr.type);
        note(m, &LinkStats::unexpected);
        continue;
      }
      if (dlen < 4) {
        note("PADP body shorter than its header", &LinkStats::unexpected);
        continue;
      }
      *f = std::move(fr);
      return Got::Frame;
    }
    Got g = fill(deadline);
    if (g != Got::Frame) return g;
  }
}

bool Link::write_all(const Bytes &b) { return write_line(h_.master_, b, 5000); }

bool Link::send_frame(Bytes f, bool counted) {
  const Kind kind = kind_of(f);
  const FrameFault *fault = nullptr;
  if (counted) {
    tx_count_.add(kind);
    fault = numbered(FrameFault::Dir::Sent, kind, tx_count_);
  }
  const Chance chance = roll(tx_rng_, f.size());
  if (fault &&
      (fault->action == FrameFault::Action::HangUp || fault->action == FrameFault::Action::Silence)) {
    record(true, f, true, true, true);
    cut(fault->action);
    return false;
  }
  const Hit hit = hit_of(fault, chance, f.size());
  if (hit.lose) {
    stat([](LinkStats &s) { ++s.dropped_sent; });
    record(true, f, true, true, true);
    return true;
  }
  const bool damaged = hit.at < f.size();
  if (damaged) {
    f[hit.at] ^= hit.mask;
    stat([](LinkStats &s) { ++s.corrupted_sent; });
  }
  record(true, f, damaged, false, !damaged);
  pace_write(f.size());
  if (!write_all(f)) {
    fail_ = EndReason::LineClosed;
    return false;
  }
  stat([&f](LinkStats &s) {
    s.bytes_sent += f.size();
    ++s.frames_sent;
  });
  return true;
}

// An acknowledgement carries the segment's flags and size and its ID.
bool Link::send_ack(const Frame &seg) {
  // A last segment at offset 1024, for example, is answered with the body 02 40 04 00.
  Bytes body{kPadpAck, seg.pflags, static_cast<std::uint8_t>(seg.psize >> 8),
             static_cast<std::uint8_t>(seg.psize)};
  stat([](LinkStats &s) { ++s.acks_sent; });
  return send_frame(make_frame(kSocket, kSocket, kTypePadp, seg.id, body));
}

// Sends one PADP message, each segment until acknowledged. False when the
// session is over (fail_ says why).
bool Link::send_message(const Bytes &msg, bool wakeup, int try_ms, int tries) {
  std::uint8_t id = wakeup ? 0xFF : (xid_ == 0 ? 0x11 : xid_);
  std::size_t count = 0;
  bool first = true;
  do {
    std::size_t remaining = msg.size() - count;
    std::size_t tlen = std::min(remaining, kSegment);
    std::uint8_t flags = static_cast<std::uint8_t>((first ? kFirst : 0) | (tlen == remaining ? kLast : 0));
    std::uint16_t size = static_cast<std::uint16_t>(first ? msg.size() : count);
    Bytes body{kPadpData, flags, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    body.insert(body.end(), msg.begin() + static_cast<std::ptrdiff_t>(count),
                msg.begin() + static_cast<std::ptrdiff_t>(count + tlen));
    Bytes frame = make_frame(kSocket, kSocket, kTypePadp, id, body);
    bool acked = false;
    for (int t = 0; t < tries && !acked; ++t) {
      if (t > 0 && !wakeup) stat([](LinkStats &s) { ++s.retransmissions; });
      if (wakeup) stat([](LinkStats &s) { ++s.wakeups_sent; });
      if (!send_frame(frame, !(wakeup && t > 0))) return false;
      auto deadline = Clock::now() + std::chrono::milliseconds(try_ms);
      while (!acked) {
        Frame f;
        Got g = next_frame(deadline, &f);
        if (g == Got::Timeout) break;
        if (g != Got::Frame) {
          fail_ = reason(g);
          return false;
        }
        if (f.ptype == kPadpAck) {
          stat([](LinkStats &s) { ++s.acks_received; });
          if (f.pflags == flags && f.psize == size) {
            if (f.id != id) {
              char m[80];
              std::snprintf(m, sizeof m, "acknowledgement with ID 0x%02X, expected 0x%02X", f.id, id);
              note(m, &LinkStats::id_errors);
            }
            acked = true;
          } else if (f.pflags & kMemError) {
            note("acknowledgement with the memory-error flag", &LinkStats::unexpected);
          } else if (have_last_tx_ && f.pflags == last_tx_flags_ && f.psize == last_tx_size_ &&
                     f.id == last_tx_id_) {
            // A late second acknowledgement of our previous segment.
          } else {
            char m[96];
            std::snprintf(m, sizeof m, "acknowledgement of flags 0x%02X size %u, expected 0x%02X size %u",
                          f.pflags, f.psize, flags, size);
            note(m, &LinkStats::unexpected);
          }
        } else if (f.ptype == kPadpTickle) {
          stat([](LinkStats &s) { ++s.tickles_received; });
        } else if (f.ptype == kPadpData) {
          if (have_last_rx_ && f.id == last_rx_id_ &&
              Bytes(f.raw.begin() + 10, f.raw.end() - 2) == last_rx_seg_) {
            // The desktop missed our acknowledgement of its last segment.
            stat([](LinkStats &s) { ++s.repeats_received; });
            if (!send_ack(f)) return false;
          } else if ((flags & kLast) && (f.pflags & kFirst) && !wakeup) {
            // Its next message: the desktop has our last segment, though its
            // acknowledgement got lost. Keep the frame for the receiver.
            note("a new message taken as the acknowledgement of the last segment");
            held_ = std::move(f);
            acked = true;
          } else {
            note("data segment while an acknowledgement was due", &LinkStats::unexpected);
          }
        } else {
          char m[64];
          std::snprintf(m, sizeof m, "PADP type %u while an acknowledgement was due", f.ptype);
          note(m, &LinkStats::unexpected);
        }
      }
    }
    if (!acked) {
      fail_ = EndReason::Timeout;
      return false;
    }
    have_last_tx_ = true;
    last_tx_flags_ = flags;
    last_tx_size_ = size;
    last_tx_id_ = id;
    count += tlen;
    first = false;
  } while (count < msg.size());
  xid_ = next_xid(id);
  stat([](LinkStats &s) { ++s.messages_sent; });
  return true;
}

// Receives one PADP message, acknowledging every data segment. Empty when
// the session is over (fail_ says why).
std::optional<Bytes> Link::receive_message(int first_wait_ms) {
  const std::uint8_t due = xid_;
  Bytes msg;
  std::size_t total = 0;
  bool started = false;
  std::uint8_t id = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(first_wait_ms);
  for (;;) {
    Frame f;
    Got g = next_frame(deadline, &f);
    if (g != Got::Frame) {
      fail_ = reason(g);
      if (g == Got::Timeout && started) note("later segment never came", &LinkStats::unexpected);
      return std::nullopt;
    }
    if (f.ptype == kPadpTickle) {
      stat([](LinkStats &s) { ++s.tickles_received; });
      deadline = Clock::now() + std::chrono::milliseconds(o_.idle_timeout_ms);
      continue;
    }
    if (f.ptype == kPadpAck) {
      stat([](LinkStats &s) { ++s.acks_received; });
      if (!(have_last_tx_ && f.pflags == last_tx_flags_ && f.psize == last_tx_size_ && f.id == last_tx_id_))
        note("acknowledgement while a message was due", &LinkStats::unexpected);
      continue;
    }
    if (f.ptype != kPadpData) {
      char m[64];
      std::snprintf(m, sizeof m, "PADP type %u while a message was due", f.ptype);
      note(m, &LinkStats::unexpected);
      continue;
    }
    Bytes body(f.raw.begin() + 10, f.raw.end() - 2);
    bool repeat = have_last_rx_ && f.id == last_rx_id_ && body == last_rx_seg_;
    if (repeat) {
      stat([](LinkStats &s) { ++s.repeats_received; });
      if (!send_ack(f)) return std::nullopt;
      continue;
    }
    if (!started) {
      if (!(f.pflags & kFirst)) {
        note("later segment without a first one", &LinkStats::unexpected);
        continue;
      }
      if (f.id != due) {
        char m[80];
        std::snprintf(m, sizeof m, "message with ID 0x%02X, expected 0x%02X", f.id, due);
        note(m, &LinkStats::id_errors);
      }
      started = true;
      id = f.id;
      total = f.psize;
      msg.reserve(total);
    } else {
      if (f.pflags & kFirst) {
        note("first segment while a later one was due", &LinkStats::unexpected);
        continue;
      }
      if (f.id != id) {
        char m[80];
        std::snprintf(m, sizeof m, "segment with ID 0x%02X, expected 0x%02X", f.id, id);
        note(m, &LinkStats::id_errors);
      }
    }
    if (!send_ack(f)) return std::nullopt;
    last_rx_seg_ = std::move(body);
    last_rx_id_ = f.id;
    have_last_rx_ = true;
    std::size_t offset = (f.pflags & kFirst) ? 0 : f.psize;
    if (offset == msg.size()) {
      std::size_t n = f.data_len();
      if (msg.size() + n > total) {
        note("segment data past the announced length", &LinkStats::unexpected);
        n = total - msg.size();
      }
      msg.insert(msg.end(), f.data(), f.data() + n);
    } else {
      note("segment out of order", &LinkStats::unexpected);
    }
    if (f.pflags & kLast) {
      if (msg.size() != total) {
        char m[80];
        std::snprintf(m, sizeof m, "message of %zu bytes announced as %zu", msg.size(), total);
        note(m, &LinkStats::unexpected);
      }
      xid_ = id;
      stat([](LinkStats &s) { ++s.messages_received; });
      return msg;
    }
    deadline = Clock::now() + std::chrono::milliseconds(o_.idle_timeout_ms);
  }
}

void Link::serve() {
  if (!wait_open()) return;
  {
    std::lock_guard<std::mutex> g(h_.mu_);
    h_.line_opened_ = true;
  }
  // The wakeup: type 1, flags 0, the version, reserved 0, the offered rate.
  Bytes wake{1,
             0,
             static_cast<std::uint8_t>(o_.cmp_version >> 8),
             static_cast<std::uint8_t>(o_.cmp_version),
             0,
             0,
             static_cast<std::uint8_t>(o_.offer_rate >> 24),
             static_cast<std::uint8_t>(o_.offer_rate >> 16),
             static_cast<std::uint8_t>(o_.offer_rate >> 8),
             static_cast<std::uint8_t>(o_.offer_rate)};
  int retry = std::max(1, o_.wakeup_retry_ms);
  int tries = std::max(1, o_.idle_timeout_ms / retry);
  if (!send_message(wake, true, retry, tries)) {
    finish(fail_);
    return;
  }
  auto reply = receive_message(o_.idle_timeout_ms);
  if (!reply) {
    finish(fail_);
    return;
  }
  CmpPacket c;
  if (reply->size() == 10) {
    const Bytes &r = *reply;
    c.type = r[0];
    c.flags = r[1];
    c.version = static_cast<std::uint16_t>((r[2] << 8) | r[3]);
    c.reserved = static_cast<std::uint16_t>((r[4] << 8) | r[5]);
    c.rate = (static_cast<std::uint32_t>(r[6]) << 24) | (static_cast<std::uint32_t>(r[7]) << 16) |
             (static_cast<std::uint32_t>(r[8]) << 8) | r[9];
    std::lock_guard<std::mutex> g(h_.mu_);
    h_.cmp_reply_ = c;
  } else {
    note("CMP reply of " + std::to_string(reply->size()) + " bytes", &LinkStats::unexpected);
  }
  if (c.type == 3) {
    finish(EndReason::Refused);
    return;
  }
  if (c.type == 2) {
    std::lock_guard<std::mutex> g(h_.mu_);
    h_.handshake_ = true;
  } else if (reply->size() == 10) {
    note("CMP reply of type " + std::to_string(c.type), &LinkStats::unexpected);
  }

  bool over = false;  // End-of-Sync answered: linger
  for (;;) {
    auto req = receive_message(over ? o_.linger_ms : o_.idle_timeout_ms);
    if (!req) {
      if (!over) finish(fail_);
      return;
    }
    {
      std::lock_guard<std::mutex> g(h_.mu_);
      h_.requests_.push_back(*req);
      if (over) ++h_.stats_.requests_after_end;
    }
    Bytes resp = h_.server_.handle(*req);
    const bool sent = resp.empty() || send_message(resp, false, o_.ack_timeout_ms, o_.max_tries);
    // Carried out is ended, even when the acknowledgement of the answer is
    // lost and the desktop closes the line at once.
    if (!over && h_.server_.ended()) {
      over = true;
      finish(EndReason::EndOfSync);
    }
    if (!sent) {
      if (!over) finish(fail_);
      return;
    }
  }
}

void Link::run() {
  // Pacing sleeps are short (a 16-byte acknowledgement is 2.8 ms at
  // 57,600 bit/s): keep the kernel from adding its default 50 us to each.
  if (o_.pace_bps) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  serve();
  if (cut_ == EndReason::Silenced) drain();
  std::lock_guard<std::mutex> g(h_.mu_);
  if (!h_.ended_) {
    h_.ended_ = true;
    h_.reason_ = EndReason::Stopped;
  }
  h_.finished_ = true;
  h_.cv_.notify_all();
}

// The Link lives on the thread's stack for just this session; what must outlast it is stored in
// the Handheld.
void Handheld::run() { Link(*this).run(); }
}  // namespace vhh
