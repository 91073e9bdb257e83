// Model references end to end: short names and repository ids fetched from a
// hub emulator on loopback (real HTTP, real libcurl), converted once into the
// cache, reused by commit and offline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Kestrune/Core/Kestrune.hpp"
#include "Kestrune/Core/ModelReference.hpp"
#include "Kestrune/Core/ModelResolver.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "tests/OrvaneCore/External/HubClient/HubEmulator.hpp"
#include "tests/Support/TemporaryFolder.hpp"
#include "tests/tools/kestrune-convert/TorchCheckpointWriter.hpp"
#include "tests/tools/kestrune/ToolProcess.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"
#include "tools/kestrune/ConverterStage.hpp"
#include "tools/kestrune/DownloadDisplay.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using hubtest::HubEmulator;
using hubtest::readFile;

// Emulator key for the repository that the name tiny resolves to.
constexpr const char* tinyRepo = "models/openai/whisper-tiny";
// Two distinct 40-character commit ids, so a conversion of one can be told from the other.
const std::string commitA(40, 'a'), commitB(40, 'b');
// Nothing answers here, so every request fails as if the network were down; the tests expect
// "could not be reached".
const std::string unreachable = "http://127.0.0.1:9";

// A small generated checkpoint with the multilingual tokenizer.
void writeCheckpoint(const fs::path& folder, uint64_t seed) {
  // Small dimensions keep each conversion quick. The checkpoints made below differ only by seed,
  // so their converted weights differ.
  tools::TestModelDimensions dims;
  dims.width = 32, dims.heads = 2, dims.encoderLayers = 1, dims.decoderLayers = 1;
  dims.seed = seed;
  dims.tokenizerFolder = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/multilingual";
  tools::writeTestCheckpoint(folder, dims);
}

// Serves a checkpoint folder as the repository `repoKey` at `commit`, with
// the weights behind an LFS-style redirect whose entity tag is their SHA-256,
// and the other weight formats a real repository carries next to them.
void serve(const HubEmulator& hub, const std::string& repoKey, const fs::path& checkpoint,
           const std::string& commit) {
  // Each file of the checkpoint folder is served under its own name.
  for (const auto& entry : fs::directory_iterator(checkpoint))
    hub.addFile(repoKey, entry.path().filename().string(), readFile(entry.path()));
  // Decoy weight files; the tests check that none is ever requested.
  for (const char* other : {"pytorch_model.bin", "tf_model.h5", "flax_model.msgpack"})
    hub.addFile(repoKey, other, "weights in a format that is never read");
  // Pins the repository to `commit` and serves model.safetensors through a redirect. Calling serve
  // again with a new commit moves the repository to it.
  hub.control({{"commits", {{repoKey, commit}}}, {"redirect", {"model.safetensors"}}});
}

// Each test gets a fresh emulator serving the first checkpoint at commitA, a cache inside its own
// temporary folder, and a notice sink. resolveModel reads options_, which tests change between
// calls.
class HubModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeCheckpoint(work_.path() / "checkpoint", 1);
    serve(hub_, tinyRepo, work_.path() / "checkpoint", commitA);
    options_.cacheRoot = work_.path() / "cache";
    options_.endpoint = hub_.endpoint();
    options_.converter = std::make_shared<cli::ConverterStage>();
    // Notices are kept so tests can check the reason given when offline, and that a second resolve
    // did not convert again.
    options_.notice = [this](const std::string& line) { notices_.push_back(line); };
  }

  // Counts the logged GET requests for model.safetensors since the last resetLog, that is, the
  // weight downloads.
  size_t weightRequests() const { return hub_.requests("GET", "model.safetensors").size(); }

  HubEmulator hub_;
  testsupport::TemporaryFolder work_;
  ModelResolveOptions options_;
  std::vector<std::string> notices_;
};

