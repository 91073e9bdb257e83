/*
 * Tests half-precision conversion and the float vector kernels. Every one of the 65536 half bit
 * patterns makes a round trip, and a fixed list checks rounding to nearest even. Reductions,
 * softmax, exp and topK are compared against plain loops in float or double. The cases cover NaN,
 * -inf, empty input, ties, and lengths that leave a remainder after the vector body.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Platform/ML/Float16Conversion.hpp"
#include "Platform/ML/VectorKernels.hpp"
#include "tests/Platform/ML/RandomValues.hpp"

namespace platform::ml {
namespace {

// Serves as the starting value for max (-inf) and min (+inf), and as the expected saturated
// result.
constexpr float inf = std::numeric_limits<float>::infinity();

using testing::randomValues;

TEST(Float16ConversionTest, EveryHalfValueSurvivesTheRoundTrip) {
  std::vector<uint16_t> bits(65536);
  // Each index holds its own bit pattern, so the position names the half value under test.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint16_t>(i);
  std::vector<Float16> halves(bits.size());
  // The raw bits are copied into Float16 without any conversion, two bytes per element.
  std::memcpy(halves.data(), bits.data(), bits.size() * 2);
  std::vector<float> floats(bits.size());
  convertFloat16ToFloat32(halves.data(), floats.data(), floats.size());
  std::vector<Float16> back(bits.size());
  convertFloat32ToFloat16(floats.data(), back.data(), back.size());
  for (size_t i = 0; i < bits.size(); ++i) {
    // Float16's own float conversion is the reference for the bulk routine.
    const float expected = static_cast<float>(halves[i]);
    // NaN patterns only have to stay NaN: NaN never compares equal, so neither the float nor the
    // bit pattern is checked for them.
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(floats[i])) << i;
      continue;
    }
    ASSERT_EQ(floats[i], expected) << i;
    uint16_t roundTrip;
    std::memcpy(&roundTrip, &back[i], 2);
    // Comparing bits rather than floats makes -0 and +0 distinct. Every non-NaN half, subnormals
    // and infinities included, must come back unchanged.
    ASSERT_EQ(roundTrip, bits[i]) << i;
  }
}

TEST(Float16ConversionTest, RoundsToNearestEvenIncludingTheScalarTail) {
  // 19 values so that both the vector body and the tail are used.
  std::vector<float> source{0.0f,
                            -10000.0f,
                            1.0f + 1.0f / 2048,
                            1.0f + 3.0f / 2048,
                            65520.0f,
                            -0.0f,
                            1e-8f,
                            0.1f,
                            2049.0f,
                            2051.0f,
                            1.0f,
                            2.0f,
                            3.0f,
                            4.0f,
                            5.0f,
                            6.0f,
                            7.0f,
                            8.0f,
                            2049.0f};
  // At 1.0 the half spacing is 1/1024, so 1 + 1/2048 is a tie that rounds to the even value 1, and
  // 1 + 3/2048 is a tie that rounds up to 1 + 4/2048. Above 2048 the spacing is 2, so 2049 goes to
  // 2048 and 2051 to 2052. 65520 is halfway past the largest half, 65504, and becomes inf. 1e-8
  // lies below the smallest subnormal and becomes 0.
  const std::vector<float> expected{0.0f,    -10000.0f, 1.0f,   1.0f + 4.0f / 2048,
                                    inf,     -0.0f,     0.0f,   0.0999755859375f,
                                    2048.0f, 2052.0f,   1.0f,   2.0f,
                                    3.0f,    4.0f,      5.0f,   6.0f,
                                    7.0f,    8.0f,      2048.0f};
  std::vector<Float16> halves(source.size());
  convertFloat32ToFloat16(source.data(), halves.data(), source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ(static_cast<float>(halves[i]), expected[i]) << source[i];
  }
}

TEST(VectorKernelsTest, ReductionsMatchPlainLoops) {
  // Covers a single element, a short length and a long odd length, so the tail path runs alongside
  // the vector body.
  for (const size_t count : {size_t{1}, size_t{7}, size_t{51865}}) {
    SCOPED_TRACE(count);
    const auto values = randomValues(count, 3.0f, static_cast<unsigned>(count));
    double squares = 0, sum = 0;
    float largest = -inf, smallest = inf, peak = 0;
    size_t best = 0;
    for (size_t i = 0; i < count; ++i) {
      squares += double(values[i]) * values[i];
      sum += values[i];
      // The strict comparison keeps the first index among equal maxima, and argMax must match
      // that.
      if (values[i] > largest) largest = values[i], best = i;
      smallest = std::min(smallest, values[i]);
      peak = std::max(peak, std::fabs(values[i]));
    }
    EXPECT_EQ(kernels::maxValue(values), largest);
    EXPECT_EQ(kernels::minValue(values), smallest);
    EXPECT_EQ(kernels::peakValue(values), peak);
    EXPECT_EQ(kernels::argMax(values), best);
    EXPECT_NEAR(kernels::rmsValue(values), std::sqrt(squares / count),
                1e-4 * std::sqrt(squares / count));
    // The float sum may be added in a different order, so the bound grows with sqrt(count): about
    // 0.68 for 51865 values.
    EXPECT_NEAR(kernels::sumValue(values), sum, 1e-3 * std::sqrt(double(count)) * 3);
  }
  // Empty input gives the identity -inf for max, 0 rather than 0/0 for rms, and index 0 for
  // argMax.
  EXPECT_EQ(kernels::maxValue({}), -inf);
  EXPECT_EQ(kernels::rmsValue({}), 0.0f);
  EXPECT_EQ(kernels::argMax({}), 0u);
}

TEST(VectorKernelsTest, ArgMaxTakesTheFirstMaximumAndSkipsNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(kernels::argMax(std::vector<float>{1, 5, 5, 2}), 1u);
  // The leading NaN is never taken as the maximum, so index 2 (value 3) wins.
  EXPECT_EQ(kernels::argMax(std::vector<float>{nan, 1, 3, nan}), 2u);
  // When every value is -inf, nothing replaces the first index.
  EXPECT_EQ(kernels::argMax(std::vector<float>{-inf, -inf}), 0u);
  // The vectorised reductions skip NaNs in any lane, as the plain loop does.
  std::vector<float> scattered(100, 0.5f);
  // NaNs land at indices 0, 7, …, 98, so they fall in varying lanes. Indices 40 and 61 are not
  // multiples of 7, so the values set there survive.
  for (size_t i = 0; i < scattered.size(); i += 7) scattered[i] = nan;
  scattered[40] = -3.0f;
  scattered[61] = 2.0f;
  EXPECT_EQ(kernels::maxValue(scattered), 2.0f);
  EXPECT_EQ(kernels::minValue(scattered), -3.0f);
  // Peak is the largest absolute value, so |-3| beats 2.
  EXPECT_EQ(kernels::peakValue(scattered), 3.0f);
  EXPECT_EQ(kernels::argMax(scattered), 61u);
}

TEST(VectorKernelsTest, SoftmaxFamilyMatchesDoublePrecision) {
  auto values = randomValues(1000, 8.0f, 3);
  values[10] = -inf;  // a masked logit
  double largest = -INFINITY;
  for (float v : values) largest = std::max(largest, double(v));
  double total = 0;
  for (float v : values) total += std::exp(double(v) - largest);
  // The stable log-sum-exp: max + log(sum of exp(v - max)). The masked entry adds exp(-inf) = 0 to
  // the sum.
  const double logTotal = largest + std::log(total);
  EXPECT_NEAR(kernels::logSumExp(values), logTotal, 1e-5 * std::fabs(logTotal));
  std::vector<float> probabilities(values.size()), logs(values.size());
  kernels::softmax(values, probabilities);
  kernels::logSoftmax(values, logs);
  for (size_t i = 0; i < values.size(); ++i) {
    const double expected = std::exp(double(values[i]) - logTotal);
    ASSERT_NEAR(probabilities[i], expected, 1e-6 + 1e-5 * expected) << i;
    // For the masked entry both values are -inf, and their difference would be NaN, so it is
    // checked exactly below.
    if (i != 10) {
      ASSERT_NEAR(logs[i], double(values[i]) - logTotal, 1e-4) << i;
    }
  }
  EXPECT_EQ(probabilities[10], 0.0f);
  EXPECT_EQ(logs[10], -inf);
}

TEST(VectorKernelsTest, SoftmaxOfAllMaskedValuesIsDefined) {
  std::vector<float> masked{-inf, -inf, -inf};
  std::vector<float> out(3);
  kernels::softmax(masked, out);
  // With every value -inf, the max is -inf and v - max is NaN; the kernel must still return zeros.
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
  kernels::logSoftmax(masked, out);
  EXPECT_EQ(out, masked);
  EXPECT_EQ(kernels::logSumExp(masked), -inf);
  // In place, one huge value: no overflow.
  std::vector<float> huge{1e30f, 0.0f};
  // Input and output are the same vector. The results are exp(0) = 1 and exp(-1e30) = 0, with no
  // inf/inf.
  kernels::softmax(huge, huge);
  EXPECT_EQ(huge, (std::vector<float>{1.0f, 0.0f}));
}

TEST(VectorKernelsTest, ExpSaturatesAndIsAccurate) {
  const std::vector<float> in{-inf, -100.0f, -1.0f, 0.0f, 0.5f, 10.0f, 88.0f, 100.0f};
  std::vector<float> out(in.size());
  kernels::exp(in, out);
  EXPECT_EQ(out[0], 0.0f);
  // exp(-100) is about 3.7e-44, below the smallest normal float, and the test requires exactly 0.
  EXPECT_EQ(out[1], 0.0f);
  // Only the middle inputs are checked here; exp(88) is about 1.65e38, still finite in float.
  for (size_t i = 2; i + 1 < in.size(); ++i) {
    EXPECT_NEAR(out[i], std::exp(in[i]), 3e-7 * std::exp(in[i])) << in[i];
  }
  // exp(100) is beyond float range and must saturate to inf.
  EXPECT_EQ(out.back(), inf);
}

TEST(VectorKernelsTest, TopKIsOrderedWithStableTies) {
  const std::vector<float> values{0.5f, 2.0f, -1.0f, 2.0f, std::nanf(""), 3.0f};
  // Results come in descending order. The two 2.0 values at indices 1 and 3 keep their index
  // order, and the NaN at index 4 is not among the top three.
  const auto top = kernels::topK(values, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].index, 5u);
  EXPECT_EQ(top[1].index, 1u);
  EXPECT_EQ(top[2].index, 3u);
  EXPECT_EQ(top[2].value, 2.0f);
  // A k larger than the size gives every entry, NaN included; k = 0 gives none.
  EXPECT_EQ(kernels::topK(values, 10).size(), values.size());
  EXPECT_TRUE(kernels::topK(values, 0).empty());
  const auto many = randomValues(51865, 1.0f, 9);
  const auto best = kernels::topK(many, 40);
  auto sorted = many;
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  // Only values are compared, because equal values in random data could come from different
  // indices.
  for (size_t i = 0; i < best.size(); ++i) ASSERT_EQ(best[i].value, sorted[i]);
}

}  // namespace
}  // namespace platform::ml
