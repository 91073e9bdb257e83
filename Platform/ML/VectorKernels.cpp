/*
 * Implements float-span reductions, element-wise maps, softmax helpers and top-k selection. The
 * simd loops are marked for target clones, and argMax, logSumExp, the softmaxes and topK are built
 * on those loops. Softmax is split into softmaxNumerators, which writes the shifted exponentials
 * and returns the reciprocal of their sum, and scaleAndOffset, which applies that factor. This
 * split lets attention apply the factor to a smaller product instead. The element-wise routines
 * work on the shorter of their two spans.
 */
#include "Platform/ML/VectorKernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "Platform/ML/FastMath.hpp"
#include "Platform/ML/TargetClones.hpp"

#define KESTRUNE_CLONES KESTRUNE_TARGET_CLONES

namespace platform::ml::kernels {

namespace {

// This is both the result of a max over no elements and the marker for a row where every element
// is -inf.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

inline float expApproximation(float x) noexcept {
  return fast::exp(x);
}

}  // namespace

// The reductions below are written as comparisons rather than std::max:
// GCC does not vectorise std::max through its reference arguments. A NaN
// never wins a comparison, so it is skipped either way.
KESTRUNE_CLONES float maxValue(std::span<const float> values) noexcept {
  float result = negativeInfinity;
  const float* data = values.data();
  const size_t count = values.size();
#pragma omp simd reduction(max : result)
  // An empty span, or one holding only NaNs, returns the starting -inf.
  for (size_t i = 0; i < count; ++i) result = data[i] > result ? data[i] : result;
  return result;
}

KESTRUNE_CLONES float minValue(std::span<const float> values) noexcept {
  float result = std::numeric_limits<float>::infinity();
  const float* data = values.data();
  const size_t count = values.size();
#pragma omp simd reduction(min : result)
  for (size_t i = 0; i < count; ++i) result = data[i] < result ? data[i] : result;
  return result;
}

KESTRUNE_CLONES float peakValue(std::span<const float> values) noexcept {
  // Magnitudes are never negative, so starting at 0 gives the right answer and also covers the
  // empty case.
  float result = 0.0f;
  const float* data = values.data();
  const size_t count = values.size();
#pragma omp simd reduction(max : result)
  for (size_t i = 0; i < count; ++i) {
    const float magnitude = std::fabs(data[i]);
    result = magnitude > result ? magnitude : result;
  }
  return result;
}

KESTRUNE_CLONES float sumValue(std::span<const float> values) noexcept {
  float result = 0.0f;
  const float* data = values.data();
  const size_t count = values.size();
#pragma omp simd reduction(+ : result)
  for (size_t i = 0; i < count; ++i) result += data[i];
  return result;
}

KESTRUNE_CLONES float rmsValue(std::span<const float> values) noexcept {
  // The guard avoids 0/0 for an empty span.
  if (values.empty()) return 0.0f;
  float squares = 0.0f;
  const float* data = values.data();
  const size_t count = values.size();
#pragma omp simd reduction(+ : squares)
  for (size_t i = 0; i < count; ++i) squares += data[i] * data[i];
  // For example, {3, 4} gives squares 25, then 25 / 2 = 12.5, and a root of about 3.54.
  return std::sqrt(squares / static_cast<float>(count));
}

size_t argMax(std::span<const float> values) noexcept {
  if (values.empty()) return 0;
  const float largest = maxValue(values);
  for (size_t i = 0; i < values.size(); ++i) {
    // An exact match against the maximum returns the lowest index among ties.
    if (values[i] == largest) return i;
  }
  // Only NaNs (or a NaN-poisoned maximum): the first non-NaN maximum by scan.
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    // This is reached when no element equals the maximum, such as when every element is NaN. Then
    // values[best] stays NaN, best advances each step, and the last index is returned.
    if (std::isnan(values[best]) || values[i] > values[best]) best = i;
  }
  return best;
}

KESTRUNE_CLONES void exp(std::span<const float> source, std::span<float> target) noexcept {
  const float* in = source.data();
  float* out = target.data();
  const size_t count = std::min(source.size(), target.size());
#pragma omp simd
  for (size_t i = 0; i < count; ++i) out[i] = expApproximation(in[i]);
}

