#include "Platform/ML/Int8Kernels.hpp"

// GCC 12 warns inside its own AVX-512 intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "Platform/ML/HalfKernels.hpp"
#include "Platform/ML/PlatformMLError.hpp"
#include "Platform/ML/Prefetch.hpp"
#include "Platform/ML/TargetClones.hpp"
#include "Platform/System/ThreadPool.hpp"

namespace platform::ml::kernels {

namespace {

// The input row in two planes of bytes with 128 added (the unsigned operand
// of the VNNI product), each padded with 128 (that is, zero) to a multiple
// of 64 so that the kernels read whole vectors of it.
struct QuantisedInput {
  std::vector<uint8_t> coarse, fine;
  float coarseScale = 0.0f, fineScale = 0.0f;
  bool finite = true;
};

#define KESTRUNE_INT8_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,fma")))

bool cpuRunsVnni() noexcept;

constexpr size_t inputPadding = 64;
constexpr int32_t bias128 = 128;

uint8_t biasedByte(float value) noexcept {
  const float rounded = std::clamp(std::nearbyint(value), -127.0f, 127.0f);
  return static_cast<uint8_t>(static_cast<int32_t>(rounded) + bias128);
}

// max |value|, or NaN when a value is NaN (which a plain max would skip).
KESTRUNE_TARGET_CLONES float largestMagnitude(const float* values, size_t count) noexcept {
  float largest = 0.0f;
  int nan = 0;
#pragma omp simd reduction(max : largest) reduction(| : nan)
  for (size_t i = 0; i < count; ++i) {
    largest = std::max(largest, std::fabs(values[i]));
    nan |= static_cast<int>(values[i] != values[i]);
  }
  return nan != 0 ? std::numeric_limits<float>::quiet_NaN() : largest;
}

// values * inverse rounded to nearest, halves away from zero, and clamped
// to +-127. The vector version (below) does the same operations.
inline int8_t roundToByte(float value, float inverse) noexcept {
  const float v = value * inverse;
  const float whole = std::trunc(v);
  const float rounded = std::fabs(v - whole) >= 0.5f ? whole + std::copysign(1.0f, v) : whole;
  return static_cast<int8_t>(std::min(127.0f, std::max(-127.0f, rounded)));
}

void roundToBytesPortable(const float* values, size_t count, float inverse,
                          int8_t* target) noexcept {
  for (size_t i = 0; i < count; ++i) target[i] = roundToByte(values[i], inverse);
}

struct PlaneFactors {
  float toCoarse, coarseScale, toFine;
};

void quantisePlanesPortable(const float* input, size_t count, const PlaneFactors& factors,
                            uint8_t* coarse, uint8_t* fine) noexcept {
  for (size_t i = 0; i < count; ++i) {
    coarse[i] = biasedByte(input[i] * factors.toCoarse);
    const float rest = input[i] - static_cast<float>(coarse[i] - bias128) * factors.coarseScale;
    fine[i] = biasedByte(rest * factors.toFine);
  }
}

// Rounded to nearest (ties to even, as nearbyint) and clamped to +-127.
KESTRUNE_INT8_VNNI inline __m512 roundedToByteRange(__m512 v) noexcept {
  constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  return _mm512_min_ps(_mm512_set1_ps(127.0f),
                       _mm512_max_ps(_mm512_set1_ps(-127.0f), _mm512_roundscale_ps(v, nearest)));
}

// The same operations 16 values at a time (a window's 1500 attention
// weights are quantised once per head). The products and the difference
// are rounded one by one, as in the loop above, never fused.
KESTRUNE_INT8_VNNI void quantisePlanesAvx512(const float* input, size_t count,
                                             const PlaneFactors& factors, uint8_t* coarse,
                                             uint8_t* fine) noexcept {
  constexpr int exact = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m512 toCoarse = _mm512_set1_ps(factors.toCoarse), toFine = _mm512_set1_ps(factors.toFine);
  const __m512 coarseScale = _mm512_set1_ps(factors.coarseScale);
  const __m512i bias = _mm512_set1_epi32(bias128);
  for (size_t i = 0; i < count; i += 16) {
    const size_t left = count - i;
    const auto mask = left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(mask, input + i);
    const __m512 c = roundedToByteRange(_mm512_mul_round_ps(x, toCoarse, exact));
    const __m512 rest = _mm512_sub_round_ps(x, _mm512_mul_round_ps(c, coarseScale, exact), exact);
    const __m512 f = roundedToByteRange(_mm512_mul_round_ps(rest, toFine, exact));
    _mm_mask_storeu_epi8(coarse + i, mask,
                         _mm512_cvtepi32_epi8(_mm512_add_epi32(_mm512_cvttps_epi32(c), bias)));
    _mm_mask_storeu_epi8(fine + i, mask,
                         _mm512_cvtepi32_epi8(_mm512_add_epi32(_mm512_cvttps_epi32(f), bias)));
  }
}

QuantisedInput quantiseInput(const float* input, size_t count) {
  QuantisedInput q;
  const size_t padded = (count + inputPadding - 1) / inputPadding * inputPadding;
  q.coarse.assign(padded, bias128);
  q.fine.assign(padded, bias128);
  const float largest = largestMagnitude(input, count);
  q.finite = std::isfinite(largest);
  if (!q.finite || largest == 0.0f) return q;
  q.coarseScale = largest / 127.0f;
  q.fineScale = q.coarseScale / 254.0f;
  const PlaneFactors factors{127.0f / largest, q.coarseScale, 1.0f / q.fineScale};
  if (cpuRunsVnni()) {
    quantisePlanesAvx512(input, count, factors, q.coarse.data(), q.fine.data());
  } else {
    quantisePlanesPortable(input, count, factors, q.coarse.data(), q.fine.data());
  }
  return q;
}

// The two planes' dot products with one weight row, each still holding 128
// times the row's sum.
struct RowDots {
  int32_t coarse, fine;
};

// ---- portable ------------------------------------------------------------

RowDots dotPortable(const int8_t* row, const QuantisedInput& input, size_t count) noexcept {
  int32_t coarse = 0, fine = 0;
  for (size_t i = 0; i < count; ++i) {
    coarse += int32_t{input.coarse[i]} * row[i];
    fine += int32_t{input.fine[i]} * row[i];
  }
  return {coarse, fine};
}

float floatDotPortable(const int8_t* row, const float* b, size_t count) noexcept {
  float sums[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (size_t j = 0; j < 4; ++j) sums[j] += static_cast<float>(row[i + j]) * b[i + j];
  }
  for (; i < count; ++i) sums[0] += static_cast<float>(row[i]) * b[i];
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

void floatAxpyPortable(const int8_t* row, float factor, float* target, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) target[i] += factor * static_cast<float>(row[i]);
}

// ---- AVX2 ----------------------------------------------------------------

#define KESTRUNE_INT8_AVX2 __attribute__((target("avx2,fma")))

KESTRUNE_INT8_AVX2 inline int32_t sum8(__m256i v) noexcept {
  const __m128i folded = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i pairs = _mm_add_epi32(folded, _mm_shuffle_epi32(folded, 0x4e));
  return _mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xb1)));
}

