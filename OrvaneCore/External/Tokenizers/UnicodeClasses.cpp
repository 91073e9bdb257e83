#include "OrvaneCore/External/Tokenizers/UnicodeClasses.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace orvane {

namespace {

// A class written as the items that stand between [ and ]: `members` for the
// class itself, `complement` for its negation inside another class.
struct ClassItems {
  std::string members;
  std::string complement;
  // The class is PCRE2's own property as written.
  bool unchanged = false;
};

struct Tables {
  std::map<std::string, ClassItems, std::less<>> categories;  // by loose name
  ClassItems whiteSpace;
};

std::string codePoint(UChar32 scalar) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(scalar));
  return buffer;
}

std::string rangeItems(const icu::UnicodeSet& set) {
  std::string out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 first = set.getRangeStart(i);
    const UChar32 last = set.getRangeEnd(i);
    out += codePoint(first);
    if (last > first) out += '-' + codePoint(last);
  }
  return out;
}

// Surrogates are no characters of UTF-8 text and PCRE2 refuses them.
icu::UnicodeSet complementOf(const icu::UnicodeSet& set) {
  icu::UnicodeSet complement(set);
  complement.complement();
  complement.remove(0xD800, 0xDFFF);
  return complement;
}

ClassItems explicitItems(const icu::UnicodeSet& set) {
  return {rangeItems(set), rangeItems(complementOf(set)), false};
}

// The code points that PCRE2's tables know: those assigned up to their
// Unicode version. None when the tables are newer than ICU's, as they then
// know characters that ICU does not.
std::optional<icu::UnicodeSet> assignedForPCRE2() {
  char text[32] = {};
  pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, text);
  UVersionInfo pcre{};
  u_versionFromString(pcre, text);
  UVersionInfo icu{};
  u_getUnicodeVersion(icu);
  if (std::memcmp(pcre, icu, sizeof pcre) > 0) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet assigned;
  assigned.applyPropertyAlias(icu::UnicodeString("Age"), icu::UnicodeString(text), status);
  if (U_FAILURE(status)) return std::nullopt;
  return assigned;
}

// PCRE2's property plus the characters that ICU knows and PCRE2's older
// tables leave unassigned. Assigned characters have kept their letter or
// number category across recent versions, so those are the differences (the
// tests compare every code point with ICU). Without that view of PCRE2's
// tables only ICU's own list agrees with ICU; matching a list of hundreds of
// ranges is several times slower than PCRE2's property, hence the choice.
ClassItems categoryItems(const std::string& name, uint32_t mask,
                         const std::optional<icu::UnicodeSet>& knownToPCRE2) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set;
  set.applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, static_cast<int32_t>(mask), status);
  if (!knownToPCRE2) return explicitItems(set);
  icu::UnicodeSet added(set);
  added.removeAll(*knownToPCRE2);
  const std::string property = "\\p{" + name + "}";
  if (added.isEmpty()) return {property, "\\P{" + name + "}", true};
  return {property + rangeItems(added), rangeItems(complementOf(set)), false};
}

Tables buildTables() {
  const std::optional<icu::UnicodeSet> knownToPCRE2 = assignedForPCRE2();
  const std::pair<const char*, uint32_t> categories[] = {
      {"L", U_GC_L_MASK},   {"Lu", U_GC_LU_MASK}, {"Ll", U_GC_LL_MASK}, {"Lt", U_GC_LT_MASK},
      {"Lm", U_GC_LM_MASK}, {"Lo", U_GC_LO_MASK}, {"N", U_GC_N_MASK},   {"Nd", U_GC_ND_MASK},
      {"Nl", U_GC_NL_MASK}, {"No", U_GC_NO_MASK},
  };
  Tables tables;
  for (const auto& [name, mask] : categories) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    tables.categories.emplace(key, categoryItems(name, mask, knownToPCRE2));
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet space;
  space.applyIntPropertyValue(UCHAR_WHITE_SPACE, 1, status);
  tables.whiteSpace = explicitItems(space);
  return tables;
}

const Tables& tables() {
  static const Tables built = buildTables();
  return built;
}

