/*
 * Makes a usable model folder out of a parsed model reference. A model folder is used as it is. A
 * local checkpoint or .pt file is fingerprinted and converted once into the ModelCache. A hub
 * repository is pinned to the commit the hub reports for config.json on main; only the files a
 * conversion needs are fetched, checked against that commit and converted under a key made of
 * slug, commit and converter options. When the hub cannot be reached, or offline mode is set, the
 * newest cached conversion of that repository and options is used. Failures not already
 * WhisperErrors are wrapped into modelsUnavailable with one-line messages.
 */
#include "Kestrune/Core/ModelResolver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Kestrune/Core/Configurations.hpp"
#include "Kestrune/Core/ModelReference.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/External/Hub/HubClientError.hpp"
#include "OrvaneCore/HubWrapper.hpp"
#include "OrvaneCore/TypedError.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

using orvane::HubClientError;

// Files next to the weights that a conversion reads or carries along.
constexpr const char* companionFiles[] = {"generation_config.json",
                                          "preprocessor_config.json",
                                          "tokenizer.json",
                                          "tokenizer_config.json",
                                          "vocab.json",
                                          "merges.txt",
                                          "special_tokens_map.json",
                                          "added_tokens.json",
                                          "normalizer.json"};

// TypedError carries its own description; for any other exception what() is used.
std::string message(const std::exception& error) {
  if (const auto* typed = dynamic_cast<const orvane::TypedError*>(&error))
    return typed->errorDescription();
  return error.what();
}

// Offline mode is on only when a variable is exactly "1"; other values, such as "true", leave it
// off.
bool offlineFromEnvironment() {
  for (const char* name : {"HF_HUB_OFFLINE", "KESTRUNE_OFFLINE"}) {
    const char* value = std::getenv(name);
    if (value && std::string_view(value) == "1") return true;
  }
  return false;
}

void tell(const ModelResolveOptions& options, const std::string& line) {
  if (options.notice) options.notice(line);
}

// The converter is required for every kind but a model folder; without one this fails before the
// cache or the hub is touched.
const CheckpointConverting& converterOf(const ModelResolveOptions& options,
                                        const std::string& what) {
  if (!options.converter)
    throw WhisperError::modelsUnavailable(what +
                                          " is a checkpoint, and this program cannot convert "
                                          "checkpoints; convert it with kestrune-convert first");
  return *options.converter;
}

// With offline false the hub is queried even if its own routing would consider the network down;
// the callers handle the fallback to the cache themselves.
orvane::HubApiWrapper hubFor(const ModelCache& cache, const ModelResolveOptions& options,
                             bool offline) {
  orvane::HubApiWrapper hub(cache.hubFolder(), options.token, options.endpoint);
  // The resolver tries the hub and falls back to the cache itself, so the
  // route table's guess about the network is not asked.
  hub.impl.useOfflineMode = offline;
  return hub;
}

// Size and modification time of the files a conversion reads, with the
// checkpoint's path: a changed checkpoint converts again.
std::string localFingerprint(const fs::path& checkpoint) {
  std::ostringstream text;
  // The resolved absolute path comes first, so the same files found under another path give a
  // different key.
  text << fs::weakly_canonical(fs::absolute(checkpoint)).string();
  const auto add = [&](const fs::path& file) {
    // A file whose size or time cannot be read still adds its entry; the error is ignored, not
    // thrown.
    std::error_code error;
    text << '|' << file.filename().string() << ':' << fs::file_size(file, error) << ':'
         << fs::last_write_time(file, error).time_since_epoch().count();
  };
  if (fs::is_regular_file(checkpoint)) {
    add(checkpoint);
  } else {
    // An unreadable folder yields a fingerprint of the path alone rather than an error.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(checkpoint, error))
      if (entry.is_regular_file()) add(entry.path());
  }
  std::ostringstream hex;
  // std::hash is not guaranteed to be stable across builds, so a different build may convert the
  // same checkpoint again under a new key.
  hex << std::hex << std::hash<std::string>{}(text.str());
  return hex.str();
}