KESTRUNE_INT8_AVX2 inline __m256i widenBytes(const uint8_t* p) noexcept {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Bytes widened to 16 bits and multiplied in pairs (exact: |u8 x s8| < 2^15).
KESTRUNE_INT8_AVX2 RowDots dotAvx2(const int8_t* row, const QuantisedInput& input,
                                   size_t count) noexcept {
  __m256i coarse = _mm256_setzero_si256(), fine = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i w =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
    coarse = _mm256_add_epi32(coarse, _mm256_madd_epi16(widenBytes(&input.coarse[i]), w));
    fine = _mm256_add_epi32(fine, _mm256_madd_epi16(widenBytes(&input.fine[i]), w));
  }
  RowDots dots{sum8(coarse), sum8(fine)};
  for (; i < count; ++i) {
    dots.coarse += int32_t{input.coarse[i]} * row[i];
    dots.fine += int32_t{input.fine[i]} * row[i];
  }
  return dots;
}

KESTRUNE_INT8_AVX2 inline __m256 widen8(const int8_t* p) noexcept {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

KESTRUNE_INT8_AVX2 float floatDotAvx2(const int8_t* row, const float* b, size_t count) noexcept {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    s0 = _mm256_fmadd_ps(widen8(row + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(widen8(row + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  const __m256 sum = _mm256_add_ps(s0, s1);
  const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  const __m128 pairs = _mm_add_ps(folded, _mm_movehl_ps(folded, folded));
  float result = _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
  for (; i < count; ++i) result += static_cast<float>(row[i]) * b[i];
  return result;
}

KESTRUNE_INT8_AVX2 void floatAxpyAvx2(const int8_t* row, float factor, float* target,
                                      size_t count) noexcept {
  const __m256 f = _mm256_set1_ps(factor);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(target + i, _mm256_fmadd_ps(widen8(row + i), f, _mm256_loadu_ps(target + i)));
  }
  for (; i < count; ++i) target[i] += factor * static_cast<float>(row[i]);
}

// ---- AVX-512 VNNI ----------------------------------------------------------

// Asks for the cache line 1 KiB ahead of p into the first-level cache and
// the one 8 KiB ahead into the second. The weights stream from memory, and
// one core's prefetcher alone keeps too few lines in flight; the far line,
// which waits in the second level, lifted the 8-bit step by about a tenth
// when the weights do not stay in the caches between steps. These kernels
// go through their bytes about twice as fast as the 16-bit ones, so the
// same time ahead is about twice the bytes.
inline void prefetchAhead(const int8_t* p) noexcept {
  constexpr size_t nearDistance = 1024, farDistance = 8192;
  _mm_prefetch(reinterpret_cast<const char*>(p) + nearDistance, _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(p) + farDistance, _MM_HINT_T1);
}

// One row's two sums, still as vectors. Two pairs of sums in flight, so
// that the loop waits on memory rather than on the latency of the products.
struct RowVectors {
  __m512i coarse, fine;
};

KESTRUNE_INT8_VNNI inline RowVectors rowVnni(const int8_t* row, const QuantisedInput& input,
                                             size_t count) noexcept {
  __m512i c0 = _mm512_setzero_si512(), c1 = _mm512_setzero_si512();
  __m512i f0 = _mm512_setzero_si512(), f1 = _mm512_setzero_si512();
  const uint8_t* coarse = input.coarse.data();
  const uint8_t* fine = input.fine.data();
  size_t i = 0;
  for (; i + 128 <= count; i += 128) {
    prefetchAhead(row + i);
    prefetchAhead(row + i + 64);
    const __m512i w0 = _mm512_loadu_si512(row + i), w1 = _mm512_loadu_si512(row + i + 64);
    c0 = _mm512_dpbusd_epi32(c0, _mm512_loadu_si512(coarse + i), w0);
    f0 = _mm512_dpbusd_epi32(f0, _mm512_loadu_si512(fine + i), w0);
    c1 = _mm512_dpbusd_epi32(c1, _mm512_loadu_si512(coarse + i + 64), w1);
    f1 = _mm512_dpbusd_epi32(f1, _mm512_loadu_si512(fine + i + 64), w1);
  }
  for (; i < count; i += 64) {
    // The weights past the row's end read as zero; the input is padded.
    const size_t left = count - i;
    const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i w = _mm512_maskz_loadu_epi8(mask, row + i);
    c0 = _mm512_dpbusd_epi32(c0, _mm512_loadu_si512(coarse + i), w);
    f0 = _mm512_dpbusd_epi32(f0, _mm512_loadu_si512(fine + i), w);
  }
  return {_mm512_add_epi32(c0, c1), _mm512_add_epi32(f0, f1)};
}

KESTRUNE_INT8_VNNI void roundToBytesAvx512(const float* values, size_t count, float inverse,
                                           int8_t* target) noexcept {
  const __m512 factor = _mm512_set1_ps(inverse), half = _mm512_set1_ps(0.5f);
  const __m512 one = _mm512_set1_ps(1.0f), minusOne = _mm512_set1_ps(-1.0f);
  const __m512 low = _mm512_set1_ps(-127.0f), high = _mm512_set1_ps(127.0f);
  for (size_t i = 0; i < count; i += 16) {
    const size_t left = count - i;
    const auto mask = left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
    const __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, values + i), factor);
    const __m512 whole = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask16 away =
        _mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_sub_ps(v, whole)), half, _CMP_GE_OQ);
    const __m512 step =
        _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ), one, minusOne);
    const __m512 rounded =
        _mm512_min_ps(high, _mm512_max_ps(low, _mm512_mask_add_ps(whole, away, whole, step)));
    _mm_mask_storeu_epi8(target + i, mask, _mm512_cvtsepi32_epi8(_mm512_cvttps_epi32(rounded)));
  }
}

