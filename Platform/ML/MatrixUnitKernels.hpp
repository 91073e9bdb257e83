#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::ml::kernels {

// Vector kernels between the matrix units' products, reading float32 and
// writing BF16 or F16 (round to nearest even). They use AVX-512 BF16 instructions
// where the CPU has them, which every CPU with matrix units does, and a
// portable loop elsewhere.

// weights[i] = e^(scores[i] - max) in BF16, returning 1 / their sum (the
// factor that makes them the softmax); 0, with zero weights, when every
// score is -inf or there are none. The exponentials agree with float32's
// to a few 1e-6 relative, far below BF16's own rounding.
float bf16SoftmaxNumerators(const float* scores, uint16_t* weights, size_t count) noexcept;

// target[i] = source[i] * scale in BF16.
void scaledToBf16(const float* source, float scale, uint16_t* target, size_t count) noexcept;

// One row's layer norm, (x - mean) / sqrt(variance + 1e-5) * gain + bias,
// computed in float32 and written in BF16.
void layerNormRowToBf16(const float* input, size_t width, const float* gain, const float* bias,
                        uint16_t* output) noexcept;

// target[i] = source[i] + offset in F16 (round to nearest even).
void offsetToF16(const float* source, float offset, uint16_t* target, size_t count) noexcept;

}  // namespace platform::ml::kernels
