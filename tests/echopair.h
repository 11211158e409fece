// The socket test pair's line: a linked pseudo-terminal pair made by socat
// under the programs' fixed device names.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/child.h"

namespace echopair {

inline const char *const kMaster = "/dev/ptyp9";
inline const char *const kSlave = "/dev/ttyp9";

inline bool have_socat() { return !support::find_program("socat").empty(); }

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
    if (!socat_.start("socat", {"socat", "-d", "-d", "pty,raw,echo=0,link=/dev/ptyp9",
                                "pty,raw,echo=0,link=/dev/ttyp9"}))
      return ::testing::AssertionFailure() << "socat: " << socat_.error();
    // socat reports "starting data transfer loop" once both ends stand.
    bool ready = socat_.wait_err("starting data transfer loop", 10000);
    if (!ready || !is_symlink(kMaster) || !is_symlink(kSlave))
      return ::testing::AssertionFailure() << "socat did not set up the pair: " << socat_.err();
    return ::testing::AssertionSuccess();
  }

  // The lock goes last, after the links are gone.
  ~SocatPair() {
    socat_.signal(SIGTERM);
    socat_.wait(10000);
    if (is_symlink(kMaster)) unlink(kMaster);
    if (is_symlink(kSlave)) unlink(kSlave);
  }

 private:
  DevLock lock_;
  support::Child socat_;
};

}  // namespace echopair
