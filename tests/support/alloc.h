// Allocation failures on demand, through the library's allocator seam
// (pi_set_allocator); a test sets the library's own allocator back with
// pi_set_allocator(nullptr).
#pragma once

#include <cstddef>
#include <cstdlib>

namespace support {

// Fails every allocation.
inline void *no_memory(std::size_t) { return nullptr; }

// How many allocations failing_alloc lets through before it fails one;
// -1 (as after that failure): it fails none.
inline int fail_countdown = -1;
inline void *failing_alloc(std::size_t n) {
  if (fail_countdown >= 0 && fail_countdown-- == 0) return nullptr;
  return std::malloc(n);
}

}  // namespace support
