#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune {

// The stage that turns a Whisper checkpoint (a folder in the common layout
// or a .pt file) into a model folder. The engine only decides when to
// convert and where the result goes; the conversion itself is installed by
// the programs that offer it, so the engine carries no weight-writing code.
class CheckpointConverting {
 public:
  virtual ~CheckpointConverting() = default;
  // A short text of the options that shape the converted folder
  // ("f16-c224"); folders converted with other options are kept apart.
  virtual std::string optionsKey() const = 0;
  // The vocabulary size of a checkpoint that carries no tokenizer files
  // (.pt), so that matching tokenizer files can be found for it.
  virtual int64_t vocabularySize(const std::filesystem::path& checkpoint) const = 0;
  // Writes the model folder `output`, taking the tokenizer files from
  // `tokenizerFolder` when given. Throws with a one-line message.
  virtual void convert(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                       const std::optional<std::filesystem::path>& tokenizerFolder) const = 0;
};

}  // namespace kestrune
