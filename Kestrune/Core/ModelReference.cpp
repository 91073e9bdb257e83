/*
 * Turns the text a user gives for a model into a ModelReference. Text naming something that exists
 * on disk is classified by what it holds. Path-like text that does not exist is rejected. Any
 * other text is matched against the short-name table, lower-cased and with a leading
 * "openai_whisper-" or "whisper-" removed, and is then accepted as an org/name repository id if it
 * has that form. The same table supplies the list of names in the error message, and
 * repositorySlug flattens a repository id into one path component.
 */
#include "Kestrune/Core/ModelReference.hpp"

#include <algorithm>
#include <cctype>

#include "Kestrune/Utilities/WhisperError.hpp"

namespace kestrune {

namespace fs = std::filesystem;

// The table is built on the first call and kept for the rest of the program; its string_views
// point at literals, so they stay valid. "large-v3-turbo" and "turbo" map to the same repository.
const std::vector<std::pair<std::string_view, std::string_view>>& knownCheckpointNames() {
  static const std::vector<std::pair<std::string_view, std::string_view>> names{
      {"tiny", "openai/whisper-tiny"},
      {"tiny.en", "openai/whisper-tiny.en"},
      {"base", "openai/whisper-base"},
      {"base.en", "openai/whisper-base.en"},
      {"small", "openai/whisper-small"},
      {"small.en", "openai/whisper-small.en"},
      {"medium", "openai/whisper-medium"},
      {"medium.en", "openai/whisper-medium.en"},
      {"large-v1", "openai/whisper-large"},
      {"large-v2", "openai/whisper-large-v2"},
      {"large-v3", "openai/whisper-large-v3"},
      {"large-v3-turbo", "openai/whisper-large-v3-turbo"},
      {"turbo", "openai/whisper-large-v3-turbo"},
      {"distil-small.en", "distil-whisper/distil-small.en"},
      {"distil-medium.en", "distil-whisper/distil-medium.en"},
      {"distil-large-v2", "distil-whisper/distil-large-v2"},
      {"distil-large-v3", "distil-whisper/distil-large-v3"},
  };
  return names;
}

namespace {

// Only the shape of the text is judged here. Such text that does not exist on disk gets the "no
// model folder" error instead of being tried as a short name or a repository id.
bool looksLikePath(const std::string& text) {
  return text.starts_with("/") || text.starts_with("./") || text.starts_with("../") ||
         text.starts_with("~") || text == "." || text == ".." || text.ends_with(".pt");
}

// The checks run in order. Any regular file counts as a torch file whatever its extension. A
// folder holding a compiled or packaged TextDecoder is a model folder even if it also holds
// config.json. Failing that, config.json marks a checkpoint folder.
ModelReference localReference(const fs::path& path) {
  if (fs::is_regular_file(path)) return {ModelReference::Kind::torchFile, path, {}};
  if (fs::exists(path / "TextDecoder.mlmodelc") || fs::exists(path / "TextDecoder.mlpackage"))
    return {ModelReference::Kind::modelFolder, path, {}};
  if (fs::exists(path / "config.json")) return {ModelReference::Kind::checkpointFolder, path, {}};
  // Left to the engine, whose message names the missing model files.
  return {ModelReference::Kind::modelFolder, path, {}};
}

// Joins the short names with ", " in table order, for the error message of parseModelReference.
std::string knownNamesText() {
  std::string text;
  for (const auto& [name, repository] : knownCheckpointNames())
    text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

}  // namespace

ModelReference parseModelReference(const std::string& text) {
  std::error_code error;
  // The error_code overload stops a permission or I/O failure from throwing; such text then falls
  // through to the checks below as if it did not exist.
  if (!text.empty() && fs::exists(text, error)) return localReference(text);
  if (text.empty() || looksLikePath(text))
    throw WhisperError::modelsUnavailable("no model folder or checkpoint at \"" + text + "\"");
  // Matching uses a lower-cased copy, so "Whisper-Small" becomes "small" and maps to its
  // repository. The repository-id check below still sees the original text with its case.
  std::string name = text;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Each prefix is tested once, in this order, on what the previous test left.
  for (const std::string_view prefix : {"openai_whisper-", "whisper-"})
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
  for (const auto& [shortName, repository] : knownCheckpointNames())
    if (name == shortName)
      return {ModelReference::Kind::hubRepository, {}, std::string(repository)};
  // The id is returned exactly as typed, not in the lower-cased form used for matching.
  if (isRepositoryId(text)) return {ModelReference::Kind::hubRepository, {}, text};
  throw WhisperError::modelsUnavailable(
      "unknown model \"" + text + "\"; give one of " + knownNamesText() +
      ", a hub repository (org/name), a model folder, a checkpoint folder or a .pt file");
}

// Accepts exactly one slash with a non-empty plain part on each side. For example, "org/name"
// passes, while "org/a/b", "/name" and "org/.." fail.
bool isRepositoryId(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return false;
  for (const std::string_view part : {text.substr(0, slash), text.substr(slash + 1)}) {
    if (part.empty() || part == "." || part == "..") return false;
    const bool plain = std::all_of(part.begin(), part.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    if (!plain) return false;
  }
  return true;
}

std::string repositorySlug(std::string_view repository) {
  std::string slug(repository);
  // Each search starts from the beginning again; this ends because the replacement "--" holds no
  // slash.
  for (size_t at; (at = slug.find('/')) != std::string::npos;) slug.replace(at, 1, "--");
  return slug;
}

}  // namespace kestrune