namespace {

KESTRUNE_CLONES float sumOfShiftedExp(const float* data, size_t count, float shift) noexcept {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  // Shifting by the maximum keeps every exponent at or below 0, so the sum lies between 1 and
  // count and cannot overflow.
  for (size_t i = 0; i < count; ++i) sum += expApproximation(data[i] - shift);
  return sum;
}

KESTRUNE_CLONES void subtract(const float* in, float* out, size_t count, float value) noexcept {
#pragma omp simd
  for (size_t i = 0; i < count; ++i) out[i] = in[i] - value;
}

// target[i] = e^(source[i] - shift); returns their sum.
KESTRUNE_CLONES float shiftedExpSum(const float* in, float* out, size_t count,
                                    float shift) noexcept {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (size_t i = 0; i < count; ++i) {
    out[i] = expApproximation(in[i] - shift);
    sum += out[i];
  }
  return sum;
}

}  // namespace

float logSumExp(std::span<const float> values) noexcept {
  const float largest = maxValue(values);
  // When every element is -inf, each shift would give -inf - (-inf) = NaN, so the result is
  // returned before that.
  if (values.empty() || largest == negativeInfinity) return negativeInfinity;
  // A +inf maximum is returned directly, because subtracting it from itself would give NaN.
  if (std::isinf(largest)) return largest;
  // For example, {0, 0} gives largest 0, a sum of 2, and a result of log 2, about 0.693.
  return largest + std::log(sumOfShiftedExp(values.data(), values.size(), largest));
}

float softmaxNumerators(std::span<const float> source, std::span<float> target) noexcept {
  const size_t count = std::min(source.size(), target.size());
  const float largest = maxValue(source.first(count));
  if (count == 0) return 0.0f;
  if (largest == negativeInfinity) {
    // Zero numerators and a zero factor make a later scaleAndOffset leave zeros.
    std::fill_n(target.data(), count, 0.0f);
    return 0.0f;
  }
  // For example, {1, 1} gives target {1, 1}, a sum of 2, and a factor of 0.5.
  return 1.0f / shiftedExpSum(source.data(), target.data(), count, largest);
}

void softmax(std::span<const float> source, std::span<float> target) noexcept {
  const size_t count = std::min(source.size(), target.size());
  const float normaliser = softmaxNumerators(source, target);
  scaleAndOffset(target.first(count), normaliser, 0.0f, target.first(count));
}

void logSoftmax(std::span<const float> source, std::span<float> target) noexcept {
  const size_t count = std::min(source.size(), target.size());
  const float total = logSumExp(source.first(count));
  if (total == negativeInfinity) {
    std::fill_n(target.data(), count, negativeInfinity);
    return;
  }
  // log softmax(x) = x - logSumExp(x).
  subtract(source.data(), target.data(), count, total);
}

std::vector<IndexedValue> topK(std::span<const float> values, size_t k) {
  k = std::min(k, values.size());
  std::vector<IndexedValue> items;
  if (k == 0) return items;
  const auto before = [](const IndexedValue& a, const IndexedValue& b) {
    // `before` ranks a higher value first and, on equal values, a lower index first. With this
    // comparator the heap keeps its worst kept item at the front.
    if (a.value != b.value) return a.value > b.value;
    return a.index < b.index;
  };
  // A min-heap of the best k seen so far: one pass, no copy of the input.
  items.reserve(k);
  for (size_t i = 0; i < values.size(); ++i) {
    // Mapping NaN to -inf keeps the comparison a strict order, so a NaN element comes back with
    // the value -inf.
    const IndexedValue item{std::isnan(values[i]) ? negativeInfinity : values[i],
                            static_cast<uint32_t>(i)};
    if (items.size() < k) {
      items.push_back(item);
      std::push_heap(items.begin(), items.end(), before);
    } else if (before(item, items.front())) {
      std::pop_heap(items.begin(), items.end(), before);
      items.back() = item;
      std::push_heap(items.begin(), items.end(), before);
    }
  }
  // sort_heap orders the items by `before`, which puts the best first.
  std::sort_heap(items.begin(), items.end(), before);
  return items;
}

KESTRUNE_CLONES void scaleAndOffset(std::span<const float> source, float scale, float offset,
                                    std::span<float> target) noexcept {
  const float* in = source.data();
  float* out = target.data();
  const size_t count = std::min(source.size(), target.size());
#pragma omp simd
  for (size_t i = 0; i < count; ++i) out[i] = in[i] * scale + offset;
}

KESTRUNE_CLONES void addInPlace(std::span<float> target, std::span<const float> source) noexcept {
  float* out = target.data();
  const float* in = source.data();
  const size_t count = std::min(source.size(), target.size());
#pragma omp simd
  for (size_t i = 0; i < count; ++i) out[i] += in[i];
}

}  // namespace platform::ml::kernels
