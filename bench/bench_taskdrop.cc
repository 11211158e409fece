// bench_taskdrop: installs 2,000 lines with taskdrop against the virtual
// handheld, once on an unpaced line and once on a line paced at 57,600 bit/s,
// and prints the time, CPU and memory figures of the sync.
//
// usage: bench_taskdrop [LINES]
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "benchrun.h"
#include "support/scratch.h"
#include "vhh/vhh.h"

namespace {

const char *kTool = HH_BINARY_DIR "/taskdrop";

struct Run : bench::ToolRun {
  std::size_t records = 0;  // records the handheld holds afterwards
};

// Runs taskdrop on `file` against a fresh virtual handheld.
Run sync_once(const std::string &file, std::uint32_t pace_bps) {
  vhh::Server server;
  vhh::Handheld hh(server, bench::line(pace_bps));
  hh.start();
  std::string port = hh.port();
  Run run;
  static_cast<bench::ToolRun &>(run) = bench::run_tool(hh, [&] {
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);  // 2,000 "desc:" lines
    }
    setenv("PILOTRATE", "57600", 1);
    execl(kTool, "taskdrop", port.c_str(), file.c_str(), static_cast<char *>(nullptr));
  });
  run.records = server.records("ToDoDB").size();
  return run;
}

// How late a short sleep wakes on this machine, in microseconds: the
// virtual handheld paces its line with such sleeps, about four per record.
double sleep_overshoot_us() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  using Clock = std::chrono::steady_clock;
  double total = 0;
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    auto until = Clock::now() + std::chrono::microseconds(2780);  // one acknowledgement
    std::this_thread::sleep_until(until);
    total += std::chrono::duration<double, std::micro>(Clock::now() - until).count();
  }
  return total / n;
}

}  // namespace

int main(int argc, char **argv) {
  long lines = 0;
  if (!bench::size_arg(argc, argv, 2000, 1, 100000, "LINES", &lines)) return 2;

  support::ScratchDir dir("bench");
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  std::string file = dir.at("todo.txt");
  {
    std::ofstream out(file);
    for (long i = 0; i < lines; ++i) out << "Benchmark task number " << i << ", a line of text\n";
  }

  int rc = 0;
  Run fast = sync_once(file, 0);
  if (!fast.ok || fast.records != static_cast<std::size_t>(lines)) {
    std::fprintf(stderr, "unpaced sync failed (%zu records)\n", fast.records);
    rc = 1;
  }
  std::printf("taskdrop, %ld lines, unpaced line:\n", lines);
  std::printf("  wall time          %.3f s\n", fast.wall_s);
  std::printf("  records per second %.0f\n", static_cast<double>(lines) / fast.wall_s);
  std::printf("  CPU per record     %.1f us\n", fast.cpu_s * 1e6 / static_cast<double>(lines));
  std::printf("  peak memory        %ld KiB\n", fast.maxrss_kb);
  std::printf("  bytes on the line  %llu\n", static_cast<unsigned long long>(fast.bytes));

  const double bps = 57600;
  Run paced = sync_once(file, static_cast<std::uint32_t>(bps));
  if (!paced.ok || paced.records != static_cast<std::size_t>(lines)) {
    std::fprintf(stderr, "paced sync failed (%zu records)\n", paced.records);
    rc = 1;
  }
  double line_s = static_cast<double>(paced.bytes) * 10 / bps;
  double ratio = paced.wall_s / line_s;
  std::printf("taskdrop, %ld lines, line paced at 57,600 bit/s:\n", lines);
  std::printf("  wall time          %.3f s\n", paced.wall_s);
  std::printf("  bytes on the line  %llu\n", static_cast<unsigned long long>(paced.bytes));
  std::printf("  line time          %.3f s\n", line_s);
  std::printf("  wall / line time   %.3f (goal <= 1.05)\n", ratio);
  // Two pauses of one second each are part of every sync: after the port
  // is opened and after the switch to the agreed rate.
  std::printf("  without the two 1-s rate pauses %.3f\n", (paced.wall_s - 2.0) / line_s);
  double over = sleep_overshoot_us();
  std::printf(
      "  this machine wakes %.0f us late from a short sleep; the paced line sleeps\n"
      "  about 4 times per record, so %.2f s of the wall time is pacing error\n",
      over, over * 4 * static_cast<double>(lines) / 1e6);

  return rc;
}
