/*
 * Tests FeatureExtractor and AudioEncoder against small models built once for the suite: a test
 * checkpoint with tiny dimensions is generated and converted into compiled models in a temporary
 * folder. The tests load, prewarm, run, unload and cancel the two wrappers and check their
 * dimensions, output shapes and errors. The folder lives from SetUpTestSuite until
 * TearDownTestSuite, and model() builds paths into its models directory.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Kestrune/Core/AudioEncoder.hpp"
#include "Kestrune/Core/FeatureExtractor.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/TaskCancellation.hpp"
#include "tests/Platform/ML/TestModelFolder.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace kestrune {
namespace {

using platform::ml::MLComputeUnits;
using platform::ml::MLMultiArrayDataType;

class ModelWrappersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<platform::ml::testing::TemporaryFolder>();
    tools::TestModelDimensions dims;
    // The encoder's embed size and sequence length later read back as this width (16) and these
    // source positions (10).
    dims.width = 16, dims.heads = 2, dims.encoderLayers = 1, dims.decoderLayers = 1;
    dims.vocabulary = 40, dims.sourcePositions = 10;
    tools::writeTestCheckpoint(folder_->path() / "checkpoint", dims);
    tools::convertCheckpoint(folder_->path() / "checkpoint", folder_->path() / "models",
                             {.requireTokenizer = false});
  }
  static void TearDownTestSuite() { folder_.reset(); }
  static std::filesystem::path model(const char* name) {
    return folder_->path() / "models" / (std::string(name) + ".mlmodelc");
  }
  static inline std::unique_ptr<platform::ml::testing::TemporaryFolder> folder_;
};

TEST_F(ModelWrappersTest, DimensionsFollowTheModelsLife) {
  FeatureExtractor extractor;
  AudioEncoder encoder;
  // Reads the four dimensions; each is nullopt while its model is not loaded.
  const auto dimensions = [&] {
    return std::vector<std::optional<int64_t>>{extractor.melCount(), extractor.windowSamples(),
                                               encoder.embedSize(), encoder.sequenceLength()};
  };
  const std::vector<std::optional<int64_t>> none(4, std::nullopt);
  EXPECT_EQ(dimensions(), none);
  // A true third argument is a prewarm: the dimensions stay empty after it.
  extractor.loadModel(model("MelSpectrogram"), MLComputeUnits::cpuAndGPU, true);
  encoder.loadModel(model("AudioEncoder"), MLComputeUnits::cpuAndNeuralEngine, true);
  EXPECT_EQ(extractor.modelState(), orvane::ModelState::unloaded);  // a prewarm holds nothing
  EXPECT_EQ(dimensions(), none);
  extractor.loadModel(model("MelSpectrogram"), MLComputeUnits::cpuAndGPU);
  encoder.loadModel(model("AudioEncoder"), MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(extractor.modelState(), orvane::ModelState::loaded);
  // Loaded: 80 mels, 3200 window samples, embed size 16 and sequence length 10.
  EXPECT_EQ(dimensions(), (std::vector<std::optional<int64_t>>{80, 3200, 16, 10}));
  extractor.unloadModel();
  encoder.unloadModel();
  // Unloading empties them again.
  EXPECT_EQ(dimensions(), none);
  // A missing model throws the platform's PlatformMLError, not a WhisperError.
  EXPECT_THROW(extractor.loadModel(model("Missing"), MLComputeUnits::cpuOnly),
               platform::ml::PlatformMLError);
}

TEST_F(ModelWrappersTest, RunsTheTwoModelsInTurn) {
  FeatureExtractor extractor;
  AudioEncoder encoder;
  extractor.loadModel(model("MelSpectrogram"), MLComputeUnits::cpuAndGPU);
  encoder.loadModel(model("AudioEncoder"), MLComputeUnits::cpuAndNeuralEngine);
  // 3200 samples, matching windowSamples, filled with a sine.
  MLMultiArray audio({3200}, MLMultiArrayDataType::float32);
  for (int64_t i = 0; i < 3200; ++i) audio.setNumber(i, std::sin(0.05 * double(i)));
  const auto features = extractor.logMelSpectrogram(audio);
  ASSERT_TRUE(features);
  // Features come out as 1×80×1×20; encoding gives 1×16×1×10, whose shaped array holds 16 × 10 =
  // 160 values.
  EXPECT_EQ(features->shape(), (std::vector<int64_t>{1, 80, 1, 20}));
  const auto embeds = encoder.encodeFeatures(*features);
  ASSERT_TRUE(embeds);
  EXPECT_EQ(embeds->shape(), (std::vector<int64_t>{1, 16, 1, 10}));
  EXPECT_EQ(AudioEncoderOutput(*embeds).encoder_output_embedsShapedArray().size(), 160u);
}

TEST_F(ModelWrappersTest, RefusesWithTheExactErrors) {
  FeatureExtractor extractor;
  AudioEncoder encoder;
  const MLMultiArray array({3200}, MLMultiArrayDataType::float32);
  // Runs the call and compares any WhisperError it throws with the expected one; a call that
  // throws nothing fails the test.
  const auto expectError = [](auto&& call, const WhisperError& expected) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
      EXPECT_EQ(error, expected);
    }
  };
  // Inputs that are not MLMultiArray are refused by type even though no model is loaded, so the
  // type check comes first; an MLMultiArray on unloaded models gives modelsUnavailable.
  expectError([&] { extractor.logMelSpectrogram(std::any(3)); },
              WhisperError::audioProcessingFailed("FeatureExtractor input must be MLMultiArray"));
  expectError([&] { encoder.encodeFeatures(std::any(std::string("x"))); },
              WhisperError::audioProcessingFailed("AudioEncoder input must be MLMultiArray"));
  expectError([&] { extractor.logMelSpectrogram(array); }, WhisperError::modelsUnavailable());
  expectError([&] { encoder.encodeFeatures(array); }, WhisperError::modelsUnavailable());
}

TEST_F(ModelWrappersTest, ACancelledTaskStopsBeforePredicting) {
  FeatureExtractor extractor;
  extractor.loadModel(model("MelSpectrogram"), MLComputeUnits::cpuOnly);
  orvane::CancellationToken token;
  token.cancel();
  // With a cancelled token in scope, the loaded extractor throws CancellationError rather than
  // predicting.
  const orvane::CancellationScope scope(token);
  EXPECT_THROW(extractor.logMelSpectrogram(MLMultiArray({3200}, MLMultiArrayDataType::float32)),
               orvane::CancellationError);
}

}  // namespace
}  // namespace kestrune
