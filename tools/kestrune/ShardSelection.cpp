/*
 * Reads a "K/N" shard and picks every N-th position starting at K, so N runs with K from 0 to N-1
 * cover a list exactly once between them.
 */
#include "tools/kestrune/ShardSelection.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "tools/kestrune/CommandFailure.hpp"

namespace kestrune::cli {

namespace {

// The whole text must be digits fitting size_t: a sign, a space, trailing text or overflow all
// give none.
std::optional<size_t> wholeNumber(std::string_view text) {
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Shard parseShard(const std::string& text) {
  const std::string shown = "\"" + printable(text) + "\"";
  const auto slash = text.find('/');
  // With no slash the index reads the whole text, but count is none, so it fails below; "1/2/3"
  // fails because "2/3" is not a whole number.
  const auto index = wholeNumber(std::string_view(text).substr(0, slash));
  const auto count = slash == std::string::npos
                         ? std::nullopt
                         : wholeNumber(std::string_view(text).substr(slash + 1));
  if (!index || !count) {
    throw UsageFailure(shown + " is not K/N, two whole numbers such as 0/4 (K counts from 0)");
  }
  const Shard shard{*index, *count};
  if (shard.count == 0) {
    throw UsageFailure(shown + ": N, the number of shards, must be at least 1");
  }
  if (shard.index >= shard.count) {
    throw UsageFailure(shown + ": K counts from 0, so it must be below N (0 to " +
                       std::to_string(shard.count - 1) + ")");
  }
  return shard;
}

// Strides by count from index: size 10 with shard 1/4 gives 1, 5, 9; an index at or past size
// gives none.
std::vector<size_t> shardPositions(size_t size, const Shard& shard) {
  std::vector<size_t> positions;
  for (size_t position = shard.index; position < size; position += shard.count) {
    positions.push_back(position);
  }
  return positions;
}

}  // namespace kestrune::cli
