#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kestrune/Core/CheckpointConverting.hpp"
#include "Kestrune/Core/ModelCache.hpp"

namespace kestrune {

struct KestruneConfig;

// How far the download of a checkpoint has come.
struct CheckpointDownloadProgress {
  std::string file;  // the file being fetched
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  std::optional<double> bytesPerSecond;
};

struct ModelResolveOptions {
  // Absent: defaultModelCacheRoot().
  std::optional<std::filesystem::path> cacheRoot;
  std::optional<std::string> token;
  // Absent: HF_ENDPOINT, else the default hub.
  std::optional<std::string> endpoint;
  // Never ask the hub; use what the cache holds. Also set by HF_HUB_OFFLINE=1.
  bool offline = false;
  // Needed for every reference but a model folder.
  std::shared_ptr<const CheckpointConverting> converter;
  std::function<void(const CheckpointDownloadProgress&)> progress;
  // One line for each slow step ("converting ...", "using the cached ...").
  std::function<void(const std::string&)> notice;
};

struct ResolvedModel {
  std::filesystem::path folder;
  // Absent for a model folder used as it is.
  std::optional<ModelSource> source;
};

// Turns a model reference (parseModelReference) into a model folder:
// a model folder as it is; a local checkpoint or .pt file converted once
// into the cache; a hub repository fetched at one commit (only the files a
// conversion reads, all from that commit) and converted once per commit
// and options. When the hub cannot be reached the newest conversion of the
// repository in the cache is used. Throws WhisperError::modelsUnavailable
// with a one-line message.
ResolvedModel resolveModel(const std::string& reference, const ModelResolveOptions& options);

// The model folder an engine configuration names: `modelFolder`, or else
// `model` when the configuration downloads without a `modelRepo`, resolved
// as above when a checkpoint converter is installed; `modelFolder` as it is
// otherwise (the catalogue download then takes `model`).
std::optional<std::string> configuredModelFolder(const KestruneConfig& config);

}  // namespace kestrune
