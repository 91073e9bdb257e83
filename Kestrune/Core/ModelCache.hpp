#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Where a converted model folder came from; kept in the folder as
// kestrune-source.json.
struct ModelSource {
  std::string repository;   // hub repository id; empty for a local checkpoint
  std::string commit;       // hub commit; for a local checkpoint a fingerprint of its files
  std::string checkpoint;   // the local checkpoint's path; empty for the hub
  std::string options;      // the converter's options key
  int64_t convertedAt = 0;  // milliseconds since 1970: two conversions can share a second
};

struct CachedModel {
  std::string name;  // the folder name under the cache's models folder
  std::filesystem::path folder;
  ModelSource source;
  uint64_t bytes = 0;
};

// The cache folder: KESTRUNE_CACHE_DIR, else $XDG_CACHE_HOME/kestrune, else
// ~/.cache/kestrune, as the platform's conventions ask.
std::filesystem::path defaultModelCacheRoot();

// Converted model folders (models/<key>/) and the hub downloads they were
// made from (hub/, the hub client's layout) under one root.
class ModelCache {
 public:
  static constexpr const char* sourceFileName = "kestrune-source.json";

  explicit ModelCache(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path hubFolder() const { return root_ / "hub"; }
  std::filesystem::path modelsFolder() const { return root_ / "models"; }

  // Every complete converted folder, by name.
  std::vector<CachedModel> list() const;
  // The complete folder of `key`, if converted before.
  std::optional<CachedModel> find(const std::string& key) const;
  // The most recent conversion of a repository with these options.
  std::optional<CachedModel> latestFor(const std::string& repository,
                                       const std::string& options) const;
  // Lets `write` fill a fresh temporary folder, records the source in it and
  // moves it into place as models/<key>; a failed or interrupted write
  // leaves nothing that looks complete. Returns the folder.
  std::filesystem::path install(
      const std::string& key, ModelSource source,
      const std::function<void(const std::filesystem::path&)>& write) const;
  // Removes the conversions named `name` (a folder name) or made from the
  // repository `name`, with the repository's downloads; returns what was
  // removed (empty when nothing matched).
  std::vector<std::string> remove(const std::string& name) const;

 private:
  std::filesystem::path root_;
};

}  // namespace kestrune
