/*
 * Opens a framework checkpoint zip and exposes its Whisper weights through CheckpointTensors under
 * the common names. openTorchCheckpoint finds the archive's one data.pkl, parses it with
 * readPickle and copies the integer dims. It then checks each state-dict tensor against its record
 * before renaming it with commonTensorName. TorchTensors keeps the archive and these views, and
 * reads raw bytes from the records only when floats is called, converting half and bfloat16 to
 * float32.
 */
#include "tools/kestrune-convert/TorchCheckpoint.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/ML/Float16Conversion.hpp"
#include "tools/kestrune-convert/PickleReader.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-convert/ZipArchive.hpp"

namespace kestrune::tools {

namespace {

using Kind = PickleValue::Kind;

std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(name.substr(start, dot - start));
  parts.push_back(name.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string name;
  // The inverse of split: a dot goes before every part but the first.
  for (const auto& part : parts) name += (name.empty() ? "" : ".") + part;
  return name;
}

size_t elementSize(const std::string& storageType) {
  if (storageType == "HalfStorage" || storageType == "BFloat16Storage") return 2;
  if (storageType == "FloatStorage") return 4;
  // Zero marks a storage type the reader cannot convert. checkedTensor refuses such tensors, so
  // floats only sees 2 or 4.
  return 0;
}

class TorchTensors : public CheckpointTensors {
 public:
  TorchTensors(std::filesystem::path file, std::unique_ptr<ZipArchive> archive, std::string prefix,
               std::map<std::string, PickledTensor> tensors)
      : file_(std::move(file)),
        archive_(std::move(archive)),
        prefix_(std::move(prefix)),
        tensors_(std::move(tensors)) {}

  std::optional<std::vector<int64_t>> shape(const std::string& name) const override {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) return std::nullopt;
    return found->second.shape;
  }

  std::vector<float> floats(const std::string& name) const override {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) throw ConversionError(file_.string() + ": no tensor " + name);
    const PickledTensor& tensor = found->second;
    const size_t size = elementSize(tensor.storageType);
    size_t count = 1;
    // The shape was bounded by the record's size in checkedTensor, so this product cannot
    // overflow.
    for (const int64_t extent : tensor.shape) count *= static_cast<size_t>(extent);
    std::vector<char> raw(count * size);
    {
      // The archive is shared by every call of this const method; the lock lets only one call read
      // it at a time.
      std::lock_guard guard(archiveLock_);
      // The offset counts elements, so it is scaled by the element size: offset 3 in a HalfStorage
      // starts at byte 6.
      archive_->readRange(prefix_ + "data/" + tensor.storageKey,
                          static_cast<uint64_t>(tensor.offset) * size, raw.size(), raw.data());
    }
    std::vector<float> values(count);
    if (tensor.storageType == "FloatStorage") {
      std::memcpy(values.data(), raw.data(), raw.size());
    } else if (tensor.storageType == "HalfStorage") {
      platform::ml::convertFloat16ToFloat32(
          reinterpret_cast<const platform::ml::Float16*>(raw.data()), values.data(), count);
    } else {
      platform::ml::convertBFloat16ToFloat32(reinterpret_cast<const uint16_t*>(raw.data()),
                                             values.data(), count);
    }
    return values;
  }

  std::string origin(const std::string&) const override { return file_.string(); }

 private:
  std::filesystem::path file_;
  mutable std::mutex archiveLock_;
  std::unique_ptr<ZipArchive> archive_;
  std::string prefix_;
  std::map<std::string, PickledTensor> tensors_;
};

// The one "<folder>/data.pkl" of the archive, as the prefix of its records.
std::string recordPrefix(const ZipArchive& archive, const std::filesystem::path& file) {
  std::string prefix;
  int found = 0;
  for (const auto& [name, entry] : archive.entries()) {
    const size_t slash = name.find('/');
    // Only the part after the first slash is compared: "archive/data.pkl" yields the prefix
    // "archive/", while "a/b/data.pkl" does not count.
    if (slash != std::string::npos && name.substr(slash + 1) == "data.pkl") {
      prefix = name.substr(0, slash + 1);
      ++found;
    }
  }
  // Zero matches and several matches are both refused, so the prefix is never ambiguous.
  if (found != 1)
    throw ConversionError(file.string() +
                          ": not a framework checkpoint (no single <folder>/data.pkl record)");
  return prefix;
}

bool contiguous(const PickledTensor& tensor) {
  if (tensor.stride.size() != tensor.shape.size()) return false;
  int64_t expected = 1;
  for (size_t i = tensor.shape.size(); i-- > 0;) {
    // Row-major check from the last axis: shape [2, 3] needs stride [3, 1]. Axes of extent 1 may
    // carry any stride, since no step ever uses it.
    if (tensor.shape[i] != 1 && tensor.stride[i] != expected) return false;
    expected *= tensor.shape[i];
  }
  return true;
}