KESTRUNE_INT8_VNNI inline __m256i foldHalves(__m512i v) noexcept {
  return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
}

// [coarse a, fine a, coarse b, fine b] of two rows' vectors.
KESTRUNE_INT8_VNNI inline __m128i sumsOfTwo(const RowVectors& a, const RowVectors& b) noexcept {
  const __m256i pairs =
      _mm256_hadd_epi32(_mm256_hadd_epi32(foldHalves(a.coarse), foldHalves(a.fine)),
                        _mm256_hadd_epi32(foldHalves(b.coarse), foldHalves(b.fine)));
  return _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
}

// Rows one after another (a single sequential stream for the prefetcher),
// their sums reduced two rows at a time: a row's own reduction would cost
// as much as its products on short rows such as the token embedding's.
KESTRUNE_INT8_VNNI void rowsVnni(const Int8Matrix& matrix, const QuantisedInput& input,
                                 size_t begin, size_t end, RowDots* dots) noexcept {
  size_t r = begin;
  for (; r + 2 <= end; r += 2) {
    const RowVectors a = rowVnni(matrix.row(r), input, matrix.columns);
    const RowVectors b = rowVnni(matrix.row(r + 1), input, matrix.columns);
    alignas(16) int32_t sums[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), sumsOfTwo(a, b));
    dots[r - begin] = {sums[0], sums[1]};
    dots[r + 1 - begin] = {sums[2], sums[3]};
  }
  if (r < end) {
    const RowVectors a = rowVnni(matrix.row(r), input, matrix.columns);
    dots[r - begin] = {_mm512_reduce_add_epi32(a.coarse), _mm512_reduce_add_epi32(a.fine)};
  }
}

// The sums of eight vectors' lanes, in order, in one pass of pairwise
// additions (a reduction of each alone would cost more than a short row's
// products).
KESTRUNE_INT8_VNNI inline __m256i sumsOfEight(const __m512i (&v)[8]) noexcept {
  const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(foldHalves(v[0]), foldHalves(v[1])),
                                      _mm256_hadd_epi32(foldHalves(v[2]), foldHalves(v[3])));
  const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(foldHalves(v[4]), foldHalves(v[5])),
                                      _mm256_hadd_epi32(foldHalves(v[6]), foldHalves(v[7])));
  // a's low 128 bits hold the sums of the first four folded vectors' lower
  // halves, its high 128 bits those of their upper halves; b the same for
  // the last four.
  return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                          _mm256_permute2x128_si256(a, b, 0x31));
}

// Weight rows against several input rows at once (the steps of several
// sequences): each 64 bytes of a weight row are loaded once for all inputs.
// The sums are the same integers as one input at a time. The loops over the
// inputs are unrolled so that every sum stays in a register: left as loops,
// the sums went through the stack on every 64 bytes and the product ran at
// a third of its speed.
#define KESTRUNE_INT8_UNROLL _Pragma("GCC unroll 8")

// 64 weights' products with each input's two planes from column i.
template <size_t inputCount>
KESTRUNE_INT8_VNNI inline void accumulateInputs(__m512i weights, size_t i,
                                                const uint8_t* const (&coarseInputs)[inputCount],
                                                const uint8_t* const (&fineInputs)[inputCount],
                                                __m512i (&coarse)[inputCount],
                                                __m512i (&fine)[inputCount]) noexcept {
  KESTRUNE_INT8_UNROLL
  for (size_t t = 0; t < inputCount; ++t) {
    coarse[t] = _mm512_dpbusd_epi32(coarse[t], _mm512_loadu_si512(coarseInputs[t] + i), weights);
    fine[t] = _mm512_dpbusd_epi32(fine[t], _mm512_loadu_si512(fineInputs[t] + i), weights);
  }
}

