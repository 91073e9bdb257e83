/*
 * Tests the Whisper checkpoint converter by generating small checkpoints, converting them into the
 * three compiled model folders, and checking what comes out. The checks cover stored types and
 * precision, 8-bit per-row decoder weights, sharded input that converts to the same bytes as one
 * file, the default alignment heads, and refusals. A refused checkpoint or output leaves no output
 * folder behind. A second group of tests writes .pt files through the Python helper and expects
 * the same models as the common layout, or a ConversionError for a file with a built-in fault.
 * Helpers list file trees, compare model folders byte for byte, and rewrite a checkpoint's tensors
 * through a callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/SafeTensors.hpp"
#include "tests/Platform/ML/TestModelFolder.hpp"
#include "tests/tools/kestrune-convert/TorchCheckpointWriter.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace kestrune::tools {
namespace {

using platform::ml::SafeTensors;
using platform::ml::TensorDType;
using platform::ml::testing::TemporaryFolder;

// Its vocabulary decides the size of the decoder's embedding, which is why 51864 rows are expected
// later.
const std::string englishTokenizer = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/english";

// Width 16 over 2 heads gives 8 per head. targetPositions 448 is the context length that the cache
// tests push against with 449.
TestModelDimensions smallDimensions() {
  TestModelDimensions dims;
  dims.width = 16, dims.heads = 2, dims.encoderLayers = 1, dims.decoderLayers = 2;
  dims.sourcePositions = 10, dims.targetPositions = 448;
  dims.tokenizerFolder = englishTokenizer;
  return dims;
}

// Lists files and folders as sorted paths relative to folder. A missing folder gives an empty
// list, so comparing two missing folders passes, and a snapshot of a whole tree shows whether
// anything was created or removed.
std::vector<std::string> filesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    files.push_back(std::filesystem::relative(entry.path(), folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

std::string bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The three compiled models of two folders are byte for byte the same.
void expectSameModels(const std::filesystem::path& a, const std::filesystem::path& b) {
  // For each model, the lists of files must match first, then each file's bytes.
  for (const char* model :
       {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
    ASSERT_EQ(filesBelow(a / model), filesBelow(b / model)) << model;
    for (const auto& file : filesBelow(a / model))
      EXPECT_TRUE(bytesOf(a / model / file) == bytesOf(b / model / file)) << model << "/" << file;
  }
}

using testing::writeTorchCheckpoint;

// The weights of `folder`/checkpoint and of the encoder and decoder
// converted from it into `folder`/out.
std::array<std::shared_ptr<const SafeTensors>, 3> convertedWeights(
    const std::filesystem::path& folder) {
  // Relies on the layout the tests use: the checkpoint under "checkpoint" and the conversion under
  // "out". The order is source, encoder, decoder.
  return {SafeTensors::open(folder / "checkpoint" / "model.safetensors"),
          SafeTensors::open(folder / "out" / "AudioEncoder.mlmodelc" / "weights.safetensors"),
          SafeTensors::open(folder / "out" / "TextDecoder.mlmodelc" / "weights.safetensors")};
}

// Rewrites the checkpoint's model.safetensors after `change` has edited its
// list of tensors.
void rewriteCheckpoint(
    const std::filesystem::path& folder,
    const std::function<void(std::vector<platform::ml::TensorToWrite>&)>& change) {
  // Every tensor is read back as floats, keeping its name, dtype and shape. change may edit, add
  // or remove entries before the whole file is written again.
  const auto source = SafeTensors::open(folder / "model.safetensors");
  std::vector<platform::ml::TensorToWrite> tensors;
  for (const auto& [name, info] : source->tensors()) {
    tensors.push_back({name, info.dtype, info.shape, source->floats(name)});
  }
  change(tensors);
  platform::ml::writeSafeTensors(folder / "model.safetensors", tensors);
}

// The same with one tensor stored as `dtype` and its values changed by `change`.
void rewriteTensor(const std::filesystem::path& folder, const std::string& tensor,
                   TensorDType dtype, const std::function<void(std::vector<float>&)>& change = {}) {
  // Only the tensor with a matching name is touched. If no name matches, the file is rewritten
  // with its contents unchanged.
  rewriteCheckpoint(folder, [&](std::vector<platform::ml::TensorToWrite>& tensors) {
    for (auto& written : tensors) {
      if (written.name != tensor) continue;
      written.dtype = dtype;
      if (change) change(written.values);
    }
  });
}

// The decoder's linear weights and token embedding in 8 bits with a scale
// per row (every value within half a step of the checkpoint's, each row's
// largest on +-127), everything else in 16 bits, the kind declared in
// model.json, and the folder loads on every backend. A weight that cannot
// be rounded (not finite) stops the conversion naming it.
TEST(ConverterTest, StoresTheDecoderWeightsInEightBitsWhenAsked) {
  TemporaryFolder folder;
  writeTestCheckpoint(folder.path() / "checkpoint", smallDimensions());
  ConvertOptions options;
  options.int8Decoder = true;
  EXPECT_EQ(weightsSummary(options), "encoder F16, decoder int8 (per-row scales)");
  convertCheckpoint(folder.path() / "checkpoint", folder.path() / "out", options);
  const auto [source, encoder, decoder] = convertedWeights(folder.path());
  size_t eightBit = 0;
  for (const auto& [name, info] : source->tensors()) {
    // Checkpoint names start with "model.", which is 6 characters, and converted names lack that
    // prefix.
    const std::string stripped = name.substr(6);  // "model."
    const bool isDecoder = stripped.rfind("decoder.", 0) == 0;
    // The four projection weights of each attention block, fc1, fc2 and the token embedding are
    // the decoder tensors expected in 8 bits.
    const bool linear =
        isDecoder &&
        (stripped.ends_with("proj.weight") || stripped.ends_with("fc1.weight") ||
         stripped.ends_with("fc2.weight") || stripped == "decoder.embed_tokens.weight");
    const SafeTensors& target = isDecoder ? *decoder : *encoder;
    SCOPED_TRACE(stripped);
    if (!linear) {
      EXPECT_EQ(target.tensor(stripped).dtype, TensorDType::f16);
      // A tensor kept in 16 bits must not carry a _scale companion.
      EXPECT_EQ(target.find(stripped + "_scale"), nullptr);
      continue;
    }
    ++eightBit;
    ASSERT_EQ(target.tensor(stripped).dtype, TensorDType::i8);
    const auto& scaleInfo = target.tensor(stripped + "_scale");
    ASSERT_EQ(scaleInfo.dtype, TensorDType::f32);
    // One float scale per row, so the scale tensor has shape[0] entries.
    ASSERT_EQ(scaleInfo.shape, std::vector<int64_t>{info.shape[0]});
    const auto original = source->floats(name), values = target.floats(stripped),
               scales = target.floats(stripped + "_scale");
    const auto columns = static_cast<size_t>(info.shape[1]);
    for (size_t r = 0; r < scales.size(); ++r) {
      float largest = 0;
      for (size_t c = 0; c < columns; ++c) {
        const size_t i = r * columns + c;
        // The restored value must lie within half a step of the original, with 0.5001 leaving room
        // for float rounding. For example, with scale 0.01 and original 0.123, the stored 12 gives
        // 0.12, an error of 0.003, which is within 0.005.
        ASSERT_LE(std::fabs(values[i] * scales[r] - original[i]), scales[r] * 0.5001f) << i;
        largest = std::max(largest, std::fabs(values[i]));
      }
      // Each row's scale is chosen so that its largest magnitude lands on 127 exactly.
      ASSERT_EQ(largest, 127.0f) << r;
    }
  }
  // With the 2 decoder layers of smallDimensions, each having 8 projection weights plus fc1 and
  // fc2, that makes 20, and the embedding brings it to 21.
  EXPECT_EQ(eightBit, 1 + 2 * 10u);  // the embedding and 10 per decoder layer
  std::ifstream in(folder.path() / "out" / "TextDecoder.mlmodelc" / "model.json");
  EXPECT_EQ(nlohmann::json::parse(in)["parameters"]["weights"], "int8");
  for (const auto units :
       {platform::ml::MLComputeUnits::cpuOnly, platform::ml::MLComputeUnits::all}) {
    EXPECT_NO_THROW(
        platform::ml::MLModel::load(folder.path() / "out" / "TextDecoder.mlmodelc", {units}));
  }

  // fc2 of layer 1 is stored as f32 with a NaN at index 70. With the 64 columns that 4 x width
  // gives, index 70 falls in row 1, which is the row the expected message names.
  rewriteTensor(folder.path() / "checkpoint", "model.decoder.layers.1.fc2.weight", TensorDType::f32,
                [](std::vector<float>& values) { values[70] = std::nanf(""); });
  try {
    convertCheckpoint(folder.path() / "checkpoint", folder.path() / "again", options);
    ADD_FAILURE() << "converted";
  } catch (const ConversionError& error) {
    EXPECT_NE(std::string(error.what())
                  .find("tensor \"decoder.layers.1.fc2.weight\": row 1 holds a value that is not "
                        "finite; it cannot be stored in 8 bits"),
              std::string::npos)
        << error.what();
  }
  // A conversion that fails must leave no partial output folder.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "again"));
}

TEST(ConverterTest, RoundTripsAGeneratedCheckpoint) {
  struct Case {
    TensorDType stored, written;
    int64_t encoderLayers, decoderLayers, mels;
  };
  // Turbo and distilled checkpoints keep few decoder layers; v3 uses 128 mel bins.
  const std::vector<Case> cases{{TensorDType::f32, TensorDType::f32, 1, 2, 80},
                                {TensorDType::f32, TensorDType::f16, 1, 2, 80},
                                {TensorDType::f16, TensorDType::f16, 3, 1, 128},
                                {TensorDType::bf16, TensorDType::f32, 2, 1, 80}};
  for (const auto& c : cases) {
    const auto dtype = c.written;
    SCOPED_TRACE(std::string(platform::ml::tensorDTypeName(c.stored)) + " -> " +
                 std::string(platform::ml::tensorDTypeName(dtype)));
    TemporaryFolder folder;
    TestModelDimensions dims = smallDimensions();
    dims.dtype = c.stored;
    dims.encoderLayers = c.encoderLayers, dims.decoderLayers = c.decoderLayers;
    dims.melBins = c.mels;
    writeTestCheckpoint(folder.path() / "checkpoint", dims);
    ConvertOptions options;
    options.dtype = dtype;
    convertCheckpoint(folder.path() / "checkpoint", folder.path() / "out", options);
    const auto [source, encoder, decoder] = convertedWeights(folder.path());
    size_t compared = 0;
    for (const auto& [name, info] : source->tensors()) {
      const std::string stripped = name.substr(6);  // "model."
      // Names that start with "encoder." are looked up in the encoder's weights, and every other
      // name in the decoder's.
      const SafeTensors& target = stripped.rfind("encoder.", 0) == 0 ? *encoder : *decoder;
      ASSERT_NE(target.find(stripped), nullptr) << stripped;
      EXPECT_EQ(target.tensor(stripped).dtype, dtype);
      const auto original = source->floats(name), converted = target.floats(stripped);
      for (size_t i = 0; i < original.size(); ++i) {
        // f32 must be exact. Narrower types allow 1e-3 x (1 + |x|), so an original of 2.0 may
        // differ by up to 0.003.
        ASSERT_NEAR(converted[i], original[i],
                    dtype == TensorDType::f32 ? 0.0f : 1e-3f * (1 + std::fabs(original[i])));
      }
      ++compared;
    }
    // Every tensor of the checkpoint must have been found and compared.
    EXPECT_EQ(compared, source->tensors().size());
    // The vocabulary follows the tokenizer, and the tokenizer files travel along.
    EXPECT_EQ(decoder->tensor("decoder.embed_tokens.weight").shape[0], 51864);
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "out" / "tokenizer.json"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "out" / "tokenizer_config.json"));
    for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
      EXPECT_NO_THROW(
          platform::ml::MLModel::load(folder.path() / "out" / (std::string(model) + ".mlmodelc")));
    }
    std::ifstream in(folder.path() / "out" / "TextDecoder.mlmodelc" / "model.json");
    EXPECT_EQ(nlohmann::json::parse(in)["parameters"]["n_layers"], c.decoderLayers);
  }
}

// Splits the single-file checkpoint into two shards, alternating tensors in listing order, and
// writes the index that maps each name to its shard. Converting both versions must give
// byte-identical models.
TEST(ConverterTest, ReadsShardedCheckpointsLikeOneFile) {
  TemporaryFolder folder;
  const auto single = folder.path() / "single", sharded = folder.path() / "sharded";
  writeTestCheckpoint(single, smallDimensions());
  std::filesystem::copy(single, sharded);
  std::filesystem::remove(sharded / "model.safetensors");
  const auto source = SafeTensors::open(single / "model.safetensors");
  std::vector<platform::ml::TensorToWrite> shards[2];
  nlohmann::json index{{"metadata", nlohmann::json::object()},
                       {"weight_map", nlohmann::json::object()}};
  size_t i = 0;
  for (const auto& [name, info] : source->tensors()) {
    const int shard = i++ % 2;
    shards[shard].push_back({name, info.dtype, info.shape, source->floats(name)});
    // Produces the file names model-00001-of-00002.safetensors and
    // model-00002-of-00002.safetensors.
    index["weight_map"][name] = "model-0000" + std::to_string(shard + 1) + "-of-00002.safetensors";
  }
  for (int shard = 0; shard < 2; ++shard)
    platform::ml::writeSafeTensors(
        sharded / ("model-0000" + std::to_string(shard + 1) + "-of-00002.safetensors"),
        shards[shard]);
  std::ofstream(sharded / "model.safetensors.index.json") << index.dump();
  convertCheckpoint(single, folder.path() / "from-single");
  convertCheckpoint(sharded, folder.path() / "from-shards");
  expectSameModels(folder.path() / "from-single", folder.path() / "from-shards");

  // Once a shard the index names is missing, conversion must be refused.
  std::filesystem::remove(sharded / "model-00002-of-00002.safetensors");
  EXPECT_THROW(convertCheckpoint(sharded, folder.path() / "again"), ConversionError);
}

// With 4 decoder layers and 2 heads, and no alignment heads written, the default uses every head
// of the upper half, layers 2 and 3, which gives [[2,0],[2,1],[3,0],[3,1]].
TEST(ConverterTest, DefaultsAlignmentHeadsToTheUpperHalf) {
  TemporaryFolder folder;
  TestModelDimensions dims = smallDimensions();
  dims.decoderLayers = 4;
  dims.writeAlignmentHeads = false;
  writeTestCheckpoint(folder.path() / "checkpoint", dims);
  convertCheckpoint(folder.path() / "checkpoint", folder.path() / "out");
  std::ifstream in(folder.path() / "out" / "TextDecoder.mlmodelc" / "model.json");
  const auto manifest = nlohmann::json::parse(in);
  EXPECT_EQ(manifest["parameters"]["alignment_heads"],
            nlohmann::json::parse("[[2, 0], [2, 1], [3, 0], [3, 1]]"));
}

TEST(ConverterTest, RefusesMalformedCheckpoints) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> breakCheckpoint;
    const char* expectedProblem;
  };
  // Returns an editor that removes key when value is null (nullptr gives null) and otherwise sets
  // it.
  const auto editConfig = [](const char* key, nlohmann::json value) {
    return [=](const std::filesystem::path& folder) {
      std::ifstream in(folder / "config.json");
      auto config = nlohmann::json::parse(in);
      // Closed before the same file is reopened for writing.
      in.close();
      if (value.is_null())
        config.erase(key);
      else
        config[key] = value;
      std::ofstream(folder / "config.json") << config.dump();
    };
  };
  // Each case names the break it applies and a fragment that the error message must contain.
  const std::vector<Case> cases{
      {"no config", [](const auto& f) { std::filesystem::remove(f / "config.json"); },
       "config.json: the file is missing"},
      {"another model", editConfig("model_type", "bert"), "not \"whisper\""},
      {"no tokenizer", [](const auto& f) { std::filesystem::remove(f / "tokenizer.json"); },
       "no tokenizer.json; name a folder with the tokenizer files"},
      {"empty tokenizer", [](const auto& f) { std::ofstream(f / "tokenizer.json"); },
       "tokenizer.json: invalid JSON at byte 1"},
      {"garbage tokenizer",
       [](const auto& f) { std::ofstream(f / "tokenizer.json") << R"({"model": {"type": )"; },
       "tokenizer.json: invalid JSON at byte 20"},
      {"no d_model", editConfig("d_model", nullptr), "\"d_model\" is missing"},
      {"odd heads", editConfig("decoder_attention_heads", 3), "does not split"},
      {"ffn", editConfig("encoder_ffn_dim", 10), "must be 4 x d_model"},
      {"vocabulary larger than stored", editConfig("vocab_size", 60000), "has the shape"},
      {"no weights", [](const auto& f) { std::filesystem::remove(f / "model.safetensors"); },
       "no model.safetensors"},
      {"truncated weights",
       [](const auto& f) { std::filesystem::resize_file(f / "model.safetensors", 100); },
       "model.safetensors"},
      {"missing tensor",
       [](const auto& f) {
         rewriteCheckpoint(f, [](std::vector<platform::ml::TensorToWrite>& tensors) {
           std::erase_if(tensors,
                         [](const auto& t) { return t.name == "model.decoder.layer_norm.bias"; });
         });
       },
       "lacks the tensor \"model.decoder.layer_norm.bias\""},
      {"8-bit tensor without scales",
       [](const auto& f) {
         // Stores fc1 as i8 without any _scale tensor, a type the converter accepts only in its
         // own output.
         rewriteTensor(f, "model.decoder.layers.0.fc1.weight", TensorDType::i8);
       },
       "tensor \"decoder.layers.0.fc1.weight\" is I8; checkpoints must hold F32, F16 or BF16"},
      {"bad alignment heads",
       [](const auto& f) {
         std::ofstream(f / "generation_config.json") << R"({"alignment_heads": [[9, 0]]})";
       },
       "bad \"alignment_heads\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    writeTestCheckpoint(folder.path() / "checkpoint", smallDimensions());
    c.breakCheckpoint(folder.path() / "checkpoint");
    try {
      convertCheckpoint(folder.path() / "checkpoint", folder.path() / "out");
      ADD_FAILURE() << "converted";
    } catch (const ConversionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expectedProblem), std::string::npos)
          << error.what();
    }
    // A refusal must not leave an output folder behind.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "out"));
  }
}

TEST(ConverterTest, RefusesOutputsThatWouldHarmTheCheckpointAndUselessCaches) {
  struct Case {
    const char* name;
    const char* output;  // relative to the test folder
    int64_t cacheLength;
    const char* expectedProblem;
  };
  // The first four outputs overlap the checkpoint, the last spelt with ".." and a trailing slash.
  // Cache lengths of 1 and 449 fall below the minimum and above the 448-position context.
  const std::vector<Case> cases{
      {"output is the checkpoint", "checkpoint", 224, "is, contains or lies inside"},
      {"output inside the checkpoint", "checkpoint/models", 224, "is, contains or lies inside"},
      {"output contains the checkpoint", ".", 224, "is, contains or lies inside"},
      {"spelt another way", "checkpoint/../checkpoint/", 224, "is, contains or lies inside"},
      {"cache of one position", "out", 1, "too small to decode anything"},
      {"cache longer than the context", "out", 449, "must not exceed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    writeTestCheckpoint(folder.path() / "checkpoint", smallDimensions());
    // The whole test folder is compared before and after, so a refusal must neither create nor
    // delete anything, the checkpoint included.
    const auto before = filesBelow(folder.path());
    ConvertOptions options;
    options.cacheLength = c.cacheLength;
    try {
      convertCheckpoint(folder.path() / "checkpoint", folder.path() / c.output, options);
      ADD_FAILURE() << "converted";
    } catch (const ConversionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expectedProblem), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(filesBelow(folder.path()), before);
  }
  // The smallest cache that can hold a word converts.
  TemporaryFolder folder;
  writeTestCheckpoint(folder.path() / "checkpoint", smallDimensions());
  ConvertOptions options;
  // The smallest allowed cache length must still convert.
  options.cacheLength = minimumCacheLength;
  EXPECT_NO_THROW(convertCheckpoint(folder.path() / "checkpoint", folder.path() / "out", options));
}

TEST(ConverterTest, ConvertsOriginalCheckpointsLikeTheCommonLayout) {
  TemporaryFolder folder;
  TestModelDimensions dims = smallDimensions();
  dims.dtype = TensorDType::f16;  // as the official files store them
  dims.encoderLayers = 2, dims.decoderLayers = 1;
  dims.writeAlignmentHeads = false;
  writeTestCheckpoint(folder.path() / "checkpoint", dims);
  // The helper returns std::system's status, so 0 means the Python script succeeded.
  ASSERT_EQ(writeTorchCheckpoint(folder.path() / "checkpoint", folder.path() / "small.pt"), 0);
  // A .pt file carries no tokenizer: it has to be named.
  try {
    convertCheckpoint(folder.path() / "small.pt", folder.path() / "refused");
    ADD_FAILURE() << "converted without a tokenizer";
  } catch (const ConversionError& error) {
    EXPECT_NE(std::string(error.what()).find("no tokenizer.json"), std::string::npos);
  }
  ConvertOptions options;
  options.tokenizerFolder = englishTokenizer;
  convertCheckpoint(folder.path() / "small.pt", folder.path() / "from-pt", options);
  convertCheckpoint(folder.path() / "checkpoint", folder.path() / "from-folder");
  // A .pt file with a named tokenizer and the common-layout folder must give byte-identical
  // models.
  expectSameModels(folder.path() / "from-pt", folder.path() / "from-folder");
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "from-pt" / "tokenizer.json"));
  std::ifstream config(folder.path() / "from-pt" / "config.json");
  // The config written for the .pt conversion takes its vocabulary size from the named tokenizer.
  EXPECT_EQ(nlohmann::json::parse(config)["vocab_size"], 51864);
}

TEST(ConverterTest, RefusesTorchFilesItCannotTrust) {
  TemporaryFolder folder;
  TestModelDimensions dims = smallDimensions();
  dims.dtype = TensorDType::f16;
  writeTestCheckpoint(folder.path() / "checkpoint", dims);
  struct Case {
    const char* fault;
    const char* expectedProblem;
  };
  // Each fault name is passed to the Python writer, paired with a fragment the refusal must
  // contain.
  const std::vector<Case> cases{{"global", "refused global posix.system"},
                                {"missing-record", "names the missing record data/1"},
                                {"no-dims", "not a Whisper checkpoint"},
                                {"huge-size", "claims more bytes than the archive holds"}};
  ConvertOptions options;
  options.tokenizerFolder = englishTokenizer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto file = folder.path() / (std::string(c.fault) + ".pt");
    ASSERT_EQ(writeTorchCheckpoint(folder.path() / "checkpoint", file, c.fault), 0);
    try {
      convertCheckpoint(file, folder.path() / "out", options);
      ADD_FAILURE() << "converted";
    } catch (const ConversionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expectedProblem), std::string::npos)
          << error.what();
    }
    // Each refused .pt must leave no output folder.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "out"));
  }
  // Neither a zip archive nor cut short is taken for a checkpoint.
  std::ofstream(folder.path() / "notes.pt") << "not a checkpoint";
  EXPECT_THROW(convertCheckpoint(folder.path() / "notes.pt", folder.path() / "out", options),
               ConversionError);
  ASSERT_EQ(writeTorchCheckpoint(folder.path() / "checkpoint", folder.path() / "cut.pt"), 0);
  // Halving the file cuts the archive short, which must also be refused.
  std::filesystem::resize_file(folder.path() / "cut.pt",
                               std::filesystem::file_size(folder.path() / "cut.pt") / 2);
  EXPECT_THROW(convertCheckpoint(folder.path() / "cut.pt", folder.path() / "out", options),
               ConversionError);
}

}  // namespace
}  // namespace kestrune::tools
