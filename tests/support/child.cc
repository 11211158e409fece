/*
 * Runs a program or a function in a forked child and collects its output while the test goes on.
 * start and start_function each hand begin a closure to run after the fork; begin makes the pipes,
 * forks, and starts a reader thread that appends to the text buffers under a mutex and wakes
 * wait_text. The child's end is seen through a pidfd: wait and done poll it, reap takes the wait
 * status, and finish_outputs then lets the reader drain and joins it. A status of -1 means not yet
 * reaped, and the guards on killing and waiting rest on it.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char **environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// How long an ended child's outputs may stay open in processes it left.
constexpr int kOutputGraceMs = 5000;

constexpr int kOut = 0, kErr = 1;

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Milliseconds left until `deadline` for poll, at least 0.
int left_ms(Clock::time_point deadline) {
  // duration_cast drops the fraction: with 0.4 ms left it gives 0, and the added 1 makes poll
  // sleep up to 1 ms instead of spinning until the deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

// Counts matches that do not overlap: "aaaa" holds "aa" twice. An empty text returns 0 at once,
// since the search would not move past it.
std::size_t count(const std::string &in, const std::string &text) {
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) n++;
  return n;
}

// Writes all of `text` to descriptor 2 of a forked child (no allocation).
void say(const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string find_program(const std::string &name, const std::string &path) {
  if (name.find('/') != std::string::npos) return name;
  const char *env = std::getenv("PATH");
  std::string dirs = !path.empty() ? path : env ? env : "/usr/bin:/bin";
  std::size_t at = 0;
  for (;;) {
    std::size_t end = dirs.find(':', at);
    std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // An empty entry means the current folder: for "ls", ":/bin" tries "./ls" and then "/bin/ls".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return "";
    at = end + 1;
  }
}

struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;
  int status = -1;
  bool in_time = false;  // what the first wait() found
  int input = -1;        // the write end of its standard input
  std::string error;

  // The reader thread and what it has read, under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  std::string text[2];
  bool open[2] = {false, false};
  // Used without the lock: begin sets these before the thread starts, then the reader alone
  // touches them until finish_outputs has joined it.
  int fd[2] = {-1, -1};
  int stop[2] = {-1, -1};  // written to end the reader
  std::thread reader;

  void read_outputs();
  bool wait_text(int which, const std::string &text, int ms, int times);
  void finish_outputs(int grace_ms);
};

// Reads both outputs until each has ended or `stop` becomes readable.
void Child::State::read_outputs() {
  for (;;) {
    pollfd p[3];
    int which[3];
    nfds_t n = 0;
    for (int i : {kOut, kErr})
      if (fd[i] >= 0) {
        p[n] = {fd[i], POLLIN, 0};
        which[n++] = i;
      }
    if (n == 0) break;
    p[n] = {stop[0], POLLIN, 0};
    // No time-out: the owner ends this wait through `stop`.
    int r = poll(p, n + 1, -1);
    if (r < 0 && errno == EINTR) continue;
    // Stop is looked at before the outputs, so bytes that arrive together with it stay unread.
    // That is why finish_outputs gives its grace time before it writes to stop.
    if (r < 0 || p[n].revents) break;
    for (nfds_t k = 0; k < n; k++) {
      if (!p[k].revents) continue;
      char buf[4096];
      ssize_t got = read(p[k].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (got > 0) {
        text[which[k]].append(buf, static_cast<std::size_t>(got));
      } else {
        close_fd(fd[which[k]]);
        open[which[k]] = false;
      }
      cv.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  open[kOut] = open[kErr] = false;
  cv.notify_all();
}

bool Child::State::wait_text(int which, const std::string &want, int ms, int times) {
  std::unique_lock<std::mutex> lock(mu);
  // An ended output also stops the wait, so the text is counted again below and that count alone
  // decides the answer.
  auto enough = [&] { return count(text[which], want) >= static_cast<std::size_t>(times) || !open[which]; };
  cv.wait_for(lock, std::chrono::milliseconds(ms), enough);
  return count(text[which], want) >= static_cast<std::size_t>(times);
}

// Lets the reader take what is left for up to grace_ms, then ends it.
void Child::State::finish_outputs(int grace_ms) {
  if (!reader.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(grace_ms), [&] { return !open[kOut] && !open[kErr]; });
  }
  char c = 0;
  // The read end stays open until after the join, so this write raises no SIGPIPE when the reader
  // has already returned.
  if (write(stop[1], &c, 1) < 0) {
  }
  reader.join();
  for (int i : {kOut, kErr}) close_fd(fd[i]);
  close_fd(stop[0]);
  close_fd(stop[1]);
}

Child::Child() : s_(std::make_unique<State>()) {}

Child::~Child() {
  if (s_->pid > 0 && s_->status == -1) {
    kill(s_->pid, SIGKILL);
    reap();
  }
  // Destroying a thread that is still joinable would terminate the process, so a reader that wait
  // did not end is joined here, without grace time.
  s_->finish_outputs(0);
  close_fd(s_->input);
}

bool Child::begin(const std::function<void()> &in_child, const ChildOptions &options) {
  State &s = *s_;
  if (s.pid > 0) {
    s.error = "a child was started before";
    return false;
  }
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto fail = [&](const char *what) {
    s.error = std::string(what) + ": " + std::strerror(errno);
    for (int *p : {out, err, in, s.stop})
      for (int i : {0, 1}) close_fd(p[i]);
    return false;
  };
  // With merge_err no second pipe is made: err stays -1, the reader skips it and wait_err returns
  // without waiting.
  if (pipe2(out, O_CLOEXEC) != 0 || (!options.merge_err && pipe2(err, O_CLOEXEC) != 0) ||
      pipe2(s.stop, O_CLOEXEC) != 0)
    return fail("pipe");
  if (options.input ? pipe2(in, O_CLOEXEC) != 0 : (in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)
    return fail(options.input ? "pipe" : "/dev/null");
  const std::string cannot_cd = "cannot change to " + options.cwd + "\n";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(options.merge_err ? out[1] : err[1], STDERR_FILENO) < 0)
      _exit(126);
    // A forked function keeps what it inherits: not the pipes' other ends.
    for (int *p : {out, err, in, s.stop})
      for (int i : {0, 1})
        if (p[i] > STDERR_FILENO) close(p[i]);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      say(cannot_cd);
      _exit(127);
    }
    in_child();
    _exit(127);
  }
  s.pid = pid;
  // The child's ends must be closed here: while this process holds a write end, the reader sees no
  // end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (options.input) {
    s.input = in[1];
    // Only this end becomes non-blocking; the child's reads still block. A full pipe then gives
    // EAGAIN, which lets write_input poll against its deadline.
    fcntl(s.input, F_SETFL, fcntl(s.input, F_GETFL) | O_NONBLOCK);
  }
  s.fd[kOut] = out[0];
  s.fd[kErr] = err[0];
  s.open[kOut] = true;
  s.open[kErr] = err[0] >= 0;
  s.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  s.reader = std::thread([&s] { s.read_outputs(); });
  // The child already runs at this point, so it is killed and reaped before the failure is
  // returned; the recorded status makes a later wait return false at once.
  if (s.pidfd < 0) {
    s.error = std::string("pidfd_open: ") + std::strerror(errno);
    kill(pid, SIGKILL);
    reap();
    return false;
  }
  return true;
}

bool Child::start(const std::string &prog, const std::vector<std::string> &argv,
                  const ChildOptions &options) {
  // Everything the child needs is made before the fork: a threaded process's
  // child may only make async-signal-safe calls until it execs.
  std::string path;
  for (const auto &[k, v] : options.env)
    if (k == "PATH") path = v;
  const std::string program = find_program(prog, path);
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{prog} : argv;
  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e) {
    // A variable is replaced on its whole name: for the key PA, "PATH=/bin" matches the two
    // letters but has T where = must stand, so it is kept.
    bool replaced = false;
    for (const auto &kv : options.env)
      replaced = replaced ||
                 (std::strncmp(*e, kv.first.c_str(), kv.first.size()) == 0 && (*e)[kv.first.size()] == '=');
    if (!replaced) vars.push_back(*e);
  }
  for (const auto &[k, v] : options.env) vars.push_back(k + "=" + v);
  std::vector<char *> cargv, cenv;
  for (auto &a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto &v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  const std::string cannot = "cannot run " + prog + "\n";
  return begin(
      [&] {
        if (!program.empty()) execve(program.c_str(), cargv.data(), cenv.data());
        say(cannot);
      },
      options);
}

bool Child::start_function(const std::function<int()> &body, unsigned limit_s, const ChildOptions &options) {
  return begin(
      [&] {
        for (const auto &[k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
        alarm(limit_s);
        int rc = body();
        // _exit does not flush stdio, so the body's output is flushed first; exit handlers copied
        // from the parent do not run.
        std::fflush(nullptr);
        _exit(rc);
      },
      options);
}

bool Child::write_input(const std::string &bytes) {
  if (s_->input < 0) return false;
  // A child that closed its end makes the write fail with EPIPE: the
  // signal that comes with it is held back here and taken off.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(s_->input, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{s_->input, POLLOUT, 0};
      // A poll that returns nothing ends the loop only once the deadline has passed; an
      // interrupted one goes back to the write.
      if (poll(&p, 1, left_ms(deadline)) <= 0 && Clock::now() >= deadline) break;
    } else if (!(n < 0 && errno == EINTR)) {
      if (errno == EPIPE) {
        // The pending SIGPIPE is consumed before the old mask returns, or unblocking would deliver
        // it and could end the test run. The zero time-out keeps this from blocking when none is
        // pending.
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return done == bytes.size();
}

void Child::close_input() { close_fd(s_->input); }

void Child::signal(int sig) {
  // An ended child keeps its pid until it is reaped, so before that the signal cannot reach an
  // unrelated process.
  if (s_->pid > 0 && s_->status == -1) kill(s_->pid, sig);
}

bool Child::wait_out(const std::string &text, int ms, int times) {
  return s_->wait_text(kOut, text, ms, times);
}
bool Child::wait_err(const std::string &text, int ms, int times) {
  return s_->wait_text(kErr, text, ms, times);
}

void Child::reap() {
  int st = 0;
  while (waitpid(s_->pid, &st, 0) < 0 && errno == EINTR) {
  }
  s_->status = st;
  close_fd(s_->pidfd);
}

bool Child::wait(int ms) {
  State &s = *s_;
  if (s.pid <= 0) return false;  // never started: nothing to wait for
  if (s.status != -1) return s.in_time;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  int r;
  for (;;) {
    pollfd p{s.pidfd, POLLIN, 0};
    r = poll(&p, 1, left_ms(deadline));
    // A readable pidfd reports the exit without reaping, so the kill below still aims at this
    // child. A poll error other than EINTR is treated like an overrun.
    if (r > 0 || (r == 0 && Clock::now() >= deadline)) break;
    if (r < 0 && errno != EINTR) break;
  }
  s.in_time = r > 0;
  if (!s.in_time) kill(s.pid, SIGKILL);
  reap();
  s.finish_outputs(kOutputGraceMs);
  return s.in_time;
}

bool Child::done() {
  State &s = *s_;
  if (s.pid <= 0 || s.status != -1) return true;
  pollfd p{s.pidfd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  wait(0);
  return true;
}

pid_t Child::pid() const { return s_->pid; }
int Child::pidfd() const { return s_->pidfd; }
int Child::status() const { return s_->status; }
// On Linux an exit with 3 is stored as 768 and read back as 3; a child ended by signal 9 gives -1.
int Child::exit_code() const {
  return s_->status != -1 && WIFEXITED(s_->status) ? WEXITSTATUS(s_->status) : -1;
}
bool Child::succeeded() const { return exit_code() == 0; }

std::string Child::out() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->text[kOut];
}

std::string Child::err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->text[kErr];
}

const std::string &Child::error() const { return s_->error; }

std::string Child::report() const {
  std::string how = s_->status == -1          ? "running"
                    : WIFEXITED(s_->status)   ? "exit " + std::to_string(WEXITSTATUS(s_->status))
                    : WIFSIGNALED(s_->status) ? "signal " + std::to_string(WTERMSIG(s_->status))
                                              : "status " + std::to_string(s_->status);
  return how + ", stderr:\n" + err();
}

}  // namespace support