// One cache entry must serve both the short name and the repository id. It must survive a lost
// network and an offline flag, and give way to a new conversion when the repository moves to
// another commit.
TEST_F(HubModelsTest, ANameIsFetchedAndConvertedOnceThenServedFromTheCache) {
  const ResolvedModel first = resolveModel("tiny", options_);
  ASSERT_TRUE(first.source);
  EXPECT_EQ(first.source->repository, "openai/whisper-tiny");
  EXPECT_EQ(first.source->commit, commitA);
  EXPECT_EQ(first.source->options, "f16-c224");
  EXPECT_TRUE(fs::exists(first.folder / "TextDecoder.mlmodelc"));
  EXPECT_TRUE(fs::exists(first.folder / "tokenizer.json"));
  EXPECT_TRUE(first.folder.string().starts_with((work_.path() / "cache").string()));
  // Only what a conversion reads was fetched, every file at the one commit.
  for (const char* never : {"pytorch_model.bin", "tf_model.h5", "flax_model.msgpack"}) {
    EXPECT_TRUE(hub_.requests("GET", never).empty()) << never;
    EXPECT_TRUE(hub_.requests("HEAD", never).empty()) << never;
  }
  // Every resolve request names commitA, so all files come from one snapshot.
  for (const auto& request : hub_.requests("GET", "/resolve/"))
    EXPECT_NE(request["path"].get<std::string>().find("/resolve/" + commitA + "/"),
              std::string::npos)
        << request["path"];

  // Clearing the log makes the weight count below cover only the second resolve.
  hub_.resetLog();
  const ResolvedModel again = resolveModel("openai/whisper-tiny", options_);
  EXPECT_EQ(again.folder, first.folder);
  EXPECT_EQ(weightRequests(), 0u);

  // No network: the cached conversion, and a line that says why.
  options_.endpoint = unreachable;
  // With the endpoint unreachable, the cached conversion is still returned and a notice says why.
  EXPECT_EQ(resolveModel("tiny", options_).folder, first.folder);
  ASSERT_FALSE(notices_.empty());
  EXPECT_NE(notices_.back().find("could not be reached"), std::string::npos) << notices_.back();

  // A new commit converts again; offline then takes the newest conversion.
  options_.endpoint = hub_.endpoint();
  writeCheckpoint(work_.path() / "checkpoint-b", 2);
  serve(hub_, tinyRepo, work_.path() / "checkpoint-b", commitB);
  // The new commit has no cached conversion, so it is fetched and converted into a separate
  // folder.
  const ResolvedModel newer = resolveModel("tiny", options_);
  EXPECT_NE(newer.folder, first.folder);
  EXPECT_EQ(newer.source->commit, commitB);
  EXPECT_NE(readFile(newer.folder / "TextDecoder.mlmodelc/weights.safetensors"),
            readFile(first.folder / "TextDecoder.mlmodelc/weights.safetensors"));
  // Offline, with two conversions cached, the one for commitB, made last, is chosen.
  options_.offline = true;
  EXPECT_EQ(resolveModel("tiny", options_).folder, newer.folder);
  EXPECT_EQ(ModelCache(work_.path() / "cache").list().size(), 2u);
}

// A local .pt file is converted without the hub. Its source records the canonical path, and its
// tokenizer comes from its vocabulary. A second resolve reuses the conversion, which the empty
// notice list shows.
TEST_F(HubModelsTest, APtFileIsConvertedOnceWithTheTokenizerOfItsVocabulary) {
  tools::TestModelDimensions dims;
  dims.width = 32, dims.heads = 2, dims.encoderLayers = 1, dims.decoderLayers = 1;
  dims.dtype = platform::ml::TensorDType::f16;
  dims.tokenizerFolder = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/multilingual";
  // The checkpoint is written as f16 and then packed into a torch file below; status 0 means the
  // packing worked.
  tools::writeTestCheckpoint(work_.path() / "pt-source", dims);
  const fs::path file = work_.path() / "tiny.pt";
  ASSERT_EQ(testing::writeTorchCheckpoint(work_.path() / "pt-source", file), 0);

  const ResolvedModel first = resolveModel(file.string(), options_);
  ASSERT_TRUE(first.source);
  EXPECT_EQ(first.source->checkpoint, fs::canonical(file).string());
  // The multilingual vocabulary takes the tokenizer of the multilingual models.
  EXPECT_EQ(readFile(first.folder / "tokenizer.json"),
            readFile(work_.path() / "pt-source/tokenizer.json"));
  EXPECT_EQ(hub_.requests("GET", "model.safetensors").size(), 0u);
  // Any notice from here on would mean the file was converted again.
  notices_.clear();
  EXPECT_EQ(resolveModel(file.string(), options_).folder, first.folder);
  EXPECT_TRUE(notices_.empty()) << "converted twice";
}

