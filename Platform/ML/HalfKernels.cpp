#include "Platform/ML/HalfKernels.hpp"

// GCC 12 warns inside its own AVX-512 conversion intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "Platform/ML/Float16Conversion.hpp"
#include "Platform/ML/Prefetch.hpp"
#include "Platform/ML/TargetClones.hpp"
#include "Platform/System/ThreadPool.hpp"

namespace platform::ml::kernels {

namespace {

// ---- portable ------------------------------------------------------------

inline float widen(uint16_t bits, HalfFormat format) noexcept {
  if (format == HalfFormat::bf16) return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
  return static_cast<float>(std::bit_cast<Float16>(bits));
}

inline uint16_t narrowBFloat16(float value) noexcept {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40);  // NaN
  const uint32_t rounding = 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>((bits + rounding) >> 16);
}

float dotPortable(const uint16_t* a, HalfFormat format, const float* b, size_t count) noexcept {
  // Four partial sums, as the vector versions keep, so that the levels agree
  // closely and the loop is not one long dependency chain.
  float sums[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (size_t j = 0; j < 4; ++j) sums[j] += widen(a[i + j], format) * b[i + j];
  }
  for (; i < count; ++i) sums[0] += widen(a[i], format) * b[i];
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

void axpyPortable(const uint16_t* a, HalfFormat format, float scale, float* target,
                  size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) target[i] += scale * widen(a[i], format);
}

void rowsPortable(const HalfMatrix& matrix, const float* input, size_t begin, size_t end,
                  float* output) noexcept {
  for (size_t r = begin; r < end; ++r) {
    output[r - begin] = dotPortable(matrix.row(r), matrix.format, input, matrix.columns);
  }
}

// Weight rows [begin, end) against `count` activation rows (`stride` apart):
// output[g * outputStride + r - begin] for activation row g.
struct ActivationRows {
  const float* input;
  size_t count;
  size_t stride;
};

void batchRowsPortable(const HalfMatrix& matrix, const ActivationRows& activations, size_t begin,
                       size_t end, float* output, size_t outputStride) noexcept {
  for (size_t r = begin; r < end; ++r) {
    for (size_t g = 0; g < activations.count; ++g) {
      output[g * outputStride + r - begin] = dotPortable(
          matrix.row(r), matrix.format, activations.input + g * activations.stride, matrix.columns);
    }
  }
}

// ---- AVX2 with F16C --------------------------------------------------------

// Asks for the two cache lines 1 KiB ahead of p into the first-level
// cache, and the two 4 KiB ahead into the second. The weights (and the
// attention's keys and values) come from memory in long sequential sweeps;
// one core's hardware prefetcher alone keeps too few lines in flight to
// reach the memory's rate (10 to 15% more bytes per second with the first
// pair), and the first-level cache has too few misses in flight of its own
// for the distance memory needs: the far pair, which waits in the second
// level, took about a fifth off a sweep over weights that do not fit in
// the caches, for one activation row and for four.
inline void prefetchAhead(const uint16_t* p) noexcept {
  constexpr size_t nearDistance = 1024, farDistance = 4096;
  const char* near = reinterpret_cast<const char*>(p) + nearDistance;
  const char* far = reinterpret_cast<const char*>(p) + farDistance;
  _mm_prefetch(near, _MM_HINT_T0);
  _mm_prefetch(near + 64, _MM_HINT_T0);
  _mm_prefetch(far, _MM_HINT_T1);
  _mm_prefetch(far + 64, _MM_HINT_T1);
}

#define KESTRUNE_AVX2 __attribute__((target("avx2,fma,f16c")))
// The multi-row kernels' loops over rows and sums, unrolled so that every
// sum stays in a register.
#define KESTRUNE_UNROLL _Pragma("GCC unroll 16")

template <HalfFormat format>
KESTRUNE_AVX2 inline __m256 widen8(const uint16_t* p) noexcept {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (format == HalfFormat::f16) {
    return _mm256_cvtph_ps(half);
  } else {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(half), 16));
  }
}

