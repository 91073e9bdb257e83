/*
 * Tests model catalogue fetching, model listing, variant download and tokenizer fetching against a
 * local hub emulator that serves files under repository keys. Each test gets a fresh emulator and
 * temporary download folder from the fixture. catalogueFor names the current device, so the
 * catalogue's single group always matches, and publish copies a folder tree into the emulator.
 * EngineDownloadTest generates and converts a small model once per suite and serves it, so engine
 * creation runs download, load and transcription end to end. Results are checked through return
 * values, the emulator's request log, captured log lines and files on disk.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Kestrune.hpp"
#include "Kestrune/Core/Text/WhisperTokenizer.hpp"
#include "Kestrune/Utilities/TokenizerLoading.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/External/Hub/HubClientError.hpp"
#include "tests/OrvaneCore/External/HubClient/HubEmulator.hpp"
#include "tests/Support/LogCapture.hpp"
#include "tests/Support/SpeechFixtures.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// `repo` is the id handed to the library; `repoKey` is the emulator's key for the same repository,
// with the "models/" type prefix, and is what files are added under.
const std::string repo = "org/models";
const std::string repoKey = "models/org/models";
// Tokenizer files kept in the data folder, copied into the emulator wherever a test needs a
// tokenizer on the hub.
const fs::path sharedTokenizers = fs::path(KESTRUNE_DATA_DIR) / "tokenizers";

// A catalogue whose only group is this machine, whatever it is called.
std::string catalogueFor(const std::string& defaultModel, const Names& supported) {
  // `deviceSupports` holds one group, matched through its `identifiers` list; its `models` give
  // the default and the supported list that fetchAvailableModels filters and orders.
  return nlohmann::json{{"repoName", "test-models"},
                        {"repoVersion", "1"},
                        {"deviceSupports",
                         {{{"identifiers", {Kestrune::deviceName()}},
                           {"models", {{"default", defaultModel}, {"supported", supported}}}}}}}
      .dump();
}

// Puts every file below `folder` into the repository under `prefix`.
void publish(const hubtest::HubEmulator& hub, const std::string& key, const std::string& prefix,
             const fs::path& folder, const std::set<std::string>& skipped = {}) {
  // The walk is recursive, so nested files keep their subfolder in the name; generic_string gives
  // '/' separators on every platform, matching the hub paths.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = entry.path().lexically_relative(folder).generic_string();
    // `skipped` is matched against the path relative to `folder`, so "tokenizer.json" leaves out
    // only the top-level file.
    if (skipped.count(relative)) continue;
    hub.addFile(key, prefix + relative, hubtest::readFile(entry.path()));
  }
}

// Every test gets its own emulator and download folder, so repositories, request logs and
// downloads never carry over between tests.
class ModelDownloadTest : public ::testing::Test {
 protected:
  // The hub client would treat a machine without a default route as
  // offline; the emulator is on loopback either way.
  const hubtest::ScopedEnvironment online{{{"CI_DISABLE_NETWORK_MONITOR", "1"}}};
  hubtest::HubEmulator hub;
  hubtest::TemporaryFolder base;
  // Returned as an optional because the download functions take an optional base folder.
  std::optional<std::string> downloadBase() const { return base.path().string(); }
  // Downloads from `repo` land here, mirroring the hub key below the base folder.
  fs::path repoFolder() const { return base.path() / "models" / "org" / "models"; }
};

// The catalogue comes from the repository root; when it is absent, malformed or the hub cannot be
// reached, the built-in catalogue named "kestrune-coreml-fallback" is used and a line saying why
// is logged.
TEST_F(ModelDownloadTest, CatalogueComesFromTheRepositoryOrFallsBack) {
  const struct {
    const char* name;
    std::optional<std::string> config;
    std::string endpoint;
    std::string repoName;
    std::string logged;
  } cases[] = {
      {"no catalogue", std::nullopt, "", "kestrune-coreml-fallback",
       R"(No config files found matching "config.json" in org/models, using fallback)"},
      {"catalogue", catalogueFor("a", {"a"}), "", "test-models", ""},
      {"broken catalogue", "{\"repoName\": 1}", "", "kestrune-coreml-fallback",
       "Fetch model support config failed with error: "},
      {"unreachable hub", std::nullopt, "http://127.0.0.1:1", "kestrune-coreml-fallback",
       "Fetch model support config failed with error: downloadError("},
  };
  // Each case gets a new 40-character commit id made of one repeated letter, first all 'a', then
  // all 'b', and so on.
  char commit = 'a';
  for (const auto& entry : cases) {
    // Each case is a new commit of the repository, as a changed file would be.
    hub.control({{"commits", {{repoKey, std::string(40, commit++)}}}});
    if (entry.config)
      hub.addFile(repoKey, "config.json", *entry.config);
    else
      hub.removeFile(repoKey, "config.json");
    // A model folder's own config.json is present in every case; the "no catalogue" case expects
    // it not to count as a catalogue.
    hub.addFile(repoKey, "openai_whisper-tiny/config.json", "{}");
    const testsupport::LogCapture log;
    const auto config =
        Kestrune::fetchModelSupportConfig(repo, downloadBase(), std::nullopt, "config.json",
                                          entry.endpoint.empty() ? hub.endpoint() : entry.endpoint);
    EXPECT_EQ(config.repoName, entry.repoName) << entry.name;
    // The broken catalogue and unreachable hub cases check only the start of the message; the
    // catalogue case logs nothing checked.
    if (!entry.logged.empty()) {
      EXPECT_TRUE(log.contains(entry.logged)) << entry.name;
    }
  }
  // With the hub unreachable, the remote recommendation equals the built-in one.
  EXPECT_EQ(Kestrune::recommendedRemoteModels(repo, downloadBase(), std::nullopt, "config.json",
                                              "http://127.0.0.1:1"),
            Kestrune::recommendedModels());
}

// The expected lists follow model size, not catalogue order; the "*" case expects six of the seven
// supported names, leaving out openai_whisper-small_216MB.
TEST_F(ModelDownloadTest, AvailableModelsAreTheDevicesSupportedOnesInSizeOrder) {
  hub.addFile(
      repoKey, "config.json",
      catalogueFor("openai_whisper-small", {"openai_whisper-large-v3", "openai_whisper-small",
                                            "distil-whisper_distil-large-v3", "openai_whisper-tiny",
                                            "openai_whisper-base.en", "openai_whisper-small_216MB",
                                            "openai_whisper-tiny.en"}));
  // Matches from several patterns are joined without duplicates: "*large*" and "*large-v3" both
  // match openai_whisper-large-v3, which appears once. A pattern that matches nothing gives an
  // empty list.
  const struct {
    Names patterns;
    Names expected;
  } cases[] = {
      {{"*"},
       {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base.en",
        "openai_whisper-small", "distil-whisper_distil-large-v3", "openai_whisper-large-v3"}},
      {{"*large*", "*tiny*", "*large-v3"},
       {"openai_whisper-tiny", "openai_whisper-tiny.en", "distil-whisper_distil-large-v3",
        "openai_whisper-large-v3"}},
      {{"*medium*"}, {}},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(Kestrune::fetchAvailableModels(repo, entry.patterns, downloadBase(), std::nullopt,
                                             "config.json", hub.endpoint()),
              entry.expected);
}

// Each weights.bin holds its folder's name, so reading the downloaded file shows which folder was
// fetched.
TEST_F(ModelDownloadTest, DownloadTakesTheOneFolderOfTheVariant) {
  for (const std::string folder :
       {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "other_base",
        "openai_whisper-small", "openai-whisper-small"})
    hub.addFile(repoKey, folder + "/weights.bin", folder);
  const struct {
    std::string variant;
    std::string folder;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"tiny", "openai_whisper-tiny", ""},
      {"tiny.en", "openai_whisper-tiny.en", ""},
      // Two folders end in "base"; the second search keeps the original family's.
      {"base", "openai_whisper-base", ""},
      {"openai_whisper-base", "openai_whisper-base", ""},
      {"medium", "",
       R"x(No models found matching "*openai*medium/*" in Repo(id: "org/models", type: models))x"},
      {"small", "",
       R"x(Multiple models found matching "*openai*small/*" in Repo(id: "org/models", type: models))x"},
  };
  for (const auto& entry : cases) {
    hub.resetLog();
    // Failing cases must throw modelsUnavailable with the exact text and must fetch no file at
    // all.
    if (entry.folder.empty()) {
      try {
        Kestrune::download(entry.variant, downloadBase(), false, repo, std::nullopt,
                           hub.endpoint());
        ADD_FAILURE() << entry.variant << ": no error";
      } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Case::modelsUnavailable) << entry.variant;
        EXPECT_EQ(error.message(), entry.error) << entry.variant;
      }
      EXPECT_TRUE(hub.requests("GET", "/resolve/").empty()) << entry.variant;
      continue;
    }
    // Progress fractions are collected so the test can check the last report reaches exactly 1.0.
    std::vector<double> fractions;
    const auto location =
        Kestrune::download(entry.variant, downloadBase(), true, repo, std::nullopt, hub.endpoint(),
                           [&](const orvane::TransferProgress& progress) {
                             fractions.push_back(progress.fractionCompleted());
                           });
    EXPECT_EQ(location, repoFolder() / entry.folder) << entry.variant;
    EXPECT_EQ(hubtest::readFile(location / "weights.bin"), entry.folder) << entry.variant;
    // Every file GET must lie inside "/<folder>/"; for "tiny" this excludes
    // openai_whisper-tiny.en, since "/openai_whisper-tiny/" is not part of its path.
    for (const auto& get : hub.requests("GET", "/resolve/"))
      EXPECT_NE(get["path"].get<std::string>().find("/" + entry.folder + "/"), std::string::npos)
          << entry.variant << ": only the chosen folder is fetched";
    ASSERT_FALSE(fractions.empty()) << entry.variant;
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0) << entry.variant;
  }
  // An unknown repository fails with the hub client's own error type, not a WhisperError.
  EXPECT_THROW(
      Kestrune::download("tiny", downloadBase(), false, "org/absent", std::nullopt, hub.endpoint()),
      orvane::HubClientError);
}

// Neither the base folder nor `elsewhere` holds the tokenizer, so it must come from the hub that
// HF_ENDPOINT points to; the weights file is there to show that only tokenizer files are taken.
TEST_F(ModelDownloadTest, MissingTokenizerIsFetchedFromTheHub) {
  for (const char* name : {"tokenizer.json", "tokenizer_config.json", "config.json"})
    hub.addFile("models/openai/whisper-tiny", name,
                hubtest::readFile(sharedTokenizers / "multilingual" / name));
  hub.addFile("models/openai/whisper-tiny", "model.safetensors", "not wanted");
  const hubtest::ScopedEnvironment environment({{"HF_ENDPOINT", hub.endpoint()}});
  const hubtest::TemporaryFolder elsewhere;
  ::testing::internal::CaptureStdout();
  const auto tokenizer =
      ModelUtilities::loadTokenizer(ModelVariant::tiny, base.path(), {elsewhere.path()});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->specialTokens().startOfTranscriptToken, 50258);
  EXPECT_FALSE(tokenizer->encode(" And so my fellow Americans").empty());
  const fs::path fetched = base.path() / "models" / "openai" / "whisper-tiny";
  EXPECT_TRUE(fs::exists(fetched / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(fetched / "model.safetensors")) << "only the tokenizer files";

  // Now it is local: no second download.
  hub.resetLog();
  ::testing::internal::CaptureStdout();
  // A second load with no extra folders must find the tokenizer already under the base folder: an
  // empty request log proves nothing was fetched.
  ModelUtilities::loadTokenizer(ModelVariant::tiny, base.path(), {});
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(hub.log().empty());
}

// Engines built without a model folder, from a generated model converted
// once for all cases.
class EngineDownloadTest : public ModelDownloadTest {
 protected:
  // The checkpoint is built with the shared multilingual tokenizer and converted once;
  // `converted_` is shared by every test in the suite and is freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    converted_ = std::make_unique<hubtest::TemporaryFolder>();
    tools::TestModelDimensions spec;
    spec.tokenizerFolder = sharedTokenizers / "multilingual";
    tools::writeTestCheckpoint(converted_->path() / "checkpoint", spec);
    tools::convertCheckpoint(converted_->path() / "checkpoint", converted_->path() / "model");
  }
  static void TearDownTestSuite() { converted_.reset(); }
  static fs::path convertedModel() { return converted_->path() / "model"; }

  // No model is named, so create uses the catalogue's default; tests that want a particular model
  // set `model` on the copy.
  KestruneConfig config() const {
    KestruneConfig made;
    made.downloadBase = base.path().string();
    made.modelRepo = repo;
    made.modelEndpoint = hub.endpoint();
    made.download = true;
    made.load = true;
    return made;
  }
  // Takes the first 32000 samples (2 s at 16 kHz) of the speech fixture and expects one result
  // detected as English.
  static void transcribesSpeech(Kestrune& engine) {
    auto audio = AudioProcessor::loadAudioAsFloatArray(testsupport::audioFixture("speech.flac"));
    audio.resize(32000);
    DecodingOptions options{.language = "en"};
    options.temperatureFallbackCount = 0;
    const auto results = engine.transcribe(audio, options);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->language(), "en");
  }

  static std::unique_ptr<hubtest::TemporaryFolder> converted_;
};

std::unique_ptr<hubtest::TemporaryFolder> EngineDownloadTest::converted_;

// The catalogue's default is small, so only that folder may be downloaded; no HEAD request to
// openai/whisper shows the tokenizer was not fetched separately, since it came with the converted
// model.
TEST_F(EngineDownloadTest, RecommendedModelIsDownloadedLoadedAndTranscribes) {
  hub.addFile(repoKey, "config.json",
              catalogueFor("openai_whisper-small", {"openai_whisper-small"}));
  publish(hub, repoKey, "openai_whisper-small/", convertedModel());
  hub.addFile(repoKey, "openai_whisper-tiny/weights.bin", "another model");

  const auto engine = Kestrune::create(config());
  EXPECT_EQ(engine->modelFolder(), repoFolder() / "openai_whisper-small");
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  EXPECT_FALSE(fs::exists(repoFolder() / "openai_whisper-tiny"));
  EXPECT_TRUE(hub.requests("HEAD", "openai/whisper").empty())
      << "the tokenizer came with the model";
  transcribesSpeech(*engine);
}

// The tokenizer files are left out of the published model, so creation must fetch them from the
// openai/whisper-base repository, the variant that the model's dimensions select, even though the
// folder is named tiny.
TEST_F(EngineDownloadTest, NamedModelWithoutTokenizerFetchesTheTokenizerToo) {
  publish(hub, repoKey, "openai_whisper-tiny/", convertedModel(),
          {"tokenizer.json", "tokenizer_config.json"});
  // The generated model's dimensions make it the base variant.
  for (const char* name : {"tokenizer.json", "tokenizer_config.json", "config.json"})
    hub.addFile("models/openai/whisper-base", name,
                hubtest::readFile(sharedTokenizers / "multilingual" / name));
  const hubtest::ScopedEnvironment environment({{"HF_ENDPOINT", hub.endpoint()}});

  auto made = config();
  made.model = "tiny";
  ::testing::internal::CaptureStdout();
  const auto engine = Kestrune::create(made);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(engine->modelFolder(), repoFolder() / "openai_whisper-tiny");
  EXPECT_EQ(engine->modelVariant(), ModelVariant::base);
  EXPECT_TRUE(fs::exists(base.path() / "models" / "openai" / "whisper-base" / "tokenizer.json"));
  transcribesSpeech(*engine);
}

// With only a README in the repository, create throws a WhisperError whose message wraps the
// modelsUnavailable error's text.
TEST_F(EngineDownloadTest, MissingModelIsModelNotFound) {
  hub.addFile(repoKey, "README.md", "no models yet");
  auto made = config();
  made.model = "large-v3";
  try {
    Kestrune::create(made);
    FAIL() << "expected an error";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.message(),
              "Model not found. Please check the model or repo name and try again.\nError: "
              R"x(modelsUnavailable("No models found matching \"*openai*large-v3/*\" in )x"
              R"x(Repo(id: \"org/models\", type: models)"))x");
  }
}

}  // namespace
}  // namespace kestrune
