// GCC 12 warns inside its own AVX-512 intrinsics, and about vector values
// passed between functions that all have the same target.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#include "Platform/ML/TileKernels.hpp"

#include <algorithm>
#include <array>

#include "Platform/ML/PlatformMLError.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define KESTRUNE_TILE_KERNEL \
  __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bw,avx512vl,avx512bf16")))
#endif

namespace platform::ml::kernels {

#if defined(__x86_64__)

namespace {

// A strip's block of 32 rows: 16 tile rows of 64 bytes.
constexpr size_t blockValues = 16 * tileGranule;

// Where each value of an interleaved pair of rows comes from: value 2j is
// the first row's column j, 2j + 1 the second's.
alignas(64) constexpr std::array<uint16_t, 32> pairOrder = [] {
  std::array<uint16_t, 32> indices{};
  for (uint16_t j = 0; j < 16; ++j) {
    indices[2 * j] = j;
    indices[2 * j + 1] = static_cast<uint16_t>(16 + j);
  }
  return indices;
}();

// The tile configuration (palette 1): tiles 0-3 accumulate a 32 x 32
// float32 block, 4-5 hold 32 rows of the weight, 6-7 two strips of the
// input; every tile is 16 rows of 64 bytes.
struct alignas(64) TileConfig {
  uint8_t palette = 1;
  uint8_t startRow = 0;
  std::array<uint8_t, 14> reserved{};
  std::array<uint16_t, 16> bytesPerRow{};
  std::array<uint8_t, 16> rows{};
};

// 16 values of a row in `format`, widened to float32; past `count` zeros.
KESTRUNE_TILE_KERNEL __m512 widened(const uint16_t* source, __mmask16 valid, HalfFormat format) {
  const __m256i narrow = _mm256_maskz_loadu_epi16(valid, source);
  if (format == HalfFormat::f16) return _mm512_cvtph_ps(narrow);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(narrow), 16));
}

// Two rows in BF16, interleaved value by value.
KESTRUNE_TILE_KERNEL __m512i interleavedPair(__m512 even, __m512 odd) {
  // The conversion puts its second operand's values first.
  const auto both = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(odd, even));
  return _mm512_permutexvar_epi16(_mm512_load_si512(pairOrder.data()), both);
}

KESTRUNE_TILE_KERNEL void packStrips(const uint16_t* input, HalfFormat format, size_t k,
                                     size_t columns, size_t firstStrip, size_t endStrip,
                                     uint16_t* packed) {
  const size_t paddedK = paddedToTiles(k);
  for (size_t strip = firstStrip; strip < endStrip; ++strip) {
    const size_t first = strip * 16;
    const size_t count = first < columns ? std::min<size_t>(16, columns - first) : 0;
    const auto valid = static_cast<__mmask16>((1u << count) - 1);
    uint16_t* target = packed + strip * paddedK * 16;
    for (size_t pair = 0; pair < paddedK / 2; ++pair) {
      const size_t row = 2 * pair;
      const __m512 even =
          row < k ? widened(input + row * columns + first, valid, format) : _mm512_setzero_ps();
      const __m512 odd = row + 1 < k ? widened(input + (row + 1) * columns + first, valid, format)
                                     : _mm512_setzero_ps();
      _mm512_store_si512(target + pair * 32, interleavedPair(even, odd));
    }
  }
}

