// The socket test pair run against each other over a linked pseudo-terminal
// pair made by socat under the programs' fixed names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const char *kMaster = "/dev/ptyp9";
const char *kSlave = "/dev/ttyp9";

bool have_socat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One program started with its output in files; waited for with a pidfd.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  std::string out_path, err_path;
  int status = -1;

  void start(const std::string &prog, const std::vector<std::pair<std::string, std::string>> &env,
             const std::string &dir, const std::string &tag) {
    out_path = dir + "/" + tag + ".out";
    err_path = dir + "/" + tag + ".err";
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || n < 0) _exit(126);
      dup2(n, 0);
      dup2(o, 1);
      dup2(e, 2);
      for (auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      execl(prog.c_str(), prog.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
  }

  // Waits up to ms milliseconds for the exit; kills the program when it
  // overruns. Returns true when it exited by itself.
  bool wait(int ms) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    bool in_time = r > 0;
    if (!in_time) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(pidfd);
    pidfd = -1;
    return in_time;
  }

  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  std::string out() const { return slurp(out_path); }
  std::string err() const { return slurp(err_path); }
};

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

std::string make_dir() {
  char tmpl[] = "/tmp/hh-echo-XXXXXX";
  const char *d = mkdtemp(tmpl);
  return d ? d : "";
}

const std::string kListen = HH_BINARY_DIR "/echolisten";
const std::string kDial = HH_BINARY_DIR "/echodial";

struct PairCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> listen_env;
  std::vector<std::pair<std::string, std::string>> dial_env;
  bool traced;
};

class EchoPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(EchoPair, ExchangeOneMessageEachWay) {
  const PairCase &c = GetParam();
  SocatPair pair;
  ASSERT_TRUE(pair.start());
  std::string dir = make_dir();
  ASSERT_FALSE(dir.empty());

  // Start the listener and let it open its end before the dialer's first
  // wakeup, so no stale wakeups pile up ahead of it.
  char target[64] = {};
  ASSERT_GT(readlink(kMaster, target, sizeof target - 1), 0);
  int ino = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(inotify_add_watch(ino, target, IN_OPEN), 0);
  Child listen, dial;
  listen.start(kListen, c.listen_env, dir, "listen");
  pollfd p{ino, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "echolisten never opened " << kMaster;
  close(ino);
  dial.start(kDial, c.dial_env, dir, "dial");

  EXPECT_TRUE(dial.wait(60000)) << "echodial hung";
  EXPECT_TRUE(listen.wait(60000)) << "echolisten hung";
  EXPECT_EQ(listen.out(), "Sent from client\n");
  EXPECT_EQ(dial.out(), "Sent from server\n");
  EXPECT_EQ(listen.exit_code(), 0) << listen.err();
  EXPECT_EQ(dial.exit_code(), 0) << dial.err();
  if (c.traced) {
    EXPECT_NE(listen.err().find(": AbortSync\nResult: Whatever\n"), std::string::npos)
        << listen.err();
    EXPECT_NE(dial.err().find(": AbortSync\nResult: Whatever\n"), std::string::npos)
        << dial.err();
    // The sync is abandoned: neither side sends End-of-Sync on its way out.
    EXPECT_EQ(listen.err().find("EndOfSync"), std::string::npos) << listen.err();
    EXPECT_EQ(dial.err().find("EndOfSync"), std::string::npos) << dial.err();
  } else {
    EXPECT_EQ(listen.err(), "");
    EXPECT_EQ(dial.err(), "");
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoPair,
    ::testing::Values(PairCase{"Plain", {}, {}, false},
                      // The listener agrees to the dialer's 38,400 and both
                      // switch the line after the handshake.
                      PairCase{"RateChangeTraced",
                               {{"PILOTRATE", "57600"}, {"PILOTDLP", "1"}},
                               {{"PILOTDLP", "1"}},
                               true}),
    [](const auto &info) { return std::string(info.param.name); });

// Without the pair the fixed devices do not exist: each program reports the
// step that opens its port and exits with 1.
TEST(EchoDevice, MissingDeviceIsReported) {
  int devlock = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(devlock, 0);
  while (flock(devlock, LOCK_EX) < 0 && errno == EINTR) {
  }
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{devlock};
  if (access(kMaster, F_OK) == 0 || access(kSlave, F_OK) == 0)
    GTEST_SKIP() << "a pair is set up by hand";
  std::string dir = make_dir();
  ASSERT_FALSE(dir.empty());
  Child listen, dial;
  listen.start(kListen, {}, dir, "listen");
  ASSERT_TRUE(listen.wait(20000));
  dial.start(kDial, {}, dir, "dial");
  ASSERT_TRUE(dial.wait(20000));
  EXPECT_EQ(listen.exit_code(), 1);
  EXPECT_EQ(listen.err(), std::string("pi_bind: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(listen.out(), "");
  EXPECT_EQ(dial.exit_code(), 1);
  EXPECT_EQ(dial.err(), std::string("pi_connect: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(dial.out(), "");
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
