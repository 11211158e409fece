// probecon end to end: the real program on the virtual handheld's
// debugger line, driven through a pipe on its standard input.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/child.h"
#include "support/scratch.h"
#include "vhh/debugger.h"
#include "vhh/vhh.h"

namespace {

using vhh::Bytes;
using Clock = std::chrono::steady_clock;

const std::string kTool = HH_BINARY_DIR "/probecon";
const std::string kHint = "' (try 'apps', 'menu', 'coldboot', 'reboot', 'dbinfo', or 'quit')\n";
const int kWait = 10000;

// probecon running with its standard input on a pipe the test writes and
// both outputs captured; `env` is set on top of this process's environment.
class Console : public support::Child {
 public:
  explicit Console(const std::vector<std::string> &args, const support::Env &env = {}) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    started_ = start(kTool, argv, {.env = env, .input = true});
  }

  void type(const std::string &s) {
    ASSERT_TRUE(started_) << error();
    ASSERT_TRUE(write_input(s));
  }
  void interrupt() { signal(SIGINT); }
  // Standard output holds `n` prompts (or `text` n times); false at the
  // time-out.
  bool wait_for(const std::string &text, int n = 1) { return wait_out(text, kWait, n); }
  bool prompts(int n) { return wait_for("probecon>", n); }
  // Waits for the exit: the exit status, or -1 when it had to be killed.
  int finish() { return wait(kWait) ? exit_code() : -1; }

 private:
  bool started_ = false;
};

using support::cat;

Bytes pen(int down, int y) {
  return {0x0D, 0, std::uint8_t(down), 0, 0, 5, 0, std::uint8_t(y), 0, 0, 0, 0, 0, 0, 0, 0};
}

// A trap call as the handheld receives it: D0 and A0 zero, parameters as
// they travel (last first).
Bytes trap_call(std::uint16_t trap, std::uint16_t count, const Bytes &params = {}) {
  return cat({{0x0A, 0, std::uint8_t(trap >> 8), std::uint8_t(trap), 0, 0, 0, 0, 0, 0, 0, 0,
               std::uint8_t(count >> 8), std::uint8_t(count)},
              params});
}

Bytes by_ref_long() { return {1, 4, 0, 0, 0, 0}; }

struct Sent {
  int socket;
  Bytes body;
};

// probecon running on the virtual handheld's debugger line.
class ProbeconLine : public testing::Test {
 protected:
  std::unique_ptr<vhh::Debugger> dbg;
  std::unique_ptr<Console> c;

  // Starts both and waits for the first prompt unless `wait` is false.
  void begin(vhh::DebuggerOptions opt = {}, const support::Env &env = {}, bool wait = true,
             bool by_device = false) {
    dbg = std::make_unique<vhh::Debugger>(std::move(opt));
    dbg->start();
    c = std::make_unique<Console>(std::vector<std::string>{by_device ? dbg->device() : dbg->port()}, env);
    if (wait) {
      ASSERT_TRUE(c->prompts(1)) << c->out() << c->err();
    }
  }
};

TEST(Probecon, WithoutAPortPrintsUsage) {
  Console c({});
  EXPECT_EQ(c.finish(), 2);
  EXPECT_EQ(c.err(), "usage:" + kTool + " com#\n");
  EXPECT_EQ(c.out(), "");
}

TEST(Probecon, PortThatCannotBeBoundEndsWithOne) {
  struct Case {
    const char *port, *message;
  } cases[] = {{"hhnosuch0", "pi_bind: No such file or directory\n"},
               {"pts/123456789", "pi_bind: File name too long\n"}};
  for (const Case &k : cases) {
    Console c({k.port});
    EXPECT_EQ(c.finish(), 1) << k.port;
    EXPECT_EQ(c.err(), k.message) << k.port;
    EXPECT_EQ(c.out(), "") << k.port;
  }
}

