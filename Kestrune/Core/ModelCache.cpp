/*
 * Keeps converted model folders under one cache root, where a folder counts as complete only once
 * it holds a readable source JSON file. install fills a hidden folder named per process, writes
 * the source record last and then renames the folder into place. Because of that order, list, find
 * and latestFor never return a half-written conversion. remove deletes matching conversions
 * together with the hub downloads of their repositories.
 */
#include "Kestrune/Core/ModelCache.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Kestrune/Core/ModelReference.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one are treated alike, so an empty value falls through to the
// next choice.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// A missing file or malformed JSON gives nullopt, and a wrong-typed key throws a json exception
// that is caught here too; absent keys become empty strings and zero.
std::optional<ModelSource> readSource(const fs::path& folder) {
  std::ifstream in(folder / ModelCache::sourceFileName);
  if (!in) return std::nullopt;
  try {
    const auto json = nlohmann::json::parse(in);
    return ModelSource{json.value("repository", ""), json.value("commit", ""),
                       json.value("checkpoint", ""), json.value("options", ""),
                       json.value("converted_at_ms", int64_t{0})};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void writeSource(const fs::path& folder, const ModelSource& source) {
  const nlohmann::json json{{"repository", source.repository},
                            {"commit", source.commit},
                            {"checkpoint", source.checkpoint},
                            {"options", source.options},
                            {"converted_at_ms", source.convertedAt}};
  std::ofstream out(folder / ModelCache::sourceFileName);
  out << json.dump(2) << '\n';
  // This one check after the dump catches both a failed open and a failed write; install's catch
  // then deletes the partial folder.
  if (!out) throw WhisperError::modelsUnavailable("cannot write into " + folder.string());
}

// Sums regular file sizes as a best effort, reporting problems through `error` instead of
// throwing.
uint64_t folderBytes(const fs::path& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error))
    if (entry.is_regular_file(error)) bytes += entry.file_size(error);
  return bytes;
}

}  // namespace

fs::path defaultModelCacheRoot() {
  if (const auto chosen = environment("KESTRUNE_CACHE_DIR")) return *chosen;
  // A relative XDG_CACHE_HOME is ignored and the HOME fallback is used instead.
  if (const auto xdg = environment("XDG_CACHE_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "kestrune";
  if (const auto home = environment("HOME")) return fs::path(*home) / ".cache" / "kestrune";
  return fs::temp_directory_path() / "kestrune";
}

std::vector<CachedModel> ModelCache::list() const {
  std::vector<CachedModel> models;
  std::error_code error;
  // A missing models folder sets `error` and yields no entries, so list returns empty rather than
  // throwing.
  for (const auto& entry : fs::directory_iterator(modelsFolder(), error)) {
    if (auto found = find(entry.path().filename().string())) models.push_back(std::move(*found));
  }
  std::sort(models.begin(), models.end(),
            [](const CachedModel& a, const CachedModel& b) { return a.name < b.name; });
  return models;
}

std::optional<CachedModel> ModelCache::find(const std::string& key) const {
  const fs::path folder = modelsFolder() / key;
  // Rejects empty keys, keys with a slash and dot-prefixed keys, which also hides install's
  // ".key.partial-pid" folders.
  if (key.empty() || key.find('/') != std::string::npos || key.front() == '.') return std::nullopt;
  auto source = readSource(folder);
  if (!source) return std::nullopt;
  return CachedModel{key, folder, std::move(*source), folderBytes(folder)};
}

std::optional<CachedModel> ModelCache::latestFor(const std::string& repository,
                                                 const std::string& options) const {
  std::optional<CachedModel> latest;
  for (auto& model : list()) {
    if (model.source.repository != repository || model.source.options != options) continue;
    // Strictly greater keeps the first of equal timestamps, which is the alphabetically first name
    // because list sorts by name.
    if (!latest || model.source.convertedAt > latest->source.convertedAt) latest = std::move(model);
  }
  return latest;
}

fs::path ModelCache::install(const std::string& key, ModelSource source,
                             const std::function<void(const fs::path&)>& write) const {
  const fs::path target = modelsFolder() / key;
  // The process id keeps concurrent installers apart, and remove_all clears a leftover from an
  // earlier run with the same id.
  const fs::path partial = modelsFolder() / ("." + key + ".partial-" + std::to_string(::getpid()));
  fs::remove_all(partial);
  fs::create_directories(partial);
  try {
    write(partial);
    // Stamped after `write` returns, so the time marks when the conversion finished.
    source.convertedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    writeSource(partial, source);
    // The old folder goes first because rename cannot replace a non-empty directory.
    fs::remove_all(target);
    fs::rename(partial, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    throw;
  }
  return target;
}

std::vector<std::string> ModelCache::remove(const std::string& name) const {
  std::vector<std::string> removed;
  std::vector<std::string> repositories;
  for (const auto& model : list()) {
    // Example: "org/model" matches every conversion made from that repository, while "abc" matches
    // only the folder abc.
    if (model.name != name && model.source.repository != name) continue;
    fs::remove_all(model.folder);
    removed.push_back(model.name);
    if (isRepositoryId(model.source.repository)) repositories.push_back(model.source.repository);
  }
  if (isRepositoryId(name)) repositories.push_back(name);
  for (const auto& repository : repositories) {
    const fs::path download = hubFolder() / "models" / repository;
    if (fs::exists(download) && fs::remove_all(download) > 0 &&
        std::find(removed.begin(), removed.end(), repository) == removed.end())
      removed.push_back(repository);
  }
  return removed;
}

}  // namespace kestrune
