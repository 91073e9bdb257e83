#pragma once

#include <cstddef>

namespace platform::ml::kernels {

// Asks for the cache lines [first, first + count) from `start` to be brought
// into the first-level cache. GCC drops a loop that only calls the prefetch
// builtin (it counts as free of side effects), so the instruction is written
// out.
inline void prefetchLines(const void* start, size_t first, size_t count) noexcept {
  const char* bytes = static_cast<const char*>(start);
  for (size_t l = first; l < first + count; ++l) {
    asm volatile("prefetcht0 %0" : : "m"(bytes[64 * l]));
  }
}

}  // namespace platform::ml::kernels
