#include "OrvaneCore/External/Tokenizers/UnicodeClasses.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <functional>

#include "OrvaneCore/External/Tokenizers/ByteLevelText.hpp"
#include "OrvaneCore/External/Tokenizers/Regex.hpp"
#include "OrvaneCore/External/Tokenizers/UnicodeText.hpp"

// The classes of our patterns follow ICU's Unicode (15.0 with ICU 72), not
// the older tables of the PCRE2 we link (14.0 in PCRE2 10.42).
namespace orvane {
namespace {

using Words = std::vector<std::string>;
constexpr char32_t lastScalar = 0x10FFFF;

bool isSurrogate(char32_t scalar) {
  return scalar >= 0xD800 && scalar <= 0xDFFF;
}

// Every Unicode scalar value once, in order.
const std::string& allScalars() {
  static const std::string text = [] {
    std::string out;
    for (char32_t scalar = 0; scalar <= lastScalar; ++scalar) {
      if (!isSurrogate(scalar)) unicode::appendUTF8(out, scalar);
    }
    return out;
  }();
  return text;
}

bool inCategories(char32_t scalar, uint32_t mask) {
  return (U_MASK(u_charType(static_cast<UChar32>(scalar))) & mask) != 0;
}

bool isWhiteSpace(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

TEST(UnicodeClasses, EveryScalarIsClassedAsICUClassesIt) {
  struct Case {
    const char* pattern;  // one class, repeated
    std::function<bool(char32_t)> member;
  };
  const Case cases[] = {
      {R"(\p{L}+)", [](char32_t c) { return inCategories(c, U_GC_L_MASK); }},
      {R"(\p{Lm}+)", [](char32_t c) { return inCategories(c, U_GC_LM_MASK); }},
      {R"(\p{N}+)", [](char32_t c) { return inCategories(c, U_GC_N_MASK); }},
      {R"(\P{N}+)", [](char32_t c) { return !inCategories(c, U_GC_N_MASK); }},
      {R"(\d+)", [](char32_t c) { return inCategories(c, U_GC_ND_MASK); }},
      {R"([\D]+)", [](char32_t c) { return !inCategories(c, U_GC_ND_MASK); }},
      {R"(\s+)", isWhiteSpace},
      {R"([\S]+)", [](char32_t c) { return !isWhiteSpace(c); }},
      // The GPT-2 pattern's class of everything else.
      {R"([^\s\p{L}\p{N}]+)",
       [](char32_t c) { return !isWhiteSpace(c) && !inCategories(c, U_GC_L_MASK | U_GC_N_MASK); }},
  };
  const std::string& text = allScalars();
  for (const Case& c : cases) {
    std::vector<bool> matched(lastScalar + 1, false);
    for (const Regex::Range& range : Regex(c.pattern).ranges(text)) {
      for (const char32_t scalar :
           unicode::scalars(std::string_view(text).substr(range.begin, range.end - range.begin))) {
        matched[scalar] = true;
      }
    }
    size_t disagreements = 0;
    for (char32_t scalar = 0; scalar <= lastScalar; ++scalar) {
      if (isSurrogate(scalar) || matched[scalar] == c.member(scalar)) continue;
      if (++disagreements <= 3) {
        ADD_FAILURE() << c.pattern << " disagrees with ICU on U+" << std::hex
                      << static_cast<uint32_t>(scalar);
      }
    }
    EXPECT_EQ(disagreements, 0u) << c.pattern;
  }
}

TEST(UnicodeClasses, TheGPT2PatternSplitsByCurrentUnicode) {
  struct Case {
    const char* text;
    Words words;
  };
  const Case cases[] = {
      // U+180E MONGOLIAN VOWEL SEPARATOR has not been white space since 6.3.
      {"\u180E't", {"\u180E'", "t"}},
      {"x \u180Ey", {"x", " \u180E", "y"}},
      // Letters assigned in 15.0 join the letter run beside them: Kawi,
      // Khojki, Egyptian hieroglyphs, small kana, Latin Extended-G, Cyrillic
      // Extended-D, Nag Mundari, CJK Extensions C and H.
      {"\U00011F04\U00011F29ng", {"\U00011F04\U00011F29ng"}},
      {"x\U0001123F\U00011240", {"x\U0001123F\U00011240"}},
      {"a\U0001342F\U00013441", {"a\U0001342F\U00013441"}},
      {"\U0001B132\u3053 \U0001B155\u30B3", {"\U0001B132\u3053", " \U0001B155\u30B3"}},
      {"\U0001DF25\U0001DF2Ab", {"\U0001DF25\U0001DF2Ab"}},
      {"\u0434\U0001E030\U0001E06D", {"\u0434\U0001E030\U0001E06D"}},
      {"\U0001E4D0\U0001E4EA\U0001E4EB", {"\U0001E4D0\U0001E4EA\U0001E4EB"}},
      {"\u4E00\U0002B739", {"\u4E00\U0002B739"}},
      {"\u4F60\U00031350 \U000323AF!", {"\u4F60\U00031350", " \U000323AF", "!"}},
      // Digits and numerals of 15.0 join the number run: Kawi, Kaktovik,
      // Nag Mundari; a letter and a digit still part.
      {"5\U00011F50\U00011F59", {"5\U00011F50\U00011F59"}},
      {"7\U0001D2C0\U0001D2D3", {"7\U0001D2C0\U0001D2D3"}},
      {" \U0001E4F0\U0001E4F91", {" \U0001E4F0\U0001E4F91"}},
      {"\U00011F29\U00011F50", {"\U00011F29", "\U00011F50"}},
  };
  for (const Case& c : cases) EXPECT_EQ(gpt2SplitPattern().matchedTexts(c.text), c.words) << c.text;
}

TEST(UnicodeClasses, TheRestOfAPatternKeepsItsMeaning) {
  struct Case {
    const char* pattern;
    const char* text;
    Words matches;
  };
  const Case cases[] = {
      {R"(\Q\s[\E)", R"(a\s[b)", {R"(\s[)"}},                // quoted text stays literal
      {R"([]\s]+)", "a] \tb", {"] \t"}},                     // a leading ] is a member
      {R"([[:digit:]\s]+)", "x1 2y", {"1 2"}},               // a POSIX class does not end the class
      {R"((?#[)\s+)", "a  b", {"  "}},                       // a comment opens no class
      {R"(\c[\s)", "\x1B \x1B", {"\x1B "}},                  // \c[ is ESC, not a class
      {R"([\s-]+)", "a- b", {"- "}},                         // a trailing hyphen is a member
      {R"(\p{Han}+)", "ab\u6F22\u5B57c", {"\u6F22\u5B57"}},  // other properties as written
      {R"(\pL+)", "1ab\U00011F29 2", {"ab\U00011F29"}},
      {R"(\p{^L}+)", "1a\U00011F292", {"1", "2"}},
      {R"([^\P{L}]+)", "1a\U00011F292", {"a\U00011F29"}},
      {R"(\p{nd}+)", "a\U00011F501", {"\U00011F501"}},  // property names are loose
      {R"(\S+)", "a\u180Eb c", {"a\u180Eb", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex(c.pattern).matchedTexts(c.text), c.matches) << c.pattern;
  }
  // Validity is that of the pattern as written: PCRE2 refuses a class escape
  // as a range end, even where the rewritten class would make a valid range.
  EXPECT_THROW(Regex(R"([\s-\x{FFFF}])"), RegexError);
}

}  // namespace
}  // namespace orvane
