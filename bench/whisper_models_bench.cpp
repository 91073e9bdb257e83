// Time of the three Whisper models on the runtime for one 30 s window. Point
// KESTRUNE_BENCH_MODEL_DIR at a converted model folder, for example:
//   kestrune-make-test-model /tmp/tiny-ckpt --preset tiny --tokenizer
//   data/tokenizers/multilingual kestrune-convert /tmp/tiny-ckpt /tmp/tiny
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Platform/ML/MLModel.hpp"

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Reads the model folder from KESTRUNE_BENCH_MODEL_DIR and appends ".mlmodelc" to the name; if the
// variable is unset, it marks the benchmark as skipped and returns null, so callers must return
// before their timing loop.
std::shared_ptr<MLModel> loadModel(benchmark::State& state, const char* name) {
  const char* folder = std::getenv("KESTRUNE_BENCH_MODEL_DIR");
  if (folder == nullptr) {
    state.SkipWithError("KESTRUNE_BENCH_MODEL_DIR is not set");
    return nullptr;
  }
  return MLModel::load(std::filesystem::path(folder) / (std::string(name) + ".mlmodelc"));
}

// Wraps the one array under the input name, runs the model, and returns the multi-array stored
// under the output name.
MLMultiArray predict(const MLModel& model, const char* input, const MLMultiArray& array,
                     const char* output) {
  return *model.prediction(MLDictionaryFeatureProvider({{input, MLFeatureValue(array)}}))
              ->featureValue(output)
              ->multiArrayValue();
}

// Builds a one-dimensional float32 signal of the given length with amplitude 0.3 and 0.06 radians
// per sample; for example, sample 0 is 0.
MLMultiArray sineWindow(int64_t samples) {
  MLMultiArray audio({samples}, MLMultiArrayDataType::float32);
  float* data = audio.data<float>();
  for (int64_t i = 0; i < samples; ++i) data[i] = 0.3f * std::sin(0.06f * float(i));
  return audio;
}

void BM_MelSpectrogram(benchmark::State& state) {
  const auto mel = loadModel(state, "MelSpectrogram");
  if (!mel) return;
  // The window length is the first dimension of the model's declared "audio" shape, so the input
  // always matches what the model expects.
  const MLMultiArray audio = sineWindow(
      mel->modelDescription().inputDescriptionsByName.at("audio").multiArrayConstraint->shape[0]);
  for (auto _ : state)
    benchmark::DoNotOptimize(predict(*mel, "audio", audio, "melspectrogram_features"));
}
BENCHMARK(BM_MelSpectrogram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AudioEncoder(benchmark::State& state) {
  const auto mel = loadModel(state, "MelSpectrogram");
  const auto encoder = loadModel(state, "AudioEncoder");
  if (!mel || !encoder) return;
  const MLMultiArray audio = sineWindow(
      mel->modelDescription().inputDescriptionsByName.at("audio").multiArrayConstraint->shape[0]);
  // The features are computed once, outside the loop, so only the encoder is timed.
  const MLMultiArray features = predict(*mel, "audio", audio, "melspectrogram_features");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        predict(*encoder, "melspectrogram_features", features, "encoder_output_embeds"));
  }
}
BENCHMARK(BM_AudioEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// One decoding step at position 8 of the cache, with the cross-attention
// projections of the window already made (as for every step but the first).
void BM_DecoderStep(benchmark::State& state) {
  const auto decoder = loadModel(state, "TextDecoder");
  if (!decoder) return;
  const auto& inputs = decoder->modelDescription().inputDescriptionsByName;
  // Makes one array for each declared input, shaped and typed as its description says, before the
  // few inputs the step needs are set.
  std::map<std::string, MLFeatureValue, std::less<>> features;
  for (const auto& [name, description] : inputs) {
    features.emplace(name,
                     MLFeatureValue(MLMultiArray(description.multiArrayConstraint->shape,
                                                 description.multiArrayConstraint->dataType)));
  }
  auto cacheLength = *features.at("cache_length").multiArrayValue();
  // The cache position is 8, and slot 8 of the update mask is set to 1 below, so both refer to the
  // same step.
  cacheLength.setNumber(0, 8);
  auto ids = *features.at("input_ids").multiArrayValue();
  ids.setNumber(0, 50258);
  auto mask = *features.at("kv_cache_update_mask").multiArrayValue();
  mask.setNumber(8, 1);
  auto padding = *features.at("decoder_key_padding_mask").multiArrayValue();
  // Positions 9 onward get -10000, and positions 0 through 8 keep their starting value.
  for (int64_t j = 9; j < padding.count(); ++j) padding.setNumber(j, -10000);
  const MLDictionaryFeatureProvider provider(features);
  // One untimed call runs before the loop, so the first prediction is not counted.
  decoder->prediction(provider);
  for (auto _ : state) benchmark::DoNotOptimize(decoder->prediction(provider));
}
// UseRealTime reports wall-clock time rather than CPU time for each iteration.
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
