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

}  // namespace
}  // namespace platform::ml
