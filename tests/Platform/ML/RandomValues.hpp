#pragma once

#include <random>
#include <vector>

namespace platform::ml::testing {

// `count` values drawn from a normal distribution of the given spread, the
// same for the same seed.
inline std::vector<float> randomValues(size_t count, float scale, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> values(count);
  for (auto& value : values) value = normal(generator);
  return values;
}

}  // namespace platform::ml::testing
