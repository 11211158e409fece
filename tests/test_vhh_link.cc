// The virtual handheld's link against the library's own transport, in
// process, and against a hand-played desktop on the slave for what the
// library never sends (noise, bad CRCs, wrong IDs).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hhproto/socket.h"
#include "support/child.h"
#include "support/files.h"
#include "support/port.h"
#include "support/scratch.h"
#include "vhh/server.h"
#include "vhh/vhh.h"

namespace {

using vhh::Bytes;
using vhh::FrameFault;

// The library's side of a sync, opened on the handheld's port.
struct Desktop {
  int sd = -1;
  explicit Desktop(const vhh::Handheld &hh) {
    sd = support::open_port(hh.port(), support::Upto::Listening);
    bound = sd >= 0;
  }
  ~Desktop() {
    if (sd >= 0) pi_close(sd);
  }
  int accept() { return pi_accept(sd, nullptr, nullptr); }
  // One DLP-shaped exchange: the response, or empty on a failure.
  Bytes exchange(const Bytes &req) {
    if (pi_write(sd, const_cast<std::uint8_t *>(req.data()), static_cast<int>(req.size())) !=
        static_cast<int>(req.size()))
      return {};
    std::vector<std::uint8_t> buf(65535);
    int n = pi_read(sd, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  bool bound = false;
};

// A request with one argument of `len` bytes (the 16-bit form).
Bytes request(std::uint8_t fn, std::size_t len, std::uint8_t fill = 'x') {
  Bytes r{fn, 1, 0xA0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  r.insert(r.end(), len, fill);
  return r;
}

const Bytes kReadSysInfo{0x12, 0};

struct Segment {
  bool sent;
  std::uint8_t id, ptype, flags;
  std::uint16_t size;
  std::size_t data;
};
std::vector<Segment> segments(const vhh::Handheld &hh) {
  std::vector<Segment> v;
  for (const auto &f : hh.trace())
    if (!f.injected && f.good && f.bytes.size() >= 16)
      v.push_back({f.sent, f.bytes[8], f.bytes[10], f.bytes[11],
                   static_cast<std::uint16_t>((f.bytes[12] << 8) | f.bytes[13]), f.bytes.size() - 16});
  return v;
}

void expect_clean(const vhh::Handheld &hh) {
  auto s = hh.stats();
  EXPECT_EQ(s.noise_bytes, 0u);
  EXPECT_EQ(s.preamble_errors, 0u);
  EXPECT_EQ(s.header_errors, 0u);
  EXPECT_EQ(s.crc_errors, 0u);
  EXPECT_EQ(s.id_errors, 0u);
  EXPECT_EQ(s.unexpected, 0u);
  for (const auto &a : hh.anomalies()) ADD_FAILURE() << "anomaly: " << a;
}

TEST(VhhWire, FrameAndCrcMatchTheLine) {
  const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(vhh::crc16_xmodem(digits, 9), 0x31C3);
  EXPECT_EQ(vhh::crc16_xmodem(digits, 0), 0);
  EXPECT_EQ(vhh::make_frame(3, 3, 2, 0x11, {0x02, 0xC0, 0x00, 0x0A}),
            (Bytes{0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x00, 0x04, 0x11, 0xB7, 0x02, 0xC0, 0x00, 0x0A, 0x51,
                   0xC7}));
  EXPECT_EQ(vhh::make_frame(3, 3, 2, 1, {}).size(), 12u);
  EXPECT_EQ(vhh::next_xid(0xFD), 0xFE);
  EXPECT_EQ(vhh::next_xid(0xFE), 1);
  EXPECT_EQ(vhh::next_xid(0xFF), 1);
  EXPECT_EQ(vhh::next_xid(0x11), 0x12);
}

// The handshake, one-segment and many-segment messages both ways, the
// transaction IDs of every frame, and End-of-Sync from pi_close.
TEST(VhhLink, SyncWithTheLibrary) {
  vhh::Server server;
  const Bytes big_response = [] {
    Bytes r{0x92, 1, 0, 0, 0xA0, 0, 0x0B, 0xB2};  // 3000 bytes in all
    for (std::size_t i = r.size(); i < 3000; ++i) r.push_back(static_cast<std::uint8_t>(i));
    return r;
  }();
  server.respond_raw(0x12, big_response, 2);
  vhh::Handheld hh(server, {});
  hh.start();
  {
    Desktop d(hh);
    ASSERT_TRUE(d.bound) << std::strerror(errno);
    ASSERT_EQ(d.accept(), d.sd) << std::strerror(errno);
    EXPECT_EQ(pi_version(d.sd), 0x0101u);
    auto r1 = d.exchange(kReadSysInfo);
    ASSERT_GE(r1.size(), 4u);
    EXPECT_EQ(r1[0], 0x92);
    EXPECT_EQ(r1[2] << 8 | r1[3], 0);
    EXPECT_EQ(d.exchange(kReadSysInfo), big_response);
    Bytes log = request(0x2A, 2100, 'L');
    auto r3 = d.exchange(log);
    ASSERT_GE(r3.size(), 4u);
    EXPECT_EQ(r3[0], 0xAA);
    ASSERT_EQ(hh.requests().size(), 3u);
    EXPECT_EQ(hh.requests()[2], log);
  }  // pi_close ends the sync
  ASSERT_TRUE(hh.wait(10000));
  EXPECT_EQ(hh.end_reason(), vhh::EndReason::EndOfSync);
  EXPECT_EQ(server.end_of_sync_count(), 1u);
  EXPECT_TRUE(hh.join(10000));
  ASSERT_TRUE(hh.cmp_reply());
  EXPECT_EQ(hh.cmp_reply()->type, 2);
  EXPECT_EQ(hh.cmp_reply()->flags, 0);  // PILOTRATE unset: 9600, no change
  EXPECT_EQ(hh.cmp_reply()->rate, 9600u);
  expect_clean(hh);

  // Every frame: who sent it, its ID, PADP type, flags, size and data length.
  struct E {
    bool sent;
    std::uint8_t id, ptype, flags;
    std::uint16_t size;
    std::size_t data;
  };
  const std::vector<E> want = {
      {true, 0xFF, 1, 0xC0, 10, 10},      {false, 0xFF, 2, 0xC0, 10, 0},  // wakeup
      {false, 0x01, 1, 0xC0, 10, 10},     {true, 0x01, 2, 0xC0, 10, 0},   // init
      {false, 0x01, 1, 0xC0, 2, 2},       {true, 0x01, 2, 0xC0, 2, 0},    // ReadSysInfo
      {true, 0x01, 1, 0xC0, 0, 0},        {false, 0x01, 2, 0xC0, 0, 0},   // its answer (size below)
      {false, 0x02, 1, 0xC0, 2, 2},       {true, 0x02, 2, 0xC0, 2, 0},    // ReadSysInfo again
      {true, 0x02, 1, 0x80, 3000, 1024},  {false, 0x02, 2, 0x80, 3000, 0},  {true, 0x02, 1, 0x00, 1024, 1024},
      {false, 0x02, 2, 0x00, 1024, 0},    {true, 0x02, 1, 0x40, 2048, 952}, {false, 0x02, 2, 0x40, 2048, 0},
      {false, 0x03, 1, 0x80, 2106, 1024}, {true, 0x03, 2, 0x80, 2106, 0},  // the log entry
      {false, 0x03, 1, 0x00, 1024, 1024}, {true, 0x03, 2, 0x00, 1024, 0},   {false, 0x03, 1, 0x40, 2048, 58},
      {true, 0x03, 2, 0x40, 2048, 0},     {true, 0x03, 1, 0xC0, 4, 4},      {false, 0x03, 2, 0xC0, 4, 0},
      {false, 0x04, 1, 0xC0, 8, 8},       {true, 0x04, 2, 0xC0, 8, 0},  // End-of-Sync
  };
  auto got = segments(hh);
  // The desktop discards the wakeups that reached its line before it settled:
  // the handheld repeats its wakeup until one is answered.
  while (got.size() > 1 && got[1].sent && got[1].ptype == 1 && got[1].id == 0xFF) got.erase(got.begin());
  ASSERT_GE(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(got[i].sent, want[i].sent);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].ptype, want[i].ptype);
    EXPECT_EQ(got[i].flags, want[i].flags);
    if (i != 6 && i != 7) {
      EXPECT_EQ(got[i].size, want[i].size);
      EXPECT_EQ(got[i].data, want[i].data);
    }
  }
}

TEST(VhhLink, RateOfferAndPilotRate) {
  struct Case {
    const char *pilotrate;
    std::uint32_t offer;
    std::uint8_t flags;
    std::uint32_t rate;
  };
  for (const Case &c : {Case{"19200", 57600, 0x80, 19200}, Case{"115200", 38400, 0x80, 38400}}) {
    SCOPED_TRACE(c.pilotrate);
    setenv("PILOTRATE", c.pilotrate, 1);
    vhh::Server server;
    vhh::LinkOptions o;
    o.offer_rate = c.offer;
    vhh::Handheld hh(server, o);
    hh.start();
    {
      Desktop d(hh);
      ASSERT_EQ(d.accept(), d.sd);
    }
    unsetenv("PILOTRATE");
    ASSERT_TRUE(hh.wait(10000));
    ASSERT_TRUE(hh.cmp_reply());
    EXPECT_EQ(hh.cmp_reply()->flags, c.flags);
    EXPECT_EQ(hh.cmp_reply()->rate, c.rate);
    EXPECT_EQ(server.end_of_sync_count(), 1u);
    expect_clean(hh);
  }
}

TEST(VhhLink, RefusedVersionIsRecorded) {
  vhh::Server server;
  vhh::LinkOptions o;
  o.cmp_version = 0x0200;
  vhh::Handheld hh(server, o);
  hh.start();
  {
    Desktop d(hh);
    errno = 0;
    EXPECT_EQ(d.accept(), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  ASSERT_TRUE(hh.wait(10000));
  EXPECT_EQ(hh.end_reason(), vhh::EndReason::Refused);
  ASSERT_TRUE(hh.cmp_reply());
  EXPECT_EQ(hh.cmp_reply()->type, 3);
  EXPECT_EQ(hh.cmp_reply()->flags, 0x80);
  EXPECT_EQ(hh.cmp_reply()->version, 0);
  EXPECT_EQ(hh.cmp_reply()->rate, 0u);
  EXPECT_FALSE(hh.handshake_done());
  EXPECT_TRUE(server.requests().empty());
  expect_clean(hh);
}

// A sent frame that repeats the wakeup (a data frame with ID 0xFF after the
// first one): it takes no number.
bool wakeup_repeat(const std::vector<vhh::FrameRecord> &t, std::size_t i) {
  auto is_wakeup = [&](std::size_t k) {
    return t[k].sent && t[k].bytes.size() >= 16 && t[k].bytes[8] == 0xFF && t[k].bytes[10] == 1;
  };
  if (!is_wakeup(i)) return false;
  for (std::size_t k = 0; k < i; ++k)
    if (is_wakeup(k)) return true;
  return false;
}

// Frames counted from 1 in each direction. Received: 1 ack of the wakeup,
// 2 init, 3 the first request, 4 the ack of its answer. Sent: 1 wakeup,
// 2 ack of the init, 3 ack of the request, 4 the answer. Counting only acks
// or only data frames, the same frames have other numbers.
struct LineFaultCase {
  const char *name;
  FrameFault fault;
  unsigned retransmissions;  // by the handheld
  unsigned at;               // the frame hit, counting every frame of its direction
};

// Two exchanges with the library over a line with one fault: each request
// served once, the fault on the one frame it names.
void recovers_from(const LineFaultCase &c) {
  using FF = FrameFault;
  SCOPED_TRACE(c.name);
  vhh::Server server;
  vhh::LinkOptions o;
  o.faults = {c.fault};
  vhh::Handheld hh(server, o);
  hh.start();
  {
    Desktop d(hh);
    ASSERT_EQ(d.accept(), d.sd);
    auto r = d.exchange(kReadSysInfo);
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], 0x92);
    // The next request follows at once: it stands for the lost ack.
    auto r2 = d.exchange(request(0x2A, 5, 'a'));
    ASSERT_GE(r2.size(), 4u);
    EXPECT_EQ(r2[0], 0xAA);
  }
  ASSERT_TRUE(hh.wait(10000));
  EXPECT_EQ(hh.end_reason(), vhh::EndReason::EndOfSync);
  EXPECT_EQ(server.count(0x12), 1u);  // delivered once, whatever was lost
  EXPECT_EQ(server.count(0x2A), 1u);
  EXPECT_EQ(server.end_of_sync_count(), 1u);
  auto s = hh.stats();
  EXPECT_EQ(s.dropped_received + s.corrupted_received + s.dropped_sent + s.corrupted_sent, 1u);
  EXPECT_EQ(s.retransmissions, c.retransmissions);
  EXPECT_EQ(s.crc_errors, 0u);
  EXPECT_EQ(s.id_errors, 0u);
  EXPECT_EQ(s.unexpected, 0u);
  // The one frame hit, and of the kind the fault counts.
  const bool sent = c.fault.dir == FF::Dir::Sent;
  const auto t = hh.trace();
  unsigned n = 0, hit = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].sent != sent || wakeup_repeat(t, i)) continue;
    ++n;
    if (!t[i].injected) continue;
    EXPECT_EQ(hit, 0u) << "a second frame hit: " << n;
    hit = n;
    if (c.fault.only != FF::Only::Any) {
      EXPECT_EQ(t[i].bytes[10], c.fault.only == FF::Only::Acks ? 2 : 1);
    }
  }
  EXPECT_EQ(hit, c.at);
}

