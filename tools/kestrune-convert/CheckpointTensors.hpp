#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::tools {

// The weights of a checkpoint under the common layout's names without the
// "model." prefix ("decoder.layers.0.fc1.weight"), whatever file format holds
// them.
class CheckpointTensors {
 public:
  virtual ~CheckpointTensors() = default;
  // None when the checkpoint lacks the tensor.
  virtual std::optional<std::vector<int64_t>> shape(const std::string& name) const = 0;
  // The values as float32 in row-major order. Throws ConversionError.
  virtual std::vector<float> floats(const std::string& name) const = 0;
  // The file that holds the tensor, for messages.
  virtual std::string origin(const std::string& name) const = 0;
};

// The tensors of model.safetensors or of the shards that
// model.safetensors.index.json names, in F32, F16 or BF16.
std::unique_ptr<CheckpointTensors> openSafeTensorsCheckpoint(const std::filesystem::path& folder);

}  // namespace kestrune::tools
