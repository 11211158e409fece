// A scratch directory for one test or benchmark run.
#pragma once

#include <string>

namespace support {

// A fresh directory under /tmp, removed with everything below it when the
// object goes: a test that stops early (a failed ASSERT returns from the
// test body) leaves nothing behind. Links inside are removed, never
// followed.
class ScratchDir {
 public:
  // Makes /tmp/hh-TAG-XXXXXX. When it cannot be made, path() is empty and
  // error() says why: check ok() before using it.
  explicit ScratchDir(const std::string &tag = "test");
  // Removes the tree; a tree it cannot remove is named on standard error.
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  const std::string &error() const { return error_; }
  // The path of `name` below the directory.
  std::string at(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_, error_;
};

}  // namespace support
