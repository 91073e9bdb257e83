/*
 * Finds a tokenizer for a model variant, looking first on disk and then on the hub. The search
 * list holds the hub's download folder for the variant, then the given folder, then any extra
 * paths. The first folder with a tokenizer.json is loaded. If no folder matches or loading fails,
 * the hub loader fetches into the download folder. When the hub also fails, the thrown error leads
 * with the local cause. One loadTokenizer overload binds the real hub fetch to the other, which
 * takes any loader.
 */
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Kestrune/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Kestrune/Utilities/TokenizerLoading.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/External/Hub/LanguageModelConfigurationFromHub.hpp"
#include "OrvaneCore/HubWrapper.hpp"
#include "OrvaneCore/Logging.hpp"

namespace kestrune::ModelUtilities {

namespace fs = std::filesystem;
using orvane::Logging;

namespace {

bool fileExists(const fs::path& path) {
  std::error_code error;
  // Errors such as denied permission count as "not found" rather than throwing.
  return fs::exists(path, error);
}

// Fetches the tokenizer repository into the hub client's folder. The
// client is made only here, when a download is needed: making it starts the
// network monitor and, in continuous integration, prints a line.
orvane::TokenizerWrapper fromHub(const std::optional<fs::path>& downloadBase,
                                 bool useBackgroundSession, const std::string& name) {
  // Builds the hub client from the same optional folder the caller gave.
  const orvane::HubApiWrapper hub(downloadBase, std::nullopt, std::nullopt, useBackgroundSession);
  return orvane::AutoTokenizerWrapper::from(
      orvane::LanguageModelConfigurationFromHub::fromHub(name, "main", hub.impl), true);
}

std::optional<fs::path> findLocalTokenizer(const std::vector<fs::path>& searchPaths) {
  // Order decides the winner: the first folder holding tokenizer.json is returned even if a later
  // one also has it.
  for (const fs::path& folder : searchPaths) {
    const fs::path file = folder / "tokenizer.json";
    const bool found = fileExists(file);
    Logging::debug("Checking for local tokenizer at " + file.string() + " - " +
                   (found ? "found" : "not found"));
    if (found) {
      Logging::debug("Found local tokenizer at " + folder.string());
      return folder;
    }
  }
  Logging::debug("No tokenizer found in any local search paths");
  return std::nullopt;
}

// Why the local tokenizer file cannot serve, in the words a user can act
// on: missing, unreadable, empty or where its JSON breaks.
std::string localProblem(const std::vector<fs::path>& searchPaths,
                         const std::optional<fs::path>& found, const std::string& loadError) {
  if (!found) {
    std::string places;
    for (const auto& folder : searchPaths) places += (places.empty() ? "" : ", ") + folder.string();
    return "no tokenizer.json in " + places;
  }
  const fs::path file = *found / "tokenizer.json";
  // Reopens the file to classify the failure in order: unreadable, empty, bad JSON, else the
  // original load error.
  std::ifstream in(file, std::ios::binary);
  if (!in) return file.string() + " is unreadable";
  if (in.peek() == std::ifstream::traits_type::eof()) return file.string() + " is empty";
  try {
    (void)nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error& error) {
    // The byte offset of the JSON parse error points the user to where the file breaks.
    return file.string() + " is invalid at byte " + std::to_string(error.byte);
  }
  return file.string() + " cannot be used: " + loadError;
}

}  // namespace

std::string_view tokenizerNameForVariant(ModelVariant variant) {
  switch (variant) {
    case ModelVariant::tiny: return "openai/whisper-tiny";
    case ModelVariant::tinyEn: return "openai/whisper-tiny.en";
    case ModelVariant::base: return "openai/whisper-base";
    case ModelVariant::baseEn: return "openai/whisper-base.en";
    case ModelVariant::small: return "openai/whisper-small";
    case ModelVariant::smallEn: return "openai/whisper-small.en";
    case ModelVariant::medium: return "openai/whisper-medium";
    case ModelVariant::mediumEn: return "openai/whisper-medium.en";
    case ModelVariant::large: return "openai/whisper-large";
    case ModelVariant::largev2: return "openai/whisper-large-v2";
    case ModelVariant::largev3: return "openai/whisper-large-v3";
  }
  // Reached only for values outside the listed variants.
  return "openai/whisper-base";
}

fs::path defaultDownloadBase() {
  const char* home = std::getenv("HOME");
  // Falls back to the working directory when HOME is unset or empty.
  const fs::path base = home && *home ? fs::path(home) : fs::current_path();
  return base / "Documents" / "huggingface";
}

std::shared_ptr<const WhisperTokenizer> loadTokenizer(
    ModelVariant variant, const std::optional<fs::path>& tokenizerFolder,
    const std::vector<fs::path>& additionalSearchPaths, bool useBackgroundSession) {
  return loadTokenizer(variant, tokenizerFolder, additionalSearchPaths, useBackgroundSession,
                       [&](const std::string& name, const fs::path&) {
                         return fromHub(tokenizerFolder, useBackgroundSession, name);
                       });
}

std::shared_ptr<const WhisperTokenizer> loadTokenizer(
    ModelVariant variant, const std::optional<fs::path>& tokenizerFolder,
    const std::vector<fs::path>& additionalSearchPaths, bool /*useBackgroundSession*/,
    const HubTokenizerLoader& hubLoader) {
  const std::string name(tokenizerNameForVariant(variant));
  // The given folder doubles as the download base; for example, base B and variant tiny give
  // B/models/openai/whisper-tiny.
  const fs::path downloadBase = tokenizerFolder.value_or(defaultDownloadBase());
  const fs::path hubTokenizerFolder = downloadBase / "models" / name;

  std::vector<fs::path> searchPaths{hubTokenizerFolder};
  // The given folder is also searched directly, for a tokenizer.json placed there without the
  // models/name layout.
  if (tokenizerFolder) searchPaths.push_back(*tokenizerFolder);
  searchPaths.insert(searchPaths.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

  const std::optional<fs::path> folder = findLocalTokenizer(searchPaths);
  std::string loadError;
  if (folder) {
    Logging::debug("Loading tokenizer from " + folder->string());
    try {
      return std::make_shared<WhisperTokenizerWrapper>(
          orvane::AutoTokenizerWrapper::from(*folder, true), *folder);
    } catch (const std::exception& error) {
      // Kept so the final error can report why the local file failed if the hub fails too.
      loadError = orvane::errorText(error);
      Logging::debug("Error loading local tokenizer: " + loadError);
    }
  }
  Logging::debug("Downloading tokenizer from Hub at " + hubTokenizerFolder.string());
  try {
    return std::make_shared<WhisperTokenizerWrapper>(hubLoader(name, hubTokenizerFolder),
                                                     hubTokenizerFolder);
  } catch (const std::exception& error) {
    // The local cause comes first: the hub is only the fallback that was
    // tried after it, and its network error alone would mislead.
    throw WhisperError::tokenizerUnavailable(localProblem(searchPaths, folder, loadError) +
                                             "; then tried the hub for " + name + ": " +
                                             orvane::errorText(error));
  }
}

}  // namespace kestrune::ModelUtilities
