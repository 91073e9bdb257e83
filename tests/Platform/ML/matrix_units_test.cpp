// BF16 products on the matrix units against float32 products of the same
// BF16-rounded operands, and the layers built on them against the float32
// kernels. Skipped where the CPU has no matrix units.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/HalfKernels.hpp"
#include "Platform/ML/MatrixUnitKernels.hpp"
#include "Platform/ML/MatrixUnitLayers.hpp"
#include "Platform/ML/MatrixUnits.hpp"
#include "Platform/ML/PlatformMLError.hpp"
#include "Platform/ML/TransformerKernels.hpp"
#include "Platform/ML/VectorKernels.hpp"

namespace platform::ml {
namespace {

using kernels::Bf16Product;
using kernels::Epilogue;
using kernels::ProductOutput;
using kernels::ProductShape;

class MatrixUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kernels::matrixUnitLevel() == kernels::MatrixUnitLevel::none) {
      GTEST_SKIP() << "no BF16 matrix units on this CPU";
    }
  }
};

std::vector<float> randomValues(size_t count, unsigned seed, float spread = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-spread, spread);
  std::vector<float> values(count);
  for (float& value : values) value = uniform(generator);
  return values;
}

std::vector<uint16_t> bf16(const std::vector<float>& values) {
  std::vector<uint16_t> narrow(values.size());
  kernels::floatsToBf16(values.data(), narrow.data(), narrow.size());
  return narrow;
}

std::vector<float> widened(const std::vector<uint16_t>& values) {
  std::vector<float> wide(values.size());
  kernels::halfToFloats(values.data(), wide.data(), wide.size(), kernels::HalfFormat::bf16);
  return wide;
}

double geluOf(double x) {
  return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

TEST(MatrixUnitsConversionTest, RoundsToNearestEven) {
  // 1 + 2^-8 is halfway between BF16 neighbours 1 and 1 + 2^-7: ties go to
  // the even one; a hair above goes up; negative values mirror.
  // The largest BF16 value stays finite.
  const std::vector<float> values{1.0f + 0x1p-8f,
                                  1.0f + 0x1p-8f + 0x1p-20f,
                                  1.0f + 3 * 0x1p-8f,
                                  -(1.0f + 0x1p-8f + 0x1p-20f),
                                  0.0f,
                                  0x1.fep127f};
  const std::vector<float> expected{1.0f, 1.0f + 0x1p-7f, 1.0f + 0x1p-6f, -(1.0f + 0x1p-7f),
                                    0.0f, 0x1.fep127f};
  const auto narrow = bf16(values);
  const auto wide = widened(narrow);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(wide[i], expected[i]) << i;
}

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Lengths around the vector width (the tails are masked), masked scores,
// a spread wide enough that some weights underflow, and rows with nothing
// to weigh. The weights times the normaliser are the softmax to BF16's
// rounding; nothing past the row is written.
TEST(MatrixUnitKernelsTest, SoftmaxNumeratorsMatchTheSoftmax) {
  struct Case {
    const char* name;
    std::vector<float> scores;
  };
  auto masked = randomValues(40, 30, 4.0f);
  for (size_t i = 0; i < masked.size(); i += 3) masked[i] = negativeInfinity;
  const Case cases[] = {
      {"one", {2.5f}},
      {"sixteen", randomValues(16, 31, 4.0f)},
      {"seventeen", randomValues(17, 32, 4.0f)},
      {"a window", randomValues(1500, 33, 8.0f)},
      {"wide spread", randomValues(100, 34, 60.0f)},
      {"masked", masked},
      {"all masked", std::vector<float>(20, negativeInfinity)},
      {"empty", {}},
  };
  constexpr uint16_t guard = 0xABCD;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const size_t count = test.scores.size();
    std::vector<uint16_t> weights(count + 8, guard);
    const float normaliser =
        kernels::bf16SoftmaxNumerators(test.scores.data(), weights.data(), count);
    std::vector<float> expected(count);
    kernels::softmax(test.scores, expected);
    const bool nothing = count == 0 || test.scores == std::vector<float>(count, negativeInfinity);
    if (nothing) {
      EXPECT_EQ(normaliser, 0.0f);
    }
    const auto wide = widened(weights);
    for (size_t i = 0; i < count; ++i) {
      const float probability = nothing ? 0.0f : expected[i];
      ASSERT_NEAR(wide[i] * normaliser, probability, 0x1p-8f * probability + 1e-7f) << i;
    }
    for (size_t i = count; i < weights.size(); ++i) ASSERT_EQ(weights[i], guard) << i;
  }
}