template <size_t inputCount>
KESTRUNE_INT8_VNNI void rowsVnniTogether(const Int8Matrix& matrix,
                                         const QuantisedInput* const* inputs, size_t begin,
                                         size_t end, RowDots* const* dots) noexcept {
  const uint8_t* coarseInputs[inputCount];
  const uint8_t* fineInputs[inputCount];
  KESTRUNE_INT8_UNROLL
  for (size_t t = 0; t < inputCount; ++t) {
    coarseInputs[t] = inputs[t]->coarse.data();
    fineInputs[t] = inputs[t]->fine.data();
  }
  const size_t columns = matrix.columns, whole = columns / 64 * 64;
  const __mmask64 tailMask = (__mmask64{1} << (columns - whole)) - 1;
  for (size_t r = begin; r < end; ++r) {
    const int8_t* row = matrix.row(r);
    __m512i coarse[inputCount], fine[inputCount];
    KESTRUNE_INT8_UNROLL
    for (size_t t = 0; t < inputCount; ++t) coarse[t] = fine[t] = _mm512_setzero_si512();
    for (size_t i = 0; i < whole; i += 64) {
      prefetchAhead(row + i);
      accumulateInputs(_mm512_loadu_si512(row + i), i, coarseInputs, fineInputs, coarse, fine);
    }
    // The weights past the row's end read as zero; the inputs are padded.
    if (whole < columns) {
      accumulateInputs(_mm512_maskz_loadu_epi8(tailMask, row + whole), whole, coarseInputs,
                       fineInputs, coarse, fine);
    }
    __m512i sums[8];
    KESTRUNE_INT8_UNROLL
    for (size_t t = 0; t < 4; ++t) {
      sums[2 * t] = t < inputCount ? coarse[t] : _mm512_setzero_si512();
      sums[2 * t + 1] = t < inputCount ? fine[t] : _mm512_setzero_si512();
    }
    alignas(32) int32_t reduced[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(reduced), sumsOfEight(sums));
    KESTRUNE_INT8_UNROLL
    for (size_t t = 0; t < inputCount; ++t) {
      dots[t][r - begin] = {reduced[2 * t], reduced[2 * t + 1]};
    }
  }
}

KESTRUNE_INT8_VNNI inline __m512 widen16(const int8_t* p, __mmask16 mask) noexcept {
  return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask, p)));
}

