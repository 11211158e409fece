// The virtual handheld's debugger side: raw frames on a pseudo-terminal,
// the debugger commands and the database traps, played from the
// handheld's side.
#include "vhh/debugger.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "vhh/vhh.h"
#include "vhh/wire.h"

namespace vhh {

namespace {

using Clock = std::chrono::steady_clock;

// Longest body a header may announce. run() treats a larger length as a broken header instead of
// waiting for that many bytes to arrive.
constexpr std::size_t kMaxBody = 1028;

// Reads n bytes at `at` as a big-endian number: 12 34 gives 0x1234. There is no bounds check, so
// callers compare the size first; with n above 4 only the last four bytes count.
std::uint32_t be(const Bytes &b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// `v` big-endian in the n bytes at `at` (its low bytes when n < 4).
void put_be(Bytes &b, std::size_t at, std::size_t n, std::uint32_t v) {
  // Fills from the last byte backwards. Positions beyond the value's four bytes get 0 without a
  // shift, because shifting a 32-bit value by 32 or more is undefined.
  for (std::size_t i = 0; i < n; ++i) b[at + n - 1 - i] = i < 4 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0;
}

// One parameter of a trap call as it travels.
struct TrapParam {
  // Not interpreted here, only sent back with the parameter.
  std::uint8_t by_ref = 0;
  Bytes data;  // its size is the parameter's
};

}  // namespace

Debugger::Debugger(DebuggerOptions options) : opt_(std::move(options)) {}

// The serving thread uses this object's mutexes, options and packet list, so it has to end before
// they are destroyed.
Debugger::~Debugger() { stop(); }

void Debugger::start() {
  start_thread([this] { run(); });
}

void Debugger::stop() { stop_thread(); }

// The flag is tested under mu_, so an opening that happened before the call returns true at once.
// open_ is not cleared when the line closes.
bool Debugger::wait_open(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return open_; });
}

// Counts every packet since the start, not since the last call, so n has to include the ones
// already seen.
bool Debugger::wait_packets(std::size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return packets_.size() >= n; });
}

// Also true after stop() or when the desktop did not open the line in time, since run() ends
// through finish() in those cases too.
bool Debugger::wait_closed(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return closed_; });
}

std::vector<Packet> Debugger::packets() const {
  std::lock_guard<std::mutex> g(mu_);
  return packets_;
}
Bytes Debugger::memory() const {
  std::lock_guard<std::mutex> g(mu_);
  return opt_.memory;
}
std::vector<std::string> Debugger::anomalies() const {
  std::lock_guard<std::mutex> g(mu_);
  return anomalies_;
}

// Uses write_mu_ rather than mu_, so a slow write blocks neither the waiters nor the readers of
// the packet list.
bool Debugger::write_frame(const Bytes &f) {
  std::lock_guard<std::mutex> g(write_mu_);
  return write_line(master_, f, 5000);
}

// A negative id takes next_id_ and advances it; any other is cut to its low 8 bits, which lets
// handle() answer with the request's own ID.
bool Debugger::send(std::uint8_t dest, std::uint8_t src, std::uint8_t type, const Bytes &body, int id) {
  std::uint8_t use;
  {
    // The lock covers only the choice of the ID and is gone before the write, so two threads
    // sending at once draw from the counter in turn.
    std::lock_guard<std::mutex> g(mu_);
    if (id < 0) {
      use = next_id_;
      next_id_ = next_xid(next_id_);
    } else {
      use = static_cast<std::uint8_t>(id);
    }
  }
  return write_frame(make_frame(dest, src, type, use, body));
}

bool Debugger::send_raw(const Bytes &bytes) { return write_frame(bytes); }

