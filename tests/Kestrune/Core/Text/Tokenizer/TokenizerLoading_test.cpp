/*
 * Checks how tokenizers are found and read from model folders. A fixture gives each test a fresh
 * temporary folder and can capture log lines. LanguageModelConfigurationFromHub is tested on
 * folders holding a tokenizer file, a tokenizer config, chat templates and a model config, and
 * AutoTokenizerWrapper on building from one. ModelUtilities maps each variant to a repository
 * name. loadTokenizer is checked for the order of its local search, the log lines it writes, and
 * how it falls back to a hub loader passed in or reached through the environment.
 */
#include "Kestrune/Utilities/TokenizerLoading.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "Kestrune/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/External/Hub/HubClientError.hpp"
#include "OrvaneCore/External/Hub/LanguageModelConfigurationFromHub.hpp"
#include "OrvaneCore/External/Tokenizers/TokenizerError.hpp"
#include "OrvaneCore/Logging.hpp"
#include "tests/Support/ScopedEnvironment.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using orvane::Config;
using orvane::HubClientError;
using orvane::LanguageModelConfigurationFromHub;

// Real tokenizer files, in the multilingual and english subfolders, that tests copy from or load.
const fs::path sharedTokenizers = fs::path(KESTRUNE_DATA_DIR) / "tokenizers";

class TokenizerFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // folders; remove_all clears anything left from an earlier run.
    root_ = fs::temp_directory_path() /
            ("tokenizer-loading-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // Logging is reset before the fixture goes away, because the capture callback holds this and
  // would otherwise write into a destroyed fixture.
  void TearDown() override {
    orvane::Logging::updateLogLevel(orvane::Logging::LogLevel::none);
    orvane::Logging::updateCallback(nullptr);
    fs::remove_all(root_);
  }

  fs::path folder(const std::string& name) {
    const fs::path path = root_ / name;
    fs::create_directories(path);
    return path;
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Copies the multilingual tokenizer.json, and tokenizer_config.json unless withConfig is false.
  static void copyTokenizer(const fs::path& to, bool withConfig = true) {
    fs::create_directories(to);
    const fs::path from = sharedTokenizers / "multilingual";
    fs::copy_file(from / "tokenizer.json", to / "tokenizer.json");
    if (withConfig) fs::copy_file(from / "tokenizer_config.json", to / "tokenizer_config.json");
  }
  void captureLogs() {
    orvane::Logging::updateLogLevel(orvane::Logging::LogLevel::debug);
    // The callback appends under the same lock that lines() copies under, so a snapshot is never
    // taken mid-append.
    orvane::Logging::updateCallback([this](const std::string& line) {
      std::lock_guard guard(linesLock_);
      lines_.push_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(linesLock_);
    return lines_;
  }

  fs::path root_;
  std::mutex linesLock_;
  std::vector<std::string> lines_;
};

// A folder with only tokenizer.json: the vocabulary reads, but there is neither a tokenizer config
// nor a model config, and building a tokenizer fails with missingConfig.
TEST_F(TokenizerFolderTest, FolderWithoutTokenizerConfigLoadsButBuildsNoTokenizer) {
  const fs::path path = folder("bare");
  copyTokenizer(path, false);
  const LanguageModelConfigurationFromHub configuration(path);
  EXPECT_FALSE(configuration.tokenizerConfig());
  EXPECT_FALSE(configuration.modelConfig());
  EXPECT_TRUE(configuration.tokenizerData()["model"]["vocab"].dictionary());
  try {
    orvane::AutoTokenizerWrapper::from(path);
    FAIL() << "no error";
  } catch (const orvane::TokenizerError& error) {
    EXPECT_EQ(error.kind(), orvane::TokenizerError::Case::missingConfig);
  }
}

// Without tokenizer.json the folder reports configurationMissing naming that file, and the config
// reader throws too.
TEST_F(TokenizerFolderTest, MissingTokenizerFileIsAMissingConfiguration) {
  const fs::path path = folder("empty");
  write(path / "tokenizer_config.json", R"({"tokenizer_class": "WhisperTokenizer"})");
  const LanguageModelConfigurationFromHub configuration(path);
  try {
    configuration.tokenizerData();
    FAIL() << "no error";
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Case::configurationMissing);
    EXPECT_EQ(error.errorDescription(), "Required configuration file missing: tokenizer.json");
  }
  // Every reader sees the same outcome.
  EXPECT_THROW(configuration.tokenizerConfig(), HubClientError);
}

// chat_template.jinja wins over chat_template.json and over the value in tokenizer_config.json.
// With only chat_template.json, the config holds just that template. An unparsable template file
// gives no config at all.
TEST_F(TokenizerFolderTest, ChatTemplateFromEitherFile) {
  const fs::path both = folder("both");
  write(both / "tokenizer.json", "{}");
  write(both / "tokenizer_config.json", R"({"chat_template": "old", "tokenizer_class": "X"})");
  write(both / "chat_template.jinja", "{{ jinja }}");
  write(both / "chat_template.json", R"({"chat_template": "from json"})");
  EXPECT_EQ((*LanguageModelConfigurationFromHub(both).tokenizerConfig())["chat_template"].string(),
            "{{ jinja }}");

  const fs::path jsonOnly = folder("json");
  write(jsonOnly / "tokenizer.json", "{}");
  write(jsonOnly / "chat_template.json", R"({"chat_template": "from json"})");
  const auto config = LanguageModelConfigurationFromHub(jsonOnly).tokenizerConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, Config::dictionary({{"chat_template", "from json"}}));

  const fs::path brokenTemplate = folder("broken");
  write(brokenTemplate / "tokenizer.json", "{}");
  write(brokenTemplate / "chat_template.json", "{not json");
  EXPECT_FALSE(LanguageModelConfigurationFromHub(brokenTemplate).tokenizerConfig());
}

// The tokenizer config has no tokenizer_class, and config.json's model_type "whisper" supplies
// "WhisperTokenizer", which is enough to build a tokenizer.
TEST_F(TokenizerFolderTest, ModelTypeSuppliesTheTokenizerClass) {
  const fs::path path = folder("typed");
  copyTokenizer(path, false);
  write(path / "tokenizer_config.json", R"({"unk_token": "<|endoftext|>"})");
  write(path / "config.json", R"({"model_type": "whisper"})");
  const LanguageModelConfigurationFromHub configuration(path);
  EXPECT_EQ(configuration.modelType(), "whisper");
  EXPECT_EQ((*configuration.tokenizerConfig())["tokenizer_class"].string(), "WhisperTokenizer");
  EXPECT_EQ(orvane::AutoTokenizerWrapper::from(path).convertTokenToId("<|startoftranscript|>"),
            50258);
}

// Each variant maps to exactly one repository name, the one shown beside it.
TEST(TokenizerNames, OneRepositoryPerVariant) {
  const std::pair<ModelVariant, const char*> cases[] = {
      {ModelVariant::tiny, "openai/whisper-tiny"},
      {ModelVariant::tinyEn, "openai/whisper-tiny.en"},
      {ModelVariant::base, "openai/whisper-base"},
      {ModelVariant::baseEn, "openai/whisper-base.en"},
      {ModelVariant::small, "openai/whisper-small"},
      {ModelVariant::smallEn, "openai/whisper-small.en"},
      {ModelVariant::medium, "openai/whisper-medium"},
      {ModelVariant::mediumEn, "openai/whisper-medium.en"},
      {ModelVariant::large, "openai/whisper-large"},
      {ModelVariant::largev2, "openai/whisper-large-v2"},
      {ModelVariant::largev3, "openai/whisper-large-v3"},
  };
  for (const auto& [variant, name] : cases) {
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(variant), name);
  }
}