KESTRUNE_INT8_VNNI float floatDotAvx512(const int8_t* row, const float* b, size_t count) noexcept {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  constexpr __mmask16 all = 0xffff;
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    if (i % 64 == 0) prefetchAhead(row + i);
    s0 = _mm512_fmadd_ps(widen16(row + i, all), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(widen16(row + i + 16, all), _mm512_loadu_ps(b + i + 16), s1);
  }
  for (; i < count; i += 16) {
    const size_t left = count - i;
    const auto mask = left >= 16 ? all : static_cast<__mmask16>((1u << left) - 1);
    s0 = _mm512_fmadd_ps(widen16(row + i, mask), _mm512_maskz_loadu_ps(mask, b + i), s0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

KESTRUNE_INT8_VNNI void floatAxpyAvx512(const int8_t* row, float factor, float* target,
                                        size_t count) noexcept {
  const __m512 f = _mm512_set1_ps(factor);
  for (size_t i = 0; i < count; i += 16) {
    if (i % 64 == 0) prefetchAhead(row + i);
    const size_t left = count - i;
    const auto mask = left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
    const __m512 sum =
        _mm512_fmadd_ps(widen16(row + i, mask), f, _mm512_maskz_loadu_ps(mask, target + i));
    _mm512_mask_storeu_ps(target + i, mask, sum);
  }
}

// ---- dispatch ----------------------------------------------------------------

bool cpuRunsVnni() noexcept {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
           __builtin_cpu_supports("fma");
  }();
  return supported;
}

bool cpuRunsAvx2() noexcept {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return supported;
}

Int8KernelLevel resolve(Int8KernelLevel level) noexcept {
  if ((level == Int8KernelLevel::best || level == Int8KernelLevel::avx512vnni) && cpuRunsVnni()) {
    return Int8KernelLevel::avx512vnni;
  }
  if (level != Int8KernelLevel::portable && cpuRunsAvx2()) return Int8KernelLevel::avx2;
  return Int8KernelLevel::portable;
}

template <RowDots (*dot)(const int8_t*, const QuantisedInput&, size_t) noexcept>
void rowsOneByOne(const Int8Matrix& matrix, const QuantisedInput& input, size_t begin, size_t end,
                  RowDots* dots) noexcept {
  for (size_t r = begin; r < end; ++r) dots[r - begin] = dot(matrix.row(r), input, matrix.columns);
}

using RowsKernel = void (*)(const Int8Matrix&, const QuantisedInput&, size_t, size_t,
                            RowDots*) noexcept;

RowsKernel rowsKernel(Int8KernelLevel level) noexcept {
  switch (level) {
    case Int8KernelLevel::avx512vnni: return rowsVnni;
    case Int8KernelLevel::avx2: return rowsOneByOne<dotAvx2>;
    default: return rowsOneByOne<dotPortable>;
  }
}

// Rows [begin, end) of one product in blocks: the kernels' sums go to a
// block on the stack, then the 128s are taken off and the scales applied.
// output (and bias) start at row `begin`.
struct RowsTarget {
  const float* bias;  // may be null
  float* output;
  bool accumulate;
};

// The scaling of a block of rows' sums, one row at a time.
void scaleRowsPortable(const RowDots* dots, const Int8Matrix& matrix, const QuantisedInput& input,
                       size_t first, size_t count, const RowsTarget& target) noexcept {
  for (size_t i = 0; i < count; ++i) {
    const int32_t offset = bias128 * matrix.rowSums[first + i];
    float value = (static_cast<float>(dots[i].coarse - offset) * input.coarseScale +
                   static_cast<float>(dots[i].fine - offset) * input.fineScale) *
                  matrix.scales[first + i];
    if (target.bias != nullptr) value += target.bias[i];
    target.output[i] = target.accumulate ? target.output[i] + value : value;
  }
}

// The same 16 rows at a time (the token embedding's 51,865 rows make this a
// few percent of a step), with every operation rounded on its own as above,
// never fused, so that the results do not depend on the CPU.
KESTRUNE_INT8_VNNI void scaleRowsAvx512(const RowDots* dots, const Int8Matrix& matrix,
                                        const QuantisedInput& input, size_t first, size_t count,
                                        const RowsTarget& target) noexcept {
  constexpr int exact = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m512i evens =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
  const __m512 coarseScale = _mm512_set1_ps(input.coarseScale);
  const __m512 fineScale = _mm512_set1_ps(input.fineScale);
  const auto* sums = reinterpret_cast<const int32_t*>(dots);
  for (size_t i = 0; i < count; i += 16) {
    const size_t left = count - i;
    const auto mask = left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
    const auto low = left >= 8 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << 2 * left) - 1);
    const auto high = left >= 16 ? __mmask16{0xffff}
                                 : (left <= 8 ? __mmask16{0}
                                              : static_cast<__mmask16>((1u << 2 * (left - 8)) - 1));
    const __m512i a = _mm512_maskz_loadu_epi32(low, sums + 2 * i);
    const __m512i b = _mm512_maskz_loadu_epi32(high, sums + 2 * i + 16);
    const __m512i offset =
        _mm512_slli_epi32(_mm512_maskz_loadu_epi32(mask, matrix.rowSums.data() + first + i), 7);
    const __m512 coarse =
        _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_permutex2var_epi32(a, evens, b), offset));
    const __m512 fine =
        _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_permutex2var_epi32(a, odds, b), offset));
    __m512 value =
        _mm512_mul_round_ps(_mm512_add_round_ps(_mm512_mul_round_ps(coarse, coarseScale, exact),
                                                _mm512_mul_round_ps(fine, fineScale, exact), exact),
                            _mm512_maskz_loadu_ps(mask, matrix.scales.data() + first + i), exact);
    if (target.bias != nullptr) {
      value = _mm512_add_round_ps(value, _mm512_maskz_loadu_ps(mask, target.bias + i), exact);
    }
    if (target.accumulate) {
      value = _mm512_add_round_ps(_mm512_maskz_loadu_ps(mask, target.output + i), value, exact);
    }
    _mm512_mask_storeu_ps(target.output + i, mask, value);
  }
}

// The sums of weight rows [first, last) with up to four input rows.
void rowDotsTogether(Int8KernelLevel level, const Int8Matrix& matrix,
                     std::span<const QuantisedInput* const> inputs, size_t first, size_t last,
                     RowDots* const* dots) noexcept {
  if (inputs.size() == 1 || level != Int8KernelLevel::avx512vnni) {
    // One input after another: the block's weights come from the cache
    // after the first.
    const RowsKernel rows = rowsKernel(level);
    for (size_t t = 0; t < inputs.size(); ++t) rows(matrix, *inputs[t], first, last, dots[t]);
    return;
  }
  switch (inputs.size()) {
    case 2: return rowsVnniTogether<2>(matrix, inputs.data(), first, last, dots);
    case 3: return rowsVnniTogether<3>(matrix, inputs.data(), first, last, dots);
    default: return rowsVnniTogether<4>(matrix, inputs.data(), first, last, dots);
  }
}

// Weight rows [begin, end) of a product with each of its input rows (whose
// quantised planes `inputs` holds, in order), in blocks of rows: the
// kernels' sums go to a block on the stack, then the 128s are taken off and
// the scales applied. The output (and bias) start at weight row `origin`.
void productRows(Int8KernelLevel level, const Int8Product& product,
                 std::span<const QuantisedInput* const> inputs, size_t begin, size_t end,
                 size_t origin = 0) noexcept {
  const Int8Matrix& matrix = *product.matrix;
  const auto scale = cpuRunsVnni() ? scaleRowsAvx512 : scaleRowsPortable;
  constexpr size_t block = 128, together = 4;
  RowDots dots[together][block];
  RowDots* const blocks[together] = {dots[0], dots[1], dots[2], dots[3]};
  for (size_t first = begin; first < end; first += block) {
    const size_t last = std::min(end, first + block);
    for (size_t s = 0; s < inputs.size(); s += together) {
      const auto group = inputs.subspan(s, std::min(together, inputs.size() - s));
      rowDotsTogether(level, matrix, group, first, last, blocks);
      for (size_t t = 0; t < group.size(); ++t) {
        float* output = product.output + (s + t) * matrix.rows + (first - origin);
        if (!group[t]->finite) {
          // NaN, rather than numbers made from garbage bytes.
          std::fill(output, output + (last - first), std::numeric_limits<float>::quiet_NaN());
          continue;
        }
        const float* bias = product.bias == nullptr ? nullptr : product.bias + (first - origin);
        const RowsTarget target{bias, output, product.accumulate};
        scale(dots[t], matrix, *group[t], first, last - first, target);
      }
    }
  }
}