// Given an endpoint, a cache folder and a converter, Kestrune::create resolves the name itself and
// then loads it. The cache record for the loaded folder must name commitA.
TEST_F(HubModelsTest, TheEngineConfigurationTakesANameWhenItCanConvert) {
  KestruneConfig config;
  config.model = "tiny";
  config.modelEndpoint = hub_.endpoint();
  config.modelCacheDir = (work_.path() / "cache").string();
  config.checkpointConverter = std::make_shared<cli::ConverterStage>();
  config.load = true;
  const auto engine = Kestrune::create(config);
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  ASSERT_TRUE(engine->modelFolder());
  EXPECT_EQ(
      ModelCache(work_.path() / "cache").find(engine->modelFolder()->filename())->source.commit,
      commitA);
}

// Faults are set through the emulator's control. A dropped connection must resume to a
// byte-identical result. Each refusal must raise a one-line WhisperError naming the cause, and no
// failed case may leave a cache entry.
TEST_F(HubModelsTest, DownloadFaultsEndInAGoodModelOrAClearError) {
  // A connection dropped mid-file resumes and gives the same model as a
  // local conversion of the same checkpoint.
  hub_.control({{"faults", {{{"file", "model.safetensors"}, {"kind", "drop"}, {"after", 4096}}}}});
  const ResolvedModel resumed = resolveModel("tiny", options_);
  // The same checkpoint converted locally gives the reference weights.
  tools::convertCheckpoint(work_.path() / "checkpoint", work_.path() / "local");
  EXPECT_TRUE(readFile(resumed.folder / "TextDecoder.mlmodelc/weights.safetensors") ==
              readFile(work_.path() / "local/TextDecoder.mlmodelc/weights.safetensors"));

  struct Case {
    const char* name;
    std::string reference;
    nlohmann::json control;
    const char* expected;
  };
  // Served under other names, so that nothing comes from the cache.
  writeCheckpoint(work_.path() / "other", 3);
  serve(hub_, "models/org/no-tokenizer", work_.path() / "other", commitA);
  serve(hub_, "models/org/bin-only", work_.path() / "other", commitA);
  // Both repositories serve the same seed-3 checkpoint; bin-only then loses its safetensors file
  // and keeps only the decoys.
  hub_.removeFile("models/org/bin-only", "model.safetensors");
  // The cases are a listed file that answers 404, a repository without safetensors weights, a
  // repository the hub lacks, and a name outside the known list, whose message lists valid names.
  const std::vector<Case> cases{
      {"a 404 for one listed file",
       "org/no-tokenizer",
       {{"missing", {"tokenizer.json"}}},
       "tokenizer.json"},
      {"no safetensors weights", "org/bin-only", nlohmann::json::object(),
       "has no safetensors weights"},
      {"no such repository", "org/none", nlohmann::json::object(), "is not on the hub"},
      {"an unknown name", "huge", nlohmann::json::object(), "tiny, tiny.en, base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.control(c.control);
    try {
      resolveModel(c.reference, options_);
      ADD_FAILURE() << "resolved";
    } catch (const WhisperError& error) {
      EXPECT_NE(error.message().find(c.expected), std::string::npos) << error.message();
      EXPECT_EQ(error.message().find('\n'), std::string::npos) << error.message();
    }
  }
  // Only the conversion from the dropped-connection case is cached.
  EXPECT_EQ(ModelCache(work_.path() / "cache").list().size(), 1u);
}

// Runs the real program, steered only through the environment: HF_ENDPOINT points it at the
// emulator and KESTRUNE_CACHE_DIR at a cache. An offline run gives the same text as the online
// one. models lists the entry by repository, the first 12 characters of its commit, and its size
// in MB. models --remove deletes its folder, after which an offline run fails with status 1.
TEST_F(HubModelsTest, TheCommandLineTranscribesWithANameOnlineThenOffline) {
  const fs::path tone = work_.path() / "tone.wav";
  // ffmpeg makes a 2 s sine tone at 16 kHz; status 0 means the file was written.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i sine=frequency=330:duration=2 -ar "
                         "16000 '" +
                         tone.string() + "'")
                            .c_str()),
            0);
  const std::map<std::string, std::string> online{
      {"HF_ENDPOINT", hub_.endpoint()}, {"KESTRUNE_CACHE_DIR", (work_.path() / "cache").string()}};
  // Same cache; only the endpoint is made unreachable.
  auto offline = online;
  offline["HF_ENDPOINT"] = unreachable;
  const std::vector<std::string> transcribe{"transcribe", "--model", "tiny", tone.string()};

  const auto first = testing::runTool(transcribe, work_.path(), online);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto second = testing::runTool(transcribe, work_.path(), offline);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_NE(second.err.find("could not be reached"), std::string::npos) << second.err;

  const auto listed = testing::runTool({"models"}, work_.path(), online);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("openai/whisper-tiny@" + commitA.substr(0, 12)), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(" MB  "), std::string::npos) << listed.out;

  const auto removed = testing::runTool({"models", "--remove", "tiny"}, work_.path(), online);
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(work_.path() / "cache/hub/models/openai/whisper-tiny"));
  const auto gone = testing::runTool(transcribe, work_.path(), offline);
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("no conversion of openai/whisper-tiny is cached"), std::string::npos)
      << gone.err;
}

