// What this process writes to one of its output descriptors, captured.
#pragma once

#include <unistd.h>  // STDOUT_FILENO, STDERR_FILENO

#include <string>

namespace support {

// From construction to take(), everything written to descriptor `fd`
// (1 or 2: stdio's stream and raw writes alike, and what children started
// meanwhile write there) goes to an anonymous file instead; take()
// restores the descriptor and returns it all. The stdio stream of `fd` is
// flushed at both ends. Captures of one descriptor nest: take the inner
// one first.
class Capture {
 public:
  // When the capture cannot be set up the descriptor is left alone, the
  // reason goes to it (so it is seen) and error() keeps it.
  explicit Capture(int fd);
  // Restores the descriptor when take() was not called.
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Everything written since construction; "" after the first call.
  std::string take();

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }

 private:
  int fd_;
  int file_ = -1;   // the anonymous file the output goes to
  int saved_ = -1;  // the descriptor as it was
  std::string error_;
};

}  // namespace support
