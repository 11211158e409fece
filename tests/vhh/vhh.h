// The virtual handheld's link side: it plays the handheld's end of a sync
// over a pseudo-terminal. It owns the master side of the pair, connects
// with the CMP wakeup, then carries DLP requests to a vhh::Server and its
// responses back, all with its own SLP framing and PADP delivery (none of
// the library's slp_/padp_/cmp_ code), so the two sides check each other.
//
// Use from a test:
//   vhh::Server server;
//   vhh::Handheld hh(server, {});
//   auto r = vhh::run_tool({HH_BINARY_DIR "/taskdrop", "@PORT@", file}, {}, hh, 60000);
//   ... assert on server.records("ToDoDB"), hh.stats(), r.status ...
// or in-process: hh.start(); pi_bind(sd, "pts/N" from hh.port()); pi_accept ...
//
// Thread safety: the link serves on its own thread; every accessor takes
// the link's lock and returns a copy, so a test may read at any time.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vhh/server.h"

namespace vhh {

// A fault on the line: the Nth frame (counted from 1; 0 never matches) that
// the handheld receives or sends is lost or damaged, or the line goes dead
// there. Repeats of the wakeup take no number and no fault of this kind
// applies to them (how many a desktop misses while it settles varies).
struct FrameFault {
  enum class Dir { Received, Sent };
  enum class Action {
    Drop,     // received: ignored as if it never arrived; sent: not written
    Corrupt,  // one byte XORed with 0xFF: a received frame then fails its
              // CRC here; a sent frame reaches the desktop damaged
    HangUp,   // the handheld closes its end of the line at once, as one
              // pulled from its cradle does (a sent frame is not written):
              // the desktop sees a hang-up; the session ends HungUp
    Silence,  // from this frame on (a sent one is not written) the handheld
              // sends nothing and ignores what it reads, though it keeps
              // reading; the session ends Silenced at once, and the link
              // drains the line until the desktop closes it or stop()
  };
  // Which frames count towards nth: all of them, or only PADP
  // acknowledgements, or only PADP data frames (the first wakeup included).
  enum class Only { Any, Acks, Data };
  Dir dir = Dir::Received;
  Action action = Action::Drop;
  unsigned nth = 1;
  // Byte of the frame to damage; -1 is the last byte (the CRC's low byte),
  // 9 the header checksum. Offsets past the frame's end damage the last byte.
  int offset = -1;
  Only only = Only::Any;
};

struct LinkOptions {
  std::uint16_t cmp_version = 0x0101;  // version word of the wakeup
  std::uint32_t offer_rate = 57600;    // highest rate the wakeup offers
  std::vector<FrameFault> faults;
  // Random faults: every frame either way (the wakeup and its repeats
  // included) is lost with probability `loss`, or else damaged (one byte
  // changed, so its header check or CRC fails) with probability `damage`.
  // Each direction draws from its own generator seeded from `seed`, so one
  // seed gives one fault pattern over the frames of each direction. A
  // FrameFault aimed at a frame takes its place. Rates outside 0..1 are
  // refused by the constructor.
  double loss = 0;
  double damage = 0;
  std::uint32_t seed = 1;
  // 0: unpaced. Otherwise every byte, in both directions, takes 10 bit
  // times at this rate on one shared (half-duplex) line clock: a frame is
  // written only once the line time of everything before it and of the
  // frame itself has passed. (The desktop's 0.4 s acknowledgement wait
  // starts when its write returns, so rates below about 26,000 bit/s make
  // full 1,040-byte frames outlast it.)
  std::uint32_t pace_bps = 0;
  // How long to wait for the desktop to open the line before giving up.
  int open_timeout_ms = 60000;
  // A wakeup not acknowledged within this time is sent again, as a handheld
  // repeats it until it is answered. The desktop discards what reached the
  // line before its port settled (about a second after opening it), so the
  // first copies it hears are the later ones.
  int wakeup_retry_ms = 400;
  // How long the handheld waits for the next request (or a later segment)
  // before it gives the session up.
  int idle_timeout_ms = 60000;
  // Acknowledgement wait per transmission of a segment, and how many
  // transmissions a segment gets.
  int ack_timeout_ms = 400;
  int max_tries = 140;
  // After End-of-Sync has been answered the link goes on answering (so a
  // second End-of-Sync is recorded by the server) until the line closes or
  // this much time passes without traffic.
  int linger_ms = 5000;
  // Keep a copy of every frame in trace() (the benchmark turns it off).
  bool record_frames = true;
};

// One CMP packet as the handheld saw it.
struct CmpPacket {
  std::uint8_t type = 0;   // 1 wakeup, 2 init, 3 abort
  std::uint8_t flags = 0;  // init: 0x80 change rate; abort: the reason
  std::uint16_t version = 0;
  std::uint16_t reserved = 0;
  std::uint32_t rate = 0;
};

// Why the session ended.
enum class EndReason {
  Running,      // not ended yet (or not started)
  EndOfSync,    // End-of-Sync was carried out and answered (whether or not
                // the answer's acknowledgement arrived)
  Refused,      // the desktop answered the wakeup with a CMP abort
  LineClosed,   // the desktop closed the line
  NeverOpened,  // the desktop did not open the line within open_timeout_ms
  Timeout,      // no acknowledgement after max_tries, or idle_timeout_ms passed
  Stopped,      // stop() or the destructor
  Error,        // the pseudo-terminal failed
  HungUp,       // a HangUp fault: the handheld closed its end of the line
  Silenced,     // a Silence fault: the handheld fell silent (it goes on
                // draining the line until it closes or stop())
};
const char *end_reason_name(EndReason r);

// Counters of the link. "Frames" are SLP frames with a good header.
struct LinkStats {
  std::uint64_t bytes_received = 0;  // every byte read from the line
  std::uint64_t bytes_sent = 0;      // every byte written to the line
  unsigned frames_received = 0;      // frames delimited (good or bad CRC)
  unsigned frames_sent = 0;          // frames written (not counting dropped ones)
  unsigned acks_received = 0;
  unsigned acks_sent = 0;
  unsigned messages_received = 0;  // PADP messages completed (CMP included)
  unsigned messages_sent = 0;      // PADP messages acknowledged whole (CMP included)
  unsigned retransmissions = 0;    // segments sent again after no acknowledgement
  unsigned wakeups_sent = 0;       // the wakeup and its repeats
  unsigned repeats_received = 0;   // repeated segments (acknowledged, not stored again)
  unsigned tickles_received = 0;
  unsigned requests_after_end = 0;  // DLP requests after End-of-Sync was answered
  unsigned ignored_received = 0;    // frames read while silent (the one that
                                    // silenced the handheld included)
  // Faults of the desktop (a correct desktop leaves all at 0):
  unsigned noise_bytes = 0;      // bytes outside any frame
  unsigned preamble_errors = 0;  // BE EF ED broken
  unsigned header_errors = 0;    // bad header checksum or a body over 1028 bytes
  unsigned crc_errors = 0;       // bad CRC (injected corruptions not counted)
  unsigned id_errors = 0;        // a frame's transaction ID not the one due
  unsigned unexpected = 0;       // anything else out of place; see anomalies()
  // Injected faults that took effect:
  unsigned dropped_received = 0;
  unsigned corrupted_received = 0;
  unsigned dropped_sent = 0;
  unsigned corrupted_sent = 0;
};

// One frame as it crossed the line.
struct FrameRecord {
  bool sent = false;      // false: received
  Bytes bytes;            // the whole frame, header to CRC, as on the line
  bool injected = false;  // hit by a fault (a FrameFault or a random one)
  bool lost = false;      // injected: never delivered (not written, or
                          // ignored here); else damaged
  bool good = true;       // passes its checks (a damaged frame does not)
};

// The handheld's end of a pseudo-terminal line: the master, the pipe that
// stops the thread serving it, and that thread. The two sides of the
// virtual handheld (a sync, the debugger) are built on it.
class LineEnd {
 public:
  // Opens the pair (port() is valid at once); throws std::runtime_error
  // when no pair can be set up.
  LineEnd();
  // Closes the master unless the side hung up; the side must have stopped
  // its thread.
  ~LineEnd();
  LineEnd(const LineEnd &) = delete;
  LineEnd &operator=(const LineEnd &) = delete;

