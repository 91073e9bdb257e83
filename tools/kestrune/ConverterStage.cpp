/*
 * Carries out checkpoint conversion for the engine with one fixed set of converter options. The
 * resolver can use optionsKey to tell which options produced a converted model, vocabularySize to
 * read a checkpoint's vocabulary before converting it, and convert to write the converted model.
 */
#include "tools/kestrune/ConverterStage.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/kestrune-convert/TorchCheckpoint.hpp"

namespace kestrune::cli {

std::string ConverterStage::optionsKey() const {
  // Example: a dtype named "F16", int8Decoder on and cacheLength 448 give "f16-int8-c448".
  std::string dtype(platform::ml::tensorDTypeName(options_.dtype));
  std::transform(dtype.begin(), dtype.end(), dtype.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return dtype + (options_.int8Decoder ? "-int8" : "") + "-c" +
         std::to_string(options_.cacheLength);
}

int64_t ConverterStage::vocabularySize(const std::filesystem::path& checkpoint) const {
  // A folder checkpoint is read from its config.json; a missing "vocab_size" gives 0.
  if (std::filesystem::is_directory(checkpoint)) {
    try {
      return nlohmann::json::parse(std::ifstream(checkpoint / "config.json"))
          .value("vocab_size", int64_t{0});
    } catch (const nlohmann::json::exception& error) {
      throw tools::ConversionError((checkpoint / "config.json").string() +
                                   ": not valid JSON: " + error.what());
    }
  }
  const auto dims = tools::openTorchCheckpoint(checkpoint).dims;
  const auto found = dims.find("n_vocab");
  // A file checkpoint without "n_vocab" also gives 0.
  return found == dims.end() ? 0 : found->second;
}

void ConverterStage::convert(const std::filesystem::path& checkpoint,
                             const std::filesystem::path& output,
                             const std::optional<std::filesystem::path>& tokenizerFolder) const {
  // A copy is made so the per-call tokenizer folder never changes the stored options, which keeps
  // this const method usable for many calls.
  tools::ConvertOptions options = options_;
  if (tokenizerFolder) options.tokenizerFolder = *tokenizerFolder;
  tools::convertCheckpoint(checkpoint, output, options);
}

}  // namespace kestrune::cli
