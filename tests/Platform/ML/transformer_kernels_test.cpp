/*
 * Checks the transformer kernels against direct double-precision evaluations of their definitions:
 * a three-tap convolution followed by GELU, a fully connected layer in its plain, activated and
 * accumulating forms, and multi-head attention. Each test fills inputs from seeded random values,
 * computes the expected result with nested loops, runs the kernel into a float buffer, and
 * compares the two with expectClose. Attention reads queries, keys and values as column ranges of
 * one interleaved array. It also checks that each row of softmax weights the kernel hands back
 * sums to one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Platform/ML/TransformerKernels.hpp"

namespace platform::ml {
namespace {

using Activation = kernels::Activation;

// Deterministic per seed: the same seed always gives the same values, uniform in [-1, 1). Distinct
// seeds keep inputs, weights and biases uncorrelated.
std::vector<float> randomValues(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& value : values) value = uniform(generator);
  return values;
}

// The erf form of GELU, x times the standard normal CDF; for example geluOf(0) is 0, and for large
// x the result approaches x.
double geluOf(double x) {
  return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

void expectClose(const std::vector<float>& actual, const std::vector<double>& expected,
                 double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    // The bound is absolute below magnitude 1 and relative above it: with tolerance 1e-5, an
    // expected value of 3.0 allows an error of 4e-5 and an expected 0 allows 1e-5. The index is
    // streamed so the first mismatch names its element.
    ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << i;
  }
}

// Sizes on both sides of the point where rows are shared out over the pool.
struct ConvolutionCase {
  size_t channels, length, stride, outChannels;
  bool channelMajor;
};

TEST(TransformerKernelsTest, ConvolutionMatchesTheDefinition) {
  for (const auto& c :
       {ConvolutionCase{3, 10, 1, 4, true}, ConvolutionCase{5, 11, 2, 3, false},
        ConvolutionCase{80, 600, 1, 64, true}, ConvolutionCase{64, 600, 2, 64, false}}) {
    SCOPED_TRACE(::testing::Message() << c.channels << "x" << c.length << " stride " << c.stride);
    const auto input = randomValues(c.channels * c.length, 1);
    const auto weight = randomValues(c.outChannels * c.channels * 3, 2);
    const auto bias = randomValues(c.outChannels, 3);
    // Returns 0 for any t outside [0, length), which makes the out-of-range taps act as one step
    // of zero padding on each side. Channel-major reads a [channels x length] array, otherwise
    // [length x channels].
    const auto at = [&](size_t channel, int64_t t) -> double {
      if (t < 0 || t >= int64_t(c.length)) return 0.0;
      return c.channelMajor ? input[channel * c.length + size_t(t)]
                            : input[size_t(t) * c.channels + channel];
    };
    // The output length comes from the kernel library itself, so this test checks the values
    // produced, not that length.
    const size_t outLength = kernels::convolvedLength(c.length, c.stride);
    std::vector<double> expected(outLength * c.outChannels);
    for (size_t t = 0; t < outLength; ++t) {
      for (size_t o = 0; o < c.outChannels; ++o) {
        double sum = bias[o];
        for (size_t i = 0; i < c.channels; ++i) {
          for (size_t k = 0; k < 3; ++k) {
            // Output step t centres its window on input step stride*t, so taps k = 0, 1, 2 read
            // stride*t-1, stride*t and stride*t+1. With stride 2 and t = 0 that is -1 (padding), 0
            // and 1. Weights are laid out [outChannels][channels][3].
            sum += weight[(o * c.channels + i) * 3 + k] * at(i, int64_t(c.stride * t + k) - 1);
          }
        }
        // The expected output is time-major, [outLength x outChannels], whichever layout the input
        // has.
        expected[t * c.outChannels + o] = geluOf(sum);
      }
    }
    std::vector<float> output(outLength * c.outChannels);
    // The layout is passed as a channel stride and a time stride: (length, 1) for channel-major
    // and (1, channels) otherwise, matching the indexing in `at`.
    kernels::convolve3(input.data(), c.channels, c.length, c.channelMajor ? c.length : 1,
                       c.channelMajor ? 1 : c.channels, c.stride, weight.data(), bias.data(),
                       c.outChannels, output.data(), Activation::gelu);
    expectClose(output, expected, 1e-4);
  }
}

// With accumulate the product and bias are added to what is there, and the
// activation is left out (it is a residual connection).
TEST(TransformerKernelsTest, LinearAppliesBiasActivationOrAccumulation) {
  for (const size_t rows : {size_t{5}, size_t{400}}) {
    SCOPED_TRACE(rows);
    const size_t in = 48, out = 200;
    const auto input = randomValues(rows * in, 4);
    const auto weight = randomValues(out * in, 5);
    const auto bias = randomValues(out, 6);
    const auto base = randomValues(rows * out, 7);
    std::vector<double> product(rows * out), activated(rows * out), accumulated(rows * out);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t o = 0; o < out; ++o) {
        double sum = bias[o];
        // Weights are [out x in] row-major, so each output is bias plus the dot product of one
        // input row with one weight row, summed in double.
        for (size_t i = 0; i < in; ++i) sum += double(input[r * in + i]) * weight[o * in + i];
        product[r * out + o] = sum;
        activated[r * out + o] = geluOf(sum);
        accumulated[r * out + o] = base[r * out + o] + sum;
      }
    }
    std::vector<float> output(rows * out);
    // With the trailing arguments left at their defaults, the kernel must give bias plus product
    // with no activation.
    kernels::linear(input.data(), rows, in, weight.data(), bias.data(), out, output.data());
    expectClose(output, product, 1e-5);
    kernels::linear(input.data(), rows, in, weight.data(), bias.data(), out, output.data(), false,
                    Activation::gelu);
    expectClose(output, activated, 1e-5);
    // The output is reset to known values first, because accumulation adds onto what is already
    // there. The expected result is base plus sum with no GELU, even though gelu is passed.
    output = base;
    kernels::linear(input.data(), rows, in, weight.data(), bias.data(), out, output.data(), true,
                    Activation::gelu);
    expectClose(output, accumulated, 1e-5);
  }
}

// Queries, keys and values read as column ranges of one wide [rows x 3d]
// array give what separate arrays give, and the softmax weights handed out
// are normalised.
TEST(TransformerKernelsTest, AttentionOverStackedProjectionsMatchesTheDefinition) {
  // 300 rows, and a width of 32 split into 4 heads of 8 columns each.
  const size_t rows = 300, width = 32, heads = 4, headSize = width / heads;
  const auto stacked = randomValues(rows * 3 * width, 8);
  // Each row holds 3*width floats laid out [query | key | value]; part 0, 1 or 2 selects the block
  // and c selects the column inside it.
  const auto element = [&](size_t part, size_t r, size_t c) {
    return double(stacked[r * 3 * width + part * width + c]);
  };
  std::vector<double> expected(rows * width);
  std::vector<double> weights(rows);
  for (size_t h = 0; h < heads; ++h) {
    for (size_t q = 0; q < rows; ++q) {
      double largest = -INFINITY, total = 0;
      for (size_t k = 0; k < rows; ++k) {
        double score = 0;
        for (size_t c = h * headSize; c < (h + 1) * headSize; ++c) {
          score += element(0, q, c) * element(1, k, c);
        }
        // Scores are scaled by 1/sqrt(headSize), which here is 1/sqrt(8).
        weights[k] = score / std::sqrt(double(headSize));
        largest = std::max(largest, weights[k]);
      }
      // Subtracting the largest score keeps the biggest exponent at exp(0) = 1 so nothing
      // overflows. The weights are overwritten in place while total collects their sum.
      for (double& w : weights) total += (w = std::exp(w - largest));
      for (size_t c = h * headSize; c < (h + 1) * headSize; ++c) {
        double sum = 0;
        for (size_t k = 0; k < rows; ++k) sum += weights[k] / total * element(2, k, c);
        expected[q * width + c] = sum;
      }
    }
  }
  std::vector<float> output(rows * width), probabilities(heads * rows * rows);
  // Keys start width floats and values 2*width floats into the same buffer, and the last argument
  // is the row stride 3*width. Queries and keys both have `rows` rows. The probabilities array
  // holds heads*rows rows of `rows` weights, one row per head and query.
  kernels::multiHeadAttention(stacked.data(), rows, stacked.data() + width,
                              stacked.data() + 2 * width, rows, width, heads, output.data(),
                              probabilities.data(), 3 * width);
  expectClose(output, expected, 1e-5);
  for (size_t row = 0; row < heads * rows; ++row) {
    double total = 0;
    for (size_t k = 0; k < rows; ++k) total += probabilities[row * rows + k];
    ASSERT_NEAR(total, 1.0, 1e-5) << row;
  }
}

}  // namespace
}  // namespace platform::ml
