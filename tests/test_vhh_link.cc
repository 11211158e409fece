// The virtual handheld's link against the library's own transport, in
// process, and against a hand-played desktop on the slave for what the
// library never sends (noise, bad CRCs, wrong IDs).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hhproto/socket.h"
#include "vhh/server.h"
#include "vhh/vhh.h"

namespace {

using vhh::Bytes;
using vhh::FrameFault;

// The library's side of a sync, opened on the handheld's port.
struct Desktop {
  int sd = -1;
  explicit Desktop(const vhh::Handheld &hh) {
    sd = pi_socket(PI_AF_SLP, piSocketStream, PI_PF_PADP);
    pi_sockaddr a{};
    a.sa_family = PI_AF_SLP;
    a.port = 3;
    std::string port = hh.port();
    std::snprintf(a.device, sizeof a.device, "%s", port.c_str());
    bound = pi_bind(sd, &a, sizeof a) == 0 && pi_listen(sd, 1) == 0;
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
            (Bytes{0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x00, 0x04, 0x11, 0xB7, 0x02, 0xC0, 0x00, 0x0A,
                   0x51, 0xC7}));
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
      {true, 0xFF, 1, 0xC0, 10, 10},    {false, 0xFF, 2, 0xC0, 10, 0},   // wakeup
      {false, 0x01, 1, 0xC0, 10, 10},   {true, 0x01, 2, 0xC0, 10, 0},    // init
      {false, 0x01, 1, 0xC0, 2, 2},     {true, 0x01, 2, 0xC0, 2, 0},     // ReadSysInfo
      {true, 0x01, 1, 0xC0, 0, 0},      {false, 0x01, 2, 0xC0, 0, 0},    // its answer (size below)
      {false, 0x02, 1, 0xC0, 2, 2},     {true, 0x02, 2, 0xC0, 2, 0},     // ReadSysInfo again
      {true, 0x02, 1, 0x80, 3000, 1024}, {false, 0x02, 2, 0x80, 3000, 0},
      {true, 0x02, 1, 0x00, 1024, 1024}, {false, 0x02, 2, 0x00, 1024, 0},
      {true, 0x02, 1, 0x40, 2048, 952}, {false, 0x02, 2, 0x40, 2048, 0},
      {false, 0x03, 1, 0x80, 2106, 1024}, {true, 0x03, 2, 0x80, 2106, 0},  // the log entry
      {false, 0x03, 1, 0x00, 1024, 1024}, {true, 0x03, 2, 0x00, 1024, 0},
      {false, 0x03, 1, 0x40, 2048, 58},  {true, 0x03, 2, 0x40, 2048, 0},
      {true, 0x03, 1, 0xC0, 4, 4},      {false, 0x03, 2, 0xC0, 4, 0},
      {false, 0x04, 1, 0xC0, 8, 8},     {true, 0x04, 2, 0xC0, 8, 0},     // End-of-Sync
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

// Frames counted from 1 in each direction. Received: 1 ack of the wakeup,
// 2 init, 3 the first request, 4 the ack of its answer. Sent: 1 wakeup,
// 2 ack of the init, 3 ack of the request, 4 the answer.
TEST(VhhLink, LineFaultsAreRecovered) {
  struct Case {
    const char *name;
    FrameFault fault;
    unsigned retransmissions;  // by the handheld
  };
  const Case cases[] = {
      {"drop received request", {FrameFault::Dir::Received, FrameFault::Action::Drop, 3, -1}, 0},
      {"corrupt received request", {FrameFault::Dir::Received, FrameFault::Action::Corrupt, 3, 20}, 0},
      {"drop received ack of answer", {FrameFault::Dir::Received, FrameFault::Action::Drop, 4, -1}, 0},
      {"corrupt sent answer CRC", {FrameFault::Dir::Sent, FrameFault::Action::Corrupt, 4, -1}, 1},
      {"corrupt sent answer header", {FrameFault::Dir::Sent, FrameFault::Action::Corrupt, 4, 9}, 1},
      {"drop sent answer", {FrameFault::Dir::Sent, FrameFault::Action::Drop, 4, -1}, 1},
  };
  for (const Case &c : cases) {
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
  }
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
  explicit RawDesktop(const vhh::Handheld &hh) {
    fd = open(hh.device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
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
};

Bytes ack_of(const Bytes &frame, std::uint8_t id) {
  return vhh::make_frame(3, 3, 2, id, {2, frame[11], frame[12], frame[13]});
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

TEST(VhhRunner, CapturesOutputStatusAndPort) {
  vhh::Server server;
  vhh::Handheld hh(server, {});
  auto r = vhh::run_tool({"/bin/sh", "-c", "echo \"port=$1 v=$VHH_T\"; echo oops >&2; exit 3", "sh",
                          "@PORT@"},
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

// The program: a sync for a desktop started by hand on the port it
// prints, with a fixture loaded and the To Do records printed after it.
TEST(VhhProgram, HandModeServesOneSyncAndPrintsTodos) {
  char dir[] = "/tmp/vhhlinkXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string fixture = std::string(dir) + "/fixture";
  FILE *f = std::fopen(fixture.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("db name=\"ToDoDB\" type=DATA creator=todo\nrecord desc=\"Buy milk\" priority=2\n", f);
  std::fclose(f);
  std::string cmd = std::string(HH_BINARY_DIR) + "/tests/vhandheld -T 60 -f " + fixture + " -t";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char line[256] = {0};
  ASSERT_TRUE(std::fgets(line, sizeof line, p));  // the ready signal
  std::string port(line);
  ASSERT_EQ(port.rfind("port: pts/", 0), 0u) << port;
  port = port.substr(6, port.size() - 7);
  {
    int sd = pi_socket(PI_AF_SLP, piSocketStream, PI_PF_PADP);
    pi_sockaddr a{};
    a.sa_family = PI_AF_SLP;
    a.port = 3;
    std::snprintf(a.device, sizeof a.device, "%s", port.c_str());
    ASSERT_EQ(pi_bind(sd, &a, sizeof a), 0);
    ASSERT_EQ(pi_accept(sd, nullptr, nullptr), sd);
    pi_close(sd);
  }
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(out.find("priority=2"), std::string::npos) << out;
  EXPECT_NE(out.find("desc=\"Buy milk\""), std::string::npos) << out;
  unlink(fixture.c_str());
  rmdir(dir);
}

TEST(VhhProgram, ToolModePassesTheToolsStatus) {
  std::string vh = std::string(HH_BINARY_DIR) + "/tests/vhandheld";
  FILE *p = popen((vh + " -T 20 -- /bin/sh -c 'echo on \"$0\"; exit 4' @PORT@").c_str(), "r");
  ASSERT_TRUE(p);
  char line[256] = {0};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4) << st;
  EXPECT_EQ(out.rfind("on pts/", 0), 0u) << out;
  st = std::system((vh + " -f /nonexistent/fixture 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
}

}  // namespace
