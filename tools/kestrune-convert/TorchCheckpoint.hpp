#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tools/kestrune-convert/CheckpointTensors.hpp"

namespace kestrune::tools {

// A checkpoint of the model family's own Python package (NAME.pt): a zip
// archive with data.pkl, a pickle of {"dims": {...}, "model_state_dict":
// {...}}, and the tensor storages under data/.
struct TorchCheckpoint {
  std::map<std::string, int64_t> dims;  // n_mels, n_vocab, n_audio_state, ...
  // Renamed to the common layout on the way in.
  std::unique_ptr<CheckpointTensors> tensors;
};

// Throws ConversionError naming the file and what is wrong with it.
TorchCheckpoint openTorchCheckpoint(const std::filesystem::path& file);

// The common layout's name (without "model.") of a tensor of the original
// layout ("decoder.blocks.3.cross_attn.query.weight" ->
// "decoder.layers.3.encoder_attn.q_proj.weight"); the name itself when no
// rule applies.
std::string commonTensorName(const std::string& original);

}  // namespace kestrune::tools
