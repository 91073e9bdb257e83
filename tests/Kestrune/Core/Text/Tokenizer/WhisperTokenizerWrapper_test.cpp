/*
 * Tests a Whisper tokenizer wrapper built over three vocabularies from the test data folder, plus
 * the language recognizer used beside it. The fixture loads the three wrappers once per suite and
 * every test reads the same shared instances. textIds strips the special tokens that encode wraps
 * around text, so the splitting tests get plain text ids. Those tests set two strategies side by
 * side: splitTokensOnUnicode cuts per decoded piece, and splitToWordTokens joins those pieces at
 * spaces, punctuation and timestamps, or keeps the Unicode split for texts in languages written
 * without spaces.
 */
#include "Kestrune/Core/Text/WhisperTokenizerWrapper.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "Kestrune/Core/Text/LanguageRecognizer.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<int64_t>;
using Words = std::vector<std::string>;

// Compared against decoded pieces: it shows up where a token alone ends partway through a
// character, and also where a token genuinely decodes to this character.
const std::string replacement = "\xEF\xBF\xBD";

// The folder is passed twice: once to read the tokenizer files, and once so the wrapper can report
// it through tokenizerFolder.
std::shared_ptr<WhisperTokenizerWrapper> load(const std::string& name) {
  const fs::path folder = fs::path(KESTRUNE_DATA_DIR) / "tokenizers" / name;
  return std::make_shared<WhisperTokenizerWrapper>(orvane::AutoTokenizerWrapper::from(folder),
                                                   folder);
}

class WhisperTokenizerWrapperTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so every test shares these three wrappers and
  // must not change them.
  static void SetUpTestSuite() {
    multilingual_ = load("multilingual");
    english_ = load("english");
    v3_ = load("multilingual-v3");
  }
  // Releases the shared wrappers when the suite ends instead of leaving them to static destruction
  // at program exit.
  static void TearDownTestSuite() {
    multilingual_.reset();
    english_.reset();
    v3_.reset();
  }
  // Keeps only ids below specialTokenBegin, so the tokens that encode adds around the text never
  // reach the splitters. For " Hello" this leaves just the id that decodes to " Hello".
  static Ids textIds(const WhisperTokenizerWrapper& tokenizer, const std::string& text) {
    Ids ids;
    for (const int64_t id : tokenizer.encode(text)) {
      if (id < tokenizer.specialTokens().specialTokenBegin) ids.push_back(id);
    }
    return ids;
  }
  // Static so SetUpTestSuite can fill them; they are defined out of class just below.
  static std::shared_ptr<WhisperTokenizerWrapper> multilingual_, english_, v3_;
};

std::shared_ptr<WhisperTokenizerWrapper> WhisperTokenizerWrapperTest::multilingual_;
std::shared_ptr<WhisperTokenizerWrapper> WhisperTokenizerWrapperTest::english_;
std::shared_ptr<WhisperTokenizerWrapper> WhisperTokenizerWrapperTest::v3_;

// Each expected struct lists eleven values in SpecialTokens' declaration order, and the whole
// structs are compared with its equality operator.
TEST_F(WhisperTokenizerWrapperTest, SpecialTokensOfTheThreeVocabularies) {
  // Neither of the older vocabularies has "<|nospeech|>": the fallback holds.
  const SpecialTokens multilingual{50257, 50259, 50362, 50363, 50257, 50361,
                                   50258, 50364, 50359, 50358, 220};
  EXPECT_EQ(multilingual_->specialTokens(), multilingual);
  const SpecialTokens english{50256, 50258, 50362, 50362, 50256, 50360,
                              50257, 50363, 50358, 50357, 220};
  EXPECT_EQ(english_->specialTokens(), english);
  const SpecialTokens v3{50257, 50259, 50363, 50364, 50257, 50362, 50258, 50365, 50360, 50359, 220};
  EXPECT_EQ(v3_->specialTokens(), v3);
  // tokenizerFolder reports the folder that load passed in, so its last component is the
  // vocabulary name.
  EXPECT_EQ(multilingual_->tokenizerFolder()->filename(), "multilingual");
}

TEST_F(WhisperTokenizerWrapperTest, LanguageTokens) {
  const auto& languages = multilingual_->allLanguageTokens();
  EXPECT_EQ(languages.size(), 99u);        // every code of the table but Cantonese
  EXPECT_TRUE(languages.contains(50259));  // <|en|>
  EXPECT_TRUE(languages.contains(50260));  // <|zh|>
  // Every language token lies above specialTokenBegin, so filtering as textIds does always removes
  // it from text.
  for (const int64_t id : languages)
    EXPECT_GT(id, multilingual_->specialTokens().specialTokenBegin);
  EXPECT_EQ(v3_->allLanguageTokens().size(), 100u);  // with <|yue|>
  // The English-only vocabulary still lists the language tokens of the
  // family, between its end and transcript-start tokens and beyond.
  EXPECT_EQ(english_->allLanguageTokens().size(), 99u);
  EXPECT_TRUE(english_->allLanguageTokens().contains(50258));
}

// The leading id 50258 and the decoded string show that encode puts start and no-timestamps tokens
// before the text and end-of-text after it. decode prints all of them back in their bracketed
// form.
TEST_F(WhisperTokenizerWrapperTest, EncodeAndDecodeKeepSpecialTokens) {
  const Ids ids = multilingual_->encode(" Hello");
  EXPECT_EQ(ids.front(), 50258);
  EXPECT_EQ(multilingual_->decode(ids), "<|startoftranscript|><|notimestamps|> Hello<|endoftext|>");
  EXPECT_EQ(multilingual_->convertIdToToken(50364), "<|0.00|>");
  EXPECT_EQ(multilingual_->convertTokenToId("<|fr|>"), 50265);
}

