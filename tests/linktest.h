// Test fixtures for the transport layers: frame builders, pseudo-terminal
// pairs, a feeder that drives the receive state machine without a port, a
// check for forked sides and a relay between two pseudo-terminals.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hhproto/slp.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"
#include "support/child.h"

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

// A whole SLP frame around `body`.
inline Bytes frame(int dest, int src, int type, int id, const Bytes &body) {
  Bytes f = {0xBE,
             0xEF,
             0xED,
             std::uint8_t(dest),
             std::uint8_t(src),
             std::uint8_t(type),
             std::uint8_t(body.size() >> 8),
             std::uint8_t(body.size()),
             std::uint8_t(id),
             0};
  unsigned sum = 0;
  for (int i = 0; i < 9; i++) sum += f[i];
  f[9] = std::uint8_t(sum);
  // Sized first: an insert onto the 10-byte header trips a false
  // -Warray-bounds in GCC 12.
  f.resize(10 + body.size());
  std::copy(body.begin(), body.end(), f.begin() + 10);
  int crc = crc16(f.data(), int(f.size()));
  f.push_back(std::uint8_t(crc >> 8));
  f.push_back(std::uint8_t(crc));
  return f;
}

// A PADP body: header, then data.
inline Bytes padp_body(int type, int flags, int size, const Bytes &data = {}) {
  Bytes b = {std::uint8_t(type), std::uint8_t(flags), std::uint8_t(size >> 8), std::uint8_t(size)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Frame from socket 3 to socket 3, SLP type 2, carrying a PADP segment.
inline Bytes padp_frame(int id, int type, int flags, int size, const Bytes &data = {}) {
  return frame(3, 3, 2, id, padp_body(type, flags, size, data));
}

inline Bytes pattern(int len, int seed) {
  Bytes b(static_cast<std::size_t>(len));
  for (int i = 0; i < len; i++) b[std::size_t(i)] = std::uint8_t(i * 7 + seed + (i >> 8));
  return b;
}

// Frames parsed out of a byte stream, and whatever bytes did not form one.
struct Parsed {
  std::vector<Bytes> frames;
  Bytes rest;
};

// Takes complete frames off the front of `in`; bytes that cannot start a
// frame go to `garbage`; a partial frame stays in `in`.
inline void take_frames(Bytes &in, std::vector<Bytes> &frames, Bytes *garbage) {
  for (;;) {
    std::size_t i = 0;
    while (i < in.size()) {
      bool can = in[i] == 0xBE && (i + 1 >= in.size() || in[i + 1] == 0xEF) &&
                 (i + 2 >= in.size() || in[i + 2] == 0xED);
      if (can) break;
      i++;
    }
    if (garbage) garbage->insert(garbage->end(), in.begin(), in.begin() + long(i));
    in.erase(in.begin(), in.begin() + long(i));
    if (in.size() < 10) return;
    std::size_t dlen = std::size_t(in[6] << 8 | in[7]);
    if (dlen > SLP_MAX_BODY) {
      if (garbage) garbage->push_back(in[0]);
      in.erase(in.begin());
      continue;
    }
    if (in.size() < dlen + 12) return;
    frames.emplace_back(in.begin(), in.begin() + long(dlen + 12));
    in.erase(in.begin(), in.begin() + long(dlen + 12));
  }
}

inline void write_all(int fd, const Bytes &b) {
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t k = write(fd, b.data() + done, b.size() - done);
    if (k > 0) {
      done += std::size_t(k);
    } else if (k < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
    } else if (!(k < 0 && errno == EINTR)) {
      return;
    }
  }
}

// Reads what arrives on `fd` until it has been quiet for `quiet_ms`.
inline Bytes read_quiet(int fd, int quiet_ms = 100) {
  Bytes out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) <= 0 || !(p.revents & POLLIN)) return out;
    std::uint8_t buf[4096];
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) return out;
    out.insert(out.end(), buf, buf + k);
  }
}

inline Parsed parse(Bytes b) {
  Parsed p;
  take_frames(b, p.frames, &p.rest);
  p.rest.insert(p.rest.end(), b.begin(), b.end());
  return p;
}

inline int frame_id(const Bytes &f) { return f[8]; }
inline int padp_type(const Bytes &f) { return f[10]; }
inline int padp_flags(const Bytes &f) { return f[11]; }
inline int padp_size(const Bytes &f) { return f[12] << 8 | f[13]; }
inline int body_len(const Bytes &f) { return f[6] << 8 | f[7]; }

// A pseudo-terminal pair. The test keeps the slave open in raw mode so the
// line never echoes or hangs up while the side under test opens it by name.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string name;  // "pts/N", as a socket address names it

  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return;
    const char *path = ptsname(master);
    if (!path) return;
    name = path + 5;  // drop "/dev/"
    slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
  bool ok() const { return master >= 0 && slave >= 0; }
  speed_t speed() const {
    termios t;
    if (tcgetattr(slave, &t) < 0) return speed_t(-1);
    return cfgetospeed(&t);
  }
};

