// GCC 12 warns inside its own AVX-512 intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "Platform/ML/MatrixUnitKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "Platform/ML/HalfKernels.hpp"
#include "Platform/ML/MatrixUnits.hpp"
#include "Platform/ML/VectorKernels.hpp"
#include "Platform/System/SystemInfo.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
// Compiles these functions for AVX-512 BF16 whatever the file's own target flags are; they may run
// only after hasBf16Vectors confirms the CPU supports them.
#define KESTRUNE_BF16_KERNEL __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
#endif

namespace platform::ml::kernels {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// The numerators are computed in float32 and then narrowed. The thread_local buffer keeps its
// capacity, so a thread allocates only when a longer row arrives.
float portableSoftmax(const float* scores, uint16_t* weights, size_t count) noexcept {
  thread_local std::vector<float> wide;
  wide.resize(count);
  const float normaliser = softmaxNumerators({scores, count}, wide);
  floatsToBf16(wide.data(), weights, count);
  return normaliser;
}

void portableAffine(const float* source, float scale, float offset, uint16_t* target, size_t count,
                    HalfFormat format) noexcept {
  thread_local std::vector<float> wide;
  wide.resize(count);
  scaleAndOffset({source, count}, scale, offset, wide);
  floatsToHalf(wide.data(), target, count, format);
}

constexpr float normEpsilon = 1e-5f;

void portableLayerNorm(const float* input, size_t width, const float* gain, const float* bias,
                       uint16_t* output) noexcept {
  thread_local std::vector<float> wide;
  wide.resize(width);
  // Two passes: the mean first, then the squared deviations from it, which avoids cancellation
  // from a single sum of squares.
  const float mean = sumValue({input, width}) / static_cast<float>(width);
  float variance = 0.0f;
  for (size_t i = 0; i < width; ++i) variance += (input[i] - mean) * (input[i] - mean);
  const float scale = 1.0f / std::sqrt(variance / static_cast<float>(width) + normEpsilon);
  for (size_t i = 0; i < width; ++i) wide[i] = (input[i] - mean) * scale * gain[i] + bias[i];
  floatsToBf16(wide.data(), output, width);
}

#if defined(__x86_64__)

// The low min(count, 16) bits are set, so count 5 gives 0x1F. The branch also stops the shift from
// reaching 32 or more, which would be undefined.
KESTRUNE_BF16_KERNEL inline __mmask16 firstLanes(size_t count) {
  return count >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1);
}

// Masked-off lanes keep -inf and never win. For count 0 the loop does not run and the result is
// -inf, which vectorSoftmax treats as the empty case.
KESTRUNE_BF16_KERNEL float vectorMax(const float* values, size_t count) {
  __m512 largest = _mm512_set1_ps(negativeInfinity);
  for (size_t i = 0; i < count; i += 16) {
    const __mmask16 lanes = firstLanes(count - i);
    largest = _mm512_mask_max_ps(largest, lanes, largest, _mm512_maskz_loadu_ps(lanes, values + i));
  }
  return _mm512_reduce_max_ps(largest);
}

// 2^t for t = (x - max) * log2(e): 2^fraction by a degree-5 polynomial on
// [-1/2, 1/2] (its Taylor series; relative error below 3e-6), scaled by 2^round(t). Scores far
// below the largest come out 0 as they should.
KESTRUNE_BF16_KERNEL inline __m512 shiftedExp(__m512 x, __m512 shift) {
  // shift is -max·log2(e), so t = (x - max)·log2(e) is at most 0 for every real score.
  const __m512 t = _mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), shift);
  // Rounding to the nearest integer leaves the fraction f within [-1/2, 1/2], the range the
  // polynomial is fitted on.
  const __m512 whole = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(t, whole);
  __m512 p = _mm512_set1_ps(1.3333558146e-3f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.6181291076e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.5504108665e-2f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.4022650696e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.9314718056e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  // scalef multiplies by 2^whole directly, with no exponent bits built by hand; a very negative
  // whole underflows to 0.
  return _mm512_scalef_ps(p, whole);
}

KESTRUNE_BF16_KERNEL float vectorSoftmax(const float* scores, uint16_t* weights, size_t count) {
  const float largest = vectorMax(scores, count);
  // With no scores or only -inf, the shifts would give NaN (-inf minus -inf) and the sum would be
  // 0, so zero weights and 0 are returned instead.
  if (count == 0 || largest == negativeInfinity) {
    std::fill_n(weights, count, uint16_t{0});
    return 0.0f;
  }
  const __m512 shift = _mm512_set1_ps(-largest * 1.44269504088896341f);
  // Two sums so that the additions do not wait on each other.
  __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m512 low = shiftedExp(_mm512_loadu_ps(scores + i), shift);
    const __m512 high = shiftedExp(_mm512_loadu_ps(scores + i + 16), shift);
    sum0 = _mm512_add_ps(sum0, low);
    sum1 = _mm512_add_ps(sum1, high);
    // The conversion puts its second argument in the lower half, so passing (high, low) writes
    // lanes i to i+31 in order.
    _mm512_storeu_si512(weights + i, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low)));
  }
  for (; i < count; i += 16) {
    const __mmask16 lanes = firstLanes(count - i);
    const __m512 value =
        _mm512_maskz_mov_ps(lanes, shiftedExp(_mm512_maskz_loadu_ps(lanes, scores + i), shift));
    sum0 = _mm512_add_ps(sum0, value);
    _mm256_mask_storeu_epi16(weights + i, lanes,
                             reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(value)));
  }
  // The largest score contributes about e^0 = 1, so the sum is at least about 1 and the reciprocal
  // is finite.
  return 1.0f / _mm512_reduce_add_ps(_mm512_add_ps(sum0, sum1));
}

