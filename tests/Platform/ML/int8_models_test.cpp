// A generated Whisper model converted with 8-bit decoder weights against the
// same checkpoint with 16-bit ones: greedy decoding of a whole window gives
// the same tokens on every backend, and folders whose weights disagree with
// their model.json are refused with a message naming the fault.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "Platform/ML/MLModel.hpp"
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

// The largest logit difference over the largest logit magnitude on the
// first step; measured at 1.4e-2 on this model (each product's weights
// rounded to 8 bits per row, about 0.5% of a row's typical dot product).
constexpr double logitsTolerance = 3e-2;

class Int8ModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing::TemporaryFolder>();
    testing::writeWindowCheckpoint(folder_->path() / "checkpoint");
    kestrune::tools::ConvertOptions options;
    options.requireTokenizer = false;  // the products alone are under test
    kestrune::tools::convertCheckpoint(folder_->path() / "checkpoint", folder_->path() / "half",
                                       options);
    options.int8Decoder = true;
    kestrune::tools::convertCheckpoint(folder_->path() / "checkpoint", folder_->path() / "int8",
                                       options);
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static fs::path decoder(const char* model) {
    return folder_->path() / model / "TextDecoder.mlmodelc";
  }
  static std::shared_ptr<MLModel> load(const char* model, const char* name, MLComputeUnits units) {
    return MLModel::load(folder_->path() / model / name, {units});
  }

  static inline std::unique_ptr<testing::TemporaryFolder> folder_;
};

TEST_F(Int8ModelsTest, AWindowDecodesToTheSameTokens) {
  const auto encoder = load("half", "AudioEncoder.mlmodelc", MLComputeUnits::cpuOnly);
  const auto embeds =
      run(*encoder, "melspectrogram_features", melFeatures(*encoder), "encoder_output_embeds");
  std::optional<MLMultiArray> halfLogits;
  const auto halfTokens = greedyWindow(
      *load("half", "TextDecoder.mlmodelc", MLComputeUnits::cpuOnly), embeds, halfLogits);
  // Every fifth token or so differing would still look plausible: the
  // whole window must agree.
  for (const MLComputeUnits units : {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndNeuralEngine}) {
    SCOPED_TRACE(computeUnitsName(units));
    std::optional<MLMultiArray> int8Logits;
    const auto int8Tokens =
        greedyWindow(*load("int8", "TextDecoder.mlmodelc", units), embeds, int8Logits);
    const double difference = relativeDifference(*int8Logits, *halfLogits);
    RecordProperty(std::string("logits_difference_") + std::string(computeUnitsName(units)),
                   std::to_string(difference));
    EXPECT_LT(difference, logitsTolerance);
    EXPECT_EQ(int8Tokens, halfTokens);
  }
}

// A copy of a decoder folder with its model.json's parameters changed and
// the weights of one of the folders, less the tensor named `dropped`.
fs::path editedDecoder(const fs::path& target, const fs::path& manifestFrom,
                       const fs::path& weightsFrom,
                       const std::function<void(nlohmann::json&)>& edit,
                       const std::string& dropped) {
  fs::create_directories(target);
  nlohmann::json manifest = nlohmann::json::parse(std::ifstream(manifestFrom / "model.json"));
  edit(manifest["parameters"]);
  testing::writeText(target / "model.json", manifest.dump());
  const auto weights = SafeTensors::open(weightsFrom / "weights.safetensors");
  std::vector<TensorToWrite> kept;
  for (const auto& [name, info] : weights->tensors()) {
    if (name != dropped) kept.push_back({name, info.dtype, info.shape, weights->floats(name)});
  }
  writeSafeTensors(target / "weights.safetensors", kept);
  return target;
}

TEST_F(Int8ModelsTest, RefusesFoldersWhoseWeightsDisagreeWithTheirManifest) {
  const fs::path half = decoder("half"), int8 = decoder("int8");
  struct Case {
    const char* name;
    fs::path manifestFrom, weightsFrom;
    std::function<void(nlohmann::json&)> edit;
    const char* message;
    std::string dropped = "";
  };
  const auto keep = [](nlohmann::json&) {};
  const Case cases[] = {
      {"8-bit declared, 16-bit stored", int8, half, keep,
       "decoder.embed_tokens.weight is F16 but model.json declares 8-bit decoder weights"},
      {"8-bit stored, nothing declared", half, int8, keep,
       "decoder.embed_tokens.weight holds 8-bit values where this model reads 16 or 32 bits"},
      {"unknown kind", int8, int8, [](nlohmann::json& p) { p["weights"] = "int4"; },
       "the parameter \"weights\" is \"int4\"; this runtime knows only \"int8\""},
      {"scales missing", int8, int8, keep, "no tensor \"decoder.layers.1.fc2.weight_scale\"",
       "decoder.layers.1.fc2.weight_scale"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder =
        editedDecoder(folder_->path() / c.name, c.manifestFrom, c.weightsFrom, c.edit, c.dropped);
    for (const MLComputeUnits units : {MLComputeUnits::cpuOnly, MLComputeUnits::all}) {
      try {
        MLModel::load(folder, {units});
        ADD_FAILURE() << "loaded";
      } catch (const PlatformMLError& error) {
        EXPECT_EQ(error.code(), PlatformMLError::Code::modelLoadFailed);
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace platform::ml