// The tokenizer files for a .pt file, which carries none: those of the
// official repository with the same vocabulary, from the hub or its cache.
fs::path tokenizerForVocabulary(int64_t vocabulary, const ModelCache& cache,
                                const ModelResolveOptions& options) {
  // The repository is chosen only from the vocabulary size: one exact value picks the English-only
  // tiny repository, values at or above the second constant pick large-v3, and any other value
  // picks tiny.
  const std::string repository = vocabulary == 51864   ? "openai/whisper-tiny.en"
                                 : vocabulary >= 51866 ? "openai/whisper-large-v3"
                                                       : "openai/whisper-tiny";
  const orvane::Repo repo{repository, orvane::RepoType::models};
  // The two entries skipped, generation_config.json and preprocessor_config.json, are not
  // tokenizer files; the list starts at tokenizer.json.
  const std::vector<std::string> files(std::begin(companionFiles) + 2, std::end(companionFiles));
  const bool offline = options.offline || offlineFromEnvironment();
  // The hub is tried first, unless offline mode is set, and then the cache alone. If both fail,
  // the message reports the first error, since the second is only the cache miss.
  try {
    return hubFor(cache, options, offline).snapshot(repo, "main", files);
  } catch (const std::exception& online) {
    try {
      return hubFor(cache, options, true).snapshot(repo, "main", files);
    } catch (const std::exception&) {
      throw WhisperError::modelsUnavailable(
          "a .pt file carries no tokenizer, and the tokenizer files of " + repository +
          " could not be fetched: " + message(online));
    }
  }
}

ResolvedModel resolveLocal(const ModelReference& reference, const ModelCache& cache,
                           const ModelResolveOptions& options) {
  const CheckpointConverting& converter = converterOf(options, reference.path.string());
  const std::string fingerprint = localFingerprint(reference.path);
  // For example, /m/small.pt with fingerprint 3fa2 gives "local--small--3fa2-" followed by the
  // options key. Changing the file or the converter options therefore makes a new entry.
  const std::string key = "local--" + reference.path.stem().string() + "--" + fingerprint + "-" +
                          converter.optionsKey();
  // A cache hit returns before the tokenizer fetch and the conversion, so a converted .pt file
  // needs no network.
  if (auto cached = cache.find(key)) return {cached->folder, cached->source};
  std::optional<fs::path> tokenizer;
  // Only a .pt file needs outside tokenizer files; a checkpoint folder is converted with its own.
  if (reference.kind == ModelReference::Kind::torchFile)
    tokenizer = tokenizerForVocabulary(converter.vocabularySize(reference.path), cache, options);
  tell(options,
       "converting " + reference.path.string() + " into " + (cache.modelsFolder() / key).string());
  // The repository slot stays empty for a local source, and the fingerprint takes the slot where a
  // hub source keeps its commit.
  ModelSource source{"", fingerprint, fs::weakly_canonical(fs::absolute(reference.path)).string(),
                     converter.optionsKey()};
  const fs::path folder = cache.install(key, source, [&](const fs::path& output) {
    converter.convert(reference.path, output, tokenizer);
  });
  // The source is read back from the cache so that the result matches what install recorded.
  return {folder, cache.find(key)->source};
}

