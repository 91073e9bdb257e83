#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Platform/ML/SafeTensors.hpp"

namespace kestrune::tools {

class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decoder's cache must hold the start of a transcript (start, language,
// task, no-timestamps) and a timestamp, one text token and the closing
// timestamp and end token; anything shorter always decodes to nothing.
inline constexpr int64_t minimumCacheLength = 8;

struct ConvertOptions {
  platform::ml::TensorDType dtype = platform::ml::TensorDType::f16;
  // The decoder's linear weights and token embedding in 8 bits with a
  // float32 scale per output row (the encoder keeps `dtype`).
  bool int8Decoder = false;
  int64_t cacheLength = 224;  // decoder key/value cache positions
  // A folder with tokenizer.json (and its companions) to use instead of the
  // checkpoint's own; required for checkpoints without tokenizer files, such
  // as .pt files.
  std::filesystem::path tokenizerFolder;
  // False writes only the models when the checkpoint has no tokenizer files,
  // for tests and benchmarks that never decode text.
  bool requireTokenizer = true;
};

// Converts a Whisper checkpoint into `output`: MelSpectrogram.mlmodelc,
// AudioEncoder.mlmodelc, TextDecoder.mlmodelc, the tokenizer files and
// config.json. The checkpoint is a folder in the common layout (config.json,
// model.safetensors or a sharded model.safetensors.index.json in F32, F16 or
// BF16, optional generation_config.json and tokenizer files) or a .pt file of
// the model family's Python package. Files, dimensions, tokenizer and output
// folder are checked before anything is written (an output folder that is,
// contains or lies inside the checkpoint is refused), and a folder made by a
// conversion that fails later is removed again. Throws ConversionError naming
// the file and the fault.
void convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                       const ConvertOptions& options = {});

// One line saying what a conversion with these options stores, such as
// "encoder F16, decoder int8 (per-row scales)".
std::string weightsSummary(const ConvertOptions& options);

// Checks that a tokenizer.json can be read and parsed; throws ConversionError
// naming the file and, for broken JSON, the byte where it breaks.
void checkTokenizerFile(const std::filesystem::path& file);

}  // namespace kestrune::tools