// target[i] = source[i] * scale + offset, narrowed to the format.
KESTRUNE_BF16_KERNEL void vectorAffine(const float* source, float scale, float offset,
                                       uint16_t* target, size_t count, HalfFormat format) {
  const __m512 factor = _mm512_set1_ps(scale), shift = _mm512_set1_ps(offset);
  for (size_t i = 0; i < count; i += 16) {
    const __mmask16 lanes = firstLanes(count - i);
    const __m512 value = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes, source + i), factor, shift);
    // BF16 uses cvtneps_pbh; F16 uses cvtps_ph with round-to-nearest, suppressing exceptions.
    const __m256i narrow =
        format == HalfFormat::bf16
            ? reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(value))
            : _mm512_cvtps_ph(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm256_mask_storeu_epi16(target + i, lanes, narrow);
  }
}

KESTRUNE_BF16_KERNEL void vectorLayerNorm(const float* input, size_t width, const float* gain,
                                          const float* bias, uint16_t* output) {
  __m512 sum = _mm512_setzero_ps();
  for (size_t i = 0; i < width; i += 16) {
    sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(firstLanes(width - i), input + i));
  }
  const float mean = _mm512_reduce_add_ps(sum) / static_cast<float>(width);
  const __m512 center = _mm512_set1_ps(mean);
  __m512 squares = _mm512_setzero_ps();
  for (size_t i = 0; i < width; i += 16) {
    const __mmask16 lanes = firstLanes(width - i);
    const __m512 offset =
        _mm512_maskz_sub_ps(lanes, _mm512_maskz_loadu_ps(lanes, input + i), center);
    squares = _mm512_fmadd_ps(offset, offset, squares);
  }
  const float variance = _mm512_reduce_add_ps(squares) / static_cast<float>(width);
  const __m512 scale = _mm512_set1_ps(1.0f / std::sqrt(variance + normEpsilon));
  for (size_t i = 0; i < width; i += 16) {
    const __mmask16 lanes = firstLanes(width - i);
    // Tail lanes here hold -mean·scale, but the masked store below never writes them.
    const __m512 normed =
        _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, input + i), center), scale);
    const __m512 value = _mm512_fmadd_ps(normed, _mm512_maskz_loadu_ps(lanes, gain + i),
                                         _mm512_maskz_loadu_ps(lanes, bias + i));
    _mm256_mask_storeu_epi16(output + i, lanes,
                             reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(value)));
  }
}

// The three CPU flags are read once, on first use, and cached in a function-local static.
bool hasBf16Vectors() {
  static const bool has =
      cpuHasFlag("avx512_bf16") && cpuHasFlag("avx512bw") && cpuHasFlag("avx512vl");
  return has;
}

#endif

}  // namespace

// Every entry point takes the vector path only on x86-64 CPUs that report the flags, and the
// portable loop everywhere else.
float bf16SoftmaxNumerators(const float* scores, uint16_t* weights, size_t count) noexcept {
#if defined(__x86_64__)
  if (hasBf16Vectors()) return vectorSoftmax(scores, weights, count);
#endif
  return portableSoftmax(scores, weights, count);
}

void scaledToBf16(const float* source, float scale, uint16_t* target, size_t count) noexcept {
#if defined(__x86_64__)
  if (hasBf16Vectors()) return vectorAffine(source, scale, 0.0f, target, count, HalfFormat::bf16);
#endif
  portableAffine(source, scale, 0.0f, target, count, HalfFormat::bf16);
}

void layerNormRowToBf16(const float* input, size_t width, const float* gain, const float* bias,
                        uint16_t* output) noexcept {
#if defined(__x86_64__)
  if (hasBf16Vectors()) return vectorLayerNorm(input, width, gain, bias, output);
#endif
  portableLayerNorm(input, width, gain, bias, output);
}

void offsetToF16(const float* source, float offset, uint16_t* target, size_t count) noexcept {
#if defined(__x86_64__)
  if (hasBf16Vectors()) return vectorAffine(source, 1.0f, offset, target, count, HalfFormat::f16);
#endif
  portableAffine(source, 1.0f, offset, target, count, HalfFormat::f16);
}

}  // namespace platform::ml::kernels
