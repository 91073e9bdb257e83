#pragma once

// Running generated Whisper models the way the engine does, for tests that
// compare two ways of computing the same model.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace platform::ml::testing {

inline constexpr int64_t startOfTranscript = 50258;

// A generated checkpoint whose greedy tokens mean something to compare:
// heads of 64 like every Whisper size, a full 30 s window of frames.
inline void writeWindowCheckpoint(const std::filesystem::path& folder) {
  kestrune::tools::TestModelDimensions dimensions;
  dimensions.width = 128, dimensions.heads = 2;
  dimensions.encoderLayers = 2, dimensions.decoderLayers = 2;
  kestrune::tools::writeTestCheckpoint(folder, dimensions);
}

inline MLMultiArray run(const MLModel& model, const char* input, const MLMultiArray& array,
                        const char* output) {
  return *model.prediction(MLDictionaryFeatureProvider({{input, MLFeatureValue(array)}}))
              ->featureValue(output)
              ->multiArrayValue();
}

// A log-mel window of the declared shape with values in the usual range.
inline MLMultiArray melFeatures(const MLModel& encoder) {
  const auto& shape = encoder.modelDescription()
                          .inputDescriptionsByName.at("melspectrogram_features")
                          .multiArrayConstraint->shape;
  MLMultiArray features(shape, MLMultiArrayDataType::float16);
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-0.8f, 1.2f);
  for (int64_t i = 0; i < features.count(); ++i) features.setNumber(i, uniform(generator));
  return features;
}

inline double relativeDifference(const MLMultiArray& actual, const MLMultiArray& expected) {
  double difference = 0, magnitude = 0;
  for (int64_t i = 0; i < expected.count(); ++i) {
    difference = std::max(difference, std::fabs(actual.number(i) - expected.number(i)));
    magnitude = std::max(magnitude, std::fabs(expected.number(i)));
  }
  return difference / magnitude;
}

// Greedy decoding from the start-of-transcript token until the cache is
// full, with the cache kept as the engine keeps it. The first step's
// logits go to `firstLogits`.
inline std::vector<int64_t> greedyWindow(const MLModel& decoder, const MLMultiArray& embeds,
                                         std::optional<MLMultiArray>& firstLogits) {
  std::map<std::string, MLFeatureValue, std::less<>> arrays;
  for (const auto& [name, description] : decoder.modelDescription().inputDescriptionsByName) {
    arrays.emplace(name, MLFeatureValue(MLMultiArray(description.multiArrayConstraint->shape,
                                                     description.multiArrayConstraint->dataType)));
  }
  arrays.erase("encoder_output_embeds");
  arrays.emplace("encoder_output_embeds", MLFeatureValue(embeds));
  const auto array = [&](const char* name) { return *arrays.at(name).multiArrayValue(); };
  auto keys = array("key_cache"), values = array("value_cache"), ids = array("input_ids"),
       position = array("cache_length"), mask = array("kv_cache_update_mask"),
       padding = array("decoder_key_padding_mask");
  const int64_t length = mask.count(), rows = keys.shape()[1];
  const MLDictionaryFeatureProvider provider(arrays);
  std::vector<int64_t> tokens{startOfTranscript};
  for (int64_t step = 0; step < length; ++step) {
    ids.setNumber(0, static_cast<double>(tokens.back()));
    position.setNumber(0, static_cast<double>(step));
    for (int64_t j = 0; j < length; ++j) {
      mask.setNumber(j, j == step ? 1 : 0);
      padding.setNumber(j, j <= step ? 0 : -10000);
    }
    const auto outputs = decoder.prediction(provider);
    const auto logits = *outputs->featureValue("logits")->multiArrayValue();
    if (step == 0) firstLogits = logits.copy();
    int64_t best = 0;
    for (int64_t v = 1; v < logits.count(); ++v) {
      if (logits.number(v) > logits.number(best)) best = v;
    }
    tokens.push_back(best);
    const auto keyUpdates = *outputs->featureValue("key_cache_updates")->multiArrayValue();
    const auto valueUpdates = *outputs->featureValue("value_cache_updates")->multiArrayValue();
    for (int64_t c = 0; c < rows; ++c) {
      keys.setNumber(c * length + step, keyUpdates.number(c));
      values.setNumber(c * length + step, valueUpdates.number(c));
    }
  }
  return tokens;
}

}  // namespace platform::ml::testing
