#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// What a model name given by a user stands for.
struct ModelReference {
  enum class Kind {
    modelFolder,       // a folder with the converted models, used as it is
    checkpointFolder,  // a local checkpoint in the common layout, converted on first use
    torchFile,         // a local .pt file of the model family, converted on first use
    hubRepository,     // a checkpoint repository on the hub, fetched and converted
  };
  Kind kind = Kind::modelFolder;
  std::filesystem::path path;  // local kinds
  std::string repository;      // hubRepository: "openai/whisper-small"
};

// The short names and the hub repositories they stand for, in size order.
const std::vector<std::pair<std::string_view, std::string_view>>& knownCheckpointNames();

// Resolves, in this order: an existing local folder or file, a short name
// ("small", "large-v3-turbo", "distil-large-v3"; also "openai_whisper-small"),
// a repository id ("org/name"). Throws WhisperError::modelsUnavailable with a
// one-line message that lists the short names when nothing matches.
ModelReference parseModelReference(const std::string& text);

// "org/name" with letters, digits and "-_." in both parts, neither "." nor
// "..": the form of a hub repository id, safe to use as a relative path.
bool isRepositoryId(std::string_view text);

// "openai/whisper-small" -> "openai--whisper-small": a repository id as one
// path component.
std::string repositorySlug(std::string_view repository);

}  // namespace kestrune
