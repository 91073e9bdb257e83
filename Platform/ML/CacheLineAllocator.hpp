#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace platform::ml {

// Allocates on cache-line (64-byte) boundaries. Activation rows of a width
// that is a multiple of 16 floats then all start at the same alignment,
// whether a buffer holds one row or many, so the vector loops over them
// split every row alike.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t alignment{64};

  CacheLineAllocator() noexcept = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), alignment));
  }
  void deallocate(T* pointer, size_t) noexcept { ::operator delete(pointer, alignment); }

  template <typename U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};

using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

}  // namespace platform::ml