// Rows [first, first + 32) of the 32 x 32 block `sums` plus the rows' bias
// in F16, from row `from` on, the pair's first `count` columns.
KESTRUNE_TILE_KERNEL void storeBlock(const float* sums, const float* bias, size_t first,
                                     size_t from, size_t count, uint16_t* target, size_t columns) {
  const auto valid = static_cast<__mmask32>(count == 32 ? ~0u : (1u << count) - 1);
  for (size_t r = from - first; r < 32; ++r) {
    const __m512 offset = _mm512_set1_ps(bias != nullptr ? bias[first + r] : 0.0f);
    const __m256i low = _mm512_cvtps_ph(_mm512_add_ps(_mm512_load_ps(sums + r * 32), offset),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i high = _mm512_cvtps_ph(_mm512_add_ps(_mm512_load_ps(sums + r * 32 + 16), offset),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm512_mask_storeu_epi16(target + (first + r) * columns, valid,
                             _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1));
  }
}

KESTRUNE_TILE_KERNEL void productPairs(const uint16_t* weight, size_t out, size_t k,
                                       const uint16_t* packed, const float* bias, size_t columns,
                                       size_t firstPair, size_t endPair, uint16_t* target) {
  TileConfig config;
  for (size_t tile = 0; tile < 8; ++tile) config.rows[tile] = 16, config.bytesPerRow[tile] = 64;
  _tile_loadconfig(&config);
  const size_t paddedK = paddedToTiles(k), steps = paddedK / tileGranule;
  const size_t weightStride = paddedK * sizeof(uint16_t);
  alignas(64) std::array<float, 32 * 32> sums;
  // Row blocks outside: a block's 32 weight rows (24 KiB at width 384) are
  // read again for every pair of strips while they are still close, and
  // the strips stream past in whole contiguous tiles. The other order, the
  // weight's strided rows streaming past, ran at about half the rate.
  for (size_t next = 0; next < out; next += 32) {
    // The last block ends at the last row and leaves the rows it shares
    // with the one before alone.
    const size_t first = std::min(next, out - 32);
    const uint16_t* top = weight + first * paddedK;
    const uint16_t* bottom = top + 16 * paddedK;
    for (size_t pair = firstPair; pair < endPair; ++pair) {
      const uint16_t* left = packed + 2 * pair * paddedK * 16;
      const uint16_t* right = left + paddedK * 16;
      const size_t firstColumn = pair * 32, count = std::min<size_t>(32, columns - firstColumn);
      _tile_zero(0);
      _tile_zero(1);
      _tile_zero(2);
      _tile_zero(3);
      for (size_t step = 0; step < steps; ++step) {
        _tile_loadd(4, top + step * tileGranule, weightStride);
        _tile_loadd(5, bottom + step * tileGranule, weightStride);
        _tile_loadd(6, left + step * blockValues, 64);
        _tile_loadd(7, right + step * blockValues, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
      }
      _tile_stored(0, sums.data(), 128);
      _tile_stored(1, sums.data() + 16, 128);
      _tile_stored(2, sums.data() + 16 * 32, 128);
      _tile_stored(3, sums.data() + 16 * 32 + 16, 128);
      storeBlock(sums.data(), bias, first, next, count, target + firstColumn, columns);
    }
  }
  _tile_release();
}

}  // namespace

void packTileColumns(const uint16_t* input, HalfFormat format, size_t k, size_t columns,
                     size_t firstStrip, size_t endStrip, uint16_t* packed) {
  packStrips(input, format, k, columns, firstStrip, endStrip, packed);
}

void tileProductToF16(const uint16_t* weight, size_t out, size_t k, const uint16_t* packed,
                      const float* bias, size_t columns, size_t firstPair, size_t endPair,
                      uint16_t* target) {
  productPairs(weight, out, k, packed, bias, columns, firstPair, endPair, target);
}

#else

namespace {

[[noreturn]] void noTiles() {
  throw PlatformMLError(PlatformMLError::Code::invalidArgument, "This CPU has no AMX tiles");
}

}  // namespace

void packTileColumns(const uint16_t*, HalfFormat, size_t, size_t, size_t, size_t, uint16_t*) {
  noTiles();
}

void tileProductToF16(const uint16_t*, size_t, size_t, const uint16_t*, const float*, size_t,
                      size_t, size_t, uint16_t*) {
  noTiles();
}

#endif

}  // namespace platform::ml::kernels
