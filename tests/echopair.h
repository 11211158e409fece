// The socket test pair's line: a linked pseudo-terminal pair made by socat
// under the programs' fixed device names.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace echopair {

inline const char *const kMaster = "/dev/ptyp9";
inline const char *const kSlave = "/dev/ttyp9";

inline bool have_socat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

inline bool is_symlink(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Test runs of other build trees use the same fixed names: they are taken
// under an exclusive lock on /dev, held for the lifetime of this object.
struct DevLock {
  int fd = -1;
  DevLock() {
    fd = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
      while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
      }
  }
  ~DevLock() {
    if (fd >= 0) close(fd);
  }
  DevLock(const DevLock &) = delete;
  DevLock &operator=(const DevLock &) = delete;
};

// The linked pair under the fixed names, for the length of one test.
class SocatPair {
 public:
  // Starts socat and waits for its ready line, then for both links.
  ::testing::AssertionResult start() {
    if (!have_socat())
      return ::testing::AssertionFailure()
             << "socat is not installed: run scripts/setup.sh (Debian package socat)";
    if (access(kMaster, F_OK) == 0 || access(kSlave, F_OK) == 0)
      return ::testing::AssertionFailure()
             << kMaster << " or " << kSlave << " already exists: another pair is running";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
    pid_ = fork();
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork";
    if (pid_ == 0) {
      dup2(fds[1], 2);
      int n = open("/dev/null", O_RDWR);
      dup2(n, 0);
      dup2(n, 1);
      execlp("socat", "socat", "-d", "-d", "pty,raw,echo=0,link=/dev/ptyp9",
             "pty,raw,echo=0,link=/dev/ttyp9", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // socat reports "starting data transfer loop" once both ends stand.
    std::string log;
    bool ready = false;
    char buf[512];
    while (!ready) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, static_cast<size_t>(n));
      ready = log.find("starting data transfer loop") != std::string::npos;
    }
    errpipe_ = fds[0];
    if (!ready || !is_symlink(kMaster) || !is_symlink(kSlave))
      return ::testing::AssertionFailure() << "socat did not set up the pair: " << log;
    return ::testing::AssertionSuccess();
  }

  // The lock goes last, after the links are gone.
  ~SocatPair() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (errpipe_ >= 0) close(errpipe_);
    if (is_symlink(kMaster)) unlink(kMaster);
    if (is_symlink(kSlave)) unlink(kSlave);
  }

 private:
  DevLock lock_;
  pid_t pid_ = -1;
  int errpipe_ = -1;
};

}  // namespace echopair