TEST_F(ProbeconLine, CommandWordsSendPenEventsAndTrapCalls) {
  begin({}, {}, true, true);  // "/dev/pts/N" names the same port as "pts/N"
  const char *lines[] = {"apps",     "menu", "numdb", "dbinfo", "reboot",
                         "coldboot", "",     " apps", "apps ",  "APPS"};
  int n = 1;
  for (const char *l : lines) {
    c->type(std::string(l) + "\n");
    ASSERT_TRUE(c->prompts(++n)) << l << "\n" << c->out() << c->err();
  }
  c->type("quit\n");
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(c->out(),
            "probecon>probecon>probecon>"
            "Number of databases on card 0: 3\nprobecon>"
            "The name of db 0 (LocalID a6c1) is MemoDB\nprobecon>"
            "probecon>probecon>probecon>"
            "unknown command ' apps" +
                kHint +
                "probecon>"
                "unknown command 'apps " +
                kHint +
                "probecon>"
                "unknown command 'APPS" +
                kHint +
                "probecon>"
                "\nExiting...\n");

  Bytes dbinfo_params;
  for (int i = 0; i < 8; i++) dbinfo_params = cat({dbinfo_params, by_ref_long()});
  dbinfo_params = cat({dbinfo_params,
                       {1, 2, 0, 0},
                       {1, 2, 0, 0},
                       {1, 32},
                       Bytes(32, 0),
                       {0, 4, 0x00, 0x00, 0xA6, 0xC1},
                       {0, 2, 0, 0}});
  const Sent want[] = {
      {2, pen(1, 170)},
      {2, pen(0, 170)},
      {2, pen(1, 200)},
      {2, pen(0, 200)},
      {1, trap_call(0xA043, 1, {0, 2, 0, 0})},
      {1, trap_call(0xA044, 2, {0, 2, 0, 0, 0, 2, 0, 0})},
      {1, trap_call(0xA046, 13, dbinfo_params)},
      {1, trap_call(0xA08C, 0)},
      {1, trap_call(0xA08B, 4,
                    cat({{0, 4, 0, 0, 0, 0}, {0, 4, 0, 0, 0, 0}, {0, 4, 0, 0, 0, 0}, {0, 4, 0, 0, 0, 0}}))},
  };
  // The reset traps await no reply: the console may be done before the
  // handheld has recorded the last of them.
  ASSERT_TRUE(dbg->wait_packets(std::size(want), kWait));
  std::vector<vhh::Packet> got = dbg->packets();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].dest, want[i].socket) << i;
    EXPECT_EQ(got[i].src, want[i].socket) << i;
    EXPECT_EQ(got[i].type, 0) << i;
    EXPECT_EQ(got[i].id, i + 1) << i;
    EXPECT_EQ(got[i].body, want[i].body) << i;
  }
  EXPECT_TRUE(dbg->anomalies().empty());
}

// The handheld's end of the line goes away: the console ends with a
// message and status 1 instead of waking for ever on the dead line.
TEST_F(ProbeconLine, LineThatHangsUpEndsTheConsole) {
  begin();
  dbg.reset();  // closes the handheld's end
  EXPECT_EQ(c->finish(), 1);
  EXPECT_EQ(c->out(), "probecon>");
  EXPECT_EQ(c->err(), "\n" + kTool + ": the line to the handheld failed: " + std::strerror(EIO) + "\n");
}

TEST_F(ProbeconLine, LinesAreTakenOneReadAtATime) {
  begin();
  c->type("apps\nmenu\n");  // one read: one line that matches nothing
  ASSERT_TRUE(c->prompts(2));
  c->type(std::string(300, 'a') + "\n");  // 256 bytes, then the other 45
  ASSERT_TRUE(c->prompts(4));
  c->close_input();
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(c->out(), "probecon>unknown command 'apps\nmenu" + kHint + "probecon>" + "unknown command '" +
                          std::string(255, 'a') + kHint + "probecon>" + "unknown command '" +
                          std::string(44, 'a') + kHint + "probecon>" + "probecon>\nExiting...\n");
  EXPECT_TRUE(dbg->packets().empty());
}

TEST_F(ProbeconLine, EndOfInputPromptsOnceMoreAndExits) {
  begin({}, {}, false);
  c->close_input();
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(c->out(), "probecon>probecon>\nExiting...\n");
}

