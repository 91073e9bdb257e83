/*
 * Wraps PCRE2 8-bit patterns for tokenizer use. The constructor compiles the pattern as written to
 * validate it, then compiles a copy rewritten by `withCurrentUnicodeClasses` for searching, and
 * tries JIT compilation. `matches` is the one search loop, and `ranges`, `matchedTexts` and
 * `replacingMatches` are built on its results. Compile failures throw RegexError; searches the
 * engine gives up throw `TokenizerError::tooLong`.
 */
#include "OrvaneCore/External/Tokenizers/Regex.hpp"

// Must be defined before including pcre2.h to select the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "OrvaneCore/External/Tokenizers/TokenizerError.hpp"
#include "OrvaneCore/External/Tokenizers/UnicodeClasses.hpp"
#include "OrvaneCore/External/Tokenizers/UnicodeText.hpp"

namespace orvane {

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string errorMessage(int code) {
  // A message longer than the buffer comes back truncated.
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// Invalid UTF-8 in a searched text then only fails to match instead of
// making the search fail.
pcre2_code* compile(std::string_view pattern) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // PCRE2_UTF reads pattern and subject as UTF-8, and PCRE2_UCP makes classes such as \d and \w
  // use Unicode properties.
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &errorCode, &errorOffset, nullptr);
  if (!code) {
    throw RegexError("Cannot compile regular expression " + std::string(pattern) + ": " +
                     errorMessage(errorCode) + " at offset " + std::to_string(errorOffset));
  }
  return code;
}

// A search that PCRE2 gives up (match or depth limit, JIT stack, memory)
// would otherwise look like the end of the matches and drop the rest.
[[noreturn]] void throwSearchFailure(int code, std::string_view pattern, size_t start,
                                     size_t size) {
  // Added-token patterns run to thousands of alternatives; their start
  // tells which one it is.
  constexpr size_t shown = 60;
  // Cutting at 60 bytes can split a multibyte character. Trailing bytes are dropped until the name
  // is valid UTF-8.
  std::string name(pattern.substr(0, shown));
  while (!name.empty() && !unicode::isValidUTF8(name)) name.pop_back();
  if (pattern.size() > shown) name += "...";
  throw TokenizerError::tooLong("searching for /" + name + "/ from byte " + std::to_string(start) +
                                " of " + std::to_string(size) + " failed: " + errorMessage(code));
}

}  // namespace

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern)
    : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
  // The pattern as written decides whether it is valid (and the offsets of
  // its faults); the rewritten one, with the Unicode classes of ICU, is used.
  pcre2_code_free(compile(pattern_));
  compiled_->code = compile(withCurrentUnicodeClasses(pattern_));
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Bytes from 0x80 up pass through, so multibyte characters stay intact. Every other byte that is
// not an ASCII letter, digit or underscore gets a backslash, so "a.b" becomes "a\.b". Reserving
// twice the size covers the worst case.
std::string Regex::escapedPattern(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (const char c : literal) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

std::vector<Regex::Match> Regex::matches(std::string_view text) const {
  std::vector<Match> out;
  // Match data is created per call, so concurrent calls on one instance share no mutable state.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t start = 0;
  // The `<=` lets an empty match at the very end be found.
  while (start <= text.size()) {
    const int rc =
        pcre2_match(compiled_->code, subject, text.size(), start, 0, data.get(), nullptr);
    // No match ends the loop; any other negative code throws rather than cut the results short.
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) throwSearchFailure(rc, pattern_, start, text.size());
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
    const uint32_t pairs = pcre2_get_ovector_count(data.get());
    Match match{{vector[0], vector[1]}, {}};
    for (uint32_t group = 1; group < pairs; ++group) {
      // Groups that took no part are stored as nullopt, keeping each group at its index.
      if (vector[2 * group] == PCRE2_UNSET) {
        match.groups.emplace_back(std::nullopt);
      } else {
        match.groups.emplace_back(Range{vector[2 * group], vector[2 * group + 1]});
      }
    }
    out.push_back(std::move(match));
    // After an empty match the search skips one UTF-8 scalar, sized from its lead byte and clamped
    // to the bytes left. For example, an empty match at 3 before a two-byte character restarts at
    // 5; at the end of the text the loop stops.
    if (vector[1] > vector[0]) {
      start = vector[1];
    } else if (vector[1] >= text.size()) {
      break;
    } else {
      start =
          vector[1] + std::min(unicode::scalarLength(static_cast<unsigned char>(text[vector[1]])),
                               text.size() - vector[1]);
    }
  }
  return out;
}

std::vector<Regex::Range> Regex::ranges(std::string_view text) const {
  std::vector<Range> out;
  for (const Match& match : matches(text)) out.push_back(match.whole);
  return out;
}

std::vector<std::string> Regex::matchedTexts(std::string_view text) const {
  std::vector<std::string> out;
  for (const Range& range : ranges(text)) {
    out.emplace_back(text.substr(range.begin, range.end - range.begin));
  }
  return out;
}

// Only one digit follows `$`, so "$12" is group 1 then "2". A group that is out of range or unset
// appends nothing, and a trailing lone `\` or `$` is copied literally.
std::string Regex::replacingMatches(std::string_view text,
                                    std::string_view replacementTemplate) const {
  std::string out;
  size_t last = 0;
  for (const Match& match : matches(text)) {
    out.append(text.substr(last, match.whole.begin - last));
    for (size_t i = 0; i < replacementTemplate.size(); ++i) {
      const char c = replacementTemplate[i];
      if (c == '\\' && i + 1 < replacementTemplate.size()) {
        out += replacementTemplate[++i];
      } else if (c == '$' && i + 1 < replacementTemplate.size() &&
                 replacementTemplate[i + 1] >= '0' && replacementTemplate[i + 1] <= '9') {
        const size_t group = static_cast<size_t>(replacementTemplate[++i] - '0');
        std::optional<Range> range;
        if (group == 0) {
          range = match.whole;
        } else if (group <= match.groups.size()) {
          range = match.groups[group - 1];
        }
        if (range) out.append(text.substr(range->begin, range->end - range->begin));
      } else {
        out += c;
      }
    }
    last = match.whole.end;
  }
  // The text after the last match, or the whole text when nothing matched, is appended.
  out.append(text.substr(last));
  return out;
}

}  // namespace orvane
