/*
 * Control bytes below 0x20 and the byte 0x7F become "\xNN" in upper-case hex, so a tab shows as
 * "\x09". Every other byte, including those above 0x7F, passes through unchanged.
 */
#include "tools/kestrune/CommandFailure.hpp"

#include <cstdio>

namespace kestrune::cli {

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace kestrune::cli
