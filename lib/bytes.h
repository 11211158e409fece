// Big-endian fields and texts: the one copy the library's sources
// share. Private to lib/; the virtual handheld keeps its own on purpose.
// Every function here has internal linkage, so none leaves the archive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hhproto/utils.h"

// The 16-bit value whose high byte is at p; reads p[0] and p[1] only.
static inline unsigned int get_be16(const unsigned char *p) {
  return static_cast<unsigned int>(p[0]) << 8 | static_cast<unsigned int>(p[1]);
}

// The 32-bit value whose high byte is at p; reads p[0] to p[3] only.
static inline std::uint32_t get_be32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Writes the low 16 bits of v at p, high byte first.
static inline void put_be16(unsigned char *p, unsigned int v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Writes v at p, high byte first.
static inline void put_be32(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A fresh copy (from pi_malloc, NUL-terminated) of the text at p that ends
// at its NUL or after avail bytes, whichever comes first; nothing of p is
// read when avail is 0 or less (an empty text). *used, when not NULL, gets
// the bytes taken, the NUL included; *terminated, when not NULL, whether
// the NUL was there. NULL with errno ENOMEM when out of memory (*used and
// *terminated are set all the same).
static inline char *dup_text(const unsigned char *p, int avail, int *used = nullptr,
                             bool *terminated = nullptr) {
  int n = 0;
  bool nul_found = false;
  if (avail > 0) {
    const void *nul = std::memchr(p, 0, static_cast<std::size_t>(avail));
    nul_found = nul != nullptr;
    n = nul_found ? static_cast<int>(static_cast<const unsigned char *>(nul) - p) : avail;
  }
  if (used) *used = nul_found ? n + 1 : n;
  if (terminated) *terminated = nul_found;
  char *s = static_cast<char *>(pi_malloc(static_cast<std::size_t>(n) + 1));
  if (s) {
    if (n > 0) std::memcpy(s, p, static_cast<std::size_t>(n));
    s[n] = '\0';
  }
  return s;
}

// Writes text and its NUL at p (a NULL text: the NUL alone). Returns the
// bytes written.
static inline int put_text(unsigned char *p, const char *text) {
  if (!text) {
    *p = 0;
    return 1;
  }
  std::size_t n = std::strlen(text) + 1;
  std::memcpy(p, text, n);
  return static_cast<int>(n);
}