// The hub loader throws, so the test fails if it is reached. The logs show the search order:
// base/models/<repository>, then base, then each extra folder in the order given. The first folder
// holding tokenizer.json wins, and the wrapper records it.
TEST_F(TokenizerFolderTest, LoadTokenizerSearchesTheFoldersInOrder) {
  const fs::path base = folder("base");
  const fs::path model = folder("model");
  copyTokenizer(model / "models" / "openai/whisper-tiny");
  captureLogs();
  const auto tokenizer = ModelUtilities::loadTokenizer(
      ModelVariant::tiny, base, {model, model / "models" / "openai/whisper-tiny"}, false,
      [](const std::string&, const fs::path&) -> orvane::TokenizerWrapper {
        throw std::runtime_error("the hub must not be asked");
      });
  const auto* wrapper = dynamic_cast<const WhisperTokenizerWrapper*>(tokenizer.get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(*wrapper->tokenizerFolder(), model / "models" / "openai/whisper-tiny");
  EXPECT_EQ(tokenizer->specialTokens().timeTokenBegin, 50364);

  const fs::path hubFolder = base / "models" / "openai/whisper-tiny";
  const fs::path found = model / "models" / "openai/whisper-tiny";
  const std::vector<std::string> expected{
      "Checking for local tokenizer at " + (hubFolder / "tokenizer.json").string() + " - not found",
      "Checking for local tokenizer at " + (base / "tokenizer.json").string() + " - not found",
      "Checking for local tokenizer at " + (model / "tokenizer.json").string() + " - not found",
      "Checking for local tokenizer at " + (found / "tokenizer.json").string() + " - found",
      "Found local tokenizer at " + found.string(),
      "Loading tokenizer from " + found.string(),
  };
  EXPECT_EQ(lines(), expected);
}

// base/models/<repository> holds unparsable JSON, so the error is logged and the hub loader is
// asked for that repository with that same folder as destination; its returned english tokenizer
// is the result.
TEST_F(TokenizerFolderTest, BrokenLocalTokenizerIsLoggedAndTheHubIsTried) {
  const fs::path base = folder("base");
  const fs::path hubFolder = base / "models" / "openai/whisper-base.en";
  write(hubFolder / "tokenizer.json", "{broken");
  captureLogs();
  std::string askedName;
  fs::path askedFolder;
  const auto tokenizer = ModelUtilities::loadTokenizer(
      ModelVariant::baseEn, base, {}, false,
      [&](const std::string& name, const fs::path& destination) {
        askedName = name;
        askedFolder = destination;
        return orvane::AutoTokenizerWrapper::from(sharedTokenizers / "english");
      });
  EXPECT_EQ(askedName, "openai/whisper-base.en");
  EXPECT_EQ(askedFolder, hubFolder);
  EXPECT_EQ(tokenizer->specialTokens().startOfTranscriptToken, 50257);
  const std::vector<std::string> logged = lines();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[logged.size() - 2].rfind("Error loading local tokenizer: jsonSerialization(", 0),
            0u)
      << logged[logged.size() - 2];
  EXPECT_EQ(logged.back(), "Downloading tokenizer from Hub at " + hubFolder.string());
}

// ScopedEnvironment sets these variables for the test's scope; HF_ENDPOINT points the hub at a
// port nothing serves, so each case ends in a WhisperError.
TEST_F(TokenizerFolderTest, AFailedHubFallbackNamesTheLocalCauseFirst) {
  // The hub fallback goes nowhere: nothing listens at that address.
  const testsupport::ScopedEnvironment environment(
      {{"HF_ENDPOINT", "http://127.0.0.1:1"}, {"CI_DISABLE_NETWORK_MONITOR", "1"}});
  struct Case {
    const char* name;
    const char* tokenizer;  // nullptr: no file at all
    const char* cause;
  };
  const std::vector<Case> cases{
      {"nothing", nullptr, "no tokenizer.json in "},
      {"empty", "", "tokenizer.json is empty"},
      {"garbage", "{\"model\": [1, 2", "tokenizer.json is invalid at byte "}};
  // Each case has no file, an empty file or truncated JSON; the message must name that local cause
  // before the hub attempt. Logs accumulate across cases, and the final check looks for the line
  // after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = folder(c.name);
    if (c.tokenizer) write(base / "model" / "tokenizer.json", c.tokenizer);
    captureLogs();
    try {
      // Called with three arguments, so the hub loader is the default one, which reads
      // HF_ENDPOINT.
      ModelUtilities::loadTokenizer(ModelVariant::small, base, {base / "model"});
      ADD_FAILURE() << "loaded";
    } catch (const WhisperError& error) {
      const std::string message = error.message();
      EXPECT_NE(message.find(c.cause), std::string::npos) << message;
      EXPECT_LT(message.find(c.cause), message.find("then tried the hub for openai/whisper-small"))
          << message;
    }
  }
  const std::vector<std::string> logged = lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "No tokenizer found in any local search paths"),
            logged.end());
}

}  // namespace
}  // namespace kestrune
