// One tool run against a started virtual handheld, timed as a whole: the
// shared measuring part of the benchmarks; and their shared start (the
// size argument; the scratch directory is the tests' support::ScratchDir).
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vhh/vhh.h"

namespace bench {

// The benchmark's size: argv[1] as a decimal number from `lo` to `hi`, or
// `dflt` without one. False after the usage line ("usage: PROG [WHAT]")
// for anything else.
inline bool size_arg(int argc, char **argv, long dflt, long lo, long hi, const char *what, long *size) {
  *size = dflt;
  if (argc < 2) return true;
  char *end = nullptr;
  *size = std::strtol(argv[1], &end, 10);
  if (*end || *size < lo || *size > hi) {
    std::fprintf(stderr, "usage: %s [%s]\n", argv[0], what);
    return false;
  }
  return true;
}

// User + system seconds of a rusage.
inline double seconds(const struct rusage &ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct ToolRun {
  bool ok = false;          // exited with 0 and the sync ended with End-of-Sync
  double wall_s = 0;        // from starting the tool to the end of the sync
  double cpu_s = 0;         // user + system time of the tool
  long maxrss_kb = 0;       // peak resident memory of the tool
  std::uint64_t bytes = 0;  // bytes that crossed the line, both directions
};

// The line of a benchmark's handheld: no frame record kept, paced at
// `pace_bps` bit/s (0: unpaced), 57,600 bit/s offered to the tool.
inline vhh::LinkOptions line(std::uint32_t pace_bps) {
  vhh::LinkOptions opt;
  opt.record_frames = false;
  opt.pace_bps = pace_bps;
  opt.offer_rate = 57600;
  return opt;
}

// Forks, runs `exec` in the child (it sets the child up and execs the tool;
// returning means it failed), waits for the tool and then for the sync to
// end.
template <class Exec>
ToolRun run_tool(vhh::Handheld &hh, Exec exec) {
  ToolRun run;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    exec();
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) < 0) return run;
  bool ended = hh.wait(600000);
  auto t1 = std::chrono::steady_clock::now();
  run.ok =
      ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && hh.end_reason() == vhh::EndReason::EndOfSync;
  run.wall_s = std::chrono::duration<double>(t1 - t0).count();
  run.cpu_s = seconds(ru);
  run.maxrss_kb = ru.ru_maxrss;
  vhh::LinkStats st = hh.stats();
  run.bytes = st.bytes_received + st.bytes_sent;
  return run;
}

}  // namespace bench
