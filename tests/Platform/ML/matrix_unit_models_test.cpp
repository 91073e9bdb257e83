// Generated Whisper models on the matrix units against the float32 path:
// compute units choose the backend, the encoder output and the logits agree
// within 1e-2 of their largest magnitude, and greedy decoding of a whole
// window gives the same tokens. Skipped where the CPU has no matrix units.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MatrixUnits.hpp"
#include "tests/Platform/ML/GreedyDecoding.hpp"
#include "tests/Platform/ML/TestModelFolder.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using testing::greedyWindow;
using testing::melFeatures;
using testing::relativeDifference;
using testing::run;

class MatrixUnitModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kernels::matrixUnitLevel() == kernels::MatrixUnitLevel::none) return;
    folder_ = std::make_unique<testing::TemporaryFolder>();
    testing::writeWindowCheckpoint(folder_->path() / "checkpoint");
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

// The first step of a window at position 0, from an otherwise empty cache.
MLMultiArray firstStepLogits(const MLModel& decoder, const MLMultiArray& embeds) {
  std::map<std::string, MLFeatureValue, std::less<>> arrays;
  for (const auto& [name, description] : decoder.modelDescription().inputDescriptionsByName) {
    const auto& constraint = *description.multiArrayConstraint;
    arrays.emplace(name, MLFeatureValue(name == "encoder_output_embeds"
                                            ? embeds
                                            : MLMultiArray(constraint.shape, constraint.dataType)));
  }
  const auto array = [&](const char* name) { return *arrays.at(name).multiArrayValue(); };
  array("input_ids").setNumber(0, double(testing::startOfTranscript));
  auto mask = array("kv_cache_update_mask"), padding = array("decoder_key_padding_mask");
  mask.setNumber(0, 1);
  for (int64_t j = 1; j < padding.count(); ++j) padding.setNumber(j, -10000);
  return decoder.prediction(MLDictionaryFeatureProvider(arrays))
      ->featureValue("logits")
      ->multiArrayValue()
      ->copy();
}

// A new window's keys and values are written over the buffers of a window
// that left the decoder's cache. Far more windows than the cache holds, each
// met twice, must give every first step exactly the logits of a decoder
// that has seen no other window.
TEST_F(MatrixUnitModelsTest, FirstStepsAfterManyWindowsMatchAFreshDecoder) {
  for (const auto units : {MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly}) {
    SCOPED_TRACE(computeUnitsName(units));
    const auto decoder = load("TextDecoder.mlmodelc", units);
    const auto& shape = decoder->modelDescription()
                            .inputDescriptionsByName.at("encoder_output_embeds")
                            .multiArrayConstraint->shape;
    std::vector<MLMultiArray> windows, expected;
    for (unsigned w = 0; w < 12; ++w) {
      MLMultiArray embeds(shape, MLMultiArrayDataType::float16);
      std::mt19937 generator(100 + w);
      std::normal_distribution<float> normal(0.0f, 1.0f);
      for (int64_t i = 0; i < embeds.count(); ++i) embeds.setNumber(i, normal(generator));
      expected.push_back(firstStepLogits(*load("TextDecoder.mlmodelc", units), embeds));
      windows.push_back(std::move(embeds));
    }
    for (int round = 0; round < 2; ++round) {
      for (size_t w = 0; w < windows.size(); ++w) {
        EXPECT_EQ(relativeDifference(firstStepLogits(*decoder, windows[w]), expected[w]), 0.0)
            << "round " << round << ", window " << w;
      }
    }
  }
}

}  // namespace
}  // namespace platform::ml
