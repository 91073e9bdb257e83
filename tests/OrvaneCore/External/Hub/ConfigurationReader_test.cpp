/*
 * Tests readConfiguration, which reads a JSON file into a Config tree of dictionaries, arrays and
 * scalar values. Each test writes its input into a fresh temporary folder named from the run's
 * random seed and the test name, and removes it afterwards. The cases cover the three-byte mark
 * inside strings and before the top-level object, malformed JSON, a top level that is not an
 * object, a missing file, and the real tokenizer file of the multilingual vocabulary.
 */
#include "OrvaneCore/External/Hub/ConfigurationReader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "OrvaneCore/External/Hub/HubClientError.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class ConfigurationReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("config-reader-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    // Binary mode keeps the bytes exactly as given, mark included.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path folder_;
};

constexpr const char* bom = "\xEF\xBB\xBF";

// A mark inside a key or a value is data and must survive: the key keeps it as a prefix, and the
// value of "y" is the mark alone.
TEST_F(ConfigurationReaderTest, KeepsByteOrderMarkAtStartOfStrings) {
  const fs::path path = write("vocab.json", std::string(R"({"model": {"vocab": {")") + bom +
                                                R"(x": 1, "y": ")" + bom + "\"}}}");
  const Config config = readConfiguration(path);
  const Config::Dictionary& vocab = *config["model"]["vocab"].dictionary();
  ASSERT_EQ(vocab.size(), 2u);
  EXPECT_TRUE(vocab.contains(BinaryDistinctString(std::string(bom) + "x")));
  EXPECT_EQ(vocab.at(BinaryDistinctString("y")).string(), bom);
}

// Only the mark in front of the whole document is skipped.
TEST_F(ConfigurationReaderTest, MarkBeforeTheTopLevelObjectIsSkipped) {
  const fs::path path = write("bom.json", std::string(bom) + R"({"a": "b"})");
  EXPECT_EQ(readConfiguration(path)["a"].string(), "b");
}

TEST_F(ConfigurationReaderTest, MalformedJSONIsASerializationError) {
  const fs::path path = write("bad.json", R"({"a": )");
  try {
    readConfiguration(path);
    FAIL() << "no error";
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Case::jsonSerialization);
    const std::string url = "file://" + path.string();
    EXPECT_EQ(error.errorDescription(),
              "JSON Serialization failed for " + url +
                  ". Please verify that you have set the HF_TOKEN environment variable.");
    EXPECT_NE(std::string(error.what()).find("fileURL: " + url), std::string::npos);
  }
}

// Valid JSON whose top level is an array, a string or a number is rejected with the parse case
// instead; the same file name is rewritten for each input.
TEST_F(ConfigurationReaderTest, TopLevelThatIsNoObjectIsAParseError) {
  for (const char* json : {"[1, 2]", "\"text\"", "3"}) {
    const fs::path path = write("array.json", json);
    try {
      readConfiguration(path);
      FAIL() << json;
    } catch (const HubClientError& error) {
      EXPECT_EQ(error.kind(), HubClientError::Case::parse) << json;
      EXPECT_EQ(error.errorDescription(), "Failed to parse server response.");
    }
  }
}

// A missing file surfaces as a filesystem_error, not as a HubClientError.
TEST_F(ConfigurationReaderTest, UnreadableFileIsTheReadError) {
  EXPECT_THROW(readConfiguration(folder_ / "missing.json"), fs::filesystem_error);
}

TEST(ConfigurationReaderShared, ReadsTheMultilingualTokenizerFile) {
  const Config data =
      readConfiguration(fs::path(KESTRUNE_DATA_DIR) / "tokenizers/multilingual/tokenizer.json");
  // These counts come from the real tokenizer file, so they only hold as long as that file stays
  // the same.
  EXPECT_EQ(data["model"]["merges"].array()->size(), 50000u);
  EXPECT_EQ(data["model"]["vocab"].dictionary()->size(), 50258u);
  EXPECT_EQ(data["model"]["vocab"]["<|endoftext|>"].integer(), 50257);
  EXPECT_EQ(data["addedTokens"].array()->size(), 1608u);
  EXPECT_EQ(data["preTokenizer"]["type"].string(), "ByteLevel");
}

}  // namespace
}  // namespace orvane