// The files of one commit that a conversion needs: config.json, the
// safetensors weights (one file or the shards of the index) and the
// companions present. Other weight formats are never fetched.
std::vector<std::string> filesToFetch(const orvane::HubApiWrapper& hub, const orvane::Repo& repo,
                                      const std::string& commit) {
  // The listing is of the pinned commit, so the files chosen all exist at that revision.
  const auto names = hub.getFilenames(repo, commit, {});
  const std::set<std::string> present(names.begin(), names.end());
  if (!present.contains("config.json"))
    throw WhisperError::modelsUnavailable(repo.id +
                                          " has no config.json; it is not a checkpoint in the "
                                          "common layout");
  std::vector<std::string> files{"config.json"};
  // A single model.safetensors is preferred; the sharded index is read only when it is absent.
  if (present.contains("model.safetensors")) {
    files.push_back("model.safetensors");
  } else if (present.contains("model.safetensors.index.json")) {
    // The index is fetched on its own first, because the shard names come only from its
    // weight_map.
    const fs::path folder = hub.snapshot(repo, commit, {"model.safetensors.index.json"});
    std::set<std::string> shards;
    try {
      const auto index =
          nlohmann::json::parse(std::ifstream(folder / "model.safetensors.index.json"));
      // The set removes duplicates, since many tensors share one shard, and keeps the shards in
      // sorted order.
      for (const auto& [tensor, shard] : index.at("weight_map").items())
        shards.insert(shard.get<std::string>());
    } catch (const nlohmann::json::exception& error) {
      throw WhisperError::modelsUnavailable(repo.id + ": model.safetensors.index.json is broken (" +
                                            error.what() + ")");
    }
    files.push_back("model.safetensors.index.json");
    for (const auto& shard : shards) {
      // A shard must appear in the commit's listing and contain no slash, so the index cannot name
      // a file in another folder.
      if (!present.contains(shard) || shard.find('/') != std::string::npos)
        throw WhisperError::modelsUnavailable(repo.id + ": the shard " + shard +
                                              " named by model.safetensors.index.json is missing");
      files.push_back(shard);
    }
  } else {
    throw WhisperError::modelsUnavailable(
        repo.id +
        " has no safetensors weights (model.safetensors); other weight formats are "
        "not read");
  }
  // Companions are appended in table order, and only those the commit has; a missing tokenizer
  // file is not an error here.
  for (const char* name : companionFiles)
    if (present.contains(name)) files.emplace_back(name);
  return files;
}

void download(const orvane::HubApiWrapper& hub, const orvane::Repo& repo, const std::string& commit,
              const std::vector<std::string>& files, const ModelResolveOptions& options) {
  // The sizes come from the file metadata before any transfer. A file whose size is unknown counts
  // as 0, so the total can be below the real size.
  std::vector<int64_t> sizes;
  int64_t total = 0;
  for (const auto& file : files) {
    const auto metadata = hub.impl.getFileMetadata(hub.impl.fileAddress(repo, commit, file));
    sizes.push_back(metadata.size.value_or(0));
    total += sizes.back();
  }
  int64_t done = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // bytesDone is cumulative over all files. For example, with files of 10 and 20 bytes and 5
    // bytes of the second one received, the report is 15 of 30.
    CheckpointDownloadProgress progress{files[i], done, total, std::nullopt};
    hub.snapshot(repo, commit, {files[i]}, [&](const orvane::TransferProgress& transfer) {
      progress.bytesDone = done + transfer.bytes().fileCompleted;
      progress.bytesPerSecond = transfer.throughput();
      if (options.progress) options.progress(progress);
    });
    // The counter advances by the metadata size, not by the bytes received.
    done += sizes[i];
  }
  // Pinning the commit keeps weights and tokenizer of one revision; the
  // records say so, or the copy is not used.
  for (const auto& file : files) {
    const auto record =
        hub.impl.readDownloadMetadata(hub.impl.metadataLocation(repo) / (file + ".metadata"));
    if (!record || record->commitHash != commit)
      throw WhisperError::modelsUnavailable(repo.id + ": " + file + " does not come from commit " +
                                            commit);
  }
}

// True when the hub replied and refused, with the file not found or a token required. For these
// errors resolveHub does not fall back to the cache.
bool hubAnswered(const std::exception& error) {
  const auto* hub = dynamic_cast<const HubClientError*>(&error);
  return hub && (hub->kind() == HubClientError::Case::fileNotFound ||
                 hub->kind() == HubClientError::Case::authorizationRequired);
}

ResolvedModel fromCache(const std::string& repository, const ModelCache& cache,
                        const std::string& optionsKey, const std::string& why) {
  // latestFor picks the newest conversion of this repository with these options, whatever its
  // commit.
  const auto cached = cache.latestFor(repository, optionsKey);
  if (!cached)
    throw WhisperError::modelsUnavailable(why + ", and no conversion of " + repository +
                                          " is cached in " + cache.modelsFolder().string());
  return {cached->folder, cached->source};
}

