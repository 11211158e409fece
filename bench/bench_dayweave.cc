// bench_dayweave: syncs a Datebook of 1,000 appointments of mixed shapes
// (or RECORDS) into a calendar with dayweave and the stand-in calendar
// program, against the virtual handheld: once on a line paced at 57,600
// bit/s (wall time against the line time of the bytes that crossed, and the
// share of the calendar program's round trips), and unpaced at three sizes
// (CPU per record of the tool and of the calendar program, the tool's peak
// memory).
//
// usage: bench_dayweave [RECORDS]
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchrun.h"
#include "calwrap.h"  // dayweave's link, compiled in
#include "support/scratch.h"
#include "vhh/vhh.h"

namespace {

const char *kTool = HH_BINARY_DIR "/dayweave";
const std::string kStandin = HH_SOURCE_DIR "/standin";

// A Datebook of n records, cycling through the shapes the conversion knows.
std::string datebook(long n) {
  std::string out = "db name=\"DatebookDB\" type=DATA creator=date flags=0x0008\n";
  const char *shapes[] = {
      "start=09:00 end=10:00",
      "",
      "start=07:00 end=07:30 repeat=daily freq=2 until=2025-12-31 except=2025-01-03 except=2025-01-05",
      "start=18:00 end=19:30 repeat=weekly on=0x2A",
      "start=10:00 end=11:00 repeat=monthlybyday on=9 until=2026-06-30",
      "repeat=monthlybyday on=33",
      "start=12:00 end=12:45 repeat=monthlybydate freq=3",
      "repeat=yearly",
  };
  char line[512];
  for (long i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line,
                  "appt id=%ld date=2025-%02ld-%02ld %s desc=\"Appointment %ld: a text of a usual "
                  "length, with [brackets] and $dollars\"\n",
                  0x100000 + i, i % 12 + 1, i % 28 + 1, shapes[i % 8], i);
    out += line;
  }
  return out;
}

struct Run : bench::ToolRun {
  double ical_cpu_s = 0;  // the calendar program's user + system time
};

// One dayweave run against a fresh handheld holding `n` records.
Run sync_once(long n, std::uint32_t pace_bps, const std::string &dir, bool record) {
  Run run;
  vhh::Server server;
  std::string why;
  if (!server.load_fixture_text(datebook(n), &why)) {
    std::fprintf(stderr, "fixture: %s\n", why.c_str());
    return run;
  }
  vhh::Handheld hh(server, bench::line(pace_bps));
  hh.start();
  std::string port = hh.port();
  std::string cal = dir + "/bench.cal";
  std::remove(cal.c_str());
  std::string input = dir + "/input";
  std::remove(input.c_str());
  std::string path = kStandin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  static_cast<bench::ToolRun &>(run) = bench::run_tool(hh, [&] {
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0) dup2(nul, 0);
    setenv("PILOTRATE", "57600", 1);
    setenv("PATH", path.c_str(), 1);
    if (record) setenv("ICAL_RECORD", input.c_str(), 1);
    execl(kTool, "dayweave", port.c_str(), cal.c_str(), static_cast<char *>(nullptr));
  });
  // The calendar program's process tree came to us when dayweave ended
  // (it never waits for it): collect its CPU time.
  struct rusage cru {};
  int cst;
  while (wait4(-1, &cst, 0, &cru) > 0) run.ical_cpu_s += bench::seconds(cru);
  return run;
}

// Sends the commands dayweave sent, one reply each as dayweave waits for
// them, to a fresh stand-in: the time the sync spent on its calendar
// round trips. Returns the seconds, and the number of commands in *count.
double replay(const std::string &input_file, const std::string &dir, std::size_t *count) {
  std::ifstream f(input_file, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  std::vector<std::string> cmds = caltest::unwrap(s.str());
  *count = cmds.size();
  // The calendar file starts as dayweave found it: absent.
  std::remove((dir + "/bench.cal").c_str());
  std::string path = kStandin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  Tcl_Interp ical;
  const char *what = nullptr;
  if (start_link(&ical, "ical -f -", &what) != 0) return -1;
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string &c : cmds) Tcl_Eval(&ical, c.c_str());
  auto t1 = std::chrono::steady_clock::now();
  close(ical.w);
  close(ical.r);
  while (wait(nullptr) > 0) {
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  long records = 0;
  if (!bench::size_arg(argc, argv, 1000, 8, 60000, "RECORDS", &records)) return 2;
  // Orphans of our children (the calendar program) come to us.
  prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
  support::ScratchDir scratch("bench-dayweave");
  if (!scratch.ok()) {
    std::fprintf(stderr, "%s\n", scratch.error().c_str());
    return 1;
  }
  const std::string &dir = scratch.path();
  int rc = 0;

  const double bps = 57600;
  Run paced = sync_once(records, static_cast<std::uint32_t>(bps), dir, true);
  if (!paced.ok) {
    std::fprintf(stderr, "paced sync failed\n");
    rc = 1;
  }
  std::size_t commands = 0;
  double trips = replay(dir + "/input", dir, &commands);
  double line_s = static_cast<double>(paced.bytes) * 10 / bps;
  std::printf("dayweave, %ld appointments, line paced at 57,600 bit/s:\n", records);
  std::printf("  wall time             %.3f s\n", paced.wall_s);
  std::printf("  bytes on the line     %llu\n", static_cast<unsigned long long>(paced.bytes));
  std::printf("  line time             %.3f s\n", line_s);
  // Two pauses of one second each are part of every sync: after the port
  // is opened and after the switch to the agreed rate.
  std::printf("  wall / line time      %.3f without the two 1-s rate pauses (goal <= 1.05)\n",
              (paced.wall_s - 2.0) / line_s);
  std::printf("  calendar round trips  %zu commands, %.3f s, %.1f%% of the wall time without the pauses\n",
              commands, trips, 100 * trips / (paced.wall_s - 2.0));

  std::printf("dayweave, unpaced line:\n");
  std::printf("  %8s %10s %14s %16s %12s\n", "records", "wall s", "tool CPU/rec", "ical CPU/rec",
              "tool peak");
  for (long n : {records / 2, records, records * 2}) {
    Run r = sync_once(n, 0, dir, false);
    if (!r.ok) {
      std::fprintf(stderr, "unpaced sync of %ld records failed\n", n);
      rc = 1;
    }
    std::printf("  %8ld %10.3f %11.1f us %13.1f us %8ld KiB\n", n, r.wall_s,
                r.cpu_s * 1e6 / static_cast<double>(n), r.ical_cpu_s * 1e6 / static_cast<double>(n),
                r.maxrss_kb);
  }
  return rc;
}