// Sizes use decimal units, so 1,500,000 bytes is 1.5 MB. Time left is what remains divided by the
// speed: (10,000,000 − 1,500,000) / 1,000,000 = 8.5 s, shown as 0:08. A zero speed drops both
// speed and time left. A zero total (size unknown) shows only the bytes so far and the speed. A
// finished file shows no time left.
TEST(DownloadLineTest, ShowsBytesSpeedAndTimeLeft) {
  struct Case {
    CheckpointDownloadProgress progress;
    double speed;
    std::string line;
  };
  const std::vector<Case> cases{
      {{"model.safetensors", 1'500'000, 10'000'000, {}},
       1e6,
       "model.safetensors  1.5 MB / 10.0 MB  1.0 MB/s  0:08 left"},
      {{"model.safetensors", 0, 3'100'000'000, {}}, 0, "model.safetensors  0 B / 3.1 GB"},
      {{"config.json", 1'200, 1'200, {}}, 4e3, "config.json  1.2 kB / 1.2 kB  4.0 kB/s"},
      {{"model-00001-of-00002.safetensors", 5'000'000, 0, {}},
       2.5e6,
       "model-00001-of-00002.safetensors  5.0 MB  2.5 MB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::downloadLine(c.progress, c.speed), c.line);
}

// An existing path wins over a known name, so an empty folder called tiny is a model folder. A
// folder with config.json is a checkpoint folder, one with TextDecoder.mlmodelc is a model folder,
// and a .pt file is a torch file. Names match regardless of case, an underscore between owner and
// name reads as a slash, and an owner/name pair is taken as a repository id as it stands.
TEST(ModelReferenceTest, LocalThingsComeBeforeNames) {
  testsupport::TemporaryFolder folder;
  fs::create_directories(folder.path() / "tiny");  // a folder that happens to be called tiny
  hubtest::writeFile(folder.path() / "ckpt/config.json", "{}");
  hubtest::writeFile(folder.path() / "m/TextDecoder.mlmodelc/model.json", "{}");
  hubtest::writeFile(folder.path() / "x.pt", "");
  struct Case {
    std::string text;
    ModelReference::Kind kind;
    std::string repository;
  };
  const std::vector<Case> cases{
      {(folder.path() / "tiny").string(), ModelReference::Kind::modelFolder, ""},
      {(folder.path() / "ckpt").string(), ModelReference::Kind::checkpointFolder, ""},
      {(folder.path() / "m").string(), ModelReference::Kind::modelFolder, ""},
      {(folder.path() / "x.pt").string(), ModelReference::Kind::torchFile, ""},
      {"tiny", ModelReference::Kind::hubRepository, "openai/whisper-tiny"},
      {"Large-V3-Turbo", ModelReference::Kind::hubRepository, "openai/whisper-large-v3-turbo"},
      {"openai_whisper-base.en", ModelReference::Kind::hubRepository, "openai/whisper-base.en"},
      {"distil-large-v3", ModelReference::Kind::hubRepository, "distil-whisper/distil-large-v3"},
      {"someone/whisper-finetune", ModelReference::Kind::hubRepository, "someone/whisper-finetune"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ModelReference reference = parseModelReference(c.text);
    EXPECT_EQ(reference.kind, c.kind);
    EXPECT_EQ(reference.repository, c.repository);
  }
  // Neither a name nor something that exists, and never a path outside.
  for (const std::string text : {"tinyy", "../x/y", "./missing.pt", "a/../b", "org/name/extra"})
    EXPECT_THROW(parseModelReference(text), WhisperError) << text;
  // isRepositoryId refuses an id with a parent-directory step.
  EXPECT_FALSE(isRepositoryId("../etc"));
}

}  // namespace
}  // namespace kestrune
