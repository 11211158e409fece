/*
 * Makes a uniquely named folder under /tmp and removes it with its contents on destruction. An
 * empty path_ means that none was made, and the destructor then does nothing.
 */
#include "support/scratch.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace support {

ScratchDir::ScratchDir(const std::string &tag) {
  std::string tmpl = "/tmp/hh-" + tag + "-XXXXXX";
  // mkdtemp creates only the last folder of a path, so a slash in the tag would point into another
  // one.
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
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    // A folder a test made read-only keeps its entries: open every folder
    // to its owner (links are not followed), then try once more.
    ec.clear();
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The body runs before the iterator steps into a folder, so each is opened up before its
    // entries are read.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    ec.clear();
    fs::remove_all(path_, ec);
  }
  if (ec) std::fprintf(stderr, "scratch directory %s not removed: %s\n", path_.c_str(), ec.message().c_str());
}

}  // namespace support