// ---- sums along rows ---------------------------------------------------------
//
// target[j] += sum_r factor_r * row r[j]: the factors are quantised like a
// product's input and each plane's sums along the rows are exact integers,
// made for a block of columns at a time and scaled afterwards.

// Sums for a block of columns, with room up to a multiple of 64 columns.
struct ColumnSums {
  int32_t* coarse;
  int32_t* fine;
};

// The portable loop, row after row so that the inner loop runs along
// contiguous bytes; the AVX2 build is the same loop compiled for it.
inline void sumAlongRowsLoop(const Int8Matrix& matrix, size_t first, size_t count,
                             const QuantisedInput& factors, size_t begin, size_t end,
                             const ColumnSums& sums) noexcept {
  std::fill(sums.coarse, sums.coarse + (end - begin), 0);
  std::fill(sums.fine, sums.fine + (end - begin), 0);
  for (size_t i = 0; i < count; ++i) {
    const int8_t* row = matrix.row(first + i) + begin;
    const int32_t coarse = int32_t{factors.coarse[i]} - bias128;
    const int32_t fine = int32_t{factors.fine[i]} - bias128;
    for (size_t j = 0; j < end - begin; ++j) {
      sums.coarse[j] += coarse * row[j];
      sums.fine[j] += fine * row[j];
    }
  }
}

void sumAlongRowsPortable(const Int8Matrix& matrix, size_t first, size_t count,
                          const QuantisedInput& factors, size_t begin, size_t end,
                          const ColumnSums& sums) noexcept {
  sumAlongRowsLoop(matrix, first, count, factors, begin, end, sums);
}

KESTRUNE_INT8_AVX2 void sumAlongRowsAvx2(const Int8Matrix& matrix, size_t first, size_t count,
                                         const QuantisedInput& factors, size_t begin, size_t end,
                                         const ColumnSums& sums) noexcept {
  sumAlongRowsLoop(matrix, first, count, factors, begin, end, sums);
}

// Four factor bytes as the signed operand of `vpdpbusd` (the planes hold
// them with 128 added; past the end they are 128, so zero).
inline int32_t signedQuad(const uint8_t* plane) noexcept {
  uint32_t quad = 0;
  std::memcpy(&quad, plane, sizeof quad);
  return static_cast<int32_t>(quad ^ 0x80808080u);
}

// Four rows' next 64 columns, interleaved so that each 32-bit lane holds
// one column's four bytes (with 128 added: the unsigned operand). Inside
// every 128-bit lane L, part k holds columns 16 L + 4 k .. 16 L + 4 k + 3.
struct Interleaved {
  __m512i parts[4];
};

KESTRUNE_INT8_VNNI inline Interleaved interleaveFour(const __m512i (&rows)[4]) noexcept {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i t0 = _mm512_unpacklo_epi8(rows[0], rows[1]);
  const __m512i t1 = _mm512_unpackhi_epi8(rows[0], rows[1]);
  const __m512i t2 = _mm512_unpacklo_epi8(rows[2], rows[3]);
  const __m512i t3 = _mm512_unpackhi_epi8(rows[2], rows[3]);
  return {{_mm512_xor_si512(_mm512_unpacklo_epi16(t0, t2), flip),
           _mm512_xor_si512(_mm512_unpackhi_epi16(t0, t2), flip),
           _mm512_xor_si512(_mm512_unpacklo_epi16(t1, t3), flip),
           _mm512_xor_si512(_mm512_unpackhi_epi16(t1, t3), flip)}};
}

// Puts a block of 64 sums from the interleaved order into column order
// (part k's lane L goes to lane k of the 16 columns from 16 L) and takes
// `offset` off each.
KESTRUNE_INT8_VNNI inline void inColumnOrder(int32_t* block, int32_t offset, size_t left) noexcept {
  __m512i parts[4];
  for (size_t k = 0; k < 4; ++k) parts[k] = _mm512_loadu_si512(block + 16 * k);
  const __m512i s0 = _mm512_shuffle_i32x4(parts[0], parts[1], 0x44);
  const __m512i s1 = _mm512_shuffle_i32x4(parts[2], parts[3], 0x44);
  const __m512i s2 = _mm512_shuffle_i32x4(parts[0], parts[1], 0xee);
  const __m512i s3 = _mm512_shuffle_i32x4(parts[2], parts[3], 0xee);
  parts[0] = _mm512_shuffle_i32x4(s0, s1, 0x88);
  parts[1] = _mm512_shuffle_i32x4(s0, s1, 0xdd);
  parts[2] = _mm512_shuffle_i32x4(s2, s3, 0x88);
  parts[3] = _mm512_shuffle_i32x4(s2, s3, 0xdd);
  const __m512i correction = _mm512_set1_epi32(offset);
  for (size_t k = 0; k < 4 && 16 * k < left; ++k) {
    _mm512_storeu_si512(block + 16 * k, _mm512_sub_epi32(parts[k], correction));
  }
}