KESTRUNE_AVX2 inline float sum8(__m256 v) noexcept {
  const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(folded, _mm_movehl_ps(folded, folded));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// Four sums in flight, so that the loop waits on memory, not on the
// latency of the multiply-adds.
template <HalfFormat format>
KESTRUNE_AVX2 float dotAvx2(const uint16_t* a, const float* b, size_t count) noexcept {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
         s3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    prefetchAhead(a + i);
    s0 = _mm256_fmadd_ps(widen8<format>(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(widen8<format>(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(widen8<format>(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(widen8<format>(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= count; i += 8) {
    s0 = _mm256_fmadd_ps(widen8<format>(a + i), _mm256_loadu_ps(b + i), s0);
  }
  float sum = sum8(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < count; ++i) sum += widen(a[i], format) * b[i];
  return sum;
}

template <HalfFormat format>
KESTRUNE_AVX2 void axpyAvx2(const uint16_t* a, float scale, float* target, size_t count) noexcept {
  const __m256 factor = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    if (i % 64 == 0) prefetchAhead(a + i);
    _mm256_storeu_ps(target + i,
                     _mm256_fmadd_ps(widen8<format>(a + i), factor, _mm256_loadu_ps(target + i)));
  }
  for (; i < count; ++i) target[i] += scale * widen(a[i], format);
}

// Rows [begin, end) into output[0, end - begin), one row after another:
// a single sequential stream, which the hardware prefetcher follows (rows
// interleaved four at a time read at a third of the speed).
template <HalfFormat format>
KESTRUNE_AVX2 void rowsAvx2(const HalfMatrix& matrix, const float* input, size_t begin, size_t end,
                            float* output) noexcept {
  for (size_t r = begin; r < end; ++r) {
    output[r - begin] = dotAvx2<format>(matrix.row(r), input, matrix.columns);
  }
}

// dotAvx2 of one weight row against G activation rows at once: the widened
// weights are reused from registers, and each row's sums take exactly the
// steps dotAvx2 takes.
template <HalfFormat format, size_t G>
KESTRUNE_AVX2 void dotsAvx2(const uint16_t* a, const float* b, size_t stride, size_t count,
                            float* sums, size_t sumStride) noexcept {
  __m256 s[G][4];
  KESTRUNE_UNROLL
  for (size_t g = 0; g < G; ++g) {
    KESTRUNE_UNROLL
    for (size_t k = 0; k < 4; ++k) s[g][k] = _mm256_setzero_ps();
  }
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    prefetchAhead(a + i);
    const __m256 w[4] = {widen8<format>(a + i), widen8<format>(a + i + 8),
                         widen8<format>(a + i + 16), widen8<format>(a + i + 24)};
    KESTRUNE_UNROLL
    for (size_t g = 0; g < G; ++g) {
      KESTRUNE_UNROLL
      for (size_t k = 0; k < 4; ++k) {
        s[g][k] = _mm256_fmadd_ps(w[k], _mm256_loadu_ps(b + g * stride + i + 8 * k), s[g][k]);
      }
    }
  }
  for (; i + 8 <= count; i += 8) {
    const __m256 w = widen8<format>(a + i);
    KESTRUNE_UNROLL
    for (size_t g = 0; g < G; ++g) {
      s[g][0] = _mm256_fmadd_ps(w, _mm256_loadu_ps(b + g * stride + i), s[g][0]);
    }
  }
  KESTRUNE_UNROLL
  for (size_t g = 0; g < G; ++g) {
    const float* row = b + g * stride;
    float sum =
        sum8(_mm256_add_ps(_mm256_add_ps(s[g][0], s[g][1]), _mm256_add_ps(s[g][2], s[g][3])));
    for (size_t j = i; j < count; ++j) sum += widen(a[j], format) * row[j];
    sums[g * sumStride] = sum;
  }
}

template <HalfFormat format>
KESTRUNE_AVX2 void batchRowsAvx2(const HalfMatrix& matrix, const ActivationRows& activations,
                                 size_t begin, size_t end, float* output,
                                 size_t outputStride) noexcept {
  const size_t n = matrix.columns, stride = activations.stride;
  for (size_t r = begin; r < end; ++r) {
    float* out = output + r - begin;
    size_t g = 0;
    for (; g + 2 <= activations.count; g += 2) {
      dotsAvx2<format, 2>(matrix.row(r), activations.input + g * stride, stride, n,
                          out + g * outputStride, outputStride);
    }
    if (g < activations.count) {
      dotsAvx2<format, 1>(matrix.row(r), activations.input + g * stride, stride, n,
                          out + g * outputStride, outputStride);
    }
  }
}

// ---- AVX-512 ---------------------------------------------------------------

#define KESTRUNE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c")))

template <HalfFormat format>
KESTRUNE_AVX512 inline __m512 widen16(const uint16_t* p) noexcept {
  const __m256i half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if constexpr (format == HalfFormat::f16) {
    return _mm512_cvtph_ps(half);
  } else {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(half), 16));
  }
}

// The last count % 16 values, with masked loads (zeros beyond the end).
template <HalfFormat format>
KESTRUNE_AVX512 inline __m512 widen16Masked(const uint16_t* p, __mmask16 mask) noexcept {
  const __m256i half = _mm256_maskz_loadu_epi16(mask, p);
  if constexpr (format == HalfFormat::f16) {
    return _mm512_cvtph_ps(half);
  } else {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(half), 16));
  }
}

// The sum of a vector's lanes: upper half to lower half, then quarters, then
// pairs, then neighbours. Spelled out rather than left to the compiler's
// reduction so that reduceAdd4 below sums every vector by exactly these
// additions, whatever the compiler.
KESTRUNE_AVX512 inline float reduceAdd(__m512 v) noexcept {
  const __m256 halves = _mm256_add_ps(
      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)), _mm512_castps512_ps256(v));
  const __m128 quarters =
      _mm_add_ps(_mm256_extractf128_ps(halves, 1), _mm256_castps256_ps128(halves));
  const __m128 pairs = _mm_add_ps(quarters, _mm_permute_ps(quarters, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// reduceAdd of four vectors at once, each summed by the same additions, so
// that a row's sum does not depend on the rows reduced next to it; a quarter
// of the shuffles and additions of four separate reductions, which in a
// product of short weight rows against several activation rows are a good
// part of the work.
KESTRUNE_AVX512 inline __m128 reduceAdd4(__m512 a, __m512 b, __m512 c, __m512 d) noexcept {
  const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)),
                                  _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)));
  const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, _MM_SHUFFLE(3, 2, 3, 2)),
                                  _mm512_shuffle_f32x4(c, d, _MM_SHUFFLE(1, 0, 1, 0)));
  const __m512 quarters = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)),
                                        _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m512 pairs =
      _mm512_add_ps(quarters, _mm512_permute_ps(quarters, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m512 sums = _mm512_add_ps(pairs, _mm512_permute_ps(pairs, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m512i firstOfEach = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_castps512_ps128(_mm512_permutexvar_ps(firstOfEach, sums));
}

template <HalfFormat format>
KESTRUNE_AVX512 float dotAvx512(const uint16_t* a, const float* b, size_t count) noexcept {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(),
         s3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    prefetchAhead(a + i);
    s0 = _mm512_fmadd_ps(widen16<format>(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(widen16<format>(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    s2 = _mm512_fmadd_ps(widen16<format>(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
    s3 = _mm512_fmadd_ps(widen16<format>(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
  }
  for (; i + 16 <= count; i += 16) {
    s0 = _mm512_fmadd_ps(widen16<format>(a + i), _mm512_loadu_ps(b + i), s0);
  }
  if (i < count) {
    const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1);
    s1 =
        _mm512_fmadd_ps(widen16Masked<format>(a + i, mask), _mm512_maskz_loadu_ps(mask, b + i), s1);
  }
  return reduceAdd(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

template <HalfFormat format>
KESTRUNE_AVX512 void axpyAvx512(const uint16_t* a, float scale, float* target,
                                size_t count) noexcept {
  const __m512 factor = _mm512_set1_ps(scale);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    if (i % 64 == 0) prefetchAhead(a + i);
    _mm512_storeu_ps(target + i,
                     _mm512_fmadd_ps(widen16<format>(a + i), factor, _mm512_loadu_ps(target + i)));
  }
  if (i < count) {
    const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1);
    const __m512 sum = _mm512_fmadd_ps(widen16Masked<format>(a + i, mask), factor,
                                       _mm512_maskz_loadu_ps(mask, target + i));
    _mm512_mask_storeu_ps(target + i, mask, sum);
  }
}

template <HalfFormat format>
KESTRUNE_AVX512 void rowsAvx512(const HalfMatrix& matrix, const float* input, size_t begin,
                                size_t end, float* output) noexcept {
  for (size_t r = begin; r < end; ++r) {
    output[r - begin] = dotAvx512<format>(matrix.row(r), input, matrix.columns);
  }
}

// dotAvx512 of one weight row against G activation rows at once (see dotsAvx2).
template <HalfFormat format, size_t G>
KESTRUNE_AVX512 void dotsAvx512(const uint16_t* a, const float* b, size_t stride, size_t count,
                                float* sums, size_t sumStride) noexcept {
  __m512 s[G][4];
  KESTRUNE_UNROLL
  for (size_t g = 0; g < G; ++g) {
    KESTRUNE_UNROLL
    for (size_t k = 0; k < 4; ++k) s[g][k] = _mm512_setzero_ps();
  }
  size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    prefetchAhead(a + i);
    const __m512 w[4] = {widen16<format>(a + i), widen16<format>(a + i + 16),
                         widen16<format>(a + i + 32), widen16<format>(a + i + 48)};
    KESTRUNE_UNROLL
    for (size_t g = 0; g < G; ++g) {
      KESTRUNE_UNROLL
      for (size_t k = 0; k < 4; ++k) {
        s[g][k] = _mm512_fmadd_ps(w[k], _mm512_loadu_ps(b + g * stride + i + 16 * k), s[g][k]);
      }
    }
  }
  for (; i + 16 <= count; i += 16) {
    const __m512 w = widen16<format>(a + i);
    KESTRUNE_UNROLL
    for (size_t g = 0; g < G; ++g) {
      s[g][0] = _mm512_fmadd_ps(w, _mm512_loadu_ps(b + g * stride + i), s[g][0]);
    }
  }
  if (i < count) {
    const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1);
    const __m512 w = widen16Masked<format>(a + i, mask);
    KESTRUNE_UNROLL
    for (size_t g = 0; g < G; ++g) {
      s[g][1] = _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(mask, b + g * stride + i), s[g][1]);
    }
  }
  __m512 folded[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                      _mm512_setzero_ps()};
  KESTRUNE_UNROLL
  for (size_t g = 0; g < G; ++g) {
    folded[g] = _mm512_add_ps(_mm512_add_ps(s[g][0], s[g][1]), _mm512_add_ps(s[g][2], s[g][3]));
  }
  if constexpr (G == 1) {
    sums[0] = reduceAdd(folded[0]);
  } else {
    alignas(16) float reduced[4];
    _mm_store_ps(reduced, reduceAdd4(folded[0], folded[1], folded[2], folded[3]));
    KESTRUNE_UNROLL
    for (size_t g = 0; g < G; ++g) sums[g * sumStride] = reduced[g];
  }
}

template <HalfFormat format>
KESTRUNE_AVX512 void batchRowsAvx512(const HalfMatrix& matrix, const ActivationRows& activations,
                                     size_t begin, size_t end, float* output,
                                     size_t outputStride) noexcept {
  const size_t n = matrix.columns, stride = activations.stride;
  for (size_t r = begin; r < end; ++r) {
    const uint16_t* weights = matrix.row(r);
    float* out = output + r - begin;
    size_t g = 0;
    for (; g + 4 <= activations.count; g += 4) {
      dotsAvx512<format, 4>(weights, activations.input + g * stride, stride, n,
                            out + g * outputStride, outputStride);
    }
    const float* rest = activations.input + g * stride;
    switch (activations.count - g) {
      case 3:
        dotsAvx512<format, 3>(weights, rest, stride, n, out + g * outputStride, outputStride);
        break;
      case 2:
        dotsAvx512<format, 2>(weights, rest, stride, n, out + g * outputStride, outputStride);
        break;
      case 1:
        dotsAvx512<format, 1>(weights, rest, stride, n, out + g * outputStride, outputStride);
        break;
      default: break;
    }
  }
}

// ---- dispatch ----------------------------------------------------------------

bool cpuRunsAvx512() noexcept {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && cpuSupportsF16C() && __builtin_cpu_supports("fma");
  }();
  return supported;
}

bool cpuRunsAvx2() noexcept {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpuSupportsF16C();
  }();
  return supported;
}

// The level actually used: `best` resolved, and a level the CPU lacks
// lowered to one it has, so that no request can reach an illegal instruction.
HalfKernelLevel resolve(HalfKernelLevel level) noexcept {
  if ((level == HalfKernelLevel::best || level == HalfKernelLevel::avx512) && cpuRunsAvx512()) {
    return HalfKernelLevel::avx512;
  }
  if (level != HalfKernelLevel::portable && cpuRunsAvx2()) return HalfKernelLevel::avx2;
  return HalfKernelLevel::portable;
}

void rows(HalfKernelLevel level, const HalfMatrix& matrix, const float* input, size_t begin,
          size_t end, float* output) noexcept {
  const bool bf16 = matrix.format == HalfFormat::bf16;
  switch (level) {
    case HalfKernelLevel::avx512:
      return bf16 ? rowsAvx512<HalfFormat::bf16>(matrix, input, begin, end, output)
                  : rowsAvx512<HalfFormat::f16>(matrix, input, begin, end, output);
    case HalfKernelLevel::avx2:
      return bf16 ? rowsAvx2<HalfFormat::bf16>(matrix, input, begin, end, output)
                  : rowsAvx2<HalfFormat::f16>(matrix, input, begin, end, output);
    default: return rowsPortable(matrix, input, begin, end, output);
  }
}

void batchRows(HalfKernelLevel level, const HalfMatrix& matrix, const ActivationRows& activations,
               size_t begin, size_t end, float* output, size_t outputStride) noexcept {
  const bool bf16 = matrix.format == HalfFormat::bf16;
  switch (level) {
    case HalfKernelLevel::avx512:
      return bf16 ? batchRowsAvx512<HalfFormat::bf16>(matrix, activations, begin, end, output,
                                                      outputStride)
                  : batchRowsAvx512<HalfFormat::f16>(matrix, activations, begin, end, output,
                                                     outputStride);
    case HalfKernelLevel::avx2:
      return bf16 ? batchRowsAvx2<HalfFormat::bf16>(matrix, activations, begin, end, output,
                                                    outputStride)
                  : batchRowsAvx2<HalfFormat::f16>(matrix, activations, begin, end, output,
                                                   outputStride);
    default: return batchRowsPortable(matrix, activations, begin, end, output, outputStride);
  }
}

// Below this many weights a hand-off to the pool costs more than it saves.
// With the pool's workers watching for work between a step's products, a
// hand-off costs about a microsecond, and one core alone reads memory at
// half the rate of two, so even a step's square projections are split.
constexpr size_t parallelWeights = 1 << 16;
constexpr size_t rowGranule = 16;

}  // namespace

std::string_view halfKernelLevelName(HalfKernelLevel level) noexcept {
  switch (resolve(level)) {
    case HalfKernelLevel::avx512: return "AVX-512";
    case HalfKernelLevel::avx2: return "AVX2+F16C";
    default: return "portable";
  }
}

std::vector<HalfKernelLevel> supportedHalfKernelLevels() {
  std::vector<HalfKernelLevel> levels{HalfKernelLevel::portable};
  if (cpuRunsAvx2()) levels.push_back(HalfKernelLevel::avx2);
  if (cpuRunsAvx512()) levels.push_back(HalfKernelLevel::avx512);
  return levels;
}

HalfMatrix HalfMatrix::fromFloats(const float* source, size_t rows, size_t columns,
                                  HalfFormat format) {
  HalfMatrix matrix;
  matrix.rows = rows;
  matrix.columns = columns;
  matrix.format = format;
  matrix.values.resize(rows * columns);
  floatsToHalf(source, matrix.values.data(), matrix.values.size(), format);
  return matrix;
}

void HalfMatrix::readRow(size_t r, float* target) const noexcept {
  halfToFloats(row(r), target, columns, format);
}

void HalfMatrix::readRows(size_t first, size_t count, float* target) const noexcept {
  halfToFloats(row(first), target, count * columns, format);
}

namespace {

// Rows [begin, end) of one product: the kernels' dot products go to a block
// on the stack, then bias and accumulation are applied in one pass over it.
void productRows(HalfKernelLevel level, const HalfProduct& product, size_t begin, size_t end) {
  constexpr size_t scratchSize = 256, groupLimit = 32;
  float scratch[scratchSize];
  const HalfMatrix& matrix = *product.matrix;
  const size_t count = std::max<size_t>(product.rows, 1);
  // Activation rows a group at a time, and weight rows a block at a time so
  // that every row of the group has its results in the scratch.
  for (size_t group = 0; group < count; group += groupLimit) {
    const size_t members = std::min(groupLimit, count - group);
    const size_t block = scratchSize / members;
    const ActivationRows activations{product.input + group * matrix.columns, members,
                                     matrix.columns};
    for (size_t first = begin; first < end; first += block) {
      const size_t last = std::min(end, first + block);
      if (members == 1) {
        rows(level, matrix, activations.input, first, last, scratch);
      } else {
        batchRows(level, matrix, activations, first, last, scratch, block);
      }
      for (size_t g = 0; g < members; ++g) {
        const float* sums = scratch + g * block;
        float* output = product.output + (group + g) * matrix.rows;
        for (size_t r = first; r < last; ++r) {
          float value = sums[r - first];
          if (product.bias != nullptr) value += product.bias[r];
          output[r] = product.accumulate ? output[r] + value : value;
        }
      }
    }
  }
}

}  // namespace

void halfMatrixVectors(std::span<const HalfProduct> products, HalfKernelLevel level) {
  const HalfKernelLevel used = resolve(level);
  // One piece per worker, of about equal weight.
  splitProductsOverPool(products, [&](size_t p, size_t first, size_t last) {
    productRows(used, products[p], first, last);
  });
}

void splitRowsOverPool(size_t totalRows, size_t totalWeights,
                       const std::function<void(size_t, size_t)>& runRange, size_t pieceWeights) {
  auto& pool = ThreadPool::shared();
  const size_t workers = pool.threadCount();
  if (workers < 2 || totalWeights < parallelWeights || totalRows < 2 * rowGranule) {
    runRange(0, totalRows);
    return;
  }
  const auto granules = [](size_t rows) {
    return std::max(rowGranule, (rows + rowGranule - 1) / rowGranule * rowGranule);
  };
  size_t size = 0;
  if (pieceWeights == 0) {
    size = granules(totalRows / std::min(workers, totalRows / rowGranule));
  } else {
    const size_t perRow = std::max<size_t>(1, totalWeights / totalRows);
    const size_t evenShare = (totalRows + workers - 1) / workers;
    size = granules(std::min(pieceWeights / perRow, evenShare));
  }
  pool.parallelFor((totalRows + size - 1) / size, [&](size_t index) {
    runRange(index * size, std::min(totalRows, (index + 1) * size));
  });
}

void halfMatrixVector(const HalfMatrix& matrix, const float* input, const float* bias,
                      float* output, bool accumulate, HalfKernelLevel level) {
  const HalfProduct product{&matrix, input, bias, output, accumulate};
  halfMatrixVectors({&product, 1}, level);
}

void prefetchHalfRows(const uint16_t* first, int64_t stride, size_t rows, size_t count) noexcept {
  // Past the first lines of a row the hardware's prefetcher follows it.
  constexpr size_t linesAtMost = 4;
  const size_t lines = std::min(linesAtMost, (count * sizeof(uint16_t) + 63) / 64);
  for (size_t r = 0; r < rows; ++r) {
    prefetchLines(first + static_cast<int64_t>(r) * stride, 0, lines);
  }
}

float halfDot(const uint16_t* a, HalfFormat format, const float* b, size_t count,
              HalfKernelLevel level) noexcept {
  const bool bf16 = format == HalfFormat::bf16;
  switch (resolve(level)) {
    case HalfKernelLevel::avx512:
      return bf16 ? dotAvx512<HalfFormat::bf16>(a, b, count)
                  : dotAvx512<HalfFormat::f16>(a, b, count);
    case HalfKernelLevel::avx2:
      return bf16 ? dotAvx2<HalfFormat::bf16>(a, b, count) : dotAvx2<HalfFormat::f16>(a, b, count);
    default: return dotPortable(a, format, b, count);
  }
}

void halfAxpy(const uint16_t* a, HalfFormat format, float scale, float* target, size_t count,
              HalfKernelLevel level) noexcept {
  const bool bf16 = format == HalfFormat::bf16;
  switch (resolve(level)) {
    case HalfKernelLevel::avx512:
      return bf16 ? axpyAvx512<HalfFormat::bf16>(a, scale, target, count)
                  : axpyAvx512<HalfFormat::f16>(a, scale, target, count);
    case HalfKernelLevel::avx2:
      return bf16 ? axpyAvx2<HalfFormat::bf16>(a, scale, target, count)
                  : axpyAvx2<HalfFormat::f16>(a, scale, target, count);
    default: return axpyPortable(a, format, scale, target, count);
  }
}

void floatsToHalf(const float* source, uint16_t* target, size_t count, HalfFormat format) noexcept {
  if (format == HalfFormat::bf16) {
    for (size_t i = 0; i < count; ++i) target[i] = narrowBFloat16(source[i]);
    return;
  }
  // Through a small aligned buffer of the half type, so the fast
  // conversion runs without reading uint16_t storage as another type.
  Float16 buffer[512];
  for (size_t first = 0; first < count; first += 512) {
    const size_t n = std::min<size_t>(512, count - first);
    convertFloat32ToFloat16(source + first, buffer, n);
    std::memcpy(target + first, buffer, n * sizeof(uint16_t));
  }
}

void halfToFloats(const uint16_t* source, float* target, size_t count, HalfFormat format) noexcept {
  if (format == HalfFormat::bf16) {
    convertBFloat16ToFloat32(source, target, count);
    return;
  }
  Float16 buffer[512];
  for (size_t first = 0; first < count; first += 512) {
    const size_t n = std::min<size_t>(512, count - first);
    std::memcpy(buffer, source + first, n * sizeof(uint16_t));
    convertFloat16ToFloat32(buffer, target + first, n);
  }
}

}  // namespace platform::ml::kernels
