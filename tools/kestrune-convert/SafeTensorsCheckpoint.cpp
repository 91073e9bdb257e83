/*
 * Presents a folder's safetensors weights through CheckpointTensors by building one map from every
 * tensor name to the opened file that holds it. The constructor opens either the single
 * model.safetensors or each shard that the index's weight_map names. Lookups then try the name
 * with the "model." prefix before the bare name. Errors from the platform's safetensors reader
 * leave the constructor as ConversionError.
 */
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "Platform/ML/PlatformMLError.hpp"
#include "Platform/ML/SafeTensors.hpp"
#include "tools/kestrune-convert/CheckpointTensors.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"

namespace kestrune::tools {

namespace {

using platform::ml::SafeTensors;
using platform::ml::TensorInfo;

class SafeTensorsCheckpoint : public CheckpointTensors {
 public:
  explicit SafeTensorsCheckpoint(const std::filesystem::path& folder) {
    const auto single = folder / "model.safetensors";
    const auto index = folder / "model.safetensors.index.json";
    try {
      // The single file wins when both it and an index exist.
      if (std::filesystem::exists(single)) {
        add(SafeTensors::open(single));
      } else if (std::filesystem::exists(index)) {
        addShards(folder, index);
      } else {
        throw ConversionError(folder.string() +
                              ": no model.safetensors or model.safetensors.index.json");
      }
    } catch (const platform::ml::PlatformMLError& error) {
      throw ConversionError(error.what());
    }
  }

  std::optional<std::vector<int64_t>> shape(const std::string& name) const override {
    if (const auto* info = find(name)) return info->shape;
    return std::nullopt;
  }
  std::vector<float> floats(const std::string& name) const override {
    const TensorInfo* info = find(name);
    if (!info) throw ConversionError("The checkpoint lacks the tensor \"model." + name + "\"");
    // Bare 8-bit integers carry no scale: read as numbers they would be wrong.
    if (info->dtype == platform::ml::TensorDType::i8) {
      throw ConversionError(origin(name) + ": tensor \"" + name +
                            "\" is I8; checkpoints must hold F32, F16 or BF16 weights");
    }
    std::vector<float> values(static_cast<size_t>(info->count));
    // owner tries the same names in the same order as find, so it names the file whose entry info
    // came from.
    owner(name)->readFloats(*info, values);
    return values;
  }
  std::string origin(const std::string& name) const override {
    const auto* file = owner(name);
    // Without an owner, messages name the checkpoint in general.
    return file ? file->path().string() : "the checkpoint";
  }

 private:
  void addShards(const std::filesystem::path& folder, const std::filesystem::path& index) {
    nlohmann::json map;
    try {
      map = nlohmann::json::parse(std::ifstream(index));
    } catch (const nlohmann::json::exception& error) {
      throw ConversionError(index.string() + ": not valid JSON: " + error.what());
    }
    if (!map.contains("weight_map") || !map["weight_map"].is_object())
      throw ConversionError(index.string() + ": no \"weight_map\" object");
    std::map<std::string, std::shared_ptr<const SafeTensors>> shards;
    for (const auto& [name, file] : map["weight_map"].items()) {
      if (!file.is_string()) throw ConversionError(index.string() + ": bad entry " + name);
      const std::string shardName = file.get<std::string>();
      // Shard names must be bare file names, so every file opened lies directly in the folder.
      if (shardName.find('/') != std::string::npos || shardName.find('\\') != std::string::npos)
        throw ConversionError(index.string() + ": shard " + shardName + " lies outside");
      if (!std::filesystem::exists(folder / shardName))
        throw ConversionError(index.string() + ": the shard " + shardName + " is missing");
      // Many weight_map entries name the same shard; this map opens each shard once and shares it.
      auto& shard = shards[shardName];
      // Tensors come from each shard's own listing, not from the weight_map names, which only
      // choose the shards.
      if (!shard) add(shard = SafeTensors::open(folder / shardName));
    }
  }
  void add(const std::shared_ptr<const SafeTensors>& file) {
    // A name found in two files goes to the one added last. The shared_ptr keeps a shard open
    // while any name points at it.
    for (const auto& [name, info] : file->tensors()) owners_[name] = file;
  }
  const SafeTensors* owner(const std::string& name) const {
    // Prefixed first: "decoder.layers.0.fc1.weight" looks up "model.decoder.layers.0.fc1.weight"
    // and only then the bare name.
    for (const std::string& candidate : {"model." + name, name}) {
      const auto found = owners_.find(candidate);
      if (found != owners_.end()) return found->second.get();
    }
    return nullptr;
  }
  const TensorInfo* find(const std::string& name) const {
    for (const std::string& candidate : {"model." + name, name}) {
      const auto found = owners_.find(candidate);
      if (found != owners_.end()) return found->second->find(candidate);
    }
    return nullptr;
  }

  std::map<std::string, std::shared_ptr<const SafeTensors>> owners_;
};

}  // namespace

std::unique_ptr<CheckpointTensors> openSafeTensorsCheckpoint(const std::filesystem::path& folder) {
  return std::make_unique<SafeTensorsCheckpoint>(folder);
}

}  // namespace kestrune::tools
