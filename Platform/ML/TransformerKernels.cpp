/*
 * Implements the row-wise Transformer kernels: layer norm, exact GELU, biased linear products, a
 * kernel-3 convolution built as an im2col matrix, and multi-head attention. Layer norm, GELU,
 * linear and the column builder all go through forRowRanges, which hands contiguous row ranges to
 * the shared thread pool or runs everything on the caller when the work is small. linear lets each
 * range finish its bias and activation right after its own product. convolve3 builds the column
 * matrix and then calls linear. Attention splits work over heads instead, with scratch buffers
 * kept per pool thread.
 */
#include "Platform/ML/TransformerKernels.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/ML/FastMath.hpp"
#include "Platform/ML/Gemm.hpp"
#include "Platform/ML/TargetClones.hpp"
#include "Platform/ML/VectorKernels.hpp"
#include "Platform/System/ThreadPool.hpp"

namespace platform::ml::kernels {

namespace {

// Row-wise work on fewer values than this runs on the calling thread.
constexpr size_t parallelValues = size_t{1} << 16;

// Calls body(begin, end) on row ranges that together cover [0, rows): one
// range per pool thread when the work is large enough to share.
template <typename Body>
void forRowRanges(size_t rows, size_t width, const Body& body) {
  auto& pool = ThreadPool::shared();
  // Capping the pieces at rows / 16 keeps each piece at 16 rows or more; for example, 8 threads
  // and 40 rows give 2 pieces.
  const size_t pieces = std::min(pool.threadCount(), rows / 16);
  if (rows * width < parallelValues || pieces < 2) {
    body(size_t{0}, rows);
    return;
  }
  // Ceiling division spreads the rows, with the last range possibly shorter: 100 rows in 3 pieces
  // give size 34 and ranges [0,34), [34,68) and [68,100).
  const size_t size = (rows + pieces - 1) / pieces;
  pool.parallelFor(pieces, [&](size_t piece) {
    const size_t begin = piece * size;
    body(begin, std::min(rows, begin + size));
  });
}

KESTRUNE_TARGET_CLONES void geluValues(float* values, size_t count) {
  constexpr float inverseSqrt2 = 0.70710678118654752f;
#pragma omp simd
  for (size_t i = 0; i < count; ++i) {
    // This is 0.5 x (1 + erf(x / sqrt 2)), so x = 0 gives 0 and large positive x approaches x.
    values[i] = 0.5f * values[i] * (1.0f + fast::erf(values[i] * inverseSqrt2));
  }
}

void layerNormRows(const float* input, float* output, size_t begin, size_t end, size_t width,
                   const float* gain, const float* bias) {
  constexpr float epsilon = 1e-5f;
  for (size_t r = begin; r < end; ++r) {
    const float* in = input + r * width;
    float* out = output + r * width;
    const std::span<const float> row(in, width);
    // The mean and variance are taken in two passes over the row, and the variance divides by
    // width (the population form).
    const float mean = sumValue(row) / static_cast<float>(width);
    float variance = 0.0f;
#pragma omp simd reduction(+ : variance)
    for (size_t i = 0; i < width; ++i) variance += (in[i] - mean) * (in[i] - mean);
    // With epsilon inside the root, a constant row (variance 0) gets a finite scale of about 316
    // and normalises to the bias.
    const float scale = 1.0f / std::sqrt(variance / static_cast<float>(width) + epsilon);
#pragma omp simd
    for (size_t i = 0; i < width; ++i) out[i] = (in[i] - mean) * scale * gain[i] + bias[i];
  }
}

}  // namespace

void layerNorm(const float* input, float* output, size_t rows, size_t width, const float* gain,
               const float* bias) {
  forRowRanges(rows, width, [&](size_t begin, size_t end) {
    layerNormRows(input, output, begin, end, width, gain, bias);
  });
}

void gelu(float* values, size_t count) {
  constexpr size_t chunk = 1024;
  // Values are grouped into rows of 1024 so that forRowRanges can share them. For example, 3000
  // values make 3 chunks, and the last chunk covers 2048 to 3000. Splitting needs at least 64
  // chunks, because of the 65536-value threshold.
  forRowRanges((count + chunk - 1) / chunk, chunk, [&](size_t begin, size_t end) {
    const size_t first = begin * chunk, last = std::min(count, end * chunk);
    geluValues(values + first, last - first);
  });
}

void addBias(float* values, size_t rows, size_t width, const float* bias) {
  for (size_t r = 0; r < rows; ++r) addInPlace({values + r * width, width}, {bias, width});
}

void linear(const float* input, size_t rows, size_t inWidth, const float* weight, const float* bias,
            size_t outWidth, float* output, bool accumulate, Activation activation) {
  forRowRanges(rows, outWidth, [&](size_t begin, size_t end) {
    float* out = output + begin * outWidth;
    // Each range multiplies its own input rows by the transposed weight. A beta of 1 adds the
    // product to what output already holds, and a beta of 0 overwrites it.
    sgemm(Transpose::no, Transpose::yes, end - begin, outWidth, inWidth, 1.0f,
          input + begin * inWidth, inWidth, weight, inWidth, accumulate ? 1.0f : 0.0f, out,
          outWidth);
    if (bias != nullptr) addBias(out, end - begin, outWidth, bias);
    // When accumulating, out holds the earlier contents plus the product, so GELU would act on the
    // sum; it is left out.
    if (activation == Activation::gelu && !accumulate) {
      geluValues(out, (end - begin) * outWidth);
    }
  });
}

std::vector<float> convolutionColumns(const float* input, size_t channels, size_t length,
                                      size_t channelStride, size_t timeStride, size_t stride) {
  const size_t outLength = convolvedLength(length, stride);
  const size_t taps = channels * 3;
  std::vector<float> columns(outLength * taps);
  forRowRanges(outLength, taps, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      float* row = columns.data() + t * taps;
      for (size_t k = 0; k < 3; ++k) {
        // Padding of 1 shifts each tap back one step. For example, stride 2, t = 0 and k = 0 give
        // source -1, which is outside, so zeros are written.
        const auto source = static_cast<int64_t>(stride * t + k) - 1;
        const bool inside = source >= 0 && source < static_cast<int64_t>(length);
        // Outside the sequence, `from` points at the input base but is never read.
        const float* from = input + (inside ? static_cast<size_t>(source) * timeStride : 0);
        for (size_t c = 0; c < channels; ++c) {
          // Taps are interleaved per channel (c * 3 + k), which matches a weight flattened from
          // [out, channel, 3].
          row[c * 3 + k] = inside ? from[c * channelStride] : 0.0f;
        }
      }
    }
  });
  return columns;
}