void Debugger::run() {
  // Both ways out of run() call this; without it wait_closed() would sit out its whole time-out.
  auto finish = [this] {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  };
  if (await_open(opt_.open_timeout_ms) != Opened::Yes) {
    finish();
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Keeps unread bytes from one read to the next, so a frame split over several reads is put
  // together here.
  Bytes in;
  for (;;) {
    // This poll has no time-out, so the stop pipe is what ends the wait while the line is quiet.
    pollfd p[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    // Input is taken before a hang-up is looked at, so bytes sent just before the desktop closed
    // the line are still read.
    if (p[0].revents & POLLIN) {
      std::uint8_t buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;  // EIO: the desktop closed the line
      in.insert(in.end(), buf, buf + n);
    } else if (p[0].revents & (POLLHUP | POLLERR)) {
      break;
    }
    // Every whole frame at hand; a partial one waits for more bytes.
    std::size_t at = 0;
    for (;;) {
      while (at < in.size() && in[at] != 0xBE) ++at;
      // The header is ten bytes: three signature bytes, destination, source, type, two length
      // bytes, ID and checksum.
      if (in.size() - at < 10) break;
      const std::uint8_t *b = in.data() + at;
      unsigned sum = 0;
      // The checksum is the sum of the first nine bytes modulo 256: BE EF ED 00 00 00 00 02 80
      // adds up to 0x31C, so the tenth byte must be 1C.
      for (int i = 0; i < 9; ++i) sum += b[i];
      std::size_t dlen = (static_cast<std::size_t>(b[6]) << 8) | b[7];
      if (b[1] != 0xEF || b[2] != 0xED || static_cast<std::uint8_t>(sum) != b[9] || dlen > kMaxBody) {
        std::lock_guard<std::mutex> g(mu_);
        anomalies_.push_back("broken frame header");
        // Skips a single byte, not the whole header, so a real signature that begins inside the
        // false one is still found.
        ++at;
        continue;
      }
      // Ten header bytes, the body and two CRC bytes: a body of 2 needs 14. `at` stays on the
      // frame's start, so the partial frame survives the erase below.
      if (in.size() - at < dlen + 12) break;
      // The CRC covers header and body together and travels high byte first.
      std::uint16_t crc = crc16_xmodem(b, dlen + 10);
      bool good = b[dlen + 10] == (crc >> 8) && b[dlen + 11] == (crc & 0xFF);
      Packet pk{b[3], b[4], b[5], b[8], Bytes(b + 10, b + 10 + dlen)};
      // Steps over the frame before the CRC verdict is acted on, so a damaged frame is dropped
      // whole and the search resumes behind it.
      at += dlen + 12;
      if (!good) {
        std::lock_guard<std::mutex> g(mu_);
        anomalies_.push_back("bad CRC");
        continue;
      }
      handle(pk);
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
  }
  finish();
}

// Stores the packet before it is checked or answered, so wait_packets() can return before the
// reply is on the line, and packets too short to answer are listed as well. It must be called
// without mu_, which it and the answer functions lock.
void Debugger::handle(const Packet &p) {
  {
    std::lock_guard<std::mutex> g(mu_);
    packets_.push_back(p);
    cv_.notify_all();
  }
  if (p.body.size() < 2) {
    std::lock_guard<std::mutex> g(mu_);
    anomalies_.push_back("packet shorter than command and filler");
    return;
  }
  // Replies go back where the request came from, with its ID.
  if (p.dest == 0) {
    Bytes reply = answer_debugger(p);
    // An empty reply means that the command gets no answer.
    if (!reply.empty()) send(p.src, p.dest, 0, reply, p.id);
  } else if (p.dest == 1 && p.body[0] == 0x0A) {
    Bytes reply;
    if (answer_trap(p, &reply)) send(p.src, p.dest, 0, reply, p.id);
  }
}

Bytes Debugger::answer_debugger(const Packet &p) {
  const Bytes &b = p.body;
  std::uint8_t cmd = b[0];
  Bytes out{static_cast<std::uint8_t>(cmd | 0x80), 0};
  std::lock_guard<std::mutex> g(mu_);
  Bytes &mem = opt_.memory;
  auto in_memory = [&](std::uint32_t addr) -> long {
    std::uint32_t off = addr - opt_.memory_base;
    return addr >= opt_.memory_base && off < mem.size() ? static_cast<long>(off) : -1;
  };
  auto malformed = [&](const char *what) {
    anomalies_.push_back(std::string("short ") + what + " request");
    return Bytes{};
  };
  switch (cmd) {
    case 0x00: {  // state: halted at a breakpoint at the start of memory
      Bytes st(186, 0);
      put_be(st, 2, 2, 0x0C);
      put_be(st, 4 + 68, 4, opt_.memory_base);
      std::memcpy(st.data() + 152, "DebugMain", 9);
      put_be(st, 184, 2, 0x0101);
      out.insert(out.end(), st.begin(), st.end());
      return out;
    }
    case 0x01: {
      if (b.size() < 8) return malformed("memory read");
      std::uint32_t addr = be(b, 2, 4), count = be(b, 6, 2);
      for (std::uint32_t i = 0; i < count; ++i) {
        long at = in_memory(addr + i);
        out.push_back(at < 0 ? 0 : mem[static_cast<std::size_t>(at)]);
      }
      return out;
    }
    case 0x02: {
      if (b.size() < 8) return malformed("memory write");
      std::uint32_t addr = be(b, 2, 4), count = be(b, 6, 2);
      if (b.size() < 8 + count) return malformed("memory write");
      for (std::uint32_t i = 0; i < count; ++i) {
        long at = in_memory(addr + i);
        if (at >= 0) mem[static_cast<std::size_t>(at)] = b[8 + i];
      }
      return out;
    }
    case 0x0C:
      return out;
    case 0x0D:
      breaks_on_ = !breaks_on_;
      out.push_back(breaks_on_ ? 1 : 0);
      return out;
    case 0x10:
      for (std::uint16_t t : trap_breaks_) wire::put16(out, t);
      return out;
    case 0x11:
      if (b.size() < 12) return malformed("trap-break");
      for (int i = 0; i < 5; ++i)
        trap_breaks_[i] = static_cast<std::uint16_t>(be(b, 2 + 2 * static_cast<std::size_t>(i), 2));
      return out;
    case 0x13: {
      if (b.size() < 13) return malformed("search");
      std::uint32_t start = be(b, 2, 4), stop = be(b, 6, 4), len = be(b, 10, 2);
      bool nocase = b[12] != 0;
      if (b.size() < 13 + len) return malformed("search");
      auto same = [nocase](std::uint8_t x, std::uint8_t y) {
        return nocase ? std::tolower(x) == std::tolower(y) : x == y;
      };
      std::uint32_t hit = 0;
      bool found = false;
      for (std::uint32_t a = start; !found && a + len <= stop && a >= start; ++a) {
        bool all = true;
        for (std::uint32_t i = 0; all && i < len; ++i) {
          long at = in_memory(a + i);
          all = at >= 0 && same(mem[static_cast<std::size_t>(at)], b[13 + i]);
        }
        if (all) {
          found = true;
          hit = a;
        }
        if (a == 0xFFFFFFFFu) break;
      }
      wire::put32(out, hit);
      out.push_back(found ? 1 : 0);
      out.push_back(0);
      return out;
    }
    default:
      return {};  // step, continue and anything unknown: no reply
  }
}

bool Debugger::answer_trap(const Packet &p, Bytes *reply) {
  const Bytes &b = p.body;
  auto bad = [this](const char *what) {
    std::lock_guard<std::mutex> g(mu_);
    anomalies_.push_back(what);
    return false;
  };
  if (b.size() < 14) return bad("trap call shorter than its head");
  std::uint16_t trap = static_cast<std::uint16_t>(be(b, 2, 2));
  std::size_t count = be(b, 12, 2);
  std::vector<TrapParam> wire_order;
  std::size_t at = 14;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 2 > b.size() || at + 2 + b[at + 1] > b.size())
      return bad("trap call shorter than its parameters");
    TrapParam tp;
    tp.by_ref = b[at];
    tp.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 2),
                   b.begin() + static_cast<std::ptrdiff_t>(at + 2 + b[at + 1]));
    wire_order.push_back(std::move(tp));
    at += 2 + b[at + 1];
  }
  if (opt_.silent_traps.count(trap)) return false;

  // In call order: the first parameter travelled last.
  std::vector<TrapParam *> arg;
  for (auto it = wire_order.rbegin(); it != wire_order.rend(); ++it) arg.push_back(&*it);
  auto value = [&](std::size_t i) {
    return be(arg[i]->data, 0, std::min<std::size_t>(arg[i]->data.size(), 4));
  };
  auto give = [&](std::size_t i, std::uint32_t v) { put_be(arg[i]->data, 0, arg[i]->data.size(), v); };

  std::uint32_t d0 = 0;
  std::vector<DebugDatabase> dbs = opt_.databases;
  if (trap == 0xA043 && arg.size() >= 1) {  // number of databases on a card
    d0 = value(0) == 0 ? static_cast<std::uint32_t>(dbs.size()) : 0;
  } else if (trap == 0xA044 && arg.size() >= 2) {  // LocalID of the database at an index
    std::uint32_t index = value(1);
    d0 = value(0) == 0 && index < dbs.size() ? dbs[index].local_id : 0;
  } else if (trap == 0xA046 && arg.size() >= 13) {  // what one database is
    auto db =
        std::find_if(dbs.begin(), dbs.end(), [&](const DebugDatabase &d) { return d.local_id == value(1); });
    if (value(0) != 0 || db == dbs.end()) {
      d0 = 0x0205;  // no such database
    } else {
      Bytes &name = arg[2]->data;
      std::fill(name.begin(), name.end(), 0);
      if (!name.empty()) std::memcpy(name.data(), db->name.data(), std::min(name.size(), db->name.size()));
      const std::uint32_t fields[] = {db->attr,   db->version, db->created,  db->modified, db->backup,
                                      db->modnum, db->appinfo, db->sortinfo, db->type,     db->creator};
      for (std::size_t i = 0; i < 10; ++i) give(3 + i, fields[i]);
    }
  }

  Bytes out{0x8A, 0};
  wire::put16(out, trap);
  wire::put32(out, d0);
  wire::put32(out, 0);
  wire::put16(out, static_cast<std::uint32_t>(count));
  for (const TrapParam &tp : wire_order) {
    out.push_back(tp.by_ref);
    out.push_back(static_cast<std::uint8_t>(tp.data.size()));
    out.insert(out.end(), tp.data.begin(), tp.data.end());
  }
  *reply = std::move(out);
  return true;
}

}  // namespace vhh