TEST_F(ProbeconLine, EveryPacketIsDumpedAndConsoleMessagesPrinted) {
  begin();
  struct Case {
    int socket, type;
    Bytes body;
    std::string text;
  } cases[] = {
      {1, 0, {0x7F, 0, 'H', 'e', 'l', 'l', 'o', '\r', 0}, "Hello\n"},
      {1, 0, {0x8A, 0, 0xA0, 0x43, 0, 0, 0, 3}, ""},  // a trap reply nobody waited for
      {1, 0, {0x7F, 0, 'a', '\r', 'b', 0, 'c'}, "a\nb"},
      {0, 0, cat({{0x7F, 0}, Bytes(60, 'Q')}), ""},  // not socket 1; leaves Qs in the buffer
      {1, 0, {0x7F, 0, 'x', 'y', 'z'}, "xyz"},       // no NUL: never past the packet
      {1, 2, {0x7F, 0, 'n', 'o', 0}, ""},
  };
  std::string want = "probecon>";
  int n = 1;
  for (const Case &k : cases) {
    ASSERT_TRUE(
        dbg->send(std::uint8_t(k.socket), std::uint8_t(k.socket), std::uint8_t(k.type), k.body, 0x33));
    ASSERT_TRUE(c->prompts(++n)) << c->out();
    want += "From Pilot:\n" + k.text + "probecon>";
  }
  c->close_input();
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(c->out(), want + "probecon>\nExiting...\n");
  // The dump shows the packet as it came, its carriage return included.
  EXPECT_NE(c->err().find("0000  01 01 00 33 7f 00 48 65 6c 6c 6f 0d 00"), std::string::npos) << c->err();
  EXPECT_NE(c->err().find("0000  01 01 00 33 8a 00 a0 43 00 00 00 03"), std::string::npos) << c->err();
}

TEST_F(ProbeconLine, KeyboardIsServedBeforeAPacketReadyAtTheSameTime) {
  support::ScratchDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::string log = dir.path() + "/bytes.log";
  begin({}, {{"PILOTLOG", "1"}, {"PILOTLOGFILE", log}});
  // The console is held inside a packet read by the first half of a frame
  // (the byte log shows when it has read that half) while a line comes in;
  // then the rest of the frame arrives together with a second packet.
  Bytes first = vhh::make_frame(1, 1, 0, 0x21, {0x7F, 0, 'a', 0});
  Bytes second = vhh::make_frame(1, 1, 0, 0x22, {0x7F, 0, 'H', 'i', '\r', 0});
  ASSERT_TRUE(dbg->send_raw(Bytes(first.begin(), first.begin() + 12)));
  auto deadline = Clock::now() + std::chrono::milliseconds(kWait);
  struct stat st {};
  while ((stat(log.c_str(), &st) != 0 || st.st_size < 10 + 2 * 12) && Clock::now() < deadline)
    poll(nullptr, 0, 10);
  ASSERT_GE(st.st_size, 10 + 2 * 12);
  c->type("hello\n");
  ASSERT_TRUE(dbg->send_raw(cat({Bytes(first.begin() + 12, first.end()), second})));
  ASSERT_TRUE(c->wait_for("Hi\n")) << c->out() << c->err();
  c->close_input();
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(c->out(), "probecon>From Pilot:\naprobecon>unknown command 'hello" + kHint +
                          "probecon>From Pilot:\nHi\nprobecon>probecon>\nExiting...\n");
}

TEST_F(ProbeconLine, InterruptEndsTheWait) {
  begin();
  c->interrupt();
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(c->out(), "probecon>\nExiting...\n");
}

TEST_F(ProbeconLine, InterruptEndsATrapCallThatGetsNoReply) {
  vhh::DebuggerOptions opt;
  opt.silent_traps.insert(0xA043);
  begin(opt);
  c->type("numdb\n");
  ASSERT_TRUE(dbg->wait_packets(1, kWait));
  c->interrupt();
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(c->out(), "probecon>Number of databases on card 0: 0\n\nExiting...\n");
}

TEST_F(ProbeconLine, DatabaseNameIsEmptyWhenItsCallGetsNoReply) {
  vhh::DebuggerOptions opt;
  opt.silent_traps.insert(0xA046);
  begin(opt);
  c->type("dbinfo\n");
  ASSERT_TRUE(dbg->wait_packets(2, kWait));
  // A console message comes in the reply's place: the call fails on it.
  ASSERT_TRUE(dbg->send(1, 1, 0, {0x7F, 0, 'r', 'e', 's', 'e', 't', 0}));
  ASSERT_TRUE(c->prompts(2)) << c->out();
  c->close_input();
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(c->out(), "probecon>The name of db 0 (LocalID a6c1) is \nprobecon>probecon>\nExiting...\n");
}

}  // namespace
