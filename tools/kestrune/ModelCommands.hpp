#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace kestrune::cli {

inline constexpr const char* defaultModelRepo = "orvaneinc/kestrune-coreml";

struct DownloadSettings {
  // A model reference ("tiny", "openai/whisper-small", a checkpoint); with
  // `catalogue`, a folder name of the catalogue repository. The recommended
  // model of this machine when absent.
  std::optional<std::string> model;
  // Download compiled folders from the catalogue repository `repo` instead
  // of converting a checkpoint.
  bool catalogue = false;
  std::string repo = defaultModelRepo;
  // Where catalogue downloads are kept; the cache's hub folder when absent.
  std::optional<std::string> downloadBase;
  // Where converted models are kept; KESTRUNE_CACHE_DIR or the platform's
  // cache folder when absent.
  std::optional<std::string> cacheDir;
  std::optional<std::string> token;
  // Empty: HF_ENDPOINT, else the default hub.
  std::string endpoint;
  bool progressBar = false;
};

struct ModelsSettings {
  // List the catalogue repository `repo` instead of the checkpoint names.
  bool catalogue = false;
  std::string repo = defaultModelRepo;
  std::optional<std::string> downloadBase;
  std::optional<std::string> cacheDir;
  std::optional<std::string> token;
  std::string endpoint;
  // Only the built-in catalogue; nothing is fetched.
  bool offline = false;
  // A cached model (folder name, short name or repository) to delete.
  std::optional<std::string> remove;
};

// Prints the model folder on `out`. Throws CommandFailure.
int runDownload(const DownloadSettings& settings, std::ostream& out, std::ostream& err);
// Prints the machine, its recommended model, the names that can be
// downloaded and the cached models with their sizes and sources; with
// `remove`, deletes one cached model instead.
int runModels(const ModelsSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace kestrune::cli