  // The slave's name in the relative form a tool takes as its port ("pts/5").
  std::string port() const;
  // The slave's full path ("/dev/pts/5").
  std::string device() const;

 protected:
  enum class Opened { Yes, TimedOut, Stopped };
  // Runs `serve` on the thread; a second call does nothing.
  void start_thread(std::function<void()> serve);
  // Asks the thread to stop (the stop pipe becomes readable) and waits.
  void stop_thread();
  // Waits up to timeout_ms for the desktop to open the slave.
  Opened await_open(int timeout_ms);
  // Closes the master now (the desktop's end hangs up); only the serving
  // thread may call it, and it must not touch master_ afterwards.
  void hang_up();

  int master_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::string device_;

 private:
  std::thread thread_;
  std::mutex start_mu_;
  bool started_ = false;
};

class Handheld : public LineEnd {
 public:
  // Opens the pseudo-terminal pair at once (port() is valid after the
  // constructor, and stays so after a hang-up); throws std::runtime_error
  // when no pair can be opened or a fault rate is outside 0..1.
  // The server must outlive the handheld.
  Handheld(Server &server, LinkOptions options = {});
  // Stops the link (at most a few ms) and closes the master.
  ~Handheld();
  Handheld(const Handheld &) = delete;
  Handheld &operator=(const Handheld &) = delete;

