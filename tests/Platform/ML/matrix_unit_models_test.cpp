// Generated Whisper models on the matrix units against the float32 path:
// compute units choose the backend, the encoder output and the logits agree
// within 1e-2 of their largest magnitude, and greedy decoding of a whole
// window gives the same tokens. Skipped where the CPU has no matrix units.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MatrixUnits.hpp"
#include "tests/Platform/ML/TestModelFolder.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;

constexpr int64_t startOfTranscript = 50258;

class MatrixUnitModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kernels::matrixUnitLevel() == kernels::MatrixUnitLevel::none) return;
    folder_ = std::make_unique<testing::TemporaryFolder>();
    // Heads of 64 like every Whisper size, a full 30 s window of frames.
    kestrune::tools::TestModelDimensions dimensions;
    dimensions.width = 128, dimensions.heads = 2;
    dimensions.encoderLayers = 2, dimensions.decoderLayers = 2;
    kestrune::tools::writeTestCheckpoint(folder_->path() / "checkpoint", dimensions);
    kestrune::tools::ConvertOptions options;
    options.requireTokenizer = false;  // the products alone are under test
    kestrune::tools::convertCheckpoint(folder_->path() / "checkpoint", folder_->path() / "models",
                                       options);
  }
  static void TearDownTestSuite() { folder_.reset(); }
  void SetUp() override {
    if (!folder_) GTEST_SKIP() << "no BF16 matrix units on this CPU";
  }

  static std::shared_ptr<MLModel> load(const char* name, MLComputeUnits units) {
    return MLModel::load(folder_->path() / "models" / name, {units});
  }

  static inline std::unique_ptr<testing::TemporaryFolder> folder_;
};

MLMultiArray run(const MLModel& model, const char* input, const MLMultiArray& array,
                 const char* output) {
  return *model.prediction(MLDictionaryFeatureProvider({{input, MLFeatureValue(array)}}))
              ->featureValue(output)
              ->multiArrayValue();
}

// A log-mel window of the declared shape with values in the usual range.
MLMultiArray melFeatures(const MLModel& encoder) {
  const auto& shape = encoder.modelDescription()
                          .inputDescriptionsByName.at("melspectrogram_features")
                          .multiArrayConstraint->shape;
  MLMultiArray features(shape, MLMultiArrayDataType::float16);
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-0.8f, 1.2f);
  for (int64_t i = 0; i < features.count(); ++i) features.setNumber(i, uniform(generator));
  return features;
}

double relativeDifference(const MLMultiArray& actual, const MLMultiArray& expected) {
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
std::vector<int64_t> greedyWindow(const MLModel& decoder, const MLMultiArray& embeds,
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

TEST_F(MatrixUnitModelsTest, AcceleratorUnitsChooseTheMatrixUnits) {
  const std::pair<MLComputeUnits, const char*> cases[] = {
      {MLComputeUnits::cpuOnly, "cpu"},
      {MLComputeUnits::cpuAndGPU, "cpu"},
      {MLComputeUnits::all, "matrix-units"},
      {MLComputeUnits::cpuAndNeuralEngine, "matrix-units"}};
  for (const auto& [units, backend] : cases) {
    EXPECT_EQ(load("AudioEncoder.mlmodelc", units)->backendName(), backend)
        << computeUnitsName(units);
  }
}

TEST_F(MatrixUnitModelsTest, AWindowDecodesToTheSameTokens) {
  const auto floatEncoder = load("AudioEncoder.mlmodelc", MLComputeUnits::cpuOnly);
  const auto matrixEncoder = load("AudioEncoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine);
  const auto features = melFeatures(*floatEncoder);
  const auto floatEmbeds =
      run(*floatEncoder, "melspectrogram_features", features, "encoder_output_embeds");
  const auto matrixEmbeds =
      run(*matrixEncoder, "melspectrogram_features", features, "encoder_output_embeds");
  EXPECT_LT(relativeDifference(matrixEmbeds, floatEmbeds), 1e-2);

  std::optional<MLMultiArray> floatLogits, matrixLogits;
  const auto floatTokens = greedyWindow(*load("TextDecoder.mlmodelc", MLComputeUnits::cpuOnly),
                                        floatEmbeds, floatLogits);
  const auto matrixTokens =
      greedyWindow(*load("TextDecoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine), matrixEmbeds,
                   matrixLogits);
  EXPECT_LT(relativeDifference(*matrixLogits, *floatLogits), 1e-2);
  EXPECT_EQ(matrixTokens, floatTokens);
}

}  // namespace
}  // namespace platform::ml
