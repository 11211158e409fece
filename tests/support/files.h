// Whole files read and written in one call.
#pragma once

#include <string>

namespace support {

// The bytes of the file at `path` as they are; "" when it cannot be read
// (a missing file reads as empty).
std::string read_file(const std::string &path);

// Writes `content` to `path`, replacing what was there and making the
// folders on its way. False when any step failed.
bool write_file(const std::string &path, const std::string &content);

}  // namespace support
