// Runs a tool against the virtual handheld: fork and exec with the port
// filled in, both outputs captured, a hard time-out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "vhh/vhh.h"

extern char **environ;

namespace vhh {

namespace {

std::string replace_port(std::string arg, const std::string &port) {
  const std::string key = "@PORT@";
  for (std::size_t at = arg.find(key); at != std::string::npos; at = arg.find(key, at + port.size()))
    arg.replace(at, key.size(), port);
  return arg;
}

// The signals a caller may pass on to the tool's group.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};

// Holds the passed-on signals back on this thread while it lives (and from
// any thread started meanwhile), when `on`.
class HoldSignals {
 public:
  explicit HoldSignals(bool on) : on_(on) {
    if (!on_) return;
    sigset_t set;
    sigemptyset(&set);
    for (int s : kPassedOn) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~HoldSignals() { release(); }
  HoldSignals(const HoldSignals &) = delete;
  HoldSignals &operator=(const HoldSignals &) = delete;
  void release() {
    if (on_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    on_ = false;
  }
  const sigset_t &old() const { return old_; }

 private:
  bool on_;
  sigset_t old_{};
};

// Waits until the child has ended, leaving it unreaped (its ID, and so its
// group's, cannot be taken by another process meanwhile). False when it
// has not ended by the deadline; without a deadline it waits as long as it
// takes.
bool await_exit(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    for (;;) {
      int ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      }
      pollfd p{pfd, POLLIN, 0};
      int r = poll(&p, 1, ms);
      if (r > 0 || (r == 0 && deadline && Clock::now() >= *deadline)) {
        close(pfd);
        return r > 0;
      }
      if (r < 0 && errno != EINTR) break;
    }
    close(pfd);
  }
  // No process descriptor (an old kernel): wait without a time limit.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

RunResult run_tool(const std::vector<std::string> &argv,
                   const std::vector<std::pair<std::string, std::string>> &env, Handheld &hh, int timeout_ms,
                   const std::string &cwd, std::atomic<pid_t> *group) {
  using Clock = std::chrono::steady_clock;
  RunResult res;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Held from here, so that a link thread started now never takes them
  // and none arrives between the fork and the recording of the group.
  HoldSignals hold(group != nullptr);
  hh.start();
  if (argv.empty()) {
    res.status = 127;
    res.err = "run_tool: no program\n";
    return res;
  }

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed (the link thread may hold locks).
  std::vector<std::string> args;
  for (const auto &a : argv) args.push_back(replace_port(a, hh.port()));
  std::map<std::string, std::string> vars;
  for (char **e = environ; *e; ++e) {
    const char *eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto &[k, v] : env) vars[k] = v;
  std::vector<std::string> envs;
  for (const auto &[k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char *> cargv, cenv;
  for (auto &a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto &e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    res.status = 127;
    res.err = std::string("run_tool: pipe: ") + std::strerror(errno) + "\n";
    return res;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    res.status = 127;
    res.err = std::string("run_tool: pipe: ") + std::strerror(errno) + "\n";
    return res;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so a time-out also ends its children
    if (group) {
      // The caller's handlers are not the tool's: one caught now would
      // be lost, as exec would reset it only later.
      for (int s : kPassedOn) {
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) signal(s, SIG_DFL);
      }
      sigprocmask(SIG_SETMASK, &hold.old(), nullptr);
    }
    int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nul >= 0) dup2(nul, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execvpe(cargv[0], cargv.data(), cenv.data());
    const char msg[] = "run_tool: exec failed\n";
    ssize_t w = write(2, msg, sizeof msg - 1);
    (void)w;
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    const int e = errno;
    close(out[0]);
    close(err[0]);
    res.status = 127;
    res.err = std::string("run_tool: fork: ") + std::strerror(e) + "\n";
    return res;
  }
  setpgid(pid, pid);
  if (group) group->store(pid);
  hold.release();

  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto now = Clock::now();
    if (now >= deadline) {
      res.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    int r = poll(p, 2, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      res.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  // A tool may close its outputs and run on: the time-out holds here too.
  if (!res.timed_out && !await_exit(pid, deadline)) {
    res.timed_out = true;
    kill(-pid, SIGKILL);
  }
  if (res.timed_out) await_exit(pid, std::nullopt);
  if (group) group->store(0);  // before the reaping frees the ID
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    res.exited = true;
    res.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res.status = 128 + WTERMSIG(st);
  }

  // The tool is gone, so the line is closed and the session ends soon; a
  // tool that never opened the line leaves a handheld waiting: stop it.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (!hh.line_opened() || !hh.join(static_cast<int>(std::clamp<long long>(left, 0, 3000)))) hh.stop();
  return res;
}

}  // namespace vhh