PickledTensor checkedTensor(const PickleValue& value, const std::string& name,
                            const ZipArchive& archive, const std::string& prefix,
                            const std::filesystem::path& file) {
  const auto fault = [&](const std::string& what) {
    return ConversionError(file.string() + ": tensor " + name + " " + what);
  };
  if (value.kind != Kind::tensor) throw fault("is not a tensor");
  const PickledTensor& tensor = value.tensor;
  const size_t size = elementSize(tensor.storageType);
  if (size == 0) throw fault("has the unsupported storage " + tensor.storageType);
  // Only plain contiguous views are accepted, so floats can read count elements straight from the
  // offset.
  if (tensor.offset < 0 || !contiguous(tensor)) throw fault("is not a contiguous view");
  const auto record = archive.entries().find(prefix + "data/" + tensor.storageKey);
  if (record == archive.entries().end())
    throw fault("names the missing record data/" + tensor.storageKey);
  // Counted against the record's elements, so that no product can overflow.
  const uint64_t available = record->second.size / size;
  uint64_t count = 1;
  for (const int64_t extent : tensor.shape) {
    if (extent < 0) throw fault("has a negative size");
    // Divides before multiplying. With a 24-byte FloatStorage record, available is 6, and shape
    // [2, 4] fails at the second axis because 2 > 6 / 4. An extent of 0 skips the check and makes
    // count 0.
    if (extent > 0 && count > available / static_cast<uint64_t>(extent))
      throw fault("is larger than its record data/" + tensor.storageKey);
    count *= static_cast<uint64_t>(extent);
  }
  // Since count <= available is tested first, available - count cannot wrap. Shape [2, 3] in that
  // record allows only offset 0.
  if (count > available || static_cast<uint64_t>(tensor.offset) > available - count)
    throw fault("reaches past the end of its record data/" + tensor.storageKey);
  return tensor;
}

}  // namespace

std::string commonTensorName(const std::string& original) {
  static const std::map<std::string, std::string> simple{
      {"encoder.positional_embedding", "encoder.embed_positions.weight"},
      {"decoder.positional_embedding", "decoder.embed_positions.weight"},
      {"decoder.token_embedding.weight", "decoder.embed_tokens.weight"}};
  // Whole-name renames come first. Other names are rewritten part by part, and unknown parts pass
  // through unchanged.
  if (const auto found = simple.find(original); found != simple.end()) return found->second;
  static const std::map<std::string, std::string> blockParts{
      {"attn", "self_attn"},
      {"cross_attn", "encoder_attn"},
      {"attn_ln", "self_attn_layer_norm"},
      {"cross_attn_ln", "encoder_attn_layer_norm"},
      {"mlp_ln", "final_layer_norm"}};
  static const std::map<std::string, std::string> projections{
      {"query", "q_proj"}, {"key", "k_proj"}, {"value", "v_proj"}, {"out", "out_proj"}};
  std::vector<std::string> parts = split(original);
  if (parts.size() == 3 && parts[1] == "ln_post") parts[1] = "layer_norm";
  if (parts.size() == 3 && parts[0] == "decoder" && parts[1] == "ln") parts[1] = "layer_norm";
  // "encoder.blocks.0.attn.query.weight" becomes "encoder.layers.0.self_attn.q_proj.weight", and
  // "decoder.blocks.1.mlp.2.bias" becomes "decoder.layers.1.fc2.bias".
  if (parts.size() >= 5 && parts[1] == "blocks") {
    parts[1] = "layers";
    if (parts[3] == "mlp" && (parts[4] == "0" || parts[4] == "2")) {
      parts[3] = parts[4] == "0" ? "fc1" : "fc2";
      parts.erase(parts.begin() + 4);
    } else if (const auto found = blockParts.find(parts[3]); found != blockParts.end()) {
      // Only the attention modules hold query, key, value and out projections, so "attn_ln.weight"
      // keeps its last part.
      const bool attention = parts[3] == "attn" || parts[3] == "cross_attn";
      parts[3] = found->second;
      if (attention && projections.contains(parts[4])) parts[4] = projections.at(parts[4]);
    }
  }
  return join(parts);
}

TorchCheckpoint openTorchCheckpoint(const std::filesystem::path& file) {
  auto archive = std::make_unique<ZipArchive>(file);
  const std::string prefix = recordPrefix(*archive, file);
  const PickleDocument document = readPickle(archive->read(prefix + "data.pkl"));
  const PickleValue* root = document.root;
  const PickleValue* dims = root->kind == Kind::dict ? root->member("dims") : nullptr;
  const PickleValue* state = root->kind == Kind::dict ? root->member("model_state_dict") : nullptr;
  // root is never null, since readPickle returns only after STOP leaves one value.
  if (!dims || dims->kind != Kind::dict || !state || state->kind != Kind::dict)
    throw ConversionError(file.string() +
                          ": not a Whisper checkpoint (no \"dims\" and \"model_state_dict\")");
  TorchCheckpoint checkpoint;
  // Only text keys with integer values are kept; other dims entries are dropped without a message.
  for (const auto& [key, value] : dims->entries) {
    if (key->kind == Kind::text && value->kind == Kind::integer)
      checkpoint.dims[key->text] = value->integer;
  }
  std::map<std::string, PickledTensor> tensors;
  for (const auto& [key, value] : state->entries) {
    if (key->kind != Kind::text) throw ConversionError(file.string() + ": a tensor without name");
    // Tensors are checked under their original name, for messages, and stored under the common
    // one. If two originals map to one common name, the later one is kept.
    tensors[commonTensorName(key->text)] = checkedTensor(*value, key->text, *archive, prefix, file);
  }
  checkpoint.tensors =
      std::make_unique<TorchTensors>(file, std::move(archive), prefix, std::move(tensors));
  return checkpoint;
}

}  // namespace kestrune::tools
