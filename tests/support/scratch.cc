#include "support/scratch.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace support {

ScratchDir::ScratchDir(const std::string &tag) {
  std::string tmpl = "/tmp/hh-" + tag + "-XXXXXX";
  if (tag.find('/') != std::string::npos) {
    error_ = "scratch directory: the tag \"" + tag + "\" holds a slash";
  } else if (!mkdtemp(tmpl.data())) {
    error_ = "scratch directory " + tmpl + ": " + std::strerror(errno);
  } else {
    path_ = tmpl;
  }
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) std::fprintf(stderr, "scratch directory %s not removed: %s\n", path_.c_str(), ec.message().c_str());
}

}  // namespace support