// Four rows at a time, each read from start to end (a sequential stream
// for the prefetchers), one `vpdpbusd` per 64 columns and plane (the rows
// 128 higher, the factors signed) into sums kept in the target blocks in
// the interleaved order; at the end each block is put in column order and
// 128 times the factors' sum comes off. A head's 64 rows of 1500 columns
// take 16 x 24 x 2 products.
KESTRUNE_INT8_VNNI void sumAlongRowsVnni(const Int8Matrix& matrix, size_t first, size_t count,
                                         const QuantisedInput& factors, size_t begin, size_t end,
                                         const ColumnSums& sums) noexcept {
  int32_t coarseSum = 0, fineSum = 0;
  for (size_t i = 0; i < count; ++i) {
    coarseSum += int32_t{factors.coarse[i]} - bias128;
    fineSum += int32_t{factors.fine[i]} - bias128;
  }
  const size_t blocks = (end - begin + 63) / 64;
  std::fill(sums.coarse, sums.coarse + 64 * blocks, 0);
  std::fill(sums.fine, sums.fine + 64 * blocks, 0);
  // A row is too short for the hardware's prefetcher to find its stream
  // before it ends, so the next four rows are asked for while these are
  // summed, spread over the blocks.
  const size_t groupBytes = 4 * matrix.columns;
  const size_t linesPerBlock = (groupBytes + 64 * blocks - 1) / (64 * blocks);
  const auto prefetchGroup = [&](size_t i, size_t b) {
    if (i < count) prefetchLines(matrix.row(first + i), b * linesPerBlock, linesPerBlock);
  };
  for (size_t b = 0; b < blocks; ++b) prefetchGroup(0, b);
  for (size_t i = 0; i < count; i += 4) {
    const int8_t* rows[4];
    for (size_t k = 0; k < 4; ++k) {
      rows[k] = i + k < count ? matrix.row(first + i + k) + begin : nullptr;
    }
    const __m512i c = _mm512_set1_epi32(signedQuad(&factors.coarse[i]));
    const __m512i f = _mm512_set1_epi32(signedQuad(&factors.fine[i]));
    for (size_t b = 0; b < blocks; ++b) {
      const size_t left = end - begin - 64 * b;
      const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      __m512i loaded[4];
      for (size_t k = 0; k < 4; ++k) {
        loaded[k] = rows[k] == nullptr ? _mm512_setzero_si512()
                                       : _mm512_maskz_loadu_epi8(mask, rows[k] + 64 * b);
      }
      prefetchGroup(i + 4, b);
      const Interleaved columns = interleaveFour(loaded);
      int32_t* coarse = sums.coarse + 64 * b;
      int32_t* fine = sums.fine + 64 * b;
      for (size_t k = 0; k < 4; ++k) {
        _mm512_storeu_si512(
            coarse + 16 * k,
            _mm512_dpbusd_epi32(_mm512_loadu_si512(coarse + 16 * k), columns.parts[k], c));
        _mm512_storeu_si512(fine + 16 * k, _mm512_dpbusd_epi32(_mm512_loadu_si512(fine + 16 * k),
                                                               columns.parts[k], f));
      }
    }
  }
  for (size_t b = 0; b < blocks; ++b) {
    const size_t left = end - begin - 64 * b;
    inColumnOrder(sums.coarse + 64 * b, bias128 * coarseSum, left);
    inColumnOrder(sums.fine + 64 * b, bias128 * fineSum, left);
  }
}

using AlongRowsKernel = void (*)(const Int8Matrix&, size_t, size_t, const QuantisedInput&, size_t,
                                 size_t, const ColumnSums&) noexcept;

AlongRowsKernel alongRowsKernel(Int8KernelLevel level) noexcept {
  switch (level) {
    case Int8KernelLevel::avx512vnni: return sumAlongRowsVnni;
    case Int8KernelLevel::avx2: return sumAlongRowsAvx2;
    default: return sumAlongRowsPortable;
  }
}

}  // namespace

std::string_view int8KernelLevelName(Int8KernelLevel level) noexcept {
  switch (resolve(level)) {
    case Int8KernelLevel::avx512vnni: return "AVX-512 VNNI";
    case Int8KernelLevel::avx2: return "AVX2";
    default: return "portable";
  }
}

std::vector<Int8KernelLevel> supportedInt8KernelLevels() {
  std::vector<Int8KernelLevel> levels{Int8KernelLevel::portable};
  if (cpuRunsAvx2()) levels.push_back(Int8KernelLevel::avx2);
  if (cpuRunsVnni()) levels.push_back(Int8KernelLevel::avx512vnni);
  return levels;
}

Int8Matrix Int8Matrix::quantise(const float* source, size_t rows, size_t columns) {
  std::vector<int8_t> values(rows * columns);
  std::vector<float> scales(rows, 0.0f);
  std::atomic<size_t> firstBadRow{rows};
  // Rows are independent: a window's cross-attention keys and values (9
  // million values for the base size) are rounded on every core.
  splitRowsOverPool(rows, rows * columns, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const float* row = source + r * columns;
      const float largest = largestMagnitude(row, columns);
      if (!std::isfinite(largest)) {
        size_t seen = firstBadRow.load();
        while (r < seen && !firstBadRow.compare_exchange_weak(seen, r)) {
        }
        return;
      }
      // A row too small for any scale (below 127 times the smallest
      // subnormal) stays zeros.
      const float scale = largest / 127.0f;
      if (scale == 0.0f) continue;
      scales[r] = scale;
      const float inverse = 127.0f / largest;
      int8_t* target = values.data() + r * columns;
      if (cpuRunsVnni()) {
        roundToBytesAvx512(row, columns, inverse, target);
      } else {
        roundToBytesPortable(row, columns, inverse, target);
      }
    }
  });
  if (firstBadRow.load() < rows) {
    throw PlatformMLError(
        PlatformMLError::Code::invalidArgument,
        "row " + std::to_string(firstBadRow.load()) + " holds a value that is not finite");
  }
  return fromParts(std::move(values), std::move(scales), rows, columns);
}