void convolve3(const float* input, size_t channels, size_t length, size_t channelStride,
               size_t timeStride, size_t stride, const float* weight, const float* bias,
               size_t outChannels, float* output, Activation activation) {
  const std::vector<float> columns =
      convolutionColumns(input, channels, length, channelStride, timeStride, stride);
  // The product is [outLength x 3 channels] times weight^T, giving [outLength x outChannels].
  linear(columns.data(), convolvedLength(length, stride), channels * 3, weight, bias, outChannels,
         output, false, activation);
}

void multiHeadAttention(const float* queries, size_t queryRows, const float* keys,
                        const float* values, size_t keyRows, size_t width, size_t heads,
                        float* output, float* probabilities, size_t inputStride) {
  // A wider stride lets queries, keys and values be column slices of one stacked projection row.
  const size_t stride = inputStride == 0 ? width : inputStride;
  const size_t headSize = width / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
  // Queries in blocks, so that a block's scores stay in the core's cache
  // between the two products, and one small buffer per thread is reused
  // instead of a fresh [queries x keys] allocation per head and call.
  constexpr size_t blockRows = 128;
  ThreadPool::shared().parallelFor(heads, [&](size_t head) {
    // Each pool thread keeps these buffers across heads and calls, so only a larger first block
    // makes them grow.
    thread_local std::vector<float> scores, normalisers;
    scores.resize(std::min(blockRows, queryRows) * keyRows);
    normalisers.resize(std::min(blockRows, queryRows));
    const size_t column = head * headSize;
    for (size_t first = 0; first < queryRows; first += blockRows) {
      const size_t rows = std::min(blockRows, queryRows - first);
      // The scaled scores Q_head K_head^T for the block's queries come from the head's column
      // slice of every key row.
      sgemm(Transpose::no, Transpose::yes, rows, keyRows, headSize, scale,
            queries + first * stride + column, stride, keys + column, stride, 0.0f, scores.data(),
            keyRows);
      for (size_t q = 0; q < rows; ++q) {
        const std::span<float> row(scores.data() + q * keyRows, keyRows);
        // The row is replaced in place by exp(score - max), and the returned 1/sum is kept for
        // later.
        normalisers[q] = softmaxNumerators(row, row);
        if (probabilities != nullptr) {
          const size_t at = (head * queryRows + first + q) * keyRows;
          // Probabilities receive a normalised copy, while the scores row stays unnormalised for
          // the value product.
          scaleAndOffset(row, normalisers[q], 0.0f, {probabilities + at, keyRows});
        }
      }
      // The weights are normalised after the product, on head-size values
      // per query instead of one per key.
      float* out = output + first * width + column;
      // The unnormalised weights times V_head are written into this head's columns of output, with
      // rows `width` apart.
      sgemm(Transpose::no, Transpose::no, rows, headSize, keyRows, 1.0f, scores.data(), keyRows,
            values + column, stride, 0.0f, out, width);
      for (size_t q = 0; q < rows; ++q) {
        const std::span<float> row(out + q * width, headSize);
        // Each query's headSize results are scaled by its 1/sum.
        scaleAndOffset(row, normalisers[q], 0.0f, row);
      }
    }
  });
}

}  // namespace platform::ml::kernels
