// Decoder steps of several sequences run together must give every sequence
// bit for bit the outputs of its step alone: through predictions() with
// different tokens, positions, caches and windows, and through concurrent
// prediction() calls of greedy decoding loops, one of which sends a bad
// step that must fail alone. And a step reads its caches only as far as its
// padding leaves positions open.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/PlatformMLError.hpp"
#include "tests/Platform/ML/TestModelFolder.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace platform::ml {
namespace {

constexpr int64_t startOfTranscript = 50258;

class BatchedDecodingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing::TemporaryFolder>();
    kestrune::tools::TestModelDimensions dimensions;
    dimensions.width = 128, dimensions.heads = 2;
    dimensions.encoderLayers = 1, dimensions.decoderLayers = 2;
    kestrune::tools::writeTestCheckpoint(folder_->path() / "checkpoint", dimensions);
    kestrune::tools::ConvertOptions options;
    options.requireTokenizer = false;
    kestrune::tools::convertCheckpoint(folder_->path() / "checkpoint", folder_->path() / "models",
                                       options);
    decoder_ = MLModel::load(folder_->path() / "models" / "TextDecoder.mlmodelc");
    options.int8Decoder = true;
    kestrune::tools::convertCheckpoint(folder_->path() / "checkpoint", folder_->path() / "int8",
                                       options);
    int8Decoder_ = MLModel::load(folder_->path() / "int8" / "TextDecoder.mlmodelc");
  }
  static void TearDownTestSuite() {
    decoder_.reset();
    int8Decoder_.reset();
    folder_.reset();
  }

  static inline std::unique_ptr<testing::TemporaryFolder> folder_;
  static inline std::shared_ptr<MLModel> decoder_;
  // The same checkpoint with 8-bit decoder weights.
  static inline std::shared_ptr<MLModel> int8Decoder_;
};

MLMultiArray randomArray(const std::vector<int64_t>& shape, unsigned seed) {
  MLMultiArray array(shape, MLMultiArrayDataType::float16);
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int64_t i = 0; i < array.count(); ++i) array.setNumber(i, normal(generator));
  return array;
}

// One sequence's decoder inputs, kept as the engine keeps them between steps.
class Sequence {
 public:
  Sequence(const MLModel& decoder, const MLMultiArray& embeds, unsigned seed) {
    for (const auto& [name, description] : decoder.modelDescription().inputDescriptionsByName) {
      const auto& constraint = *description.multiArrayConstraint;
      arrays_.emplace(name, MLMultiArray(constraint.shape, constraint.dataType));
    }
    arrays_.at("encoder_output_embeds") = embeds;
    // Caches that already hold earlier positions' keys and values.
    arrays_.at("key_cache") = randomArray(arrays_.at("key_cache").shape(), seed);
    arrays_.at("value_cache") = randomArray(arrays_.at("value_cache").shape(), seed + 1);
  }

  // Sets up the step of `token` at `position`.
  void at(int64_t token, int64_t position) {
    arrays_.at("input_ids").setNumber(0, static_cast<double>(token));
    arrays_.at("cache_length").setNumber(0, static_cast<double>(position));
    auto& mask = arrays_.at("kv_cache_update_mask");
    auto& padding = arrays_.at("decoder_key_padding_mask");
    for (int64_t j = 0; j < mask.count(); ++j) {
      mask.setNumber(j, j == position ? 1 : 0);
      padding.setNumber(j, j <= position ? 0 : -10000);
    }
  }

  // Closes every cache position but `open`.
  void openOnly(const std::vector<int64_t>& open) {
    auto& padding = arrays_.at("decoder_key_padding_mask");
    for (int64_t j = 0; j < padding.count(); ++j) padding.setNumber(j, -10000);
    for (const int64_t j : open) padding.setNumber(j, 0);
  }

  // Writes `value` into every channel of both caches at `position`.
  void fillCaches(int64_t position, float value) {
    for (const char* name : {"key_cache", "value_cache"}) {
      auto& cache = arrays_.at(name);
      const int64_t length = cache.shape()[3];
      for (int64_t c = 0; c < cache.shape()[1]; ++c) cache.setNumber(c * length + position, value);
    }
  }

  MLDictionaryFeatureProvider provider() const {
    std::map<std::string, MLFeatureValue, std::less<>> values;
    for (const auto& [name, array] : arrays_) values.emplace(name, MLFeatureValue(array));
    return MLDictionaryFeatureProvider(std::move(values));
  }

  // Writes the step's key and value into the cache at `position`.
  void keep(const MLFeatureProvider& outputs, int64_t position) {
    for (const char* name : {"key", "value"}) {
      const auto updates =
          *outputs.featureValue(std::string(name) + "_cache_updates")->multiArrayValue();
      auto& cache = arrays_.at(std::string(name) + "_cache");
      const int64_t length = cache.shape()[3];
      for (int64_t c = 0; c < updates.count(); ++c) {
        cache.setNumber(c * length + position, updates.number(c));
      }
    }
  }

 private:
  std::map<std::string, MLMultiArray, std::less<>> arrays_;
};

// Every output's 16-bit values, for exact comparison.
std::map<std::string, std::vector<uint16_t>> bitsOf(const MLFeatureProvider& outputs) {
  std::map<std::string, std::vector<uint16_t>> bits;
  for (const auto& name : outputs.featureNames()) {
    const auto array = *outputs.featureValue(name)->multiArrayValue();
    std::vector<uint16_t> values(static_cast<size_t>(array.count()));
    std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(uint16_t));
    bits.emplace(name, std::move(values));
  }
  return bits;
}

int64_t largest(const MLMultiArray& logits) {
  int64_t best = 0;
  for (int64_t v = 1; v < logits.count(); ++v) {
    if (logits.number(v) > logits.number(best)) best = v;
  }
  return best;
}

