#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "Platform/ML/Int8Kernels.hpp"
#include "Platform/ML/PlatformMLError.hpp"
#include "tests/Platform/ML/RandomValues.hpp"

namespace platform::ml::kernels {
namespace {

using testing::randomValues;

// Rounding a row: every value within half a step of its original, the
// largest magnitude on exactly +-127, a row of zeros with the scale 0,
// rows whose values span the float range (tiny values next to huge ones
// round to 0 without overflow), and a row whose scale would underflow.
TEST(Int8MatrixTest, QuantisedRowsRoundTripWithinHalfAStep) {
  const float huge = 1e30f, tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    std::vector<float> row;
    float scale;
    std::vector<int8_t> values;
  };
  const Case cases[] = {
      {"mixed", {0.5f, -1.27f, 0.013f, 1.0f}, 0.01f, {50, -127, 1, 100}},
      {"zeros", {0.0f, -0.0f, 0.0f, 0.0f}, 0.0f, {0, 0, 0, 0}},
      {"halves round away from zero", {127.0f, 2.5f, -2.5f, 0.49f}, 1.0f, {127, 3, -3, 0}},
      {"extremes", {huge, -huge, tiny, 1.0f}, huge / 127, {127, -127, 0, 0}},
      {"too small for any scale", {tiny, -tiny, 0.0f, tiny}, 0.0f, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto matrix = Int8Matrix::quantise(c.row.data(), 1, c.row.size());
    EXPECT_FLOAT_EQ(matrix.scales[0], c.scale);
    EXPECT_EQ(matrix.values, c.values);
  }
  // A larger random matrix, rows of different size, against the bound.
  const size_t rows = 9, columns = 77;
  auto weights = randomValues(rows * columns, 0.2f, 11);
  for (size_t c = 0; c < columns; ++c) weights[3 * columns + c] *= 1e4f;
  const auto matrix = Int8Matrix::quantise(weights.data(), rows, columns);
  std::vector<float> back(weights.size());
  matrix.readRows(0, rows, back.data());
  for (size_t r = 0; r < rows; ++r) {
    int32_t sum = 0, largest = 0;
    for (size_t c = 0; c < columns; ++c) {
      const size_t i = r * columns + c;
      EXPECT_LE(std::fabs(back[i] - weights[i]), matrix.scales[r] * 0.5f * (1 + 1e-5f)) << i;
      sum += matrix.values[i];
      largest = std::max(largest, std::abs(int32_t{matrix.values[i]}));
    }
    EXPECT_EQ(largest, 127) << r;
    EXPECT_EQ(matrix.rowSums[r], sum) << r;
  }
}

TEST(Int8MatrixTest, RefusesValuesThatAreNotFinite) {
  for (const float bad :
       {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    const float values[] = {1.0f, 2.0f, 3.0f, bad, 5.0f, 6.0f};
    try {
      Int8Matrix::quantise(values, 2, 3);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const PlatformMLError& error) {
      EXPECT_EQ(error.code(), PlatformMLError::Code::invalidArgument);
      EXPECT_NE(std::string(error.what()).find("row 1"), std::string::npos) << error.what();
    }
  }
}

// Every level against a plain loop over the 8-bit weights in double
// precision: the input is quantised to about 15 bits (its remainder plane's
// step is max|x| / 127 / 254), so |error| <= sum |w| * step / 2 plus float32
// rounding. The levels must agree bit for bit (their integer sums are
// exact). Shapes cover the 64- and 128-byte vector tails, a single column,
// and a matrix large enough to be split over the pool.
TEST(Int8MatrixVectorTest, EveryLevelMatchesAPlainLoop) {
  struct Shape {
    size_t rows, columns;
  };
  const Shape shapes[] = {{1, 1},   {3, 63},   {7, 64},    {5, 65},
                          {4, 129}, {33, 384}, {17, 1536}, {1031, 384}};
  for (const Shape shape : shapes) {
    const auto weights = randomValues(shape.rows * shape.columns, 0.5f, 3);
    auto input = randomValues(shape.columns, 1.0f, 5);
    input[shape.columns / 2] = 6.0f;  // an outlier, as layer outputs have
    const auto bias = randomValues(shape.rows, 1.0f, 7);
    const auto matrix = Int8Matrix::quantise(weights.data(), shape.rows, shape.columns);
    std::vector<float> dequantised(weights.size());
    matrix.readRows(0, shape.rows, dequantised.data());
    float largest = 0;
    for (const float x : input) largest = std::max(largest, std::fabs(x));
    const double step = largest / 127.0 / 254.0;

    std::vector<float> portable;
    for (const Int8KernelLevel level : supportedInt8KernelLevels()) {
      SCOPED_TRACE(std::string(int8KernelLevelName(level)) + " " + std::to_string(shape.rows) +
                   "x" + std::to_string(shape.columns));
      std::vector<float> output(shape.rows, 2.0f);
      int8MatrixVector(matrix, input.data(), bias.data(), output.data(), true, level);
      for (size_t r = 0; r < shape.rows; ++r) {
        double exact = 2.0 + bias[r], weightMagnitude = 0, magnitude = 0;
        for (size_t c = 0; c < shape.columns; ++c) {
          const double w = dequantised[r * shape.columns + c];
          exact += w * input[c];
          weightMagnitude += std::fabs(w);
          magnitude += std::fabs(w * input[c]);
        }
        const double bound = weightMagnitude * step / 2 + 1e-6 * (magnitude + std::fabs(exact));
        ASSERT_NEAR(output[r], exact, bound) << "row " << r;
      }
      if (level == Int8KernelLevel::portable) {
        portable = output;
      } else {
        EXPECT_EQ(output, portable);
      }
    }
  }
}

// The float32-operand row kernels against plain loops, at every level and
// for lengths around the vector widths (8, 16, 32, 64) and a window's 1500.
TEST(Int8RowKernelsTest, DotAndAxpyMatchPlainLoops) {
  for (const size_t count : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 1500u}) {
    const auto floats = randomValues(count, 30.0f, unsigned(count));
    std::vector<int8_t> row(count);
    for (size_t i = 0; i < count; ++i) {
      row[i] = static_cast<int8_t>(std::clamp(std::round(floats[i]), -127.0f, 127.0f));
    }
    const auto b = randomValues(count, 1.0f, 99);
    double dot = 0, magnitude = 0;
    for (size_t i = 0; i < count; ++i) {
      dot += 0.25 * row[i] * b[i];
      magnitude += std::fabs(0.25 * row[i] * b[i]);
    }
    for (const Int8KernelLevel level : supportedInt8KernelLevels()) {
      SCOPED_TRACE(std::string(int8KernelLevelName(level)) + " " + std::to_string(count));
      EXPECT_NEAR(int8Dot(row.data(), 0.25f, b.data(), count, level), dot, 1e-5 * magnitude);
      std::vector<float> target = b;
      int8Axpy(row.data(), -1.5f, target.data(), count, level);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_FLOAT_EQ(target[i], b[i] - 1.5f * float(row[i])) << i;
      }
    }
  }
}

// A head's rows summed along (the window's keys against a query) and dotted
// with a row of weights (its values against the attention weights), at
// every level against plain loops over the 8-bit rows in double precision;
// the float32 operand is quantised to about 15 bits. Shapes cover a row
// count that is not a multiple of four, columns around 64 and a window's
// 1500, rows longer than one block of sums, and a range that starts inside the matrix. The levels
// agree bit for bit.
TEST(Int8RowRangeTest, SumsAlongAndDotsOfRowRangesMatchPlainLoops) {
  struct Shape {
    size_t rows, columns, first, count;
  };
  const Shape shapes[] = {{1, 1, 0, 1},     {8, 63, 3, 5},       {9, 64, 1, 7},  {6, 65, 0, 6},
                          {70, 130, 64, 6}, {128, 1500, 64, 64}, {5, 2100, 1, 4}};
  for (const Shape shape : shapes) {
    auto values = randomValues(shape.rows * shape.columns, 0.5f, 21);
    values[shape.first * shape.columns] = 40.0f;  // rows of different scales
    const auto matrix = Int8Matrix::quantise(values.data(), shape.rows, shape.columns);
    std::vector<float> rows(values.size());
    matrix.readRows(0, shape.rows, rows.data());
    const float* head = rows.data() + shape.first * shape.columns;
    auto factors = randomValues(shape.count, 2.0f, 22);
    factors[0] = -7.0f;
    auto weights = randomValues(shape.columns, 1.0f, 23);
    for (float& w : weights) w = std::fabs(w);
    const auto start = randomValues(shape.columns, 1.0f, 24);

    std::vector<float> firstSums, firstDots;
    for (const Int8KernelLevel level : supportedInt8KernelLevels()) {
      SCOPED_TRACE(std::string(int8KernelLevelName(level)) + " " + std::to_string(shape.count) +
                   "x" + std::to_string(shape.columns));
      std::vector<float> sums = start, dots(shape.count);
      int8AddRows(matrix, shape.first, shape.count, factors.data(), sums.data(), level);
      int8DotRows(matrix, shape.first, shape.count, weights.data(), dots.data(), level);
      // The error of a quantised operand x: |x| <= max|x| / 127 / 254 / 2.
      float factorLargest = 0, weightLargest = 0;
      for (size_t i = 0; i < shape.count; ++i) {
        factorLargest =
            std::max(factorLargest, std::fabs(factors[i] * matrix.scales[shape.first + i]));
      }
      for (const float w : weights) weightLargest = std::max(weightLargest, w);
      for (size_t j = 0; j < shape.columns; ++j) {
        double exact = start[j], bytes = 0;
        for (size_t i = 0; i < shape.count; ++i) {
          exact += double(factors[i]) * head[i * shape.columns + j];
          bytes += std::fabs(head[i * shape.columns + j] / matrix.scales[shape.first + i]);
        }
        const double bound = bytes * factorLargest / 127 / 254 / 2 + 1e-5 * (1 + std::fabs(exact));
        ASSERT_NEAR(sums[j], exact, bound) << "column " << j;
      }
      for (size_t i = 0; i < shape.count; ++i) {
        double exact = 0, magnitude = 0;
        for (size_t j = 0; j < shape.columns; ++j) {
          exact += double(head[i * shape.columns + j]) * weights[j];
          magnitude += std::fabs(head[i * shape.columns + j]);
        }
        const double bound = magnitude * weightLargest / 127 / 254 / 2 + 1e-5 * magnitude;
        ASSERT_NEAR(dots[i], exact, bound) << "row " << i;
      }
      if (firstSums.empty()) {
        firstSums = sums;
        firstDots = dots;
      } else {
        EXPECT_EQ(sums, firstSums);
        EXPECT_EQ(dots, firstDots);
      }
    }
  }
}

// Operands that are not finite give NaN, not numbers made from garbage.
TEST(Int8RowRangeTest, NonFiniteOperandsGiveNaN) {
  const auto values = randomValues(8 * 100, 0.5f, 25);
  const auto matrix = Int8Matrix::quantise(values.data(), 8, 100);
  for (const float bad :
       {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> factors(4, 1.0f), weights(100, 0.01f), sums(100, 0.0f), dots(4);
    factors[2] = bad;
    weights[50] = bad;
    int8AddRows(matrix, 2, 4, factors.data(), sums.data());
    int8DotRows(matrix, 2, 4, weights.data(), dots.data());
    for (const float value : sums) ASSERT_TRUE(std::isnan(value)) << bad;
    for (const float value : dots) ASSERT_TRUE(std::isnan(value)) << bad;
  }
}

// Products given together: two share an input (quantised once), one reads
// another input of a different width, with and without bias and
// accumulation; each must equal the same product made alone.
TEST(Int8MatrixVectorTest, ProductsTogetherEqualProductsAlone) {
  const auto a = randomValues(96 * 80, 0.3f, 1), b = randomValues(200 * 80, 0.3f, 2),
             c = randomValues(40 * 333, 0.3f, 3);
  const Int8Matrix matrices[] = {Int8Matrix::quantise(a.data(), 96, 80),
                                 Int8Matrix::quantise(b.data(), 200, 80),
                                 Int8Matrix::quantise(c.data(), 40, 333)};
  const auto shared = randomValues(80, 1.0f, 4), wide = randomValues(333, 1.0f, 5);
  const auto bias = randomValues(200, 1.0f, 6);
  const float* inputs[] = {shared.data(), shared.data(), wide.data()};
  const float* biases[] = {bias.data(), nullptr, bias.data()};
  const bool accumulate[] = {false, true, true};
  std::vector<std::vector<float>> together(3), alone(3);
  std::vector<Int8Product> products;
  for (size_t i = 0; i < 3; ++i) {
    together[i].assign(matrices[i].rows, 0.25f);
    alone[i] = together[i];
    int8MatrixVector(matrices[i], inputs[i], biases[i], alone[i].data(), accumulate[i]);
    products.push_back({&matrices[i], inputs[i], biases[i], together[i].data(), accumulate[i]});
  }
  int8MatrixVectors(products);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(together[i], alone[i]) << i;
}

// A product of several input rows (the steps of several sequences, in
// groups of up to four that share each weight load, and the rest) must give
// each row exactly what the row gives alone, at every level; a row that is
// not finite gives NaN in its own outputs only.
TEST(Int8MatrixVectorTest, SeveralInputRowsEqualEachRowAlone) {
  const size_t rows = 300, columns = 200;
  const auto weights = randomValues(rows * columns, 0.3f, 12);
  const auto matrix = Int8Matrix::quantise(weights.data(), rows, columns);
  const auto bias = randomValues(rows, 1.0f, 13);
  for (const size_t inputRows : {2u, 3u, 4u, 6u, 9u}) {
    auto inputs = randomValues(inputRows * columns, 1.0f, unsigned(inputRows));
    inputs[columns + 7] = std::numeric_limits<float>::quiet_NaN();  // row 1
    for (const Int8KernelLevel level : supportedInt8KernelLevels()) {
      SCOPED_TRACE(std::string(int8KernelLevelName(level)) + " " + std::to_string(inputRows));
      std::vector<float> together(inputRows * rows, 0.5f), alone = together;
      const Int8Product product{&matrix,         inputs.data(), bias.data(),
                                together.data(), true,          inputRows};
      int8MatrixVectors({&product, 1}, level);
      for (size_t s = 0; s < inputRows; ++s) {
        int8MatrixVector(matrix, inputs.data() + s * columns, bias.data(), alone.data() + s * rows,
                         true, level);
      }
      for (size_t i = 0; i < together.size(); ++i) {
        if (i / rows == 1) {
          ASSERT_TRUE(std::isnan(together[i])) << i;
        } else {
          ASSERT_EQ(together[i], alone[i]) << i;
        }
      }
    }
  }
}

// An input that is all zeros gives the bias alone; one that is not finite
// gives NaN rather than a number made from garbage bytes.
TEST(Int8MatrixVectorTest, ZeroAndNonFiniteInputs) {
  const auto weights = randomValues(20 * 70, 0.5f, 9);
  const auto matrix = Int8Matrix::quantise(weights.data(), 20, 70);
  const auto bias = randomValues(20, 1.0f, 10);
  std::vector<float> input(70, 0.0f), output(20);
  int8MatrixVector(matrix, input.data(), bias.data(), output.data());
  EXPECT_EQ(output, bias);
  for (const float bad :
       {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    input[5] = bad;
    int8MatrixVector(matrix, input.data(), nullptr, output.data());
    for (const float value : output) EXPECT_TRUE(std::isnan(value)) << bad;
  }
}

}  // namespace
}  // namespace platform::ml::kernels
