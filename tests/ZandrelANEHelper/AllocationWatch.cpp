/*
 * Replaces the global operator new and delete so a test can fail one large allocation and record
 * the sizes of large ones. Every allocation passes through allocate, which checks a fail threshold
 * and a record threshold held in atomics that the exported calls set from any thread. At most 64
 * sizes are kept.
 */
#include "AllocationWatch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace allocationwatch {

namespace {

// The largest size_t, so `size >= threshold` is false for any real request while a threshold is
// disarmed.
constexpr size_t off = static_cast<size_t>(-1);
constexpr size_t capacity = 64;

// Plain atomics only: operator new may not allocate itself.
std::atomic<size_t> failThreshold{off};
std::atomic<size_t> recordThreshold{off};
std::array<std::atomic<size_t>, capacity> recorded{};
std::atomic<size_t> recordedCount{0};

void* allocate(size_t size) {
  size_t threshold = failThreshold.load();
  // The compare-exchange disarms before throwing, so only one allocation fails even when threads
  // race; a failed exchange reloads the threshold and tests it again.
  while (size >= threshold) {
    if (failThreshold.compare_exchange_weak(threshold, off)) throw std::bad_alloc();
  }
  if (size >= recordThreshold.load()) {
    // The count keeps rising past 64, and stopRecording clamps it.
    const size_t slot = recordedCount.fetch_add(1);
    if (slot < capacity) recorded[slot].store(size);
  }
  // malloc(0) may return null, so a zero-size request asks for one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void failNextOfAtLeast(size_t bytes) {
  failThreshold.store(bytes);
}

void startRecording(size_t bytes) {
  recordedCount.store(0);
  recordThreshold.store(bytes);
}

std::vector<size_t> stopRecording() {
  recordThreshold.store(off);
  const size_t count = std::min(recordedCount.load(), capacity);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(recorded[i].load());
  return sizes;
}

}  // namespace allocationwatch

// Allocation and release in one matched pair (malloc and free), so that
// memory checkers see no mismatch.
void* operator new(size_t size) {
  return allocationwatch::allocate(size);
}
void* operator new[](size_t size) {
  return allocationwatch::allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
  std::free(memory);
}