ResolvedModel resolveHub(const std::string& repository, const ModelCache& cache,
                         const ModelResolveOptions& options) {
  const CheckpointConverting& converter = converterOf(options, repository);
  const std::string optionsKey = converter.optionsKey();
  // Offline mode skips the network entirely, even when a newer commit might exist.
  if (options.offline || offlineFromEnvironment())
    return fromCache(repository, cache, optionsKey, "offline");
  const auto hub = hubFor(cache, options, false);
  const orvane::Repo repo{repository, orvane::RepoType::models};
  std::string commit;
  try {
    // The commit is taken from the metadata of config.json on main. One request both tests that
    // the hub can be reached and pins the revision for every later step.
    commit = hub.impl.getFileMetadata(hub.impl.fileAddress(repo, "main", "config.json"))
                 .commitHash.value_or("");
  } catch (const std::exception& error) {
    if (hubAnswered(error))
      throw WhisperError::modelsUnavailable(repository + " is not on the hub at " +
                                            hub.impl.endpoint + " or needs a token (" +
                                            message(error) + ")");
    const std::string why =
        "the hub at " + hub.impl.endpoint + " could not be reached (" + message(error) + ")";
    ResolvedModel cached = fromCache(repository, cache, optionsKey, why);
    tell(options, why + "; using the cached conversion of " + repository + " at commit " +
                      cached.source->commit);
    return cached;
  }
  if (commit.empty())
    throw WhisperError::modelsUnavailable("the hub named no commit for " + repository);
  // For example, "org/name" at commit abcdef1234567890 gives "org--name--abcdef123456-" followed
  // by the options key. The commit is cut to its first 12 characters.
  const std::string key =
      repositorySlug(repository) + "--" + commit.substr(0, 12) + "-" + optionsKey;
  if (auto cached = cache.find(key)) return {cached->folder, cached->source};
  try {
    download(hub, repo, commit, filesToFetch(hub, repo, commit), options);
  } catch (const WhisperError&) {
    throw;
  } catch (const std::exception& error) {
    throw WhisperError::modelsUnavailable("cannot download " + repository + ": " + message(error));
  }
  tell(options, "converting " + repository + " at commit " + commit.substr(0, 12));
  // The conversion reads the repository's files from the hub cache, where download placed them.
  const fs::path checkpoint = hub.localRepoLocation(repo);
  const fs::path folder =
      cache.install(key, ModelSource{repository, commit, "", optionsKey},
                    [&](const fs::path& output) { converter.convert(checkpoint, output, {}); });
  return {folder, cache.find(key)->source};
}

}  // namespace

// A model folder returns at once, with no cache, converter or network.
ResolvedModel resolveModel(const std::string& text, const ModelResolveOptions& options) {
  const ModelReference reference = parseModelReference(text);
  if (reference.kind == ModelReference::Kind::modelFolder) return {reference.path, std::nullopt};
  // A cache root absent from the options falls back to defaultModelCacheRoot().
  const ModelCache cache(options.cacheRoot.value_or(defaultModelCacheRoot()));
  try {
    if (reference.kind == ModelReference::Kind::hubRepository)
      return resolveHub(reference.repository, cache, options);
    return resolveLocal(reference, cache, options);
  } catch (const WhisperError&) {
    throw;
  } catch (const std::exception& error) {
    throw WhisperError::modelsUnavailable("cannot prepare " + text + ": " + message(error));
  }
}

std::optional<std::string> configuredModelFolder(const KestruneConfig& config) {
  // Without a converter nothing is resolved, and modelFolder is returned as it is, possibly empty.
  if (!config.checkpointConverter) return config.modelFolder;
  const bool modelIsReference = config.download && !config.modelRepo && config.model;
  const std::optional<std::string> reference =
      config.modelFolder ? config.modelFolder : (modelIsReference ? config.model : std::nullopt);
  if (!reference) return config.modelFolder;
  // offline, progress and notice are left unset, so only the environment variables can make this
  // call offline, and it reports nothing while it works.
  ModelResolveOptions options;
  if (config.modelCacheDir) options.cacheRoot = *config.modelCacheDir;
  options.token = config.modelToken;
  options.endpoint = config.modelEndpoint;
  options.converter = config.checkpointConverter;
  return resolveModel(*reference, options).folder.string();
}

}  // namespace kestrune