TEST(VhhLink, LineFaultsAreRecovered) {
  using FF = FrameFault;
  const LineFaultCase cases[] = {
      {"drop received request", {FF::Dir::Received, FF::Action::Drop, 3, -1}, 0, 3},
      {"corrupt received request", {FF::Dir::Received, FF::Action::Corrupt, 3, 20}, 0, 3},
      {"drop received ack of answer", {FF::Dir::Received, FF::Action::Drop, 4, -1}, 0, 4},
      {"corrupt sent answer CRC", {FF::Dir::Sent, FF::Action::Corrupt, 4, -1}, 1, 4},
      {"corrupt sent answer header", {FF::Dir::Sent, FF::Action::Corrupt, 4, 9}, 1, 4},
      {"drop sent answer", {FF::Dir::Sent, FF::Action::Drop, 4, -1}, 1, 4},
  };
  for (const auto &c : cases) recovers_from(c);
}

// Counting only acks or only data frames, the Nth of that kind is hit and
// no frame of another kind.
TEST(VhhLink, FaultsCountingOneKindHitTheNthOfIt) {
  using FF = FrameFault;
  const LineFaultCase cases[] = {
      {"drop the 2nd ack received", {FF::Dir::Received, FF::Action::Drop, 2, -1, FF::Only::Acks}, 0, 4},
      {"corrupt the 2nd data received",
       {FF::Dir::Received, FF::Action::Corrupt, 2, 20, FF::Only::Data},
       0,
       3},
      {"drop the 2nd data sent", {FF::Dir::Sent, FF::Action::Drop, 2, -1, FF::Only::Data}, 1, 4},
  };
  for (const auto &c : cases) recovers_from(c);
}