// Each of the four tokens starts a word of its own: two begin with a space and two are
// punctuation, so nothing is joined.
TEST_F(WhisperTokenizerWrapperTest, SplitsEnglishAtSpacesAndPunctuation) {
  const WordTokens words = multilingual_->splitToWordTokens(Ids{2425, 11, 1002, 13});
  EXPECT_EQ(words.words, (Words{" Hello", ",", " world", "."}));
  EXPECT_EQ(words.wordTokens, (std::vector<Ids>{{2425}, {11}, {1002}, {13}}));
}

// In the Unicode split each of the eight tokens stays its own piece, token 246 included, although
// its text is the replacement character. The splitter therefore cannot treat every replacement in
// decoded text as an unfinished character.
TEST_F(WhisperTokenizerWrapperTest, UnicodeSplitKeepsGenuineReplacementCharacters) {
  const Ids ids{8404, 871, 287, 6, 246, 526, 3210, 20378};
  const WordTokens words = multilingual_->splitTokensOnUnicode(ids);
  EXPECT_EQ(words.words,
            (Words{" elle", " est", " l", "'", replacement, "\xC3\xA9", "rit", "oire"}));
  EXPECT_EQ(words.wordTokens,
            (std::vector<Ids>{{8404}, {871}, {287}, {6}, {246}, {526}, {3210}, {20378}}));
  // Joined at spaces, the pieces after the apostrophe form one word.
  EXPECT_EQ(multilingual_->splitToWordTokens(ids).words,
            (Words{" elle", " est", " l", "'" + replacement + "\xC3\xA9ritoire"}));
}

TEST_F(WhisperTokenizerWrapperTest, CharacterSpreadOverTwoTokensIsOneWord) {
  // Find an ideograph that the vocabulary spells with two byte-level tokens.
  const char* candidates[] = {"\xE9\xBE\x98", "\xE7\x8C\xAB", "\xE7\x8B\x97", "\xE9\xB8\x9F",
                              "\xE9\xBE\x8D", "\xE8\xB1\xA1", "\xE8\x9D\xB4", "\xE8\x9C\x82"};
  // found proves that at least one candidate took exactly two tokens, so the test cannot pass by
  // skipping every candidate.
  bool found = false;
  for (const char* character : candidates) {
    const Ids ids = textIds(*multilingual_, character);
    if (ids.size() != 2) continue;
    found = true;
    // Decoded alone, the first token is an incomplete character that shows as the replacement. The
    // word splitter must still put both tokens into one word whose text is the whole character.
    EXPECT_NE(multilingual_->decode({ids[0]}).find(replacement), std::string::npos);
    const WordTokens words = multilingual_->splitToWordTokens(ids);
    EXPECT_EQ(words.words, (Words{character}));
    EXPECT_EQ(words.wordTokens, (std::vector<Ids>{ids}));
  }
  EXPECT_TRUE(found) << "no candidate ideograph takes two tokens";
}

// Timestamp ids carry no leading space, yet each forms a word alone. 50364 and 50414 are the
// timestamps for 0.00 and 1.00 seconds, 50 ids apart.
TEST_F(WhisperTokenizerWrapperTest, TimestampStartsAWordOfItsOwn) {
  const WordTokens words = multilingual_->splitToWordTokens(Ids{50364, 2425, 1002, 50414});
  EXPECT_EQ(words.words, (Words{"<|0.00|>", " Hello", " world", "<|1.00|>"}));
  EXPECT_EQ(words.wordTokens, (std::vector<Ids>{{50364}, {2425}, {1002}, {50414}}));
}

TEST_F(WhisperTokenizerWrapperTest, LanguagesWithoutSpacesTakeTheUnicodeSplit) {
  // The last text contains a space, yet its word split must still equal the Unicode split.
  const std::string
      texts[] =
          {
              "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE4\xB8\x96\xE7\x95"
              "\x8C",                      // こんにちは世界
              "\xE4\xBD\xA0\xE5\xA5\xBD",  // 你好
              "\xE6\x88\x91",              // 我
              "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",  // สวัสดี
              "\xE6\x9D\xB1\xE4\xBA\xAC \xE3\x81\xAB\xE8\xA1\x8C\xE3\x81\x8F",  // 東京 に行く
          };
  for (const std::string& text : texts) {
    const Ids ids = textIds(*multilingual_, text);
    const WordTokens unicodeSplit = multilingual_->splitTokensOnUnicode(ids);
    const WordTokens split = multilingual_->splitToWordTokens(ids);
    EXPECT_EQ(split.words, unicodeSplit.words) << text;
    EXPECT_EQ(split.wordTokens, unicodeSplit.wordTokens) << text;
  }
}

TEST(LanguageRecognizer, CodesOfShortTexts) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C", "zh"},  // 你好，世界
      {"\xE6\x88\x91", "zh"},                                                  // 我
      {"\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF", "ja"},  // こんにちは
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", "ja"},  // 日本語です
      {"\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5", "th"},
      {" The quick brown fox jumps over the lazy dog.", "en"},
      {"", std::nullopt},
      {"123 ...", std::nullopt},
  };
  // Texts with no letters, the empty one and digits with dots, give no code rather than a default
  // one.
  for (const auto& [text, code] : cases) EXPECT_EQ(dominantLanguageCode(text), code) << text;
}

}  // namespace
}  // namespace kestrune
