// bench_probecon: how much CPU probecon takes while it waits on an open,
// silent line, and how soon a raw-socket read returns after a packet has
// reached the line.
//
// usage: bench_probecon [IDLE_SECONDS [PACKETS]]   (default 10 and 200)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hhproto/socket.h"
#include "support/port.h"
#include "vhh/debugger.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *kTool = HH_BINARY_DIR "/probecon";

// User + system time of process `pid` so far, in seconds, as the kernel
// counts it for the process itself (clock ticks of /proc/PID/stat).
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  std::size_t at = close + 2;
  while (at < s.size()) {
    std::size_t sp = s.find(' ', at);
    if (sp == std::string::npos) sp = s.size();
    f.push_back(s.substr(at, sp - at));
    at = sp + 1;
  }
  // Fields 14 and 15 of the line; f[0] is field 3.
  if (f.size() < 13) return -1;
  double ticks = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// probecon on an open line with nothing to do for `idle_s` seconds.
bool idle(int idle_s) {
  vhh::Debugger dbg;
  dbg.start();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
  std::string port = dbg.port();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int nul = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (nul >= 0) dup2(nul, 2);
    execl(kTool, "probecon", port.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // The prompt: the line is open and settled, the console waits.
  char c = 0;
  pollfd p{out[0], POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1) return false;

  double before = cpu_of(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  double after = cpu_of(pid);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();

  close(in[1]);  // end of input: probecon exits
  struct rusage ru {};
  int status = 0;
  wait4(pid, &status, 0, &ru);
  close(out[0]);
  double life = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  double share = (after - before) / wall * 100;
  std::printf("probecon idle on an open line for %.1f s:\n", wall);
  std::printf("  CPU in the window    %.3f s (user + system, %.2f %% of one CPU; goal < 1 %%)\n",
              after - before, share);
  std::printf("  CPU of its whole run %.4f s (start, port settling, the wait, exit)\n", life);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && share < 1.0;
}

// Time from a packet's write on the handheld's side to the return of the
// pi_read that takes it, over `count` packets sent after random pauses.
bool wake(int count) {
  vhh::Debugger dbg;
  dbg.start();
  const char *failed = "";
  int sd = support::open_raw_port(dbg.port(), 0, &failed);
  if (sd < 0) {
    std::perror(failed);
    return false;
  }
  std::atomic<long long> sent_ns{0};
  std::vector<double> ms;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_us(0, 25000);
  for (int i = 0; i < count; ++i) {
    int us = pause_us(rng);
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      sent_ns = Clock::now().time_since_epoch().count();
      dbg.send(1, 1, 0, {0x7F, 0, 'p', 'i', 'n', 'g', 0});
    });
    unsigned char buf[64];
    int n = pi_read(sd, buf, sizeof buf);
    long long got = Clock::now().time_since_epoch().count();
    sender.join();
    if (n != 11) return false;
    ms.push_back(static_cast<double>(got - sent_ns) / 1e6);
  }
  pi_close(sd);
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  std::printf("raw-socket read, %d packets after pauses of 0 to 25 ms:\n", count);
  std::printf(
      "  wake after arrival   median %.3f ms, 99th %.3f ms, max %.3f ms"
      " (goal: within one 10-ms port read)\n",
      at(0.5), at(0.99), ms.back());
  return ms.back() < 10.0;
}

}  // namespace

int main(int argc, char **argv) {
  int idle_s = 10, packets = 200;
  if (argc > 1) idle_s = std::atoi(argv[1]);
  if (argc > 2) packets = std::atoi(argv[2]);
  if (argc > 3 || idle_s < 1 || idle_s > 3600 || packets < 1 || packets > 100000) {
    std::fprintf(stderr, "usage: %s [IDLE_SECONDS [PACKETS]]\n", argv[0]);
    return 2;
  }
  bool ok = idle(idle_s);
  ok = wake(packets) && ok;
  return ok ? 0 : 1;
}