  // Starts serving one sync on a background thread; a second call does
  // nothing.
  void start();
  // Waits up to timeout_ms for the session to end (End-of-Sync answered, CMP
  // refused, line closed, gave up, stopped). True when it has ended. The
  // link may still linger on the line afterwards (see linger_ms).
  bool wait(int timeout_ms);
  // Waits up to timeout_ms for the link thread to finish entirely (lingering
  // included). True when it has.
  bool join(int timeout_ms);
  // Stops the link thread and waits for it.
  void stop();
  // Waits up to timeout_ms until `done` holds for the link's counters (it
  // is checked at once and after every change). True when it held.
  bool wait_stats(int timeout_ms, const std::function<bool(const LinkStats &)> &done);

  bool ended() const;
  EndReason end_reason() const;
  bool line_opened() const;                    // the desktop has opened the slave
  bool handshake_done() const;                 // the init was received and acknowledged
  std::optional<CmpPacket> cmp_reply() const;  // the init or abort received
  LinkStats stats() const;
  std::vector<FrameRecord> trace() const;
  std::vector<std::string> anomalies() const;  // one line per unexpected event
  // The desktop's DLP requests as whole messages, in order.
  std::vector<Bytes> requests() const;

 private:
  friend class Link;
  Server &server_;
  LinkOptions opt_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool finished_ = false;
  EndReason reason_ = EndReason::Running;
  bool handshake_ = false;
  bool line_opened_ = false;
  std::optional<CmpPacket> cmp_reply_;
  LinkStats stats_;
  std::vector<FrameRecord> trace_;
  std::vector<std::string> anomalies_;
  std::vector<Bytes> requests_;

  void run();
};

// What a tool run gave.
struct RunResult {
  int status = -1;         // exit status; 128 + signal when killed by one
  bool exited = false;     // exited by itself (not by a signal)
  bool timed_out = false;  // killed at the time-out
  std::string out;         // standard output
  std::string err;         // standard error
};

// Starts the handheld (if not started), runs argv[0] with the arguments
// (each "@PORT@" replaced by hh.port()), with `env` set on top of this
// process's environment and standard input on /dev/null, in `cwd` when it
// is not empty. Captures both outputs; kills the program (SIGKILL) when it
// has not ended after timeout_ms. After it ended, waits for the handheld's
// link to finish, lingering included (up to 3 s, within what remains of the
// time-out), so that the server's state is complete when this returns. A program that cannot be started
// gives status 127 and the reason in `err`.
//
// The program runs in a process group of its own (so that the time-out
// also ends what it started). A caller that passes a signal on to it gives
// `group`: it holds the group's ID while the program runs and 0 before and
// after, so a signal handler may read it and kill(-group, sig). SIGINT,
// SIGTERM and SIGHUP are then kept from the handheld's thread (when this
// call starts it) and held back while the program is being started, so
// that such a signal is never lost to a group not yet recorded.
RunResult run_tool(const std::vector<std::string> &argv,
                   const std::vector<std::pair<std::string, std::string>> &env, Handheld &hh, int timeout_ms,
                   const std::string &cwd = "", std::atomic<pid_t> *group = nullptr);

// Frame helpers shared by the link and its tests (the handheld's own
// reading of the wire).
// CRC-16/XMODEM of n bytes.
std::uint16_t crc16_xmodem(const std::uint8_t *p, std::size_t n);
// An SLP frame: header (dest, src, type, id), body, CRC.
Bytes make_frame(std::uint8_t dest, std::uint8_t src, std::uint8_t type, std::uint8_t id, const Bytes &body);
// The successor of a transaction ID: 1..0xFE cycling.
std::uint8_t next_xid(std::uint8_t id);
// Opens a pseudo-terminal master (non-blocking, close-on-exec) whose slave
// is set raw, and stores the slave's path ("/dev/pts/N") in *device.
// Throws std::runtime_error when no pair can be set up.
int open_line(std::string *device);
// True when the desktop holds the slave of `master` open: the master
// reports no hang-up (false for a closed master, -1). Never waits.
bool line_is_open(int master);
// Writes all of b to the non-blocking `master`, waiting while the line is
// full; false when it failed or was not done within timeout_ms.
bool write_line(int master, const Bytes &b, int timeout_ms);

}  // namespace vhh
