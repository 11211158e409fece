// Byte strings as the tests write them: joined, from text, big-endian
// numbers and hex text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

// The parts one after another.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The characters of `s`, without (text) or with (text0) a closing NUL.
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline Bytes text0(const std::string &s) { return cat({text(s), {0}}); }

// The low 16 or all 32 bits of `v`, high byte first.
inline Bytes be16(std::uint32_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Bytes be32(std::uint32_t v) { return cat({be16(v >> 16), be16(v)}); }

// The bytes hex text gives, two digits a byte, spaces ignored ("16 01 A0").
inline Bytes hex(const std::string &s) {
  Bytes out;
  unsigned v = 0;
  int digits = 0;
  for (char ch : s) {
    if (ch == ' ') continue;
    v = v * 16 + unsigned(ch >= '0' && ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(std::uint8_t(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

}  // namespace support
