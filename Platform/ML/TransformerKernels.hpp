#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace platform::ml::kernels {

// Row-wise building blocks of the Transformer executors, on row-major float
// matrices of `rows` x `width`. Many-row calls are split by rows over the
// shared pool.

// LayerNorm of each row with the given gain and bias (epsilon 1e-5).
void layerNorm(const float* input, float* output, size_t rows, size_t width, const float* gain,
               const float* bias);
// GELU with the exact erf form, in place.
void gelu(float* values, size_t count);

enum class Activation { none, gelu };

// output[rows x outWidth] = activation(input[rows x inWidth] * weight^T +
// bias), with the weight stored [outWidth x inWidth] (the checkpoints'
// layout); bias may be null. With accumulate, the product (and bias) is
// added to output instead; the activation then does not apply. Each thread
// finishes its own rows (bias, activation) while they are still in its cache.
void linear(const float* input, size_t rows, size_t inWidth, const float* weight, const float* bias,
            size_t outWidth, float* output, bool accumulate = false,
            Activation activation = Activation::none);
// Adds bias[c] to every row.
void addBias(float* values, size_t rows, size_t width, const float* bias);

// A one-dimensional convolution with kernel 3 and padding 1 (Whisper's
// front end): output[t, o] = activation(bias[o] + sum over (c, k) of
// weight[o, c, k] * input(c, stride * t + k - 1)), sequence-major
// [convolvedLength(length, stride) x outChannels]. Input element (c, t) is
// input[c * channelStride + t * timeStride].
void convolve3(const float* input, size_t channels, size_t length, size_t channelStride,
               size_t timeStride, size_t stride, const float* weight, const float* bias,
               size_t outChannels, float* output, Activation activation);
constexpr size_t convolvedLength(size_t length, size_t stride) {
  return (length - 1) / stride + 1;
}
// Each output time's receptive field as one row (im2col), in the weight's
// [channel, tap] order, zeros where the padding is: convolve3's product
// input, [convolvedLength(length, stride) x 3 channels].
std::vector<float> convolutionColumns(const float* input, size_t channels, size_t length,
                                      size_t channelStride, size_t timeStride, size_t stride);

// Multi-head attention of `queries` [queryRows x width] over `keys`/`values`
// [keyRows x width] (heads of width / heads columns each), scaled by
// 1/sqrt(head size), written to output [queryRows x width]. The three inputs
// may be column ranges of wider rows: `inputStride` is the distance between
// their rows (width when 0). Heads run in parallel on the shared pool. When
// `probabilities` is given it receives each head's softmax weights,
// [heads x queryRows x keyRows].
void multiHeadAttention(const float* queries, size_t queryRows, const float* keys,
                        const float* values, size_t keyRows, size_t width, size_t heads,
                        float* output, float* probabilities = nullptr, size_t inputStride = 0);

}  // namespace platform::ml::kernels
