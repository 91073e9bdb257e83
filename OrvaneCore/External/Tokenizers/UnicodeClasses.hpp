#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Rewrites the Unicode classes of a PCRE2 pattern so that they follow the
// Unicode version of the linked ICU instead of the tables built into PCRE2,
// which can be older and which still count U+180E as white space:
// - \s and \S become the White_Space property (U+180E stopped being space in
//   Unicode 6.3);
// - \d, \D and the letter and number categories (\p{L}, \p{Lu}, \p{Ll},
//   \p{Lt}, \p{Lm}, \p{Lo}, \p{N}, \p{Nd}, \p{Nl}, \p{No} and their \P and
//   \p{^..} negations) gain the characters assigned after PCRE2's tables.
// Everything else, inside and outside character classes, is kept as written.
std::string withCurrentUnicodeClasses(std::string_view pattern);

}  // namespace orvane
