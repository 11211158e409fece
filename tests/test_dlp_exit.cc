// A program that exits right after accepting still ends the sync: the exit
// hook closes the socket, and the close sends End-of-Sync once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "hhproto/dlp.h"
#include "hhproto/socket.h"
#include "support/child.h"
#include "support/port.h"
#include "vhh/server.h"
#include "vhh/vhh.h"

namespace {

// Runs body in a child process that accepts the handheld on port and then
// returns from main by exit(); gives the child's exit code (-1 when a
// signal ended it).
int run_child(vhh::Handheld &hh, void (*body)(int sd)) {
  std::string port = hh.port();
  support::Child child;
  bool started = child.start_function([&] {
    int sd = support::open_port(port, support::Upto::Accepted);
    if (sd < 0) std::exit(3);
    body(sd);
    std::exit(0);  // the socket is still open: the exit hook closes it
    return 0;
  });
  EXPECT_TRUE(started) << child.error();
  // The child forks from a process without the link thread; start it now.
  hh.start();
  hh.join(30000);
  // The line closes a moment before the child is gone: wait for its exit
  // (at most 30 s), then kill a child that hangs.
  EXPECT_TRUE(child.wait(30000)) << child.report();
  return child.exit_code();
}

TEST(DlpExitHook, ExitAfterAcceptEndsTheSyncOnce) {
  vhh::Server server;
  vhh::LinkOptions o;
  o.linger_ms = 1000;
  vhh::Handheld hh(server, o);
  EXPECT_EQ(run_child(hh, [](int) {}), 0);
  EXPECT_EQ(server.end_of_sync_count(), 1u);
  EXPECT_EQ(server.end_of_sync_code(), 0);
  EXPECT_EQ(server.count(0x2F), 1u);
}

TEST(DlpExitHook, EndedSyncIsNotEndedAgainAtExit) {
  vhh::Server server;
  vhh::LinkOptions o;
  o.linger_ms = 1000;
  vhh::Handheld hh(server, o);
  EXPECT_EQ(run_child(hh,
                      [](int sd) {
                        if (dlp_OpenConduit(sd) != 0 || dlp_EndOfSync(sd, dlpEndCodeNormal) != 0)
                          std::exit(4);
                      }),
            0);
  EXPECT_EQ(server.count(0x2E), 1u);
  EXPECT_EQ(server.count(0x2F), 1u);
  EXPECT_EQ(server.end_of_sync_code(), 0);
}

}  // namespace