TEST(MatrixUnitKernelsTest, ScaledValuesRoundLikeTheConversion) {
  for (const size_t count : {0, 5, 16, 70}) {
    SCOPED_TRACE(count);
    const auto values = randomValues(count, 35, 100.0f);
    std::vector<float> scaled(count);
    for (size_t i = 0; i < count; ++i) scaled[i] = values[i] * 0.37f;
    std::vector<uint16_t> actual(count + 4, 0xABCD), expected = bf16(scaled);
    kernels::scaledToBf16(values.data(), 0.37f, actual.data(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(actual[i], expected[i]) << i;
    for (size_t i = count; i < actual.size(); ++i) ASSERT_EQ(actual[i], 0xABCD) << i;
  }
}

// Rows narrow and wide, and enough of them to be split over the pool.
TEST(MatrixUnitKernelsTest, LayerNormToBf16MatchesTheLayerNorm) {
  struct Case {
    size_t rows, width;
  };
  for (const auto [rows, width] : {Case{1, 1}, Case{3, 20}, Case{300, 384}}) {
    SCOPED_TRACE(width);
    auto input = randomValues(rows * width, 36, 3.0f);
    for (size_t i = 0; i < input.size(); i += 7) input[i] += 50.0f;  // a large mean
    const auto gain = randomValues(width, 37), bias = randomValues(width, 38);
    std::vector<float> expected(rows * width);
    kernels::layerNorm(input.data(), expected.data(), rows, width, gain.data(), bias.data());
    std::vector<uint16_t> actual(rows * width + 4, 0xABCD);
    kernels::layerNormToBf16(input.data(), rows, width, gain.data(), bias.data(), actual.data());
    const auto wide = widened(actual);
    for (size_t i = 0; i < rows * width; ++i) {
      ASSERT_NEAR(wide[i], expected[i], 0x1p-8 * std::fabs(expected[i]) + 1e-5) << i;
    }
    for (size_t i = rows * width; i < actual.size(); ++i) ASSERT_EQ(actual[i], 0xABCD);
  }
}

TEST(MatrixUnitKernelsTest, RowsToBf16ArePaddedWithZeros) {
  constexpr size_t rows = 400, width = 240, padded = 256;  // enough to be split over the pool
  const auto values = randomValues(rows * width, 39);
  std::vector<uint16_t> target(rows * padded, 0xABCD);
  kernels::toBf16Rows(values.data(), rows, width, target.data(), padded);
  const auto expected = bf16(values);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < padded; ++c) {
      ASSERT_EQ(target[r * padded + c], c < width ? expected[r * width + c] : 0) << r << ", " << c;
    }
  }
}

struct ProductCase {
  const char* name;
  ProductShape shape;
  bool transposedB;  // B given as the rows of a [n x k] matrix (a weight's layout)
  bool bf16B;        // B given in BF16 instead of float32
};

// Shapes off every tile size, rows wider than the matrices, every epilogue
// and output type, and the attention's shapes.
const ProductCase productCases[] = {
    {"single", {.m = 1, .n = 1, .k = 1, .lda = 1, .ldc = 1}, false, false},
    {"odd", {.m = 17, .n = 33, .k = 65, .lda = 65, .ldc = 33}, false, false},
    {"strided", {.m = 40, .n = 24, .k = 48, .lda = 100, .ldc = 30}, true, true},
    {"bias", {.m = 31, .n = 70, .k = 96, .lda = 96, .ldc = 70, .bias = true}, true, false},
    {"gelu",
     {.m = 64, .n = 128, .k = 80, .lda = 80, .ldc = 128, .bias = true, .epilogue = Epilogue::gelu},
     true,
     false},
    {"accumulate",
     {.m = 50,
      .n = 64,
      .k = 32,
      .lda = 40,
      .ldc = 64,
      .bias = true,
      .epilogue = Epilogue::accumulate},
     false,
     false},
    {"bf16 output",
     {.m = 33, .n = 96, .k = 64, .lda = 64, .ldc = 100, .output = ProductOutput::bf16},
     true,
     false},
    {"scores", {.m = 125, .n = 1500, .k = 64, .lda = 192, .ldc = 1500}, true, true},
    {"weighted sum", {.m = 92, .n = 64, .k = 1500, .lda = 1500, .ldc = 64}, false, true},
};