TEST_F(BatchedDecodingTest, StepsTogetherEqualStepsAlone) {
  for (const auto& decoder : {decoder_, int8Decoder_}) {
    SCOPED_TRACE(decoder == decoder_ ? "16-bit weights" : "8-bit weights");
    const auto& shape = decoder->modelDescription()
                            .inputDescriptionsByName.at("encoder_output_embeds")
                            .multiArrayConstraint->shape;
    // Two windows; the first is decoded by three sequences.
    const MLMultiArray windows[] = {randomArray(shape, 3), randomArray(shape, 4)};
    struct Case {
      int window;
      int64_t token, position;
    };
    const Case cases[] = {
        {0, startOfTranscript, 0}, {0, 440, 7}, {1, 50364, 3}, {0, 13, 223}, {1, 262, 100}};
    std::vector<Sequence> sequences;
    std::vector<MLDictionaryFeatureProvider> providers;
    for (size_t i = 0; i < std::size(cases); ++i) {
      sequences.emplace_back(*decoder, windows[cases[i].window], 10 + 2 * unsigned(i));
      sequences.back().at(cases[i].token, cases[i].position);
      providers.push_back(sequences.back().provider());
    }
    std::vector<const MLFeatureProvider*> batch;
    for (const auto& provider : providers) batch.push_back(&provider);
    const auto together = decoder->predictions(batch);
    ASSERT_EQ(together.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE("sequence " + std::to_string(i));
      const auto alone = bitsOf(*decoder->prediction(providers[i]));
      EXPECT_EQ(alone.size(), 4u);  // logits, both updates and the alignment
      EXPECT_EQ(bitsOf(*together[i]), alone);
    }
  }
}

// A greedy loop of `steps` steps from the start of the transcript; the
// tokens, and the bits of every step's logits.
struct Decoded {
  std::vector<int64_t> tokens;
  std::vector<std::vector<uint16_t>> logits;
  bool operator==(const Decoded&) const = default;
};

Decoded decode(const MLModel& decoder, const MLMultiArray& window, unsigned seed, int64_t steps) {
  Sequence sequence(decoder, window, seed);
  Decoded decoded{{startOfTranscript}, {}};
  for (int64_t position = 0; position < steps; ++position) {
    sequence.at(decoded.tokens.back(), position);
    const auto outputs = decoder.prediction(sequence.provider());
    const auto logits = *outputs->featureValue("logits")->multiArrayValue();
    decoded.logits.push_back(bitsOf(*outputs).at("logits"));
    decoded.tokens.push_back(largest(logits));
    sequence.keep(*outputs, position);
  }
  return decoded;
}

TEST_F(BatchedDecodingTest, ConcurrentLoopsDecodeAsAloneAndABadStepFailsAlone) {
  const auto& shape = decoder_->modelDescription()
                          .inputDescriptionsByName.at("encoder_output_embeds")
                          .multiArrayConstraint->shape;
  constexpr int loops = 4;
  constexpr int64_t steps = 24;
  std::vector<MLMultiArray> windows;
  std::vector<Decoded> alone;
  for (int i = 0; i < loops; ++i) {
    windows.push_back(randomArray(shape, 50 + unsigned(i)));
    alone.push_back(decode(*decoder_, windows.back(), 60 + unsigned(i), steps));
  }
  std::vector<std::future<Decoded>> running;
  for (int i = 0; i < loops; ++i) {
    running.push_back(std::async(std::launch::async, [&, i] {
      return decode(*decoder_, windows[size_t(i)], 60 + unsigned(i), steps);
    }));
  }
  // Meanwhile, steps with a token outside the vocabulary.
  Sequence bad(*decoder_, windows[0], 99);
  bad.at(1 << 20, 0);
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_THROW(decoder_->prediction(bad.provider()), PlatformMLError);
  }
  for (int i = 0; i < loops; ++i) {
    EXPECT_TRUE(running[size_t(i)].get() == alone[size_t(i)]) << "loop " << i;
  }
}

// What a step's caches hold at a position changes its logits exactly when
// the step reads that position: up to the last position its padding leaves
// open (closed ones before it get a zero weight), and every position when
// all are closed.
TEST_F(BatchedDecodingTest, AStepReadsItsCachesUpToTheLastOpenPosition) {
  const auto& inputs = decoder_->modelDescription().inputDescriptionsByName;
  const MLMultiArray window =
      randomArray(inputs.at("encoder_output_embeds").multiArrayConstraint->shape, 5);
  const int64_t last = inputs.at("key_cache").multiArrayConstraint->shape[3] - 1;
  const std::vector<int64_t> start{0, 1, 2, 3, 4, 5};
  std::vector<int64_t> withLater = start;
  const int64_t later = last - 10;
  withLater.push_back(later);
  struct Case {
    const char* name;
    std::vector<int64_t> open;
    int64_t changed;
    float value;
    bool matters;
  };
  const Case cases[] = {
      {"past the last open position, even NaN", start, last, std::nanf(""), false},
      {"a closed position before an open one", withLater, 100, 0.5f, false},
      {"an open position after closed ones", withLater, later, 0.5f, true},
      {"the last position when every one is closed", {}, last, 0.5f, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Sequence sequence(*decoder_, window, 21);
    sequence.at(440, 5);
    sequence.openOnly(test.open);
    const auto before = bitsOf(*decoder_->prediction(sequence.provider())).at("logits");
    sequence.fillCaches(test.changed, test.value);
    const auto after = bitsOf(*decoder_->prediction(sequence.provider())).at("logits");
    EXPECT_EQ(before != after, test.matters);
  }
}

}  // namespace
}  // namespace platform::ml
