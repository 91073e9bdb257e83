#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/ML/HalfKernels.hpp"

namespace platform::ml::kernels {

// Products on the AMX tiles of our own, for the shape that oneDNN's matmul
// serves poorly: a weight [out x k] times a channel-major input [k x
// columns] with a short k (a model's width), written straight to F16 with
// a bias per output row. Each 32 x 32 block of the result stays in the
// tiles over the whole k and is narrowed from there, so no float32 copy of
// the result passes through memory, and the input is packed from its
// 16-bit values in one pass that any number of threads share out.
// Callers check matrixUnitLevel() == amx first (which also asks for the
// tile permission); elsewhere these functions must not be called.

// The width of every step: k and the columns are padded with zeros to
// multiples of it.
inline constexpr size_t tileGranule = 32;

inline size_t paddedToTiles(size_t count) noexcept {
  return (count + tileGranule - 1) / tileGranule * tileGranule;
}

// Elements of a packed input [k x columns]: strips of 16 columns, each
// holding the BF16 values of two consecutive rows side by side.
inline size_t packedTileColumnsSize(size_t k, size_t columns) noexcept {
  return paddedToTiles(k) * paddedToTiles(columns);
}

// Packs the strips [firstStrip, endStrip) (16 columns each) of `input`
// ([k x columns], 16-bit values in `format`, rows `columns` apart) into
// `packed`, which must be 64-byte aligned. Padding is written as zeros.
void packTileColumns(const uint16_t* input, HalfFormat format, size_t k, size_t columns,
                     size_t firstStrip, size_t endStrip, uint16_t* packed);

// For the column pairs [firstPair, endPair) (32 columns each) of every row
// r < out: target[r][c] = weight row r . input column c + bias[r] in F16,
// target rows `columns` apart. `weight` is BF16 [out x paddedToTiles(k)]
// with zeros past k; `out` is at least 32; `bias` may be null.
void tileProductToF16(const uint16_t* weight, size_t out, size_t k, const uint16_t* packed,
                      const float* bias, size_t columns, size_t firstPair, size_t endPair,
                      uint16_t* target);

}  // namespace platform::ml::kernels