TEST_F(MatrixUnitsTest, ProductsMatchFloat32OnTheRoundedOperands) {
  for (const auto& test : productCases) {
    SCOPED_TRACE(test.name);
    const auto& s = test.shape;
    const auto a = bf16(randomValues(s.m * s.lda, 1));
    const auto b = randomValues(s.k * s.n, 2);
    const auto bias = randomValues(s.n, 3);
    const auto before = randomValues(s.m * s.ldc, 4);
    const auto roundedB = widened(bf16(b));  // what the kernel multiplies
    const Bf16Product product(s);
    Bf16Product::Packed packed;
    // The same B as stored [k x n], or as its transpose [n x k].
    const size_t rowStride = test.transposedB ? 1 : s.n;
    const size_t columnStride = test.transposedB ? s.k : 1;
    std::vector<float> storedB(s.k * s.n);
    for (size_t r = 0; r < s.k; ++r) {
      for (size_t c = 0; c < s.n; ++c) storedB[r * rowStride + c * columnStride] = b[r * s.n + c];
    }
    if (test.bf16B) {
      product.pack(bf16(storedB).data(), rowStride, columnStride, packed);
    } else {
      product.pack(storedB.data(), rowStride, columnStride, packed);
    }
    std::vector<float> c = before;
    std::vector<uint16_t> narrowC(s.m * s.ldc);
    const bool narrowOut = s.output == ProductOutput::bf16;
    product.run(a.data(), packed, bias.data(),
                narrowOut ? static_cast<void*>(narrowC.data()) : c.data());
    if (narrowOut) c = widened(narrowC);
    const auto wideA = widened(a);
    for (size_t i = 0; i < s.m; ++i) {
      for (size_t j = 0; j < s.n; ++j) {
        double sum = s.bias ? bias[j] : 0.0, magnitude = std::fabs(sum);
        for (size_t p = 0; p < s.k; ++p) {
          const double term = double(wideA[i * s.lda + p]) * roundedB[p * s.n + j];
          sum += term;
          magnitude += std::fabs(term);
        }
        if (s.epilogue == Epilogue::gelu) sum = geluOf(sum);
        if (s.epilogue == Epilogue::accumulate) sum += before[i * s.ldc + j];
        // float32 accumulation, and the output's own rounding in BF16.
        const double tolerance =
            1e-5 * (magnitude + 1.0) + (narrowOut ? 0x1p-8 * std::fabs(sum) : 0.0);
        ASSERT_NEAR(c[i * s.ldc + j], sum, tolerance) << i << ", " << j;
      }
      // Columns past n in a wider output row are left alone.
      for (size_t j = s.n; j < s.ldc && !narrowOut; ++j) {
        ASSERT_EQ(c[i * s.ldc + j], before[i * s.ldc + j]);
      }
    }
  }
}

TEST_F(MatrixUnitsTest, RefusesEmptyShapesAndForeignPackings) {
  EXPECT_THROW(Bf16Product({.m = 0, .n = 4, .k = 4, .lda = 4, .ldc = 4}), PlatformMLError);
  EXPECT_THROW(Bf16Product({.m = 4, .n = 4, .k = 8, .lda = 4, .ldc = 4}), PlatformMLError);
  const Bf16Product product({.m = 4, .n = 32, .k = 32, .lda = 32, .ldc = 32});
  const Bf16Product other({.m = 4, .n = 32, .k = 64, .lda = 64, .ldc = 32});
  const auto a = bf16(randomValues(4 * 64, 5));
  std::vector<float> c(4 * 32);
  EXPECT_THROW(product.run(a.data(), Bf16Product::Packed(), nullptr, c.data()), PlatformMLError);
  Bf16Product::Packed packed;
  const auto b = randomValues(64 * 32, 6);
  other.pack(b.data(), 32, 1, packed);
  EXPECT_THROW(product.run(a.data(), packed, nullptr, c.data()), PlatformMLError);
}

double relativeDifference(const std::vector<float>& actual, const std::vector<float>& expected) {
  double difference = 0, magnitude = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    difference = std::max(difference, double(std::fabs(actual[i] - expected[i])));
    magnitude = std::max(magnitude, double(std::fabs(expected[i])));
  }
  return difference / magnitude;
}

// A layer split into column pieces, each with its slice of the weight and
// bias, adding to the residual rows.
TEST_F(MatrixUnitsTest, LinearLayerMatchesTheFloat32Layer) {
  constexpr size_t rows = 70, in = 96, out = 320;
  const auto weight = randomValues(out * in, 7, 0.1f);
  const auto bias = randomValues(out, 8);
  const auto input = randomValues(rows * in, 9);
  auto expected = randomValues(rows * out, 10);
  auto actual = expected;
  kernels::linear(input.data(), rows, in, weight.data(), bias.data(), out, expected.data(), true);
  const kernels::MatrixUnitLinear layer(weight.data(), bias.data(), in, out, rows,
                                        Epilogue::accumulate, ProductOutput::float32);
  layer.apply(bf16(input).data(), actual.data());
  EXPECT_LT(relativeDifference(actual, expected), 1e-2);
}

