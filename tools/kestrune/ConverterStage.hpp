/*
 * Adapts the converter library's checkpoint conversion to the engine's CheckpointConverting
 * interface, using options fixed when the object is made.
 */
#pragma once

#include "Kestrune/Core/CheckpointConverting.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"

namespace kestrune::cli {

// The engine's checkpoint conversion done by the converter library.
class ConverterStage : public CheckpointConverting {
 public:
  explicit ConverterStage(tools::ConvertOptions options = {}) : options_(std::move(options)) {}

  std::string optionsKey() const override;
  int64_t vocabularySize(const std::filesystem::path& checkpoint) const override;
  void convert(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
               const std::optional<std::filesystem::path>& tokenizerFolder) const override;

 private:
  // Fixed at construction; convert copies it for each call.
  tools::ConvertOptions options_;
};

}  // namespace kestrune::cli
