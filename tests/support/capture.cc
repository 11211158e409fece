/*
 * Redirects a descriptor into an anonymous file and reads that file back. The constructor saves
 * the old descriptor and puts the file in its place; take undoes this once, and file_ at -1 marks
 * a capture that failed or was already taken.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace support {

namespace {

void flush(int fd) {
  if (fd == STDOUT_FILENO) std::fflush(stdout);
  if (fd == STDERR_FILENO) std::fflush(stderr);
}

}  // namespace

Capture::Capture(int fd) : fd_(fd) {
  flush(fd_);
  file_ = memfd_create("capture", MFD_CLOEXEC);
  if (file_ < 0) {
    error_ = std::string("capture: memfd_create: ") + std::strerror(errno);
  } else if ((saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 3)) < 0) {
    error_ = "capture: descriptor " + std::to_string(fd_) + ": " + std::strerror(errno);
  } else if (dup2(file_, fd_) < 0) {
    error_ = "capture: dup2: " + std::string(std::strerror(errno));
    close(saved_);
    saved_ = -1;
  }
  if (!error_.empty()) {
    if (file_ >= 0) close(file_);
    file_ = -1;
    std::string line = error_ + "\n";
    if (write(fd_, line.data(), line.size()) < 0) {
    }
  }
}

Capture::~Capture() { take(); }

std::string Capture::take() {
  if (file_ < 0) return "";
  // Buffered text must go out before the descriptor is put back, or it would miss the file.
  flush(fd_);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone, which any child still writing there shares.
    ssize_t n = pread(file_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  close(file_);
  file_ = -1;
  return out;
}

}  // namespace support