// Puts the socket on an already open port without the open's one-second
// settling pause (the port is the test's pseudo-terminal slave): a new
// line, as after a port open.
inline void attach(struct pi_socket *ps, const Pty &pty) {
  ps->mac.fd = fcntl(pty.slave, F_DUPFD_CLOEXEC, 3);
  ps->laddr.port = ps->raddr.port = 3;
  ps->link_error = 0;
  ps->acked = pi_acked{};
}

// A test clock for pi_set_clock that jumps 449 seconds at every look, so
// that every wait, a port read's included, passes at its next look.
inline long long clock_ms = 0;
inline long long stepping_clock() { return clock_ms += 449000; }

// Drives the receive state machine over `in` as the port layer does, in
// pieces of at most `chunk` bytes, without a port.
inline void feed(struct pi_socket *ps, const Bytes &in, std::size_t chunk = 4096) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (ps->mac.expect == 0) slp_rx(ps);
    if (ps->mac.expect == 0) return;  // no frame buffer
    std::size_t n = std::min({std::size_t(ps->mac.expect), in.size() - i, chunk});
    std::memcpy(ps->mac.buf, in.data() + i, n);
    ps->mac.buf += n;
    ps->mac.expect -= int(n);
    i += n;
    if (ps->mac.expect == 0) slp_rx(ps);
  }
}

inline int queue_len(const pi_skb *q) {
  int n = 0;
  for (; q; q = q->next) n++;
  return n;
}

inline void free_queue(pi_skb *q) {
  while (q) {
    pi_skb *next = q->next;
    free(q);
    q = next;
  }
}

// A socket record outside the socket list, for the layers that only need
// the record; its frames are released at the end of the scope.
struct Record {
  struct pi_socket s {};
  Record() {
    s.laddr.port = s.raddr.port = 3;
    s.protocol = 2;
    s.os2_read_timeout = s.os2_write_timeout = 60;
    s.read_block = s.write_block = 59;
  }
  ~Record() {
    free_queue(s.txq);
    free_queue(s.rxq);
    free(s.mac.rxb);
    if (s.mac.fd > 0) close(s.mac.fd);
  }
  struct pi_socket *operator->() {
    return &s;
  }
  struct pi_socket *get() {
    return &s;
  }
};

// A socket record on the slave of a fresh pseudo-terminal whose master the
// test plays.
class PtyFixture : public ::testing::Test {
 protected:
  Pty pty;
  Record r;
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    attach(r.get(), pty);
  }
};

// Failing check inside a forked side: says where, ends the child.
#define SIDE_CHECK(cond)                                                                                  \
  do {                                                                                                    \
    if (!(cond)) {                                                                                        \
      std::fprintf(stderr, "side check failed %s:%d: %s (errno %d)\n", __FILE__, __LINE__, #cond, errno); \
      std::fflush(stderr);                                                                                \
      _exit(3);                                                                                           \
    }                                                                                                     \
  } while (0)

// Relays bytes between the masters of two pseudo-terminals, frame by frame,
// until both sides (children started with start_function: the library's
// socket list and exit hook are per process) have exited or `limit_s`
// passes (then they are killed).
// The filter sees each frame with its direction (0: from the first pty,
// 1: from the second) and may change it, or return false to drop it.
struct Relay {
  struct Seen {
    int dir;
    Bytes bytes;
    bool dropped;
  };
  std::vector<Seen> seen;
  std::function<bool(int dir, Bytes &f)> filter;
  std::function<void(int dir, const Bytes &f)> observe;

  bool run(const Pty &a, const Pty &b, std::vector<support::Child *> sides, int limit_s = 60) {
    int m[2] = {a.master, b.master};
    Bytes pending[2];
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      bool all = true;
      for (support::Child *s : sides) all = s->done() && all;
      if (all) return true;
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > limit_s) {
        for (support::Child *s : sides) s->wait(0);
        return false;
      }
      pollfd p[2] = {{m[0], POLLIN, 0}, {m[1], POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int d = 0; d < 2; d++) {
        if (!(p[d].revents & POLLIN)) continue;
        std::uint8_t buf[4096];
        ssize_t k = read(m[d], buf, sizeof buf);
        if (k <= 0) continue;
        pending[d].insert(pending[d].end(), buf, buf + k);
        std::vector<Bytes> frames;
        Bytes garbage;
        take_frames(pending[d], frames, &garbage);
        if (!garbage.empty()) write_all(m[1 - d], garbage);
        for (Bytes &f : frames) {
          if (observe) observe(d, f);
          bool pass = filter ? filter(d, f) : true;
          seen.push_back({d, f, !pass});
          if (pass) write_all(m[1 - d], f);
        }
      }
    }
  }
};

}  // namespace linktest
