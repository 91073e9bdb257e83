/*
 * Checks the tokenizer pipeline components one at a time: pre-tokenizers, decoders, normalizers
 * and post-processors are each built from a dictionary config through their factory and then run
 * on short inputs. The preTokenize, decode and normalize helpers wrap the factory call and the
 * component call together. faultOf turns a construction that throws TokenizerError into its detail
 * text, so whole tables of cases can be compared with EXPECT_EQ. Per these tests, a factory
 * returns an empty handle when a config names no usable type, and throws for a type it does not
 * know or a member it cannot parse.
 */
#include <gtest/gtest.h>

#include "OrvaneCore/External/Tokenizers/Decoder.hpp"
#include "OrvaneCore/External/Tokenizers/Normalizer.hpp"
#include "OrvaneCore/External/Tokenizers/PostProcessor.hpp"
#include "OrvaneCore/External/Tokenizers/PreTokenizer.hpp"
#include "OrvaneCore/External/Tokenizers/TokenizerError.hpp"

namespace orvane {
namespace {

using Tokens = std::vector<std::string>;
using Entries = std::initializer_list<std::pair<BinaryDistinctString, Config>>;

const std::string metaspace = "\xE2\x96\x81";  // ▁
// Default options for preTokenize: the text counts as the first section, which is what lets a
// prefix scheme such as Metaspace's "first" add its marker; tests pass {} to see a later section.
const PreTokenizerOptions first{PreTokenizerOption::firstSection};

// Builds the pre-tokenizer and splits the text. A null factory result is recorded as a failure and
// yields no tokens, so the test goes on instead of dereferencing null.
Tokens preTokenize(Entries config, std::string_view text,
                   const PreTokenizerOptions& options = first) {
  const auto preTokenizer = PreTokenizerFactory::fromConfig(Config::dictionary(config));
  EXPECT_TRUE(preTokenizer);
  return preTokenizer ? preTokenizer->preTokenize(text, options) : Tokens{};
}

// Same pattern as preTokenize, for decoders; addedTokens are token texts the decoder passes
// through unchanged, as the ByteLevel test shows.
Tokens decode(Entries config, const Tokens& tokens,
              const std::unordered_set<std::string>& addedTokens = {}) {
  const auto decoder = DecoderFactory::fromConfig(Config::dictionary(config), addedTokens);
  EXPECT_TRUE(decoder);
  return decoder ? decoder->decode(tokens) : Tokens{};
}

std::string normalize(Entries config, std::string_view text) {
  const auto normalizer = NormalizerFactory::fromConfig(Config::dictionary(config));
  EXPECT_TRUE(normalizer);
  return normalizer ? normalizer->normalize(text) : std::string();
}

// Runs the build and returns the detail of the TokenizerError it throws, or "no fault" when it
// returns normally; any other exception escapes and fails the test.
template <typename Build>
std::string faultOf(Build build) {
  try {
    build();
  } catch (const TokenizerError& error) {
    return error.detail();
  }
  return "no fault";
}

TEST(ByteLevelPreTokenizer, SplitsWithTheGPT2PatternAndSpellsBytes) {
  const Entries plain = {{"type", "ByteLevel"}};
  // A space goes with the word after it, respelled in the byte-level alphabet rather than kept as
  // a plain space.
  EXPECT_EQ(preTokenize(plain, "Hello world"), (Tokens{"Hello", "\xC4\xA0world"}));
  // A contraction suffix becomes its own word.
  EXPECT_EQ(preTokenize(plain, "I'm"), (Tokens{"I", "'m"}));
  // The last space of a run stays with the word.
  EXPECT_EQ(preTokenize(plain, "a  word"), (Tokens{"a", "\xC4\xA0", "\xC4\xA0word"}));
  // Letters and digits part, and each of the two bytes of é is spelled as its own byte-level
  // character, as the decoder test below shows for C3 A9.
  EXPECT_EQ(preTokenize(plain, "x123 \xC3\xA9"), (Tokens{"x", "123", "\xC4\xA0\xC3\x83\xC2\xA9"}));
  // The prefix space applies to every word, whatever the section.
  const Entries prefixed = {{"type", "ByteLevel"}, {"add_prefix_space", true}};
  // Passing {} instead of the first-section option still prefixes both words.
  EXPECT_EQ(preTokenize(prefixed, "Hello world", {}), (Tokens{"\xC4\xA0Hello", "\xC4\xA0world"}));
  // Without the regex the text is not split at all; only its bytes are respelled, the space
  // included.
  const Entries noRegex = {{"type", "ByteLevel"}, {"use_regex", false}};
  EXPECT_EQ(preTokenize(noRegex, "a b"), (Tokens{"a\xC4\xA0"
                                                 "b"}));
}

TEST(PreTokenizers, PatternMembers) {
  struct Case {
    Entries config;
    const char* text;
    Tokens expected;
  };
  // Each row is a config, an input and the words expected. Whitespace drops the blanks, while
  // Punctuation keeps a run such as !!, whole and leaves the space on the next word. Split with a
  // String pattern keeps each delimiter as its own word, invert drops the delimiters here, and
  // Split with no pattern returns the text whole.
  const Case cases[] = {
      {{{"type", "Digits"}}, "ab123", {"ab", "123"}},
      {{{"type", "Digits"}, {"individual_digits", true}}, "ab123", {"ab", "1", "2", "3"}},
      {{{"type", "Whitespace"}}, " a  b\tc ", {"a", "b", "c"}},
      {{{"type", "WhitespaceSplit"}}, "a b", {"a", "b"}},
      {{{"type", "Punctuation"}}, "hi!!, you", {"hi", "!!,", " you"}},
      {{{"type", "BertPreTokenizer"}}, "Hi, you!!", {"Hi", ",", "you", "!", "!"}},
      {{{"type", "Split"}, {"pattern", Config::dictionary({{"String", "-"}})}},
       "a-b--c",
       {"a", "-", "b", "-", "-", "c"}},
      {{{"type", "Split"}, {"pattern", Config::dictionary({{"String", "-"}})}, {"invert", true}},
       "a-b--c",
       {"a", "b", "c"}},
      {{{"type", "Split"}, {"pattern", Config::dictionary({{"Regex", "\\s+"}})}},
       "a  b",
       {"a", "  ", "b"}},
      {{{"type", "Split"}}, "a b", {"a b"}},
  };
  // The input is streamed after a failure to show which row broke.
  for (const Case& c : cases) EXPECT_EQ(preTokenize(c.config, c.text), c.expected) << c.text;
}

TEST(PreTokenizers, MetaspaceHonoursThePrependScheme) {
  const Entries config = {{"type", "Metaspace"},
                          {"replacement", metaspace},
                          {"add_prefix_space", true},
                          {"prepend_scheme", "first"}};
  // With prepend_scheme "first", only the first-section call gets the marker in front of a; both
  // calls mark b.
  EXPECT_EQ(preTokenize(config, "a b", first), (Tokens{metaspace + "a", metaspace + "b"}));
  EXPECT_EQ(preTokenize(config, "a b", {}), (Tokens{"a", metaspace + "b"}));
  const Entries always = {
      {"type", "Metaspace"}, {"replacement", metaspace}, {"add_prefix_space", true}};
  // With no prepend scheme the marker is added even when the options are empty.
  EXPECT_EQ(preTokenize(always, "a", {}), (Tokens{metaspace + "a"}));
  // Text already starting with the replacement gets no second one.
  EXPECT_EQ(preTokenize(always, " a", {}), (Tokens{metaspace + "a"}));
}

TEST(PreTokenizers, ASearchThatGivesUpIsAnErrorNotTheEndOfTheMatches) {
  // Nested repeats backtrack without end on a run of a's that no b follows.
  const Entries config = {{"type", "Split"},
                          {"pattern", Config::dictionary({{"Regex", "(a+)+b"}})}};
  // The text is 45 bytes: "ab " is 3, the run is 40 and "cb" is 2. The first match ends at byte 2,
  // so the failing search starts there, as the expected detail says.
  const std::string text = "ab " + std::string(40, 'a') + "cb";
  // A split that returns normally fails the test; the error must carry the tooLong kind and name
  // the pattern, start byte and text length.
  try {
    const Tokens words = preTokenize(config, text);
    ADD_FAILURE() << "split into " << words.size() << " words";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Case::tooLong);
    EXPECT_NE(error.detail().find("/(a+)+b/ from byte 2 of 45 failed: match limit"),
              std::string::npos)
        << error.detail();
  }
}

TEST(PreTokenizers, SequenceFeedsEachMemberTheWordsOfThePrevious) {
  // The member without a type contributes nothing: WhitespaceSplit gives ab12 and c3, and Digits
  // then cuts each at its digit run.
  const Config config = Config::dictionary(
      {{"type", "Sequence"},
       {"pretokenizers", Config::array({Config::dictionary({{"type", "WhitespaceSplit"}}),
                                        Config::dictionary({{"type", "Digits"}}),
                                        Config::dictionary({{"other", 1}})})}});
  const auto sequence = PreTokenizerFactory::fromConfig(config);
  ASSERT_TRUE(sequence);
  // Calls the pre-tokenizer directly with the text alone, passing no options argument.
  EXPECT_EQ((*sequence)("ab12 c3"), (Tokens{"ab", "12", "c", "3"}));
}

TEST(ByteLevelDecoder, RebuildsCharactersAcrossTokens) {
  const Entries config = {{"type", "ByteLevel"}};
  // "é" is C3 A9, spelled "Ã" "©".
  EXPECT_EQ(decode(config, {"\xC3\x83", "\xC2\xA9"}), (Tokens{"\xC3\xA9"}));
  // A lead byte with nothing after it decodes to the replacement character, appended to the a
  // before it in one output token.
  EXPECT_EQ(decode(config, {"a", "\xC3\x83"}), (Tokens{"a\xEF\xBF\xBD"}));
  // The added token comes out as written and ends the byte run, so the spelled spaces on either
  // side come back as plain spaces in separate tokens.
  EXPECT_EQ(decode(config, {"\xC4\xA0hi", "<|endoftext|>", "\xC4\xA0you"}, {"<|endoftext|>"}),
            (Tokens{" hi", "<|endoftext|>", " you"}));
  // Inside a sequence the decoder knows no added tokens, so they are read as
  // byte-table text and joined into the run.
  const Config sequence = Config::dictionary(
      {{"type", "Sequence"},
       {"decoders", Config::array({Config::dictionary({{"type", "ByteLevel"}})})}});
  EXPECT_EQ(DecoderFactory::fromConfig(sequence, {"<x>"})->decode({"a", "<x>"}), (Tokens{"a<x>"}));
}

TEST(Decoders, Members) {
  // ByteFallback turns a run of <0xNN> tokens into the character their bytes form, as a single
  // token.
  EXPECT_EQ(decode({{"type", "ByteFallback"}}, {"<0xE2>", "<0x96>", "<0x81>"}),
            (Tokens{metaspace}));
  // A lone byte token decodes by itself, and plain text passes unchanged.
  EXPECT_EQ(decode({{"type", "ByteFallback"}}, {"a", "<0x41>"}), (Tokens{"a", "A"}));
  // A byte run that forms no full character becomes the replacement character, and <0x4g>, not
  // valid hex, is left as text.
  EXPECT_EQ(decode({{"type", "ByteFallback"}}, {"<0xE2>", "b", "<0x4g>"}),
            (Tokens{"\xEF\xBF\xBD", "b", "<0x4g>"}));
  EXPECT_EQ(decode({{"type", "Fuse"}}, {"a", "b", "c"}), (Tokens{"abc"}));
  // With start 1 and stop 0, Strip removes at most one leading space from each token and nothing
  // at the end.
  EXPECT_EQ(
      decode({{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}, {"  a ", " b"}),
      (Tokens{" a ", "b"}));
  // Each marker becomes a space, and the one leading the first token is dropped.
  EXPECT_EQ(decode({{"type", "Metaspace"}, {"replacement", metaspace}, {"add_prefix_space", true}},
                   {metaspace + "Hi", metaspace + "you"}),
            (Tokens{"Hi", " you"}));
  EXPECT_EQ(decode({{"type", "Replace"},
                    {"pattern", Config::dictionary({{"String", metaspace}})},
                    {"content", " "}},
                   {metaspace + "a"}),
            (Tokens{" a"}));
  // A piece with the ## prefix loses it and joins the previous piece; any other piece after the
  // first gets a leading space.
  EXPECT_EQ(decode({{"type", "WordPiece"}, {"prefix", "##"}}, {"un", "##aff", "able"}),
            (Tokens{"un", "aff", " able"}));
  // cleanup removes the space before the full stop.
  EXPECT_EQ(decode({{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}},
                   {"I", "do", "not", "know", "."}),
            (Tokens{"I", " do", " not", " know", "."}));
  // No tokens in, none out.
  EXPECT_EQ(decode({{"type", "WordPiece"}, {"prefix", "##"}}, {}), Tokens{});
}

TEST(Normalizers, Members) {
  const std::string decomposed = "e\xCC\x81";
  const std::string precomposed = "\xC3\xA9";
  EXPECT_EQ(normalize({{"type", "NFC"}}, decomposed), precomposed);
  EXPECT_EQ(normalize({{"type", "NFD"}}, precomposed), decomposed);
  EXPECT_EQ(normalize({{"type", "NFKC"}}, "\xEF\xBC\xA1"), "A");              // fullwidth A
  EXPECT_EQ(normalize({{"type", "NFKD"}}, "\xEF\xAC\x81"), "fi");             // ligature
  EXPECT_EQ(normalize({{"type", "StripAccents"}}, decomposed), precomposed);  // NFKC only
  // Lowercase applies to non-ASCII letters too.
  EXPECT_EQ(normalize({{"type", "Lowercase"}}, "\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(normalize({{"type", "Prepend"}, {"prepend", metaspace}}, "a"), metaspace + "a");
  // By default Strip trims tabs and newlines as well as spaces, on both ends.
  EXPECT_EQ(normalize({{"type", "Strip"}}, " \ta \n"), "a");
  // strip_left false keeps the leading space.
  EXPECT_EQ(normalize({{"type", "Strip"}, {"strip_left", false}}, " a "), " a");
  // $1 and $2 refer to the pattern's groups, so each digit pair is swapped.
  EXPECT_EQ(normalize({{"type", "Replace"},
                       {"pattern", Config::dictionary({{"Regex", "(\\d)(\\d)"}})},
                       {"content", "$2$1"}},
                      "12 34"),
            "21 43");
  // Bert lowercases, removes the accent, turns the tab into a space and puts a space on each side
  // of the three-byte character.
  EXPECT_EQ(normalize({{"type", "Bert"}}, "H\xC3\xA9llo\tW\xE4\xB8\xADx"),
            "hello w \xE4\xB8\xAD x");
  // lowercase false leaves the capital accented letter as it is.
  EXPECT_EQ(normalize({{"type", "BertNormalizer"}, {"lowercase", false}}, "\xC3\x89"), "\xC3\x89");
  // Precompiled drops the control byte, turns the tab into a space and maps the fullwidth A to A,
  // while the three-byte character before it stays.
  EXPECT_EQ(normalize({{"type", "Precompiled"}}, "a\x01\tb\xEF\xBD\x9E\xEF\xBC\xA1"),
            "a b\xEF\xBD\x9E"
            "A");
  const Config sequence = Config::dictionary(
      {{"type", "Sequence"},
       {"normalizers",
        Config::array({Config::dictionary({{"type", "Lowercase"}}),
                       Config::dictionary({{"type", "Prepend"}, {"prepend", "_"}})})}});
  // Members run in order: lowercase first, then the prefix is added.
  EXPECT_EQ(NormalizerFactory::fromConfig(sequence)->normalize("AB"), "_ab");
}

TEST(PostProcessors, Members) {
  // A template item is a one-key dictionary: SpecialToken names a fixed token, and Sequence names
  // which input, A or B, goes in that place.
  const Config special =
      Config::dictionary({{"SpecialToken", Config::dictionary({{"id", "<s>"}})}});
  const Config sequenceA = Config::dictionary({{"Sequence", Config::dictionary({{"id", "A"}})}});
  const Config sequenceB = Config::dictionary({{"Sequence", Config::dictionary({{"id", "B"}})}});
  const auto templateProcessing = PostProcessorFactory::fromConfig(
      Config::dictionary({{"type", "TemplateProcessing"},
                          {"single", Config::array({special, sequenceA})},
                          {"pair", Config::array({special, sequenceA, sequenceB})}}));
  // The third argument decides whether special tokens are added: with true the <s> comes first,
  // with false only the text tokens come out.
  EXPECT_EQ(templateProcessing->postProcess({"a"}, std::nullopt, true), (Tokens{"<s>", "a"}));
  EXPECT_EQ(templateProcessing->postProcess({"a"}, std::nullopt, false), (Tokens{"a"}));
  // The pair template puts one <s> before both inputs.
  EXPECT_EQ(templateProcessing->postProcess({"a"}, Tokens{"b"}, true), (Tokens{"<s>", "a", "b"}));

  // sep and cls are each a [text, id] pair.
  const Config sep = Config::array({"[SEP]", 102});
  const Config cls = Config::array({"[CLS]", 101});
  const auto bert = PostProcessorFactory::fromConfig(
      Config::dictionary({{"type", "BertProcessing"}, {"sep", sep}, {"cls", cls}}));
  // Bert framing of a pair is [CLS] a [SEP] b [SEP]; with false the inputs are joined bare.
  EXPECT_EQ(bert->postProcess({"a"}, Tokens{"b"}, true),
            (Tokens{"[CLS]", "a", "[SEP]", "b", "[SEP]"}));
  EXPECT_EQ(bert->postProcess({"a"}, Tokens{"b"}, false), (Tokens{"a", "b"}));

  const auto roberta = PostProcessorFactory::fromConfig(
      Config::dictionary({{"type", "RobertaProcessing"}, {"sep", sep}, {"cls", cls}}));
  // Roberta separates a pair with two [SEP] tokens, and with the default prefix-space setting each
  // end of a token keeps one space of its run.
  EXPECT_EQ(roberta->postProcess({"  a  "}, Tokens{"b"}, false),
            (Tokens{"[CLS]", " a ", "[SEP]", "[SEP]", "b", "[SEP]"}));
  const auto robertaNoPrefix = PostProcessorFactory::fromConfig(Config::dictionary(
      {{"type", "RobertaProcessing"}, {"sep", sep}, {"cls", cls}, {"add_prefix_space", false}}));
  // With add_prefix_space false the spaces at both ends are trimmed fully.
  EXPECT_EQ(robertaNoPrefix->postProcess({"  a  "}, std::nullopt, true),
            (Tokens{"[CLS]", "a", "[SEP]"}));

  const auto sequence = PostProcessorFactory::fromConfig(Config::dictionary(
      {{"type", "Sequence"},
       {"processors",
        Config::array(
            {Config::dictionary({{"type", "ByteLevel"}}),
             Config::dictionary({{"type", "BertProcessing"}, {"sep", sep}, {"cls", cls}})})}}));
  // Only the first member sees the pair.
  EXPECT_EQ(sequence->postProcess({"a"}, Tokens{"b"}, true), (Tokens{"[CLS]", "a", "[SEP]"}));
}

TEST(Factories, NoComponentWithoutAType) {
  // A missing config, a non-string type and an empty dictionary each give no component rather than
  // an exception.
  EXPECT_FALSE(NormalizerFactory::fromConfig(Config()));
  EXPECT_FALSE(PreTokenizerFactory::fromConfig(Config::dictionary({{"type", 3}})));
  EXPECT_FALSE(DecoderFactory::fromConfig(Config::dictionary({})));
  EXPECT_FALSE(PostProcessorFactory::fromConfig(Config()));
}

TEST(Factories, ConfigurationFaults) {
  // The cases are evaluated as the array is built, each pairing the detail text that came out with
  // the one expected.
  const auto config = [](Entries entries) { return Config::dictionary(entries); };
  const std::pair<std::string, std::string> cases[] = {
      {faultOf([&] {
         NormalizerFactory::fromConfig(config({{"type", "Foo"}}));
       }),
       "Unsupported Normalizer type: Foo"},
      {faultOf([&] {
         NormalizerFactory::fromConfig(config({{"type", ""}}));
       }),
       "Unsupported Normalizer type: "},
      {faultOf([&] {
         PreTokenizerFactory::fromConfig(config({{"type", "Foo"}}));
       }),
       "Unsupported PreTokenizer type: Foo"},
      {faultOf([&] {
         DecoderFactory::fromConfig(config({{"type", "Foo"}}));
       }),
       "Unsupported Decoder type: Foo"},
      {faultOf([&] {
         PostProcessorFactory::fromConfig(config({{"type", "Foo"}}));
       }),
       "Unsupported PostProcessor type: Foo"},
      {faultOf([&] {
         NormalizerFactory::fromConfig(config({{"type", "Sequence"}}));
       }),
       "No normalizers in Sequence"},
      {faultOf([&] {
         PreTokenizerFactory::fromConfig(config({{"type", "Sequence"}}));
       }),
       "No pretokenizers in Sequence"},
      {faultOf([&] {
         DecoderFactory::fromConfig(config({{"type", "Sequence"}}));
       }),
       "No decoders in Sequence"},
      {faultOf([&] {
         // Each Strip case leaves out one of content, start and stop, and the message names the
         // missing one.
         DecoderFactory::fromConfig(config({{"type", "Strip"}, {"start", 1}, {"stop", 1}}));
       }),
       "Incorrect StripDecoder configuration: can't parse `content`."},
      {faultOf([&] {
         DecoderFactory::fromConfig(config({{"type", "Strip"}, {"content", " "}, {"stop", 1}}));
       }),
       "Incorrect StripDecoder configuration: can't parse `start`."},
      {faultOf([&] {
         DecoderFactory::fromConfig(config({{"type", "Strip"}, {"content", " "}, {"start", 1}}));
       }),
       "Incorrect StripDecoder configuration: can't parse `stop`."},
      {faultOf([&] {
         DecoderFactory::fromConfig(config({{"type", "WordPiece"}}));
       }),
       "Missing `prefix` configuration for WordPieceDecoder."},
      {faultOf([&] {
         PostProcessorFactory::fromConfig(config({{"type", "TemplateProcessing"}}));
       }),
       "Missing `single` processor configuration"},
      {faultOf([&] {
         // single is checked before pair, so an empty single array moves the fault on to pair.
         PostProcessorFactory::fromConfig(
             config({{"type", "TemplateProcessing"}, {"single", Config::array({})}}));
       }),
       "Missing `pair` processor configuration"},
      {faultOf([&] {
         PostProcessorFactory::fromConfig(config({{"type", "BertProcessing"}}));
       }),
       "Missing `sep` processor configuration"},
      {faultOf([&] {
         PostProcessorFactory::fromConfig(
             config({{"type", "RobertaProcessing"}, {"sep", Config::array({"[SEP]", 1})}}));
       }),
       "Missing `cls` processor configuration"},
      {faultOf([&] {
         PostProcessorFactory::fromConfig(config({{"type", "Sequence"}}));
       }),
       "Missing `processors` configuration"},
      {faultOf([&] {
         // Patterns are compiled inside the factory, so an invalid regex fails at construction
         // rather than on first use.
         NormalizerFactory::fromConfig(config({{"type", "Replace"},
                                               {"pattern", Config::dictionary({{"Regex", "("}})},
                                               {"content", ""}}));
       }),
       "Cannot build regexp from ("},
      {faultOf([&] {
         PreTokenizerFactory::fromConfig(
             config({{"type", "Split"}, {"pattern", Config::dictionary({{"Regex", "[a"}})}}));
       }),
       "Cannot build regexp from [a"},
      // The replacement is searched as a pattern.
      {faultOf([&] {
         PreTokenizerFactory::fromConfig(config({{"type", "Metaspace"}, {"replacement", "("}}));
       }),
       "Cannot build regexp from ("},
  };
  // Compares each caught detail with the message expected for that row.
  for (const auto& [fault, expected] : cases) EXPECT_EQ(fault, expected);
}

}  // namespace
}  // namespace orvane
