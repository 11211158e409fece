// A child process of a test: a program, or a function of the test run in
// a forked copy of it, with its outputs captured as it runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace support {

// Variables set on top of this process's environment.
using Env = std::vector<std::pair<std::string, std::string>>;

struct ChildOptions {
  Env env = {};
  std::string cwd = {};    // its working directory; "": this process's
  bool input = false;      // standard input on a pipe the test writes; else /dev/null
  bool merge_err = false;  // standard error into standard output, as "2>&1" does
};

// The path `name` runs as: `name` itself when it holds a slash, else the
// first executable file of that name in a folder of `path` (PATH when
// empty); "" when there is none.
std::string find_program(const std::string &name, const std::string &path = "");

// One child at a time per object. Its standard output and error are read
// on a thread of this object from the start, so a child never blocks on a
// full pipe whatever the test waits for meanwhile; out() and err() give
// what has come so far. It stays in this process's group.
class Child {
 public:
  Child();
  // A child still running is killed (SIGKILL) and reaped.
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Starts `prog` (looked up with find_program) with `argv` as its
  // arguments, argv[0] as given (empty: `prog` alone). False, with error()
  // saying why, when no child could be made or it was started before; a
  // program that cannot be run exits with 127, the reason on its standard
  // error.
  bool start(const std::string &prog, const std::vector<std::string> &argv = {},
             const ChildOptions &options = {});
  // Runs `body` in a forked copy of this process (a side with a socket list
  // and exit hook of its own) and exits with what it returns; SIGALRM ends
  // it after `limit_s` seconds. This process's stdio buffers are flushed
  // first, so nothing is written twice. False as for start.
  bool start_function(const std::function<int()> &body, unsigned limit_s = 60,
                      const ChildOptions &options = {});

  // Writes all of `bytes` to its standard input (options.input), waiting up
  // to 10 s while the pipe is full; false when that failed (the child
  // closed its end, or did not read).
  bool write_input(const std::string &bytes);
  // Closes its standard input: the child reads the end of it.
  void close_input();
  // Sends `sig` while the child runs (not after it was reaped).
  void signal(int sig);

  // Waits up to `ms` for `text` to stand `times` times in standard output
  // (wait_out) or standard error (wait_err). False at the time-out or when
  // that output ended short of it.
  bool wait_out(const std::string &text, int ms, int times = 1);
  bool wait_err(const std::string &text, int ms, int times = 1);
  // Waits up to `ms` for the child's exit, killing it
  // (SIGKILL) when it overruns, and reaps it; then collects the rest of its
  // outputs, waiting up to 5 s more while processes it left behind hold
  // them open. True when it exited by itself in time; a second call gives
  // the first one's answer.
  bool wait(int ms);
  // True once the child has ended, reaped then as by wait(); false while
  // it runs. Never waits but for the outputs of an ended child (as wait).
  bool done();

  pid_t pid() const;
  // Readable once the child has ended, for a test's own poll; -1 before
  // start and after the child was reaped.
  int pidfd() const;
  int status() const;      // the wait status; -1 until reaped
  int exit_code() const;   // the exit code; -1 until reaped, and when a signal ended it
  bool succeeded() const;  // reaped, and it exited with 0
  std::string out() const;
  std::string err() const;
  const std::string &error() const;
  // How it ended ("exit 3", "signal 9", "running") and its standard error,
  // for a failure message.
  std::string report() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool begin(const std::function<void()> &in_child, const ChildOptions &options);
  void reap();
};

}  // namespace support
