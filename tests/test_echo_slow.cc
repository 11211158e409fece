// echodial with nothing answering on the line: the real wait of its 140
// wakeup transmissions, 0.4 s apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *kMaster = "/dev/ptyp9";
const char *kSlave = "/dev/ttyp9";

bool is_symlink(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The linked pair under the fixed names, for the length of one test.
class SocatPair {
 public:
  // Test runs of other build trees use the same fixed names: the pair is
  // taken under an exclusive lock on /dev for its lifetime.
  SocatPair() {
    devlock_ = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (devlock_ >= 0)
      while (flock(devlock_, LOCK_EX) < 0 && errno == EINTR) {
      }
  }

  ::testing::AssertionResult start() {
    if (std::system("command -v socat >/dev/null 2>&1") != 0)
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

  ~SocatPair() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (errpipe_ >= 0) close(errpipe_);
    if (is_symlink(kMaster)) unlink(kMaster);
    if (is_symlink(kSlave)) unlink(kSlave);
    if (devlock_ >= 0) close(devlock_);
  }

 private:
  pid_t pid_ = -1;
  int errpipe_ = -1;
  int devlock_ = -1;
};

// Counts the whole SLP frames of type 2 (PADP) with a good header checksum.
int count_padp_frames(const std::vector<std::uint8_t> &b) {
  int frames = 0;
  std::size_t i = 0;
  while (i + 10 <= b.size()) {
    if (b[i] != 0xBE || b[i + 1] != 0xEF || b[i + 2] != 0xED) {
      ++i;
      continue;
    }
    unsigned sum = 0;
    for (int k = 0; k < 9; ++k) sum += b[i + k];
    if ((sum & 0xFF) != b[i + 9]) {
      ++i;
      continue;
    }
    std::size_t dlen = static_cast<std::size_t>(b[i + 6]) << 8 | b[i + 7];
    if (i + 12 + dlen > b.size()) break;
    if (b[i + 5] == 2) ++frames;
    i += 12 + dlen;
  }
  return frames;
}

TEST(EchoDialSlow, NothingAnsweringTimesOutAfter140Wakeups) {
  SocatPair pair;
  ASSERT_TRUE(pair.start());

  // Read what reaches the listener's end, answering nothing.
  int line = open(kMaster, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(line, 0);
  termios t;
  ASSERT_EQ(tcgetattr(line, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(line, TCSANOW, &t), 0);

  char tmpl[] = "/tmp/hh-echo-slow-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string err_path = std::string(tmpl) + "/dial.err";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDWR);
    if (e < 0 || n < 0) _exit(126);
    dup2(n, 0);
    dup2(n, 1);
    dup2(e, 2);
    execl(HH_BINARY_DIR "/echodial", "echodial", static_cast<char *>(nullptr));
    _exit(127);
  }
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pfd, 0);

  std::vector<std::uint8_t> seen;
  bool exited = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{line, POLLIN, 0}, {pfd, POLLIN, 0}};
    if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      std::uint8_t buf[4096];
      ssize_t n = read(line, buf, sizeof buf);
      if (n > 0) seen.insert(seen.end(), buf, buf + n);
    }
    if (p[1].revents & POLLIN) exited = true;
  }
  if (!exited) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pfd);
  // Bytes still in flight through socat.
  for (;;) {
    pollfd p{line, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    std::uint8_t buf[4096];
    ssize_t n = read(line, buf, sizeof buf);
    if (n <= 0) break;
    seen.insert(seen.end(), buf, buf + n);
  }
  close(line);

  ASSERT_TRUE(exited) << "echodial did not give up";
  std::ifstream in(err_path);
  std::stringstream err;
  err << in.rdbuf();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err.str(), std::string("pi_connect: ") + std::strerror(ETIMEDOUT) + "\n");
  EXPECT_EQ(count_padp_frames(seen), 140);
  std::system((std::string("rm -rf '") + tmpl + "'").c_str());
}

}  // namespace
