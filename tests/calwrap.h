// dayweave as its tests and its benchmark reach it: the program's source
// compiled in, and the reply wrapper around every command it sends to the
// calendar program with the splitting of what the program read back into
// commands.
#pragma once

#include <string>
#include <vector>

// The link and the calendar store are parts of the program's one source
// file, not of a library, and a test program brings its own main: so the
// file is compiled in here, once for all who use it, with its main
// renamed. Its link, store and callbacks are then plain functions of the
// test or the benchmark.
#define main dayweave_main
#include "../dayweave.cc"
#undef main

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
