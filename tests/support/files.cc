/*
 * Reads and writes whole files in binary mode, so no byte is translated.
 */
#include "support/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace support {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string &path, const std::string &content) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the stream, so a late write error, such as a full disk, shows in the fail()
  // check that follows.
  out.close();
  return !out.fail();
}

}  // namespace support