// PCRE2 matches property names loosely: case, spaces, hyphens and
// underscores do not count.
std::string looseName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view pattern) : in_(pattern) {}

  std::string run() {
    while (at_ < in_.size()) {
      const char c = in_[at_];
      if (c == '\\') {
        escape();
      } else if (inClass_) {
        classCharacter();
      } else if (c == '[') {
        openClass();
      } else if (in_.substr(at_, 3) == "(?#") {
        copyThrough(")");
      } else {
        copy(1);
      }
    }
    return std::move(out_);
  }

 private:
  void copy(size_t count) {
    count = std::min(count, in_.size() - at_);
    out_.append(in_.substr(at_, count));
    at_ += count;
  }

  // Copies up to and including `terminator`, or the rest when it is missing.
  void copyThrough(std::string_view terminator) {
    const size_t found = in_.find(terminator, at_);
    copy(found == std::string_view::npos ? in_.size() - at_ : found + terminator.size() - at_);
  }

  void openClass() {
    copy(1);
    if (at_ < in_.size() && in_[at_] == '^') copy(1);
    if (at_ < in_.size() && in_[at_] == ']') copy(1);  // a leading ] is literal
    inClass_ = true;
  }

  void classCharacter() {
    const char c = in_[at_];
    if (c == ']') {
      inClass_ = false;
      copy(1);
    } else if (c == '[' && posixClassLength() > 0) {
      copy(posixClassLength());
    } else {
      copy(1);
    }
  }

  // The length of a POSIX class such as [:alpha:] at the current position.
  size_t posixClassLength() const {
    if (at_ + 1 >= in_.size()) return 0;
    const char kind = in_[at_ + 1];
    if (kind != ':' && kind != '.' && kind != '=') return 0;
    size_t end = at_ + 2;
    if (end < in_.size() && in_[end] == '^') ++end;
    while (end < in_.size() && std::isalpha(static_cast<unsigned char>(in_[end]))) ++end;
    if (end + 1 >= in_.size() || in_[end] != kind || in_[end + 1] != ']') return 0;
    return end + 2 - at_;
  }

  void escape() {
    if (at_ + 1 >= in_.size()) {
      copy(1);
      return;
    }
    switch (in_[at_ + 1]) {
      case 'Q': copyThrough("\\E"); return;
      case 'c': copy(3); return;  // \cX, where X may be any character
      case 's':
      case 'S': emit(tables().whiteSpace, in_[at_ + 1] == 'S', 2); return;
      case 'd':
      case 'D': emit(tables().categories.at("nd"), in_[at_ + 1] == 'D', 2); return;
      case 'p':
      case 'P': property(); return;
      default: copy(2);
    }
  }

  // \pL, \p{L}, \p{^L} and the \P forms; properties other than the letter
  // and number categories are copied unchanged.
  void property() {
    bool negated = in_[at_ + 1] == 'P';
    std::string_view name;
    size_t length = 0;
    if (at_ + 2 < in_.size() && in_[at_ + 2] == '{') {
      const size_t close = in_.find('}', at_ + 3);
      if (close == std::string_view::npos) {
        copy(2);
        return;
      }
      name = in_.substr(at_ + 3, close - at_ - 3);
      length = close + 1 - at_;
      if (name.starts_with('^')) {
        negated = !negated;
        name.remove_prefix(1);
      }
    } else {
      name = in_.substr(at_ + 2, 1);
      length = 3;
    }
    const auto found = tables().categories.find(looseName(name));
    if (found == tables().categories.end()) {
      copy(length);
      return;
    }
    emit(found->second, negated, length);
  }

  void emit(const ClassItems& items, bool negated, size_t length) {
    if (items.unchanged) {
      copy(length);
      return;
    }
    at_ += length;
    if (inClass_) {
      out_ += negated ? items.complement : items.members;
    } else {
      out_ += (negated ? "[^" : "[") + items.members + ']';
    }
  }

  std::string_view in_;
  size_t at_ = 0;
  std::string out_;
  bool inClass_ = false;
};

}  // namespace

std::string withCurrentUnicodeClasses(std::string_view pattern) {
  return Rewriter(pattern).run();
}

}  // namespace orvane
