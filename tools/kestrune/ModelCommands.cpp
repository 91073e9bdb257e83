/*
 * Carries out the download and models commands. runDownload either fetches compiled folders from a
 * catalogue repository or resolves a model reference through resolveToolModel, then prints the
 * folder. runModels deletes a cached model, lists a catalogue repository, or lists checkpoint
 * names and the contents of the local ModelCache. The cache root comes from `cacheDir` or the
 * default root; catalogue files go under the cache's hub folder unless a download base is given.
 * Failures reach the caller as CommandFailure, prefixed with the model name.
 */
#include "tools/kestrune/ModelCommands.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "Kestrune/Core/Kestrune.hpp"
#include "Kestrune/Core/ModelCache.hpp"
#include "Kestrune/Core/ModelReference.hpp"
#include "Kestrune/Core/ModelSupport.hpp"
#include "OrvaneCore/External/Hub/TransferProgress.hpp"
#include "OrvaneCore/HubWrapper.hpp"
#include "Platform/ML/ModelManifest.hpp"
#include "Platform/ML/WhisperLayers.hpp"
#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/DownloadDisplay.hpp"
#include "tools/kestrune/EngineSetup.hpp"

namespace kestrune::cli {

namespace {

std::filesystem::path cacheRoot(const std::optional<std::string>& cacheDir) {
  return cacheDir ? std::filesystem::path(*cacheDir) : defaultModelCacheRoot();
}

// Catalogue downloads live in the cache's hub folder unless told otherwise.
std::string catalogueBase(const std::optional<std::string>& downloadBase,
                          const std::optional<std::string>& cacheDir) {
  return downloadBase ? *downloadBase : ModelCache(cacheRoot(cacheDir)).hubFolder().string();
}

// The short name of the catalogue's recommendation ("openai_whisper-base"
// -> "base"), or "base" when it names no checkpoint.
std::string recommendedName() {
  const std::string recommended = Kestrune::recommendedModels().defaultModel;
  // Matches by prefix: "openai_whisper-base" maps to the checkpoint named "base".
  for (const auto& [name, repository] : knownCheckpointNames()) {
    if (recommended == "openai_whisper-" + std::string(name)) return std::string(name);
  }
  return "base";
}

int runCatalogueDownload(const DownloadSettings& settings, std::ostream& out, std::ostream& err) {
  const std::string base = catalogueBase(settings.downloadBase, settings.cacheDir);
  std::string model;
  if (settings.model) {
    model = *settings.model;
  } else {
    // The recommendation comes from the repository's remote config.
    model = Kestrune::recommendedRemoteModels(settings.repo, base, settings.token,
                                              std::string(Constants::defaultRemoteConfigName),
                                              settings.endpoint)
                .defaultModel;
    err << "kestrune: downloading the recommended model " << model << '\n';
  }
  // The mutex serializes the drawing and `shownPercent` in case progress is reported from more
  // than one thread.
  std::mutex drawing;
  int shownPercent = -1;
  const auto progress = [&](const orvane::TransferProgress& transfer) {
    if (!settings.progressBar) return;
    // Floor keeps 99.9% showing as 99 until the transfer is complete.
    const int percent = static_cast<int>(std::floor(transfer.fractionCompleted() * 100));
    std::lock_guard guard(drawing);
    // The line is redrawn only when the whole percent changes.
    if (percent == shownPercent) return;
    shownPercent = percent;
    // "\r\033[K" moves to the line start and erases it, so each figure replaces the last.
    err << "\r\033[K" << model << ": " << percent << "% downloaded" << std::flush;
  };
  std::filesystem::path folder;
  try {
    folder = Kestrune::download(model, base, false, settings.repo, settings.token,
                                settings.endpoint, progress);
  } catch (const std::exception& failure) {
    // Clears the progress line so the error starts on a clean line.
    if (settings.progressBar) err << "\r\033[K";
    throw CommandFailure("cannot download " + model + " from " + settings.repo + ": " +
                         describe(failure));
  }
  if (settings.progressBar) err << "\r\033[K";
  out << folder.string() << '\n';
  return 0;
}

int runCatalogueModels(const ModelsSettings& settings, std::ostream& out, std::ostream& err) {
  const std::string base = catalogueBase(settings.downloadBase, settings.cacheDir);
  const std::string endpoint = settings.endpoint;
  ModelSupport support = Kestrune::recommendedModels();
  std::vector<std::string> available = ModelUtilities::formatModelFiles(support.supported);
  // Offline keeps the built-in support and file list.
  if (!settings.offline) {
    try {
      // The catalogue fetch falls back quietly; asking for the file list
      // first tells whether the hub answered at all.
      const orvane::HubApiWrapper hub(base, settings.token,
                                      endpoint.empty() ? std::nullopt : std::optional(endpoint));
      // The result is discarded; only an exception matters here.
      hub.getFilenames({settings.repo, orvane::RepoType::models}, "main",
                       {std::string(Constants::defaultRemoteConfigName)});
      support = Kestrune::recommendedRemoteModels(settings.repo, base, settings.token,
                                                  std::string(Constants::defaultRemoteConfigName),
                                                  endpoint);
      available =
          Kestrune::fetchAvailableModels(settings.repo, {"*"}, base, settings.token,
                                         std::string(Constants::defaultRemoteConfigName), endpoint);
    } catch (const std::exception& failure) {
      // A failure after the catalogue fetch pairs the remote recommendation with the built-in file
      // list.
      err << "kestrune: the hub could not be reached for " << settings.repo << " ("
          << describe(failure) << "); showing the built-in list\n";
    }
  }
  const std::string device = Kestrune::deviceName();
  out << "device: " << (device.empty() ? "unknown" : device) << '\n'
      << "recommended: " << support.defaultModel << '\n'
      << "available:\n";
  for (const auto& name : available) out << "  " << name << '\n';
  return 0;
}

int removeCached(const ModelsSettings& settings, std::ostream& out) {
  const ModelCache cache(cacheRoot(settings.cacheDir));
  std::string name = *settings.remove;
  // A short name stands for its repository.
  if (!cache.find(name)) {
    try {
      const ModelReference reference = parseModelReference(name);
      // A hub reference is looked up by its repository; other kinds keep the name as typed.
      if (reference.kind == ModelReference::Kind::hubRepository) name = reference.repository;
    } catch (const std::exception&) {
      // Not a name either: reported below as nothing to remove.
    }
  }
  const auto removed = cache.remove(name);
  // Reported under the name as typed, not the repository it may have become.
  if (removed.empty())
    throw CommandFailure("no cached model " + *settings.remove + " in " + cache.root().string() +
                         "; `kestrune models` lists them");
  for (const auto& entry : removed) out << "removed " << entry << '\n';
  return 0;
}

}  // namespace

int runDownload(const DownloadSettings& settings, std::ostream& out, std::ostream& err) {
  if (settings.catalogue) return runCatalogueDownload(settings, out, err);
  // value_or's argument is evaluated first, so recommendedName runs even when a model is given.
  const std::string model = settings.model.value_or(recommendedName());
  if (!settings.model) err << "kestrune: downloading the recommended model " << model << '\n';
  // An empty endpoint is passed as none.
  ModelAccess access{settings.cacheDir, settings.token,
                     settings.endpoint.empty() ? std::nullopt : std::optional(settings.endpoint)};
  try {
    out << resolveToolModel(model, access, err, settings.progressBar).folder.string() << '\n';
  } catch (const CommandFailure& failure) {
    // Only CommandFailure is rewrapped with the model name; other exceptions pass through
    // unchanged.
    throw CommandFailure("cannot download " + model + ": " + failure.what());
  }
  return 0;
}

namespace {

// What the folder's decoder declares, for the listing; never fails it.
std::string decoderWeights(const std::filesystem::path& folder) {
  using platform::ml::ModelManifest;
  try {
    // Any failure to read or interpret the decoder manifest prints "unknown" instead of ending the
    // listing.
    return platform::ml::whisper::decoderWeightsText(
        ModelManifest::read(folder / "TextDecoder.mlmodelc" / ModelManifest::fileName));
  } catch (const std::exception&) {
    return "unknown";
  }
}

}  // namespace

int runModels(const ModelsSettings& settings, std::ostream& out, std::ostream& err) {
  if (settings.remove) return removeCached(settings, out);
  if (settings.catalogue) return runCatalogueModels(settings, out, err);
  const std::string device = Kestrune::deviceName();
  out << "device: " << (device.empty() ? "unknown" : device) << '\n'
      << "recommended: " << recommendedName() << '\n'
      << "available:\n";
  for (const auto& [name, repository] : knownCheckpointNames()) out << "  " << name << '\n';
  const ModelCache cache(cacheRoot(settings.cacheDir));
  const auto cached = cache.list();
  out << "cached in " << cache.modelsFolder().string() << ":" << (cached.empty() ? " none" : "")
      << '\n';
  for (const auto& model : cached) {
    const ModelSource& source = model.source;
    // A model from a repository shows "repository@" followed by the first 12 characters of its
    // commit; otherwise the checkpoint is shown.
    const std::string origin = source.repository.empty()
                                   ? source.checkpoint
                                   : source.repository + "@" + source.commit.substr(0, 12);
    out << "  " << model.name << "  " << byteText(static_cast<int64_t>(model.bytes)) << "  "
        << origin << "  " << source.options << "  decoder weights " << decoderWeights(model.folder)
        << '\n';
  }
  return 0;
}

}  // namespace kestrune::cli
