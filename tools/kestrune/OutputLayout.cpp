/*
 * Chooses a unique relative result path, without extension, for each input. commonRoot finds the
 * deepest folder shared by inputs that have no base folder. relativePlace strips that root, or the
 * input's own base, and drops parts that could climb out. resultStems then counts clashes between
 * extensionless names, keeping extensions or adding numbers until every stem is distinct.
 */
#include "tools/kestrune/OutputLayout.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace kestrune::cli {

namespace fs = std::filesystem;

namespace {

// If fs::absolute fails, the path as given is used. lexically_normal works on the text alone,
// without touching the filesystem.
fs::path absoluteNormal(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? fs::path(path) : absolute).lexically_normal();
}

// The folder that holds `file`, as a list of its parts.
std::vector<fs::path> folderParts(const fs::path& file) {
  return {file.begin(), std::prev(file.end())};
}

// The deepest folder that holds every input placed by the common root.
std::vector<fs::path> commonRoot(const std::vector<InputEntry>& inputs) {
  std::optional<std::vector<fs::path>> root;
  for (const auto& input : inputs) {
    if (input.base || input.path == "-") continue;
    const auto parts = folderParts(absoluteNormal(input.path));
    if (!root) {
      root = parts;
      continue;
    }
    size_t shared = 0;
    // Keeps the shared leading parts, so /a/b/x.wav and /a/c/y.wav leave a root of /a.
    while (shared < root->size() && shared < parts.size() && (*root)[shared] == parts[shared]) {
      ++shared;
    }
    root->resize(shared);
  }
  return root.value_or(std::vector<fs::path>{});
}

// The input's path below its root, parts that could climb out dropped.
fs::path relativePlace(const InputEntry& input, const std::vector<fs::path>& root) {
  if (input.path == "-") return "stdin";
  const fs::path file = absoluteNormal(input.path);
  std::vector<fs::path> parts(file.begin(), file.end());
  size_t skip = root.size();
  if (input.base) {
    const fs::path base = absoluteNormal(*input.base);
    skip = std::distance(base.begin(), base.end());
    if (!base.empty() && base.filename().empty()) --skip;  // "dir/" ends in an empty part
  }
  fs::path relative;
  // Clamping to parts.size() - 1 always keeps the file name, even when the root or base is as deep
  // as the file.
  for (size_t i = std::min(skip, parts.size() - 1); i < parts.size(); ++i) {
    const auto& part = parts[i];
    // Empty, ".", ".." and root parts such as "/" are dropped, so the result cannot leave the
    // output folder.
    if (part.empty() || part == "." || part == ".." || part == part.root_path()) continue;
    relative /= part;
  }
  return relative.empty() ? fs::path("input") : relative;
}

fs::path withoutExtension(const fs::path& place) {
  return place.parent_path() / place.stem();
}

}  // namespace

std::vector<fs::path> resultStems(const std::vector<InputEntry>& inputs) {
  const auto root = commonRoot(inputs);
  std::vector<fs::path> places;
  std::map<fs::path, int> owners;
  for (const auto& input : inputs) {
    places.push_back(relativePlace(input, root));
    ++owners[withoutExtension(places.back())];
  }
  std::vector<fs::path> stems;
  std::set<fs::path> taken;
  for (const auto& place : places) {
    const fs::path plain = withoutExtension(place);
    // Names shared by several inputs keep their extension, as does a name already taken. A stem
    // that still clashes gets a number: "a.wav" becomes "a.wav.2", then "a.wav.3".
    fs::path stem = owners[plain] > 1 ? place : plain;
    if (taken.count(stem) > 0) stem = place;
    for (int number = 2; !taken.insert(stem).second; ++number) {
      stem = place.parent_path() / (place.filename().string() + "." + std::to_string(number));
    }
    stems.push_back(stem);
  }
  return stems;
}

}  // namespace kestrune::cli