// Heads of 64; rows that need a last block overlapping the one before, and
// fewer rows than one block.
TEST_F(MatrixUnitsTest, AttentionMatchesTheFloat32Attention) {
  constexpr size_t width = 128, heads = 2;
  for (const size_t rows : {131, 50}) {
    SCOPED_TRACE(rows);
    const auto qkv = randomValues(rows * 3 * width, 11, 2.0f);
    std::vector<float> expected(rows * width);
    kernels::multiHeadAttention(qkv.data(), rows, qkv.data() + width, qkv.data() + 2 * width, rows,
                                width, heads, expected.data(), nullptr, 3 * width);
    // The matrix-unit attention takes its queries already scaled.
    auto scaled = qkv;
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < width; ++c) scaled[r * 3 * width + c] *= 0.125f;
    }
    std::vector<uint16_t> output(rows * width);
    kernels::MatrixUnitAttention(rows, width, heads).apply(bf16(scaled).data(), output.data());
    EXPECT_LT(relativeDifference(widened(output), expected), 1e-2);
  }
}

// Keys (no bias) and values (bias) of two layers from one channel-major
// input. The shapes give output rows and columns past whole blocks and
// slices, so that the last ones overlap the ones before, a width that is
// not a whole number of tile steps, and fewer output rows than a tile
// block. A second input, in the other 16-bit format, is written over the
// first one's results: every value must be the second's.
TEST_F(MatrixUnitsTest, ColumnProductsMatchTheFloat32Products) {
  struct Shape {
    size_t out, in, columns;
  };
  for (const auto [out, in, columns] :
       {Shape{200, 64, 1100}, Shape{40, 40, 70}, Shape{16, 64, 300}}) {
    SCOPED_TRACE(std::to_string(out) + " x " + std::to_string(in) + " x " +
                 std::to_string(columns));
    std::vector<kernels::HalfMatrix> weights;
    std::vector<std::vector<float>> biases{{}, randomValues(out, 12), {}, randomValues(out, 13)};
    std::vector<kernels::MatrixUnitColumnProducts::Layer> layers;
    for (unsigned i = 0; i < 4; ++i) {
      const auto wide = randomValues(out * in, 20 + i, 0.2f);
      weights.push_back(kernels::HalfMatrix::fromFloats(
          wide.data(), out, in, i % 2 ? kernels::HalfFormat::bf16 : kernels::HalfFormat::f16));
    }
    const auto originals = weights;  // the products take the weights' values over
    for (size_t i = 0; i < 4; ++i) layers.push_back({&weights[i], &biases[i]});
    const kernels::MatrixUnitColumnProducts products(layers, columns);
    for (const auto& weight : weights) EXPECT_TRUE(weight.values.empty());
    std::vector<kernels::HalfMatrix> results;
    std::vector<const uint16_t*> firstBuffers;
    unsigned seed = 14;
    for (const auto format : {kernels::HalfFormat::f16, kernels::HalfFormat::bf16}) {
      SCOPED_TRACE(format == kernels::HalfFormat::f16 ? "F16 input" : "BF16 input, reused results");
      const auto input = kernels::HalfMatrix::fromFloats(randomValues(in * columns, seed++).data(),
                                                         in, columns, format);
      std::vector<float> wideInput(in * columns);
      input.readRows(0, in, wideInput.data());
      products.apply(input.values.data(), format, results);
      ASSERT_EQ(results.size(), 4u);
      for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::vector<float> wideWeight(out * in), expected(out * columns), actual(out * columns);
        originals[i].readRows(0, out, wideWeight.data());
        for (size_t r = 0; r < out; ++r) {
          for (size_t c = 0; c < columns; ++c) {
            float sum = biases[i].empty() ? 0.0f : biases[i][r];
            for (size_t p = 0; p < in; ++p)
              sum += wideWeight[r * in + p] * wideInput[p * columns + c];
            expected[r * columns + c] = sum;
          }
        }
        ASSERT_EQ(results[i].rows, out);
        ASSERT_EQ(results[i].columns, columns);
        results[i].readRows(0, out, actual.data());
        EXPECT_LT(relativeDifference(actual, expected), 1e-2);
      }
      if (firstBuffers.empty()) {
        for (const auto& result : results) firstBuffers.push_back(result.values.data());
      } else {
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i].values.data(), firstBuffers[i]);
      }
    }
  }
}

}  // namespace
}  // namespace platform::ml
