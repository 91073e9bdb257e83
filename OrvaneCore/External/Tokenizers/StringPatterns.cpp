/*
 * Splits and replaces text by patterns read from tokenizer config. `literalRanges` finds the
 * places of a literal, and `split` cuts text at given ranges under a delimiter behavior.
 * `configuredRegex` turns a pattern compile failure into mismatchedConfig. `StringReplacePattern`
 * and `StringSplitPattern` read a "pattern" object holding either a "String" or a "Regex" key,
 * with String tried first.
 */
#include "OrvaneCore/External/Tokenizers/StringPatterns.hpp"

#include "OrvaneCore/External/Tokenizers/TokenizerError.hpp"
#include "OrvaneCore/External/Tokenizers/UnicodeText.hpp"

namespace orvane {

namespace {

void appendPiece(std::vector<std::string>& pieces, std::string_view text, size_t begin,
                 size_t end) {
  // Empty pieces are skipped, so delimiters that are adjacent or at either end give no empty
  // strings.
  if (end > begin) pieces.emplace_back(text.substr(begin, end - begin));
}

}  // namespace

std::vector<Regex::Range> literalRanges(std::string_view text, std::string_view pattern) {
  std::vector<Regex::Range> out;
  // An empty pattern would be found at the same place forever, since the search would not advance.
  if (pattern.empty()) return out;
  for (size_t found = text.find(pattern); found != std::string_view::npos;
       found = text.find(pattern, found + pattern.size())) {
    out.push_back({found, found + pattern.size()});
  }
  return out;
}

// The ranges must be ascending and non-overlapping, as `Regex::ranges` and `literalRanges` give
// them.
std::vector<std::string> split(std::string_view text, const std::vector<Regex::Range>& matches,
                               SplitDelimiterBehavior behavior) {
  std::vector<std::string> pieces;
  size_t last = 0;
  switch (behavior) {
    case SplitDelimiterBehavior::removed:
    case SplitDelimiterBehavior::isolated:
      for (const Regex::Range& match : matches) {
        appendPiece(pieces, text, last, match.begin);
        if (behavior == SplitDelimiterBehavior::isolated) {
          appendPiece(pieces, text, match.begin, match.end);
        }
        last = match.end;
      }
      appendPiece(pieces, text, last, text.size());
      break;
    // Each delimiter stays at the end of the piece before it: "a-b" split at "-" gives "a-" and
    // "b".
    case SplitDelimiterBehavior::mergedWithPrevious:
      for (const Regex::Range& match : matches) {
        appendPiece(pieces, text, last, match.end);
        last = match.end;
      }
      appendPiece(pieces, text, last, text.size());
      break;
    // Each delimiter starts the piece after it: "a-b" gives "a" and "-b".
    case SplitDelimiterBehavior::mergedWithNext:
      for (const Regex::Range& match : matches) {
        appendPiece(pieces, text, last, match.begin);
        last = match.begin;
      }
      appendPiece(pieces, text, last, text.size());
      break;
  }
  return pieces;
}

Regex configuredRegex(const std::string& pattern) {
  try {
    return Regex(pattern);
  } catch (const RegexError&) {
    throw TokenizerError::mismatchedConfig("Cannot build regexp from " + pattern);
  }
}

std::optional<StringReplacePattern> StringReplacePattern::from(const Config& config) {
  const std::optional<std::string> replacement = config["content"].string();
  // Without "content" there is nothing to replace with, so no pattern is built.
  if (!replacement) return std::nullopt;
  const Config pattern = config["pattern"];
  if (const auto literal = pattern["String"].string()) {
    return StringReplacePattern{StringForm{*literal, *replacement}};
  }
  if (const auto expression = pattern["Regex"].string()) {
    return StringReplacePattern{
        RegexForm{std::make_shared<const Regex>(configuredRegex(*expression)), *replacement}};
  }
  return std::nullopt;
}

std::string StringReplacePattern::replace(std::string_view text) const {
  if (const auto* literal = std::get_if<StringForm>(&form)) {
    return unicode::replacingAll(text, literal->pattern, literal->replacement);
  }
  const auto& expression = std::get<RegexForm>(form);
  return expression.regexp->replacingMatches(text, expression.replacement);
}

std::optional<StringSplitPattern> StringSplitPattern::from(const Config& config) {
  const Config pattern = config["pattern"];
  if (const auto literal = pattern["String"].string()) {
    // No "content" is needed for splitting; when both keys are present, the literal wins.
    return StringSplitPattern{Kind::string, *literal};
  }
  if (const auto expression = pattern["Regex"].string()) {
    return StringSplitPattern{Kind::regexp, *expression};
  }
  return std::nullopt;
}

}  // namespace orvane
