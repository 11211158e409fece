// The reply wrapper around every command dayweave sends to the calendar
// program, and the splitting of what the program read back into commands.
#pragma once

#include <string>
#include <vector>

namespace caltest {

// The wrapper every command travels in.
inline const std::string kHead = "puts [catch {";
inline const std::string kTail = " } retval]\nputs -nonewline $retval\nflush stdout\n";

// Splits what the calendar program read into the commands inside the
// wrappers; *bad (when given) says where the input stops being whole
// wrapped commands.
inline std::vector<std::string> unwrap(const std::string &input, std::string *bad = nullptr) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < input.size()) {
    if (input.compare(at, kHead.size(), kHead) != 0) {
      if (bad) *bad = "no wrapper at byte " + std::to_string(at) + ": " + input.substr(at, 80);
      break;
    }
    std::size_t end = input.find(kTail, at + kHead.size());
    if (end == std::string::npos) {
      if (bad) *bad = "unterminated wrapper at byte " + std::to_string(at);
      break;
    }
    out.push_back(input.substr(at + kHead.size(), end - at - kHead.size()));
    at = end + kTail.size();
  }
  return out;
}

}  // namespace caltest