Int8Matrix Int8Matrix::fromParts(std::vector<int8_t> values, std::vector<float> scales, size_t rows,
                                 size_t columns) {
  Int8Matrix matrix;
  matrix.values = std::move(values);
  matrix.scales = std::move(scales);
  matrix.rows = rows;
  matrix.columns = columns;
  matrix.rowSums.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    int32_t sum = 0;
    for (size_t c = 0; c < columns; ++c) sum += matrix.row(r)[c];
    matrix.rowSums[r] = sum;
  }
  return matrix;
}

void Int8Matrix::readRow(size_t r, float* target) const noexcept {
  const int8_t* values = row(r);
  for (size_t c = 0; c < columns; ++c) target[c] = static_cast<float>(values[c]) * scales[r];
}

void Int8Matrix::readRows(size_t first, size_t count, float* target) const noexcept {
  for (size_t r = first; r < first + count; ++r) readRow(r, target + (r - first) * columns);
}

void int8MatrixVectors(std::span<const Int8Product> products, Int8KernelLevel level) {
  const Int8KernelLevel used = resolve(level);
  // One quantised copy per distinct input row (a layer's query, key and
  // value projections share theirs).
  std::vector<std::pair<const float*, size_t>> inputs;
  std::vector<std::unique_ptr<QuantisedInput>> quantised;
  std::vector<std::vector<const QuantisedInput*>> inputsOf(products.size());
  for (size_t p = 0; p < products.size(); ++p) {
    const Int8Product& product = products[p];
    const size_t columns = product.matrix->columns;
    for (size_t s = 0; s < product.rows; ++s) {
      const std::pair key{product.input + s * columns, columns};
      const auto index =
          static_cast<size_t>(std::find(inputs.begin(), inputs.end(), key) - inputs.begin());
      if (index == inputs.size()) {
        inputs.push_back(key);
        quantised.push_back(std::make_unique<QuantisedInput>(quantiseInput(key.first, columns)));
      }
      inputsOf[p].push_back(quantised[index].get());
    }
  }
  // Pieces of about 128 KiB of weights that the pool's threads take as
  // they come free, rather than one half each: on a machine whose cores
  // other programs share, a thread the scheduler holds up then delays only
  // its current piece, and the other thread takes the rest.
  constexpr size_t pieceWeights = 128 << 10;
  splitProductsOverPool(
      products,
      [&](size_t p, size_t first, size_t last) {
        productRows(used, products[p], inputsOf[p], first, last);
      },
      pieceWeights);
}

void int8MatrixVector(const Int8Matrix& matrix, const float* input, const float* bias,
                      float* output, bool accumulate, Int8KernelLevel level) {
  const Int8Product product{&matrix, input, bias, output, accumulate};
  int8MatrixVectors({&product, 1}, level);
}

void int8DotRows(const Int8Matrix& matrix, size_t first, size_t count, const float* input,
                 float* output, Int8KernelLevel level) {
  const QuantisedInput quantised = quantiseInput(input, matrix.columns);
  const QuantisedInput* const inputs[] = {&quantised};
  const Int8Product product{&matrix, input, nullptr, output};
  productRows(resolve(level), product, inputs, first, first + count, first);
}

void int8AddRows(const Int8Matrix& matrix, size_t first, size_t count, const float* factors,
                 float* target, Int8KernelLevel level) {
  // Each row's scale goes into its factor; the rows themselves stay exact.
  std::vector<float> scaled(count);
  for (size_t i = 0; i < count; ++i) scaled[i] = factors[i] * matrix.scales[first + i];
  const QuantisedInput quantised = quantiseInput(scaled.data(), count);
  if (!quantised.finite) {
    std::fill(target, target + matrix.columns, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  const AlongRowsKernel kernel = alongRowsKernel(resolve(level));
  // A window's 1500 columns in one block, so that each row is read once
  // from start to end; the VNNI kernel uses the blocks' room up to a
  // multiple of 64.
  constexpr size_t block = 2048;
  alignas(64) int32_t coarse[block], fine[block];
  for (size_t begin = 0; begin < matrix.columns; begin += block) {
    const size_t end = std::min(matrix.columns, begin + block);
    kernel(matrix, first, count, quantised, begin, end, {coarse, fine});
    for (size_t j = begin; j < end; ++j) {
      target[j] += static_cast<float>(coarse[j - begin]) * quantised.coarseScale +
                   static_cast<float>(fine[j - begin]) * quantised.fineScale;
    }
  }
}

float int8Dot(const int8_t* row, float scale, const float* b, size_t count,
              Int8KernelLevel level) noexcept {
  switch (resolve(level)) {
    case Int8KernelLevel::avx512vnni: return scale * floatDotAvx512(row, b, count);
    case Int8KernelLevel::avx2: return scale * floatDotAvx2(row, b, count);
    default: return scale * floatDotPortable(row, b, count);
  }
}

void int8Axpy(const int8_t* row, float factor, float* target, size_t count,
              Int8KernelLevel level) noexcept {
  switch (resolve(level)) {
    case Int8KernelLevel::avx512vnni: return floatAxpyAvx512(row, factor, target, count);
    case Int8KernelLevel::avx2: return floatAxpyAvx2(row, factor, target, count);
    default: return floatAxpyPortable(row, factor, target, count);
  }
}

}  // namespace platform::ml::kernels