// Paced, a sync takes at least the line time of every byte that crossed.
TEST(VhhLink, PacingHoldsTheLineRate) {
  vhh::Server server;
  vhh::LinkOptions o;
  o.pace_bps = 57600;
  vhh::Handheld hh(server, o);
  hh.start();
  std::chrono::steady_clock::time_point t0;
  {
    Desktop d(hh);
    ASSERT_EQ(d.accept(), d.sd);
    t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(d.exchange(request(0x2A, 4000, 'p')).empty());
  }
  ASSERT_TRUE(hh.wait(20000));
  auto took = std::chrono::steady_clock::now() - t0;
  auto s = hh.stats();
  // The exchange and End-of-Sync moved over 4000 bytes: 0.69 s at 57,600 bit/s.
  EXPECT_GT(s.bytes_received, 4000u);
  EXPECT_GE(took, std::chrono::milliseconds(4000 * 10 * 1000 / 57600));
  EXPECT_EQ(s.retransmissions, 0u);
  expect_clean(hh);
}

// A desktop played by hand on the slave: what the library never sends.
struct RawDesktop {
  int fd = -1;
  explicit RawDesktop(const vhh::Handheld &hh) : RawDesktop(hh.device()) {}
  explicit RawDesktop(const std::string &device) {
    fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  ~RawDesktop() {
    if (fd >= 0) close(fd);
  }
  void put(const Bytes &b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Reads one whole frame (the handheld writes whole frames).
  Bytes frame(int timeout_ms = 5000) {
    Bytes b;
    while (b.size() < 10 || b.size() < static_cast<std::size_t>(((b[6] << 8) | b[7]) + 12)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return {};
      std::uint8_t c;
      if (read(fd, &c, 1) != 1) return {};
      b.push_back(c);
    }
    return b;
  }
  // Exactly n bytes, or what came before a gap of timeout_ms.
  Bytes bytes(std::size_t n, int timeout_ms = 5000) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      ssize_t r = read(fd, b.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // Writes all of b without blocking for good: false when the line took
  // nothing for timeout_ms.
  bool put_all(const Bytes &b, int timeout_ms = 5000) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = write(fd, b.data() + off, b.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return off == b.size();
  }
};

Bytes ack_of(const Bytes &frame, std::uint8_t id) {
  return vhh::make_frame(3, 3, 2, id, {2, frame[11], frame[12], frame[13]});
}

// A data segment of one whole message.
Bytes message(std::uint8_t id, const Bytes &msg) {
  Bytes body{1, 0xC0, static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  body.insert(body.end(), msg.begin(), msg.end());
  return vhh::make_frame(3, 3, 2, id, body);
}

const Bytes kTickle = vhh::make_frame(3, 3, 2, 1, {4, 0xC0, 0, 0});
const Bytes kInit{2, 0, 0, 0, 0, 0, 0, 0, 0x25, 0x80};  // 9600 bit/s, no change
const Bytes kWakeBody{1, 0, 1, 1, 0, 0, 0, 0, 0xE1, 0x00};

// A frame as the desktop would check it: preamble, header sum, length, CRC.
bool passes_checks(const Bytes &f) {
  if (f.size() < 12 || f[0] != 0xBE || f[1] != 0xEF || f[2] != 0xED) return false;
  unsigned sum = 0;
  for (int i = 0; i < 9; ++i) sum += f[i];
  if (static_cast<std::uint8_t>(sum) != f[9] || static_cast<std::size_t>((f[6] << 8) | f[7]) + 12 != f.size())
    return false;
  std::uint16_t crc = vhh::crc16_xmodem(f.data(), f.size() - 2);
  return f[f.size() - 2] == (crc >> 8) && f[f.size() - 1] == (crc & 0xFF);
}

// The wakeup read and acknowledged, the init sent and its ack read.
void handshake(RawDesktop &d) {
  Bytes wake = d.frame();
  ASSERT_EQ(wake.size(), 26u);
  d.put(ack_of(wake, 0xFF));
  d.put(message(1, kInit));
  Bytes ack = d.frame();
  ASSERT_EQ(ack, ack_of(message(1, kInit), 1));
}

TEST(VhhLink, StrictAboutWhatTheDesktopSends) {
  vhh::Server server;
  vhh::Handheld hh(server, {});
  hh.start();
  RawDesktop d(hh);
  Bytes wake = d.frame();
  ASSERT_EQ(wake.size(), 26u);
  EXPECT_EQ(wake[8], 0xFF);
  EXPECT_EQ(Bytes(wake.begin() + 14, wake.end() - 2), (Bytes{1, 0, 1, 1, 0, 0, 0, 0, 0xE1, 0x00}));
  // Noise, a broken preamble, a bad CRC, a bad header sum, then a good
  // acknowledgement carrying the wrong ID.
  Bytes bad_crc = ack_of(wake, 0xFF);
  bad_crc.back() ^= 1;
  Bytes bad_sum = ack_of(wake, 0xFF);
  bad_sum[9] ^= 1;
  d.put({0x00, 0x41, 0xBE, 0xEF, 0x00});
  d.put(bad_crc);
  d.put(bad_sum);
  d.put(ack_of(wake, 0x22));
  // The init, then a request whose length runs past its announced size.
  Bytes init{2, 0, 0, 0, 0, 0, 0, 0, 0x25, 0x80};
  Bytes body{1, 0xC0, 0, 10};
  body.insert(body.end(), init.begin(), init.end());
  d.put(vhh::make_frame(3, 3, 2, 1, body));
  Bytes ack = d.frame();
  ASSERT_EQ(ack.size(), 16u);
  EXPECT_EQ(ack[8], 1);
  EXPECT_EQ(Bytes(ack.begin() + 10, ack.end() - 2), (Bytes{2, 0xC0, 0, 10}));
  Bytes req{1, 0xC0, 0, 1, 0x12, 0};  // announced 1, carries 2
  d.put(vhh::make_frame(3, 3, 2, 1, req));
  ASSERT_EQ(d.frame().size(), 16u);  // its ack
  Bytes resp = d.frame();
  ASSERT_GE(resp.size(), 16u);
  EXPECT_EQ(resp[8], 1);
  d.put(ack_of(resp, 1));
  ASSERT_EQ(hh.requests().size(), 1u);
  EXPECT_EQ(hh.requests().at(0), Bytes{0x12});
  close(d.fd);
  d.fd = -1;
  ASSERT_TRUE(hh.wait(5000));
  EXPECT_EQ(hh.end_reason(), vhh::EndReason::LineClosed);
  auto s = hh.stats();
  // 00 41, EF 00 after the broken BE, and the rest of the frame whose
  // header sum failed.
  EXPECT_EQ(s.noise_bytes, 4u + bad_sum.size() - 1);
  EXPECT_EQ(s.preamble_errors, 1u);
  EXPECT_EQ(s.crc_errors, 1u);
  EXPECT_EQ(s.header_errors, 1u);
  EXPECT_EQ(s.id_errors, 1u);
  EXPECT_EQ(s.unexpected, 1u);  // the data past the announced length
}

TEST(VhhLink, SessionsEndWhenTheDesktopIsAbsent) {
  vhh::Server server;
  {
    vhh::LinkOptions o;
    o.open_timeout_ms = 100;
    vhh::Handheld hh(server, o);
    hh.start();
    ASSERT_TRUE(hh.wait(5000));
    EXPECT_EQ(hh.end_reason(), vhh::EndReason::NeverOpened);
  }
  {
    // Opened, never answered: the wakeup is repeated, then given up.
    vhh::LinkOptions o;
    o.wakeup_retry_ms = 50;
    o.idle_timeout_ms = 300;
    vhh::Handheld hh(server, o);
    hh.start();
    RawDesktop d(hh);
    ASSERT_TRUE(hh.wait(5000));
    EXPECT_EQ(hh.end_reason(), vhh::EndReason::Timeout);
    EXPECT_GE(hh.stats().wakeups_sent, 2u);
  }
  {
    vhh::Handheld hh(server, {});
    hh.start();
    {
      RawDesktop d(hh);
      ASSERT_FALSE(d.frame().empty());
    }
    ASSERT_TRUE(hh.wait(5000));
    EXPECT_EQ(hh.end_reason(), vhh::EndReason::LineClosed);
  }
  {
    vhh::Handheld hh(server, {});
    hh.start();
    hh.stop();
    EXPECT_EQ(hh.end_reason(), vhh::EndReason::Stopped);
  }
}

// A fault on frame 1 hits the first wakeup only: its repeats take no number.
TEST(VhhLink, WakeupFaultHitsOneTransmission) {
  const Bytes wake = message(0xFF, kWakeBody);
  for (auto action : {FrameFault::Action::Corrupt, FrameFault::Action::Drop}) {
    SCOPED_TRACE(action == FrameFault::Action::Corrupt ? "corrupt" : "drop");
    vhh::Server server;
    vhh::LinkOptions o;
    o.faults = {{FrameFault::Dir::Sent, action, 1, -1}};
    o.wakeup_retry_ms = 50;
    vhh::Handheld hh(server, o);
    hh.start();
    RawDesktop d(hh);
    if (action == FrameFault::Action::Corrupt) {
      Bytes damaged = wake;
      damaged.back() ^= 0xFF;
      EXPECT_EQ(d.frame(), damaged);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.frame(), wake) << "repeat " << i;
    close(d.fd);
    d.fd = -1;
    ASSERT_TRUE(hh.wait(5000));
    auto s = hh.stats();
    EXPECT_EQ(s.corrupted_sent + s.dropped_sent, 1u);
    EXPECT_GE(s.wakeups_sent, 4u);
    auto t = hh.trace();
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(t[0].sent && t[0].injected);
  }
}

// The descriptors of this process that are pseudo-terminal masters.
std::vector<int> ptmx_fds() {
  std::vector<int> v;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return v;
  while (dirent *e = readdir(dir)) {
    char link[256];
    ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    if (std::strstr(link, "ptmx")) v.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  return v;
}

// The handheld closes its end: the desktop sees a hang-up; the master is
// closed once (a descriptor that takes its number survives the handheld).
TEST(VhhLink, HangUpClosesTheLineOnce) {
  struct Case {
    const char *name;
    FrameFault fault;
    bool init;  // the desktop sends the init after acknowledging the wakeup
  };
  const Case cases[] = {
      {"at the ack of the wakeup", {FrameFault::Dir::Received, FrameFault::Action::HangUp, 1, -1}, false},
      {"instead of the ack of the init", {FrameFault::Dir::Sent, FrameFault::Action::HangUp, 2, -1}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vhh::Server server;
    vhh::LinkOptions o;
    o.faults = {c.fault};
    o.wakeup_retry_ms = 5000;
    int master = -1;
    {
      const auto before = ptmx_fds();
      vhh::Handheld hh(server, o);
      for (int fd : ptmx_fds())
        if (std::find(before.begin(), before.end(), fd) == before.end()) master = fd;
      ASSERT_GE(master, 0);
      const std::string port = hh.port();
      hh.start();
      RawDesktop d(hh);
      Bytes wake = d.frame();
      ASSERT_EQ(wake.size(), 26u);
      d.put(ack_of(wake, 0xFF));
      if (c.init) d.put(message(1, kInit));
      pollfd p{d.fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      EXPECT_TRUE(p.revents & POLLHUP);
      // The hang-up is whole once the master's close has returned, that is
      // once the handheld's thread has ended; the poll may wake before.
      ASSERT_TRUE(hh.join(5000));
      std::uint8_t b;
      EXPECT_EQ(read(d.fd, &b, 1), 0);  // end of file: nothing came after the wakeup
      errno = 0;
      EXPECT_EQ(write(d.fd, "x", 1), -1);
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(hh.end_reason(), vhh::EndReason::HungUp);
      EXPECT_EQ(hh.port(), port);
      EXPECT_EQ(hh.stats().frames_sent, 1u);
      // Take the master's number (open may already have given it).
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(null, 0);
      if (null != master) {
        ASSERT_EQ(dup2(null, master), master);
        close(null);
      }
    }
    EXPECT_NE(fcntl(master, F_GETFD), -1) << "the handheld closed the master twice";
    close(master);
  }
}

// Fallen silent, the handheld sends nothing more and goes on reading, so
// the desktop's writes never stall, until the line closes.
TEST(VhhLink, SilenceSendsNothingAndKeepsDraining) {
  struct Case {
    const char *name;
    FrameFault fault;
    bool handshake;      // the desktop acknowledges the wakeup and sends the init
    unsigned triggered;  // the frame that silenced it counts as ignored
  };
  const Case cases[] = {
      {"from the init received", {FrameFault::Dir::Received, FrameFault::Action::Silence, 2, -1}, true, 1},
      {"instead of the wakeup", {FrameFault::Dir::Sent, FrameFault::Action::Silence, 1, -1}, false, 0},
  };
  constexpr std::size_t kNoise = 256 * 1024;  // far more than a pseudo-terminal holds
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vhh::Server server;
    vhh::LinkOptions o;
    o.faults = {c.fault};
    o.wakeup_retry_ms = 5000;
    vhh::Handheld hh(server, o);
    hh.start();
    RawDesktop d(hh);
    if (c.handshake) {
      Bytes wake = d.frame();
      ASSERT_EQ(wake.size(), 26u);
      d.put(ack_of(wake, 0xFF));
      d.put(message(1, kInit));
    }
    ASSERT_TRUE(hh.wait(5000));
    EXPECT_EQ(hh.end_reason(), vhh::EndReason::Silenced);
    // The desktop sends its init again and again, then noise.
    Bytes flood;
    for (int i = 0; i < 30; ++i) {
      Bytes f = message(1, kInit);
      flood.insert(flood.end(), f.begin(), f.end());
    }
    const std::size_t frames_bytes = flood.size();
    flood.insert(flood.end(), kNoise, 0x00);
    ASSERT_TRUE(d.put_all(flood));
    const auto total = (c.handshake ? 16u + frames_bytes / 30 : 0u) + flood.size();
    ASSERT_TRUE(hh.wait_stats(5000,
                              [&](const vhh::LinkStats &s) {
                                return s.bytes_received >= total && s.ignored_received >= c.triggered + 30;
                              }))
        << hh.stats().bytes_received << " of " << total;
    pollfd p{d.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the handheld sent something";
    close(d.fd);
    d.fd = -1;
    ASSERT_TRUE(hh.join(5000));  // the line closed: draining ended
    EXPECT_EQ(hh.end_reason(), vhh::EndReason::Silenced);
    auto s = hh.stats();
    EXPECT_EQ(s.frames_sent, c.handshake ? 1u : 0u);
    EXPECT_EQ(s.acks_sent, 0u);
    EXPECT_EQ(s.ignored_received, c.triggered + 30);
    EXPECT_EQ(s.noise_bytes, kNoise);
    bool cut = false;
    for (const auto &f : hh.trace()) {
      if (f.injected) {
        cut = true;
      } else if (cut) {
        EXPECT_FALSE(f.sent);
      }
    }
    EXPECT_TRUE(cut);
  }
}

// What random faults did to the first n frames each way: '.' intact, 'L'
// lost, 'D' damaged; the sent frames, '|', the received ones.
std::string fault_pattern(const std::vector<vhh::FrameRecord> &t, std::size_t n) {
  std::string out[2];
  for (const auto &f : t) {
    std::string &o = out[f.sent ? 0 : 1];
    if (o.size() < n) o += !f.injected ? '.' : f.lost ? 'L' : 'D';
  }
  return out[0] + "|" + out[1];
}

struct RandomRun {
  std::vector<vhh::FrameRecord> trace;
  vhh::LinkStats stats;
  Bytes line;  // every byte the desktop read
};

// The handheld repeats its wakeup, unanswered, while the desktop sends
// tickles, until 100 frames went each way.
RandomRun random_run(double loss, double damage, std::uint32_t seed) {
  constexpr unsigned kFrames = 100;
  vhh::Server server;
  vhh::LinkOptions o;
  o.loss = loss;
  o.damage = damage;
  o.seed = seed;
  o.wakeup_retry_ms = 2;
  vhh::Handheld hh(server, o);
  hh.start();
  RawDesktop d(hh);
  Bytes tickles;
  for (unsigned i = 0; i < kFrames; ++i) tickles.insert(tickles.end(), kTickle.begin(), kTickle.end());
  EXPECT_TRUE(d.put_all(tickles));
  RandomRun r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto read_some = [&](int ms) {
    pollfd p{d.fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    std::uint8_t buf[4096];
    ssize_t n = read(d.fd, buf, sizeof buf);
    if (n <= 0) return false;
    r.line.insert(r.line.end(), buf, buf + n);
    return true;
  };
  for (;;) {
    auto s = hh.stats();
    if (s.wakeups_sent >= kFrames && s.frames_received >= kFrames) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "only " << s.wakeups_sent << " sent, " << s.frames_received << " received";
      break;
    }
    read_some(50);
  }
  hh.stop();
  while (read_some(0)) {
  }
  r.trace = hh.trace();
  r.stats = hh.stats();
  return r;
}

// Random faults: one seed, one pattern; another seed, another; rates 0,
// none. Lost frames never reach the line, damaged ones fail the desktop's
// checks, and the counters agree with the trace.
TEST(VhhLink, RandomFaultsRepeatWithTheirSeed) {
  const RandomRun a = random_run(0.1, 0.3, 7);
  const RandomRun b = random_run(0.1, 0.3, 7);
  const RandomRun other = random_run(0.1, 0.3, 8);
  const RandomRun none = random_run(0, 0, 7);
  const std::string pa = fault_pattern(a.trace, 100);
  ASSERT_EQ(pa.size(), 201u);
  EXPECT_EQ(fault_pattern(b.trace, 100), pa);
  EXPECT_NE(fault_pattern(other.trace, 100), pa);
  EXPECT_EQ(fault_pattern(none.trace, 100), std::string(100, '.') + "|" + std::string(100, '.'));
  EXPECT_EQ(none.stats.dropped_sent + none.stats.corrupted_sent + none.stats.dropped_received +
                none.stats.corrupted_received,
            0u);

  for (const RandomRun *r : {&a, &other}) {
    SCOPED_TRACE(r == &a ? "seed 7" : "seed 8");
    unsigned lost[2] = {0, 0}, damaged[2] = {0, 0}, intact_rx = 0;
    Bytes written;
    for (const auto &f : r->trace) {
      const int dir = f.sent ? 0 : 1;
      if (f.injected && f.lost) ++lost[dir];
      if (f.injected && !f.lost) ++damaged[dir];
      if (!f.sent && !f.injected) ++intact_rx;
      if (f.sent && !(f.injected && f.lost)) {
        written.insert(written.end(), f.bytes.begin(), f.bytes.end());
        EXPECT_EQ(passes_checks(f.bytes), !f.injected);
      }
    }
    EXPECT_EQ(r->line, written);
    EXPECT_EQ(r->stats.dropped_sent, lost[0]);
    EXPECT_EQ(r->stats.corrupted_sent, damaged[0]);
    EXPECT_EQ(r->stats.dropped_received, lost[1]);
    EXPECT_EQ(r->stats.corrupted_received, damaged[1]);
    EXPECT_EQ(r->stats.tickles_received, intact_rx);
    EXPECT_EQ(r->stats.crc_errors, 0u);  // injected damage is not the desktop's fault
    // Loss 10 %, damage 30 % of the rest (27 % of all), each way.
    for (int dir = 0; dir < 2; ++dir) {
      const double n = dir == 0 ? static_cast<double>(r->stats.wakeups_sent) : 100.0;
      EXPECT_NEAR(lost[dir] / n, 0.10, 0.07) << dir;
      EXPECT_NEAR(damaged[dir] / n, 0.27, 0.12) << dir;
    }
  }
  EXPECT_THROW(
      {
        vhh::Server server;
        vhh::LinkOptions o;
        o.loss = 1.5;
        vhh::Handheld hh(server, o);
      },
      std::runtime_error);
}

// A segment the desktop sends again (the handheld's ack did not reach it)
// is acknowledged again and never handed to the server a second time.
TEST(VhhLink, RepeatedSegmentIsAcknowledgedNotServedAgain) {
  enum class When { NextRequestDue, AckOfAnswerDue, OwnAckLost };
  struct Case {
    const char *name;
    When when;
  };
  const Case cases[] = {
      {"while the next request is due", When::NextRequestDue},
      {"while the ack of the answer is due", When::AckOfAnswerDue},
      // Its 2nd ack (of the request; the 1st is of the init) lost on the way.
      {"after the handheld's ack was lost", When::OwnAckLost},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vhh::Server server;
    vhh::LinkOptions o;
    o.wakeup_retry_ms = 5000;
    o.ack_timeout_ms = 3000;  // no retransmission while the desktop plays
    if (c.when == When::OwnAckLost)
      o.faults = {{FrameFault::Dir::Sent, FrameFault::Action::Drop, 2, -1, FrameFault::Only::Acks}};
    vhh::Handheld hh(server, o);
    hh.start();
    RawDesktop d(hh);
    ASSERT_NO_FATAL_FAILURE(handshake(d));
    const Bytes req = message(1, kReadSysInfo);
    d.put(req);
    if (c.when != When::OwnAckLost) {
      ASSERT_EQ(d.frame(), ack_of(req, 1));
    }
    const Bytes answer = d.frame();
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(answer[8], 1);
    EXPECT_EQ(answer[14], 0x92);
    if (c.when == When::NextRequestDue) d.put(ack_of(answer, 1));
    d.put(req);
    EXPECT_EQ(d.frame(), ack_of(req, 1));
    if (c.when != When::NextRequestDue) d.put(ack_of(answer, 1));
    // The same request under the next ID is a new one.
    const Bytes req2 = message(2, kReadSysInfo);
    d.put(req2);
    EXPECT_EQ(d.frame(), ack_of(req2, 2));
    const Bytes answer2 = d.frame();
    ASSERT_GE(answer2.size(), 16u);
    EXPECT_EQ(answer2[8], 2);
    d.put(ack_of(answer2, 2));
    ASSERT_TRUE(hh.wait_stats(5000, [](const vhh::LinkStats &s) { return s.messages_sent >= 3; }));
    close(d.fd);
    d.fd = -1;
    ASSERT_TRUE(hh.wait(5000));
    EXPECT_EQ(hh.end_reason(), vhh::EndReason::LineClosed);
    EXPECT_EQ(server.count(0x12), 2u);
    EXPECT_EQ(hh.requests().size(), 2u);
    auto s = hh.stats();
    EXPECT_EQ(s.repeats_received, 1u);
    EXPECT_EQ(s.retransmissions, 0u);
    EXPECT_EQ(s.dropped_sent, c.when == When::OwnAckLost ? 1u : 0u);
    expect_clean(hh);
  }
}

// The desktop read the End-of-Sync answer and closed the line; its ack
// of the answer was lost. The sync still ended by End-of-Sync.
TEST(VhhLink, EndOfSyncStandsWhenItsLastAckIsLost) {
  vhh::Server server;
  vhh::LinkOptions o;
  // Acks received: 1 of the wakeup, 2 of the End-of-Sync answer.
  o.faults = {{FrameFault::Dir::Received, FrameFault::Action::Drop, 2, -1, FrameFault::Only::Acks}};
  vhh::Handheld hh(server, o);
  hh.start();
  {
    Desktop d(hh);
    ASSERT_EQ(d.accept(), d.sd);
  }  // pi_close: End-of-Sync
  ASSERT_TRUE(hh.wait(10000));
  EXPECT_EQ(hh.end_reason(), vhh::EndReason::EndOfSync);
  EXPECT_EQ(server.end_of_sync_count(), 1u);
  ASSERT_TRUE(hh.join(10000));
  EXPECT_EQ(hh.stats().dropped_received, 1u);
  auto t = hh.trace();
  auto last_rx = std::find_if(t.rbegin(), t.rend(), [](const vhh::FrameRecord &f) { return !f.sent; });
  ASSERT_NE(last_rx, t.rend());
  EXPECT_TRUE(last_rx->injected);
  EXPECT_EQ(last_rx->bytes.at(10), 2);  // an ack
}

TEST(VhhRunner, CapturesOutputStatusAndPort) {
  vhh::Server server;
  vhh::Handheld hh(server, {});
  auto r =
      vhh::run_tool({"/bin/sh", "-c", "echo \"port=$1 v=$VHH_T\"; echo oops >&2; exit 3", "sh", "@PORT@"},
                    {{"VHH_T", "set"}}, hh, 10000);
  EXPECT_TRUE(r.exited);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "port=" + hh.port() + " v=set\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_TRUE(hh.ended());  // never opened: the runner stopped it

  vhh::Handheld hh2(server, {});
  auto t = vhh::run_tool({"/bin/sh", "-c", "exec sleep 30"}, {}, hh2, 200);
  EXPECT_TRUE(t.timed_out);
  EXPECT_EQ(t.status, 128 + 9);

  vhh::Handheld hh3(server, {});
  auto m = vhh::run_tool({"/nonexistent/tool"}, {}, hh3, 5000);
  EXPECT_EQ(m.status, 127);
}

const std::string kVhandheld = HH_BINARY_DIR "/tests/vhandheld";

// vhandheld run with `args` (for at most 30 s), its standard error with its
// standard output: its exit code and that output.
std::pair<int, std::string> vhandheld(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kVhandheld};
  argv.insert(argv.end(), args.begin(), args.end());
  support::Child v;
  if (!v.start(kVhandheld, argv, {.merge_err = true})) return {-1, v.error()};
  v.wait(30000);
  return {v.exit_code(), v.out()};
}

// The port vhandheld in hand mode names in its first line ("port: pts/N"),
// its ready signal; "" when that line does not come.
std::string ready_port(support::Child &v) {
  if (!v.wait_out("\n", 20000)) return "";
  std::string line = v.out().substr(0, v.out().find('\n'));
  return line.rfind("port: pts/", 0) == 0 ? line.substr(6) : "";
}

// The program: a sync for a desktop started by hand on the port it
// prints, with a fixture loaded and the To Do records printed after it.
TEST(VhhProgram, HandModeServesOneSyncAndPrintsTodos) {
  support::ScratchDir dir("vhh-link");
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string fixture = dir.at("fixture");
  ASSERT_TRUE(support::write_file(
      fixture, "db name=\"ToDoDB\" type=DATA creator=todo\nrecord desc=\"Buy milk\" priority=2\n"));
  support::Child v;
  ASSERT_TRUE(v.start(kVhandheld, {kVhandheld, "-T", "60", "-f", fixture, "-t"})) << v.error();
  const std::string port = ready_port(v);
  ASSERT_NE(port, "") << v.out() << v.err();
  {
    int sd = support::open_port(port, support::Upto::Bound);
    ASSERT_GE(sd, 0) << std::strerror(errno);
    ASSERT_EQ(pi_accept(sd, nullptr, nullptr), sd);
    pi_close(sd);
  }
  EXPECT_TRUE(v.wait(70000));
  EXPECT_EQ(v.exit_code(), 0) << v.report();
  const std::string out = v.out();
  EXPECT_NE(out.find("priority=2"), std::string::npos) << out;
  EXPECT_NE(out.find("desc=\"Buy milk\""), std::string::npos) << out;
}

TEST(VhhProgram, ToolModePassesTheToolsStatus) {
  support::Child v;
  ASSERT_TRUE(v.start(kVhandheld,
                      {kVhandheld, "-T", "20", "--", "/bin/sh", "-c", "echo on \"$0\"; exit 4", "@PORT@"}))
      << v.error();
  EXPECT_TRUE(v.wait(30000));
  EXPECT_EQ(v.exit_code(), 4) << v.report();
  EXPECT_EQ(v.out().rfind("on pts/", 0), 0u) << v.out();
  EXPECT_EQ(vhandheld({"-f", "/nonexistent/fixture"}).first, 2);
}

TEST(VhhProgram, FaultOptionsRefuseBadValues) {
  const char *bad[][2] = {
      {"--loss", "1.5"},  {"--loss", "101%"},      {"--loss", "-0.1"},    {"--loss", "nan"},
      {"--loss", "1e-2"}, {"--damage", "0x1p-2"},  {"--damage", "5%%"},   {"--damage", ""},
      {"--damage", ".%"}, {"--damage", "1.2.3"},   {"--seed", "x"},       {"--seed", "4294967296"},
      {"--hang-up", "0"}, {"--fall-silent", "-1"}, {"--drop-ack", "1.5"}, {"--corrupt-ack", ""},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(std::string(b[0]) + " '" + b[1] + "'");
    auto [status, out] = vhandheld({b[0], b[1], "-T", "5"});
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find(std::string("bad value \"") + b[1] + "\""), std::string::npos) << out;
  }
  // Good values are taken; the tool never opens the line, so its status is
  // vhandheld's.
  auto [status, out] = vhandheld({"--loss",
                                  "5%",
                                  "--loss",
                                  "0",
                                  "--loss",
                                  "1",
                                  "--loss",
                                  ".5",
                                  "--damage",
                                  "100%",
                                  "--damage",
                                  "0.25",
                                  "--seed",
                                  "0",
                                  "--seed",
                                  "4294967295",
                                  "--drop-ack",
                                  "2",
                                  "--corrupt-ack",
                                  "3",
                                  "--hang-up",
                                  "9",
                                  "--fall-silent",
                                  "10",
                                  "-T",
                                  "5",
                                  "--",
                                  "/bin/sh",
                                  "-c",
                                  "exit 3"});
  EXPECT_EQ(status, 3) << out;
}

// Each fault option as the desktop meets it on the line, in hand mode.
TEST(VhhProgram, FaultOptionsReachTheLine) {
  struct Case {
    const char *args;
    std::function<void(RawDesktop &)> play;
    std::vector<std::string> said;  // in vhandheld's output
  };
  const Case cases[] = {
      {"--hang-up 1",
       [](RawDesktop &d) {
         Bytes wake = d.frame();
         ASSERT_EQ(wake.size(), 26u);
         d.put(ack_of(wake, 0xFF));
         pollfd p{d.fd, POLLIN, 0};
         ASSERT_EQ(poll(&p, 1, 5000), 1);
         EXPECT_TRUE(p.revents & POLLHUP);
       },
       {"session ended: hung up"}},
      {"--fall-silent 2 -s",
       [](RawDesktop &d) {
         Bytes wake = d.frame();
         ASSERT_EQ(wake.size(), 26u);
         d.put(ack_of(wake, 0xFF));
         d.put(message(1, kInit));
       },
       {"ignored while silent 1", "session ended: silenced"}},
      {"--drop-ack 1 -w 100 -s",
       [](RawDesktop &d) {
         Bytes wake = d.frame();
         ASSERT_EQ(wake.size(), 26u);
         d.put(kTickle);  // frame 1, not an ack
         d.put(ack_of(wake, 0xFF));
         EXPECT_EQ(d.frame(), wake);  // its ack lost: the wakeup again
       },
       {"dropped received 1, sent 0", "session ended: line closed"}},
      {"--corrupt-ack 1 -w 100 -s",
       [](RawDesktop &d) {
         Bytes wake = d.frame();
         ASSERT_EQ(wake.size(), 26u);
         d.put(kTickle);
         d.put(ack_of(wake, 0xFF));
         EXPECT_EQ(d.frame(), wake);
       },
       {"damaged received 1, sent 0", "errors: crc 0"}},
      {"--loss 0 --damage 100% --seed 3 -w 50 -s",
       [](RawDesktop &d) {
         Bytes two = d.bytes(52);
         ASSERT_EQ(two.size(), 52u);
         EXPECT_FALSE(passes_checks(Bytes(two.begin(), two.begin() + 26)));
         EXPECT_FALSE(passes_checks(Bytes(two.begin() + 26, two.end())));
       },
       {"dropped received 0, sent 0; damaged received 0, sent "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    std::vector<std::string> argv = {kVhandheld, "-T", "20"};
    std::istringstream words(c.args);
    for (std::string w; words >> w;) argv.push_back(w);
    support::Child v;
    ASSERT_TRUE(v.start(kVhandheld, argv, {.merge_err = true})) << v.error();
    const std::string port = ready_port(v);
    ASSERT_NE(port, "") << v.out();
    {
      RawDesktop d("/dev/" + port);
      c.play(d);
    }
    EXPECT_TRUE(v.wait(30000));
    EXPECT_EQ(v.exit_code(), 1) << v.report();
    const std::string out = v.out();
    for (const auto &w : c.said) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
  }
}

TEST(VhhProgram, HelpOnStandardOutputAndBadOptionOnStandardError) {
  struct Case {
    const char *arg;
    int status;
    bool on_stdout;
  };
  for (const Case &c :
       {Case{"-h", 0, true}, Case{"--help", 0, true}, Case{"--no-such", 2, false}, Case{"-q", 2, false}}) {
    SCOPED_TRACE(c.arg);
    support::Child v;
    ASSERT_TRUE(v.start(kVhandheld, {kVhandheld, c.arg})) << v.error();
    ASSERT_TRUE(v.wait(10000));
    EXPECT_EQ(v.exit_code(), c.status);
    const std::string usage = c.on_stdout ? v.out() : v.err();
    EXPECT_NE(usage.find("usage: "), std::string::npos) << usage;
    EXPECT_NE(usage.find("-u, --user"), std::string::npos) << usage;
    EXPECT_EQ(c.on_stdout ? v.err() : v.out(), "");
  }
}

// The user record after the sync, as a fixture line: what the fixture
// loaded when no tool touched it (so the line loads back to itself), and
// what ownerset wrote.
TEST(VhhProgram, UserOptionPrintsTheUserRecord) {
  support::ScratchDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string fixture = dir.path() + "/user.txt";
  const std::string line =
      "user id=4294967295 viewer=2781077943 pc=0x0000cafe name=\"Q \\\"x\\\" a\\\\b \\x01\\xe9\" "
      "last=2020-01-02T03:04:05 succ=1999-12-31T23:59:59\n";
  ASSERT_TRUE(support::write_file(fixture, line));
  auto run = [&](const std::string &fix, const std::vector<std::string> &tool) {
    std::vector<std::string> argv = {kVhandheld, "-T", "60", "-u", "-f", fix, "--"};
    argv.insert(argv.end(), tool.begin(), tool.end());
    support::Child v;
    EXPECT_TRUE(v.start(kVhandheld, argv, {.env = {{"TZ", "UTC"}}})) << v.error();
    EXPECT_TRUE(v.wait(60000));
    EXPECT_EQ(v.exit_code(), 0) << v.err();
    return v.out();
  };
  EXPECT_EQ(run(fixture, {"/bin/sh", "-c", "exit 0"}), line);

  const std::string out = run(fixture, {HH_BINARY_DIR "/ownerset", "@PORT@", "Ann Example", "4242"});
  const std::size_t at = out.find("\nuser ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string user = out.substr(at + 1);
  const std::string kept = "user id=4242 viewer=2781077943 pc=0x0000cafe name=\"Ann Example\" last=";
  EXPECT_EQ(user.rfind(kept, 0), 0u) << user;
  // The time of this sync as the last sync; the successful one as it was.
  EXPECT_EQ(user.find("last=2020-01-02T03:04:05"), std::string::npos) << user;
  EXPECT_NE(user.find(" succ=1999-12-31T23:59:59\n"), std::string::npos) << user;
}

// Waits up to `ms` for the file `name` in `dir` to hold text for which
// `done` holds, woken by the directory's changes.
bool wait_for_file(const std::string &dir, const std::string &name, int ms,
                   const std::function<bool(const std::string &)> &done) {
  const int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino < 0) return false;
  if (inotify_add_watch(ino, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    close(ino);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool held = false;
  for (;;) {
    if ((held = done(support::read_file(dir + "/" + name)))) break;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ino, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      while (read(ino, buf, sizeof buf) > 0) {
      }
    }
  }
  close(ino);
  return held;
}

bool whole_line(const std::string &s) { return !s.empty() && s.back() == '\n'; }

// A descriptor that becomes readable when the process `pid` (any, not only
// a child) has ended.
struct ProcessWatch {
  int fd = -1;
  explicit ProcessWatch(pid_t pid) : fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessWatch() {
    if (fd >= 0) close(fd);
  }
  bool ended_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
  }
};

// vhandheld passes on what its parent ignores; the test's runner may be
// such a parent, so the programs started here get the defaults.
struct DefaultDisposition {
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction old[2]{};
  DefaultDisposition() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &dfl, &old[i]);
  }
  ~DefaultDisposition() {
    for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &old[i], nullptr);
  }
};

// Ctrl-C (or a SIGTERM) to vhandheld reaches the tool, which runs in a
// group of its own; vhandheld waits for it and ends with its status.
TEST(VhhProgram, SignalReachesTheToolAndItsStatusIsVhandhelds) {
  support::ScratchDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string pidfile = dir.path() + "/tool.pid";
    unlink(pidfile.c_str());
    support::Child v;
    {
      DefaultDisposition dfl;
      ASSERT_TRUE(v.start(kVhandheld, {kVhandheld, "-T", "60", "--", "/bin/sh", "-c",
                                       "echo $$ > \"$0\"; exec sleep 60", pidfile}))
          << v.error();
    }
    ASSERT_TRUE(wait_for_file(dir.path(), "tool.pid", 10000, whole_line)) << v.err();
    const pid_t tool = static_cast<pid_t>(std::atoi(support::read_file(pidfile).c_str()));
    ASSERT_GT(tool, 0);
    ProcessWatch tool_watch(tool);
    ASSERT_GE(tool_watch.fd, 0);
    ASSERT_EQ(kill(v.pid(), sig), 0);
    EXPECT_TRUE(v.wait(5000)) << "vhandheld did not end";
    EXPECT_EQ(v.exit_code(), 128 + sig) << v.report();
    EXPECT_TRUE(tool_watch.ended_within(0)) << "the tool runs on";
  }
}

// dayweave interrupted while it copies (the handheld stalls mid-copy, so
// the copy cannot finish first): no calendar saved, and dayweave and its
// calendar program both end.
TEST(VhhProgram, InterruptedDayweaveLeavesTheCalendarAndNoProcess) {
  support::ScratchDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string cal = dir.path() + "/keep.cal";
  const std::string before =
      "Calendar [v2.0]\nAppt [\nStart [540]\nLength [60]\nUid [x_1]\nContents [Keep me]\n"
      "Remind [1]\nHilite [always]\nDates [Single 1/1/2024 End\n]\n]\n";
  const std::string wrapper = dir.path() + "/ical";
  ASSERT_TRUE(support::write_file(cal, before));
  ASSERT_TRUE(support::write_file(wrapper, "#!/bin/sh\necho $$ > '" + dir.path() + "/ical.pid'\nexec '" +
                                               HH_SOURCE_DIR "/standin/ical' \"$@\"\n"));
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  const char *path = std::getenv("PATH");
  support::Child v;
  {
    DefaultDisposition dfl;
    ASSERT_TRUE(v.start(
        kVhandheld,
        {kVhandheld, "-T", "60", "--fall-silent", "30", "-f", HH_SOURCE_DIR "/tests/fixtures/datebook.txt",
         "--", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$1\" \"$2\" \"$3\"", dir.path() + "/dayweave.pid",
         HH_BINARY_DIR "/dayweave", "@PORT@", cal},
        {.env = {{"PATH", dir.path() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"ICAL_RECORD", dir.path() + "/commands"}}}))
        << v.error();
  }
  // The first record has reached the calendar program; the handheld falls
  // silent several records later.
  ASSERT_TRUE(wait_for_file(dir.path(), "commands", 20000, [](const std::string &s) {
    return s.find("sync_id 5242881") != std::string::npos;
  })) << v.err();
  const pid_t dayweave =
      static_cast<pid_t>(std::atoi(support::read_file(dir.path() + "/dayweave.pid").c_str()));
  const pid_t ical = static_cast<pid_t>(std::atoi(support::read_file(dir.path() + "/ical.pid").c_str()));
  ASSERT_GT(dayweave, 0);
  ASSERT_GT(ical, 0);
  ProcessWatch dayweave_watch(dayweave), ical_watch(ical);
  ASSERT_GE(dayweave_watch.fd, 0);
  ASSERT_GE(ical_watch.fd, 0);
  ASSERT_EQ(kill(v.pid(), SIGINT), 0);
  EXPECT_TRUE(v.wait(5000)) << "vhandheld did not end";
  EXPECT_EQ(v.exit_code(), 130) << v.report();
  EXPECT_TRUE(dayweave_watch.ended_within(0)) << "dayweave runs on";
  EXPECT_TRUE(ical_watch.ended_within(5000)) << "the calendar program runs on";
  EXPECT_EQ(support::read_file(cal), before);
}

}  // namespace
