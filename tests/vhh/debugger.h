// The virtual handheld's debugger side: the handheld's end of a raw line
// on a pseudo-terminal, without handshake. It takes single SLP frames on
// any socket, keeps every packet it receives, answers the debugger
// commands on socket 0 (state, memory, breakpoints, trap breaks, search)
// and the trap calls on socket 1 that list and describe its databases, and
// sends console messages and other packets whenever a test asks. Its
// framing and packet reading are its own, none of the library's.
//
// Use from a test:
//   vhh::Debugger dbg;                        // opens the pty at once
//   dbg.start();
//   ... run a tool on dbg.port(), dbg.send(1, 1, 0, {0x7F, 0, 'h', 'i', 0}) ...
//   dbg.wait_packets(2, 5000); auto p = dbg.packets();
//
// Thread safety: it serves on its own thread; every member function may be
// called from any thread at any time.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vhh/server.h"
#include "vhh/vhh.h"

namespace vhh {

// One system packet as it crossed the line.
struct Packet {
  std::uint8_t dest = 0;  // SLP socket it went to
  std::uint8_t src = 0;   // SLP socket it came from
  std::uint8_t type = 0;  // SLP frame type
  std::uint8_t id = 0;    // transaction ID
  Bytes body;
};

// One database of card 0 as the database traps describe it.
struct DebugDatabase {
  std::string name;
  std::uint32_t local_id = 0;
  std::uint16_t attr = 0;
  std::uint16_t version = 0;
  std::uint32_t created = 0, modified = 0, backup = 0, modnum = 0;
  std::uint32_t appinfo = 0, sortinfo = 0, type = 0, creator = 0;
};

struct DebuggerOptions {
  // Card 0's databases, in index order.
  std::vector<DebugDatabase> databases = {
      {"MemoDB", 0x0000A6C1, 0x0008, 1, 0xB0000000, 0xB1000000, 0, 12, 0, 0, 0x44415441, 0x6D656D6F},
      {"ToDoDB", 0x0000A7E3, 0x0008, 0, 0xB0000000, 0xB1000000, 0, 3, 0, 0, 0x44415441, 0x746F646F},
      {"DatebookDB", 0x0000A902, 0x0008, 0, 0xB0000000, 0xB1000000, 0, 7, 0, 0, 0x44415441, 0x64617465},
  };
  // Trap calls that get no reply (the handheld resets on the reboot traps).
  std::set<std::uint16_t> silent_traps = {0xA08C, 0xA08B};
  // The memory that the debugger commands read, write and search.
  std::uint32_t memory_base = 0x00010000;
  Bytes memory = Bytes(4096, 0);
  // How long to wait for the desktop to open the line.
  int open_timeout_ms = 60000;
};

class Debugger : public LineEnd {
 public:
  // Opens the pseudo-terminal pair (port() is valid at once); throws
  // std::runtime_error when no pair can be opened.
  explicit Debugger(DebuggerOptions options = {});
  // Stops the thread; the line closes with it.
  ~Debugger();

  // Starts serving on a background thread; a second call does nothing. It
  // serves until the desktop closes the line, the open time-out passes or
  // stop() is called.
  void start();
  void stop();

  // Waits up to timeout_ms for the desktop to open the line. True when open.
  bool wait_open(int timeout_ms);
  // Waits up to timeout_ms until at least n packets have arrived.
  bool wait_packets(std::size_t n, int timeout_ms);
  // Waits up to timeout_ms for the serving to end (line closed included).
  bool wait_closed(int timeout_ms);

  // Every packet received, in order.
  std::vector<Packet> packets() const;
  // Sends one frame now (id -1: the debugger's own next ID). False when the
  // line would not take it.
  bool send(std::uint8_t dest, std::uint8_t src, std::uint8_t type, const Bytes &body, int id = -1);
  // Writes bytes as they are (part of a frame, say).
  bool send_raw(const Bytes &bytes);
  // The memory as the commands left it.
  Bytes memory() const;
  // Faults of the desktop's framing (bad CRC, broken header); empty when
  // every frame was good.
  std::vector<std::string> anomalies() const;

 private:
  DebuggerOptions opt_;

  mutable std::mutex mu_;  // state below
  std::condition_variable cv_;
  bool open_ = false;
  bool closed_ = false;
  std::vector<Packet> packets_;
  std::vector<std::string> anomalies_;
  std::uint8_t next_id_ = 0x80;
  bool breaks_on_ = false;
  std::uint16_t trap_breaks_[5] = {};

  std::mutex write_mu_;  // one frame at a time on the line

  void run();
  void handle(const Packet &p);
  bool write_frame(const Bytes &f);
  Bytes answer_debugger(const Packet &p);
  bool answer_trap(const Packet &p, Bytes *reply);
};

}  // namespace vhh
