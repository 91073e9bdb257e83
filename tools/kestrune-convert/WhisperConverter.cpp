/*
 * Turns a Whisper checkpoint into an output folder holding three model folders: a mel spectrogram
 * front end, an audio encoder and a text decoder. Each model folder gets a manifest and a
 * safetensors weights file, and the tokenizer and config JSON files are copied beside them. The
 * checkpoint can be a folder in the common layout or a .pt file. convertCheckpoint does every
 * check first: the options, the output path, the dimensions, the tokenizer, the tensor names and
 * shapes, and the tied output projection. Only then does writeModelFolder write anything.
 * TensorList records the tensors each model needs, checks all of them against the Checkpoint, then
 * writes them, rounding linear weights to 8 bits when asked. If writing fails, an output folder
 * that this call created is removed.
 */
#include "tools/kestrune-convert/WhisperConverter.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "Platform/ML/Int8Kernels.hpp"
#include "Platform/ML/ModelManifest.hpp"
#include "Platform/ML/PlatformMLError.hpp"
#include "Platform/ML/WhisperLayers.hpp"
#include "tools/kestrune-convert/CheckpointTensors.hpp"
#include "tools/kestrune-convert/MelFilterBank.hpp"
#include "tools/kestrune-convert/OfficialModels.hpp"
#include "tools/kestrune-convert/TorchCheckpoint.hpp"

namespace kestrune::tools {

namespace {

using nlohmann::json;
using platform::ml::MLFeatureDescription;
using platform::ml::MLFeatureType;
using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelManifest;
using platform::ml::TensorDType;
using platform::ml::TensorToWrite;

// The number of audio samples between successive mel columns. Together with the mel output of 2 ×
// frames columns, it fixes the length of the audio input.
constexpr int64_t hopLength = 160;

// Errors from opening or parsing are turned into ConversionError, so callers only ever see that
// one type, and it names the file.
json readJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw ConversionError(file.string() + ": the file is missing or unreadable");
  try {
    return json::parse(in);
  } catch (const json::exception& error) {
    throw ConversionError(file.string() + ": not valid JSON: " + error.what());
  }
}

// The model sizes, read either from config.json or from a .pt file's dims. Both the encoder and
// the decoder use the single width.
struct Dimensions {
  int64_t width, encoderLayers, decoderLayers, encoderHeads, decoderHeads, mels, vocabulary,
      sourcePositions, targetPositions;
};

// This is the one rule both readers share. For example, a width of 384 with 6 heads gives 64 per
// head, but 384 with 5 heads is refused. Both callers reject zero head counts first, so the modulo
// never divides by zero.
void checkDimensions(const Dimensions& d, const std::string& source) {
  if (d.width % d.encoderHeads != 0 || d.width % d.decoderHeads != 0) {
    throw ConversionError(source + ": d_model does not split into the attention heads");
  }
}

Dimensions readDimensions(const std::filesystem::path& file) {
  const json config = readJson(file);
  if (!config.is_object()) throw ConversionError(file.string() + ": not a JSON object");
  // model_type is optional: a config without it passes, and only a present, different value is
  // refused.
  if (config.contains("model_type") && config["model_type"] != "whisper") {
    throw ConversionError(file.string() + ": the model type is " + config["model_type"].dump() +
                          ", not \"whisper\"");
  }
  // Refuses a missing key, a non-integer (512.0 fails) and zero or negative values, so later shape
  // arithmetic only sees positive sizes.
  const auto integer = [&](const char* key) {
    const auto found = config.find(key);
    if (found == config.end() || !found->is_number_integer() || found->get<int64_t>() <= 0) {
      throw ConversionError(file.string() + ": \"" + key +
                            "\" is missing or not a positive integer");
    }
    return found->get<int64_t>();
  };
  Dimensions d{integer("d_model"),
               integer("encoder_layers"),
               integer("decoder_layers"),
               integer("encoder_attention_heads"),
               integer("decoder_attention_heads"),
               integer("num_mel_bins"),
               integer("vocab_size"),
               integer("max_source_positions"),
               integer("max_target_positions")};
  // The feed-forward widths are optional. When present they must equal 4 × d_model, because
  // TensorList::mlp builds fc1 and fc2 with exactly that width. For example, d_model 384 needs
  // 1536.
  for (const char* key : {"encoder_ffn_dim", "decoder_ffn_dim"}) {
    if (config.contains(key) && integer(key) != 4 * d.width) {
      throw ConversionError(file.string() + ": \"" + key + "\" must be 4 x d_model");
    }
  }
  checkDimensions(d, file.string());
  return d;
}

// The .pt dims already hold int64 values, so only presence and positivity are checked. The names
// are mapped onto the same Dimensions that readDimensions fills.
Dimensions torchDimensions(const std::map<std::string, int64_t>& dims,
                           const std::filesystem::path& file) {
  const auto integer = [&](const char* key) {
    const auto found = dims.find(key);
    if (found == dims.end() || found->second <= 0) {
      throw ConversionError(file.string() + ": dims \"" + key +
                            "\" is missing or not a positive integer");
    }
    return found->second;
  };
  // Dimensions has one width for both halves, so the audio and text state sizes must agree.
  if (integer("n_audio_state") != integer("n_text_state"))
    throw ConversionError(file.string() + ": n_audio_state and n_text_state differ");
  Dimensions d{integer("n_audio_state"), integer("n_audio_layer"), integer("n_text_layer"),
               integer("n_audio_head"),  integer("n_text_head"),   integer("n_mels"),
               integer("n_vocab"),       integer("n_audio_ctx"),   integer("n_text_ctx")};
  checkDimensions(d, file.string());
  return d;
}

// The config.json of the common layout for a checkpoint that has none.
json commonConfig(const Dimensions& d) {
  return {{"model_type", "whisper"},
          {"architectures", {"WhisperForConditionalGeneration"}},
          {"d_model", d.width},
          {"encoder_layers", d.encoderLayers},
          {"decoder_layers", d.decoderLayers},
          {"encoder_attention_heads", d.encoderHeads},
          {"decoder_attention_heads", d.decoderHeads},
          {"encoder_ffn_dim", 4 * d.width},
          {"decoder_ffn_dim", 4 * d.width},
          {"num_mel_bins", d.mels},
          {"vocab_size", d.vocabulary},
          {"max_source_positions", d.sourcePositions},
          {"max_target_positions", d.targetPositions}};
}

// The checkpoint's tensors, checked by name and shape.
class Checkpoint {
 public:
  // Takes sole ownership of the tensor source for the rest of the conversion.
  explicit Checkpoint(std::unique_ptr<CheckpointTensors> tensors) : tensors_(std::move(tensors)) {}

  // Shapes must match exactly, in both rank and every extent, so {384, 384} and {384, 384, 1}
  // differ. A missing tensor is reported with the "model." prefix of the common layout.
  void check(const std::string& name, const std::vector<int64_t>& shape) const {
    const auto found = tensors_->shape(name);
    if (!found) throw ConversionError("The checkpoint lacks the tensor \"model." + name + "\"");
    if (*found != shape) {
      throw ConversionError(tensors_->origin(name) + ": tensor \"" + name + "\" has the shape " +
                            platform::ml::shapeText(*found) + ", expected " +
                            platform::ml::shapeText(shape));
    }
  }
  // Every read of values goes through check, so no caller can receive floats of an unexpected
  // shape.
  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const {
    check(name, shape);
    return tensors_->floats(name);
  }
  // Only asks whether the tensor exists; no shape is checked.
  bool has(const std::string& name) const { return tensors_->shape(name).has_value(); }

 private:
  std::unique_ptr<CheckpointTensors> tensors_;
};

// The tensors one model takes from the checkpoint, by name and shape.
class TensorList {
 public:
  // Linear weights added from now on (and `add`'s with eightBit) are stored
  // as I8 values with an F32 scale per output row beside them.
  void storeLinearsInEightBits() { eightBitLinears_ = true; }
  // Entries keep the order in which they are added, and that order is the order of the tensors in
  // the weights file.
  void add(const std::string& name, std::vector<int64_t> shape, bool eightBit = false) {
    entries_.push_back({name, std::move(shape), eightBit});
  }
  // A weight holds one row per output, so its shape is {out, in}; for example, fc1 at width 384 is
  // {1536, 384}. Biases never take the 8-bit flag.
  void linear(const std::string& prefix, int64_t in, int64_t out, bool bias = true) {
    add(prefix + ".weight", {out, in}, eightBitLinears_);
    if (bias) add(prefix + ".bias", {out});
  }
  void norm(const std::string& prefix, int64_t width) {
    add(prefix + ".weight", {width});
    add(prefix + ".bias", {width});
  }
  // k_proj is the only projection without a bias.
  void attention(const std::string& prefix, int64_t width) {
    linear(prefix + ".q_proj", width, width);
    linear(prefix + ".k_proj", width, width, false);
    linear(prefix + ".v_proj", width, width);
    linear(prefix + ".out_proj", width, width);
  }
  // fc1 widens to 4 × width and fc2 narrows back, matching the ffn check in readDimensions.
  void mlp(const std::string& prefix, int64_t width) {
    linear(prefix + ".fc1", width, 4 * width);
    linear(prefix + ".fc2", 4 * width, width);
  }
  // Checks every tensor first, then streams them into the weights file.
  void write(const Checkpoint& checkpoint, const std::filesystem::path& file,
             TensorDType dtype) const {
    // tensors and parts stay parallel. Each plain entry adds one of each, and each 8-bit entry
    // adds two: its I8 values first, then its F32 scales. So parts[i] tells the callback which
    // entry, and which half of it, is wanted for index i.
    std::vector<TensorToWrite> tensors;
    std::vector<Part> parts;
    for (const Entry& entry : entries_) {
      // A wrong or missing tensor stops the conversion here, before writeSafeTensors starts this
      // file.
      checkpoint.check(entry.name, entry.shape);
      if (!entry.eightBit) {
        tensors.push_back({entry.name, dtype, entry.shape, {}});
        parts.push_back({&entry, Part::values});
        continue;
      }
      tensors.push_back({entry.name, TensorDType::i8, entry.shape, {}});
      parts.push_back({&entry, Part::eightBitValues});
      // There is one scale per output row, so a {1536, 384} weight gets a {1536} scale tensor.
      tensors.push_back({entry.name + std::string(platform::ml::whisper::weightScaleSuffix),
                         TensorDType::f32,
                         {entry.shape.front()},
                         {}});
      parts.push_back({&entry, Part::scales});
    }
    // A weight's values and its scales come from one rounding, kept
    // between the two writes.
    std::optional<std::pair<const Entry*, platform::ml::kernels::Int8Matrix>> rounded;
    // The callback receives the index of a tensor in `tensors` and returns its values as floats,
    // whatever dtype is stored.
    platform::ml::writeSafeTensors(file, tensors, [&](size_t i) -> std::vector<float> {
      const Entry& entry = *parts[i].entry;
      if (parts[i].kind == Part::values) return checkpoint.floats(entry.name, entry.shape);
      // A weight's values and scales sit next to each other in `tensors`. When they are asked for
      // in order, each weight is read and rounded only once; a different entry replaces the cached
      // matrix.
      if (!rounded || rounded->first != &entry)
        rounded.emplace(&entry, quantise(checkpoint, entry));
      const auto& matrix = rounded->second;
      if (parts[i].kind == Part::scales) return matrix.scales;
      // The I8 values are widened to floats to fit the callback's return type.
      return {matrix.values.begin(), matrix.values.end()};
    });
  }

 private:
  struct Entry {
    std::string name;
    std::vector<int64_t> shape;
    bool eightBit;
  };
  struct Part {
    const Entry* entry;
    enum Kind { values, eightBitValues, scales } kind;
  };

  // Only 2-D weights come here, namely linear weights and the token embedding. shape[0] is the row
  // count and shape[1] the column count. A rounding failure is rethrown naming the tensor.
  static platform::ml::kernels::Int8Matrix quantise(const Checkpoint& checkpoint,
                                                    const Entry& entry) {
    const std::vector<float> values = checkpoint.floats(entry.name, entry.shape);
    try {
      return platform::ml::kernels::Int8Matrix::quantise(
          values.data(), static_cast<size_t>(entry.shape[0]), static_cast<size_t>(entry.shape[1]));
    } catch (const platform::ml::PlatformMLError& error) {
      throw ConversionError("tensor \"" + entry.name + "\": " + error.what() +
                            "; it cannot be stored in 8 bits");
    }
  }

  std::vector<Entry> entries_;
  bool eightBitLinears_ = false;
};

// Describes a multi-array feature by its name, its element type and its fixed shape.
MLFeatureDescription feature(std::string name, MLMultiArrayDataType type,
                             std::vector<int64_t> shape) {
  return {std::move(name), MLFeatureType::multiArray,
          platform::ml::MLMultiArrayConstraint{std::move(shape), type}};
}

// The stream is tested after writing, so a failed open or write is reported rather than leaving a
// short manifest. trunc replaces any earlier manifest.
void writeManifest(const std::filesystem::path& folder, const ModelManifest& manifest) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / ModelManifest::fileName, std::ios::trunc);
  out << manifest.serialized();
  if (!out) throw ConversionError("Cannot write " + (folder / ModelManifest::fileName).string());
}

json alignmentHeads(const std::filesystem::path& generationConfig, const Dimensions& d,
                    bool official) {
  if (!generationConfig.empty() && std::filesystem::exists(generationConfig)) {
    const json config = readJson(generationConfig);
    if (config.contains("alignment_heads")) {
      const json& heads = config["alignment_heads"];
      // The list must be a non-empty array of [layer, head] pairs of unsigned integers inside the
      // decoder. With 4 layers and 6 heads, [3, 5] passes and [4, 0] fails.
      bool valid = heads.is_array() && !heads.empty();
      for (const auto& pair : heads) {
        valid = valid && pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() &&
                pair[1].is_number_unsigned() && pair[0].get<int64_t>() < d.decoderLayers &&
                pair[1].get<int64_t>() < d.decoderHeads;
      }
      if (!valid) throw ConversionError(generationConfig.string() + ": bad \"alignment_heads\"");
      return heads;
    }
  }
  // readSource passes official as true only for .pt files. The table is consulted only when the
  // encoder and decoder head counts are equal, since its key carries a single head count.
  if (official && d.encoderHeads == d.decoderHeads) {
    const auto heads = officialAlignmentHeads(
        {d.width, d.encoderLayers, d.decoderLayers, d.decoderHeads, d.mels, d.vocabulary});
    // A model missing from the table falls through to the fallback.
    if (heads) return *heads;
  }
  // Without a choice, every head of the upper half of the decoder.
  json heads = json::array();
  // The first layer is rounded down. With 6 layers and 8 heads this gives layers 3 to 5, or 24
  // pairs; with 5 layers it gives layers 2 to 4.
  for (int64_t layer = d.decoderLayers / 2; layer < d.decoderLayers; ++layer) {
    for (int64_t head = 0; head < d.decoderHeads; ++head) heads.push_back({layer, head});
  }
  return heads;
}

// What a conversion reads: the dimensions, the weights, the alignment heads
// and the folder whose JSON files travel along (none for a .pt file).
struct Source {
  Dimensions d;
  std::unique_ptr<CheckpointTensors> tensors;
  json heads;
  std::filesystem::path folder;
};

// A folder yields its config.json, its safetensors and its generation_config.json heads. Any other
// path is opened as a .pt file, with an empty folder and no generation config, so its heads come
// from the table or the fallback.
Source readSource(const std::filesystem::path& input) {
  if (std::filesystem::is_directory(input)) {
    const Dimensions d = readDimensions(input / "config.json");
    return {d, openSafeTensorsCheckpoint(input),
            alignmentHeads(input / "generation_config.json", d, false), input};
  }
  if (!std::filesystem::exists(input))
    throw ConversionError(input.string() + ": no such file or folder");
  TorchCheckpoint torch = openTorchCheckpoint(input);
  const Dimensions d = torchDimensions(torch.dims, input);
  return {d, std::move(torch.tensors), alignmentHeads({}, d, true), {}};
}

// Tokenizer files named by the options win; else the checkpoint's own.
// Without either the model could not read its output, so the conversion
// stops before writing anything.
std::filesystem::path tokenizerSource(const Source& source, const ConvertOptions& options,
                                      const std::filesystem::path& input) {
  // A folder named in the options overrides the checkpoint's own tokenizer files.
  std::filesystem::path folder = options.tokenizerFolder;
  if (folder.empty()) {
    if (source.folder.empty() || !std::filesystem::exists(source.folder / "tokenizer.json")) {
      // An empty path means no tokenizer; copyCompanionFiles then skips the tokenizer files.
      if (!options.requireTokenizer) return {};
      throw ConversionError(input.string() +
                            ": no tokenizer.json; name a folder with the tokenizer files of "
                            "this model (--tokenizer DIR)");
    }
    folder = source.folder;
  }
  // Whichever folder is chosen, its tokenizer.json must parse before anything is written.
  checkTokenizerFile(folder / "tokenizer.json");
  return folder;
}

// Compares whole path components, not characters, so "/data/model2" does not start with
// "/data/model".
bool startsWith(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // the trailing separator of "dir/"
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Both paths are made absolute and canonical, resolving symlinks that exist, so different
// spellings of one folder compare equal. Testing both directions also catches an output that is
// the checkpoint itself.
void checkOutput(const std::filesystem::path& input, const std::filesystem::path& output) {
  const auto in = std::filesystem::weakly_canonical(std::filesystem::absolute(input));
  const auto out = std::filesystem::weakly_canonical(std::filesystem::absolute(output));
  if (startsWith(out, in) || startsWith(in, out)) {
    throw ConversionError("the output folder " + output.string() +
                          " is, contains or lies inside the checkpoint " + input.string() +
                          "; choose a folder outside it");
  }
}

// Nothing is checked when the checkpoint has no separate proj_out.weight. Otherwise both tensors
// are read in full and compared value by value. The decoder takes its logits from the token
// embedding, so an untied projection would be lost.
void checkTiedProjection(const Checkpoint& checkpoint, const Dimensions& d) {
  if (!checkpoint.has("proj_out.weight")) return;
  const std::vector<int64_t> shape{d.vocabulary, d.width};
  if (checkpoint.floats("proj_out.weight", shape) !=
      checkpoint.floats("decoder.embed_tokens.weight", shape)) {
    throw ConversionError(
        "The checkpoint's proj_out.weight differs from its token embedding; only tied output "
        "projections are supported");
  }
}

// A missing file is skipped, and an existing copy in the output is overwritten.
void copyIfPresent(const std::filesystem::path& folder, const char* name,
                   const std::filesystem::path& output) {
  const auto file = folder / name;
  if (std::filesystem::exists(file))
    std::filesystem::copy_file(file, output / name,
                               std::filesystem::copy_options::overwrite_existing);
}

void copyCompanionFiles(const Source& source, const std::filesystem::path& tokenizerFolder,
                        const std::filesystem::path& output) {
  // These files are copied only from the chosen tokenizer folder, which may differ from the
  // checkpoint folder.
  if (!tokenizerFolder.empty())
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "vocab.json", "merges.txt",
                             "special_tokens_map.json", "added_tokens.json", "normalizer.json"})
      copyIfPresent(tokenizerFolder, name, output);
  // A .pt source has no folder, so its config.json is generated from the dimensions and there is
  // no generation or preprocessor config to copy.
  if (source.folder.empty()) {
    std::ofstream(output / "config.json") << commonConfig(source.d).dump(2) << '\n';
    return;
  }
  for (const char* name : {"config.json", "generation_config.json", "preprocessor_config.json"})
    copyIfPresent(source.folder, name, output);
}

}  // namespace

// The encoder part always follows dtype, and only the decoder part changes with int8Decoder.
std::string weightsSummary(const ConvertOptions& options) {
  const std::string dtype(platform::ml::tensorDTypeName(options.dtype));
  return "encoder " + dtype + ", decoder " +
         (options.int8Decoder ? std::string("int8 (per-row scales)") : dtype);
}

// Only the top level is checked: a JSON object with an object under "model". A parse error reports
// its byte offset.
void checkTokenizerFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ConversionError(file.string() + ": missing or unreadable");
  json tokenizer;
  try {
    tokenizer = json::parse(in);
  } catch (const json::parse_error& error) {
    throw ConversionError(file.string() + ": invalid JSON at byte " + std::to_string(error.byte));
  }
  if (!tokenizer.is_object() || !tokenizer.contains("model") || !tokenizer["model"].is_object())
    throw ConversionError(file.string() + ": not a tokenizer file (no \"model\" object)");
}

namespace {

// Writes the mel, encoder and decoder folders in that order, each with its manifest before its
// weights, and copies the companion files last.
void writeModelFolder(const Source& source, const Checkpoint& checkpoint,
                      const std::filesystem::path& tokenizerFolder,
                      const std::filesystem::path& output, const ConvertOptions& options) {
  const Dimensions& d = source.d;
  std::filesystem::create_directories(output);
  // The mel output has twice as many columns as the encoder has frames. For example, 1500 source
  // positions give 3000 mel columns and 2 × 1500 × 160 = 480000 audio samples.
  const int64_t frames = d.sourcePositions;
  const int64_t samples = 2 * frames * hopLength;

  ModelManifest mel;
  mel.kind = "whisper-mel-spectrogram";
  mel.inputs = {feature("audio", MLMultiArrayDataType::float32, {samples})};
  mel.outputs = {feature("melspectrogram_features", MLMultiArrayDataType::float16,
                         {1, d.mels, 1, 2 * frames})};
  writeManifest(output / "MelSpectrogram.mlmodelc", mel);
  platform::ml::writeSafeTensors(
      output / "MelSpectrogram.mlmodelc" / ModelManifest::weightsFileName,
      {{"mel_filters", TensorDType::f32, {d.mels, 201}, melFilterBank(d.mels)}});

  ModelManifest encoder;
  encoder.kind = "whisper-audio-encoder";
  // The encoder's input is the mel output feature itself, so the two shapes cannot drift apart.
  encoder.inputs = mel.outputs;
  encoder.outputs = {
      feature("encoder_output_embeds", MLMultiArrayDataType::float16, {1, d.width, 1, frames})};
  encoder.parameters = {{"n_layers", d.encoderLayers}, {"n_heads", d.encoderHeads}};
  TensorList encoderTensors;
  encoderTensors.add("encoder.conv1.weight", {d.width, d.mels, 3});
  encoderTensors.add("encoder.conv1.bias", {d.width});
  encoderTensors.add("encoder.conv2.weight", {d.width, d.width, 3});
  encoderTensors.add("encoder.conv2.bias", {d.width});
  // The position table has one row per encoder frame.
  encoderTensors.add("encoder.embed_positions.weight", {frames, d.width});
  for (int64_t l = 0; l < d.encoderLayers; ++l) {
    const std::string prefix = "encoder.layers." + std::to_string(l);
    encoderTensors.attention(prefix + ".self_attn", d.width);
    encoderTensors.norm(prefix + ".self_attn_layer_norm", d.width);
    encoderTensors.mlp(prefix, d.width);
    encoderTensors.norm(prefix + ".final_layer_norm", d.width);
  }
  encoderTensors.norm("encoder.layer_norm", d.width);
  writeManifest(output / "AudioEncoder.mlmodelc", encoder);
  encoderTensors.write(
      checkpoint, output / "AudioEncoder.mlmodelc" / ModelManifest::weightsFileName, options.dtype);

  // The cache stacks the width-wide keys of every decoder layer along one axis. For example, 4
  // layers × 384 gives 1536 rows by s positions.
  const int64_t rows = d.decoderLayers * d.width;
  // convertCheckpoint has already held s between minimumCacheLength and max_target_positions.
  const int64_t s = options.cacheLength;
  ModelManifest decoder;
  decoder.kind = "whisper-text-decoder";
  decoder.inputs = {feature("input_ids", MLMultiArrayDataType::int32, {1}),
                    feature("cache_length", MLMultiArrayDataType::int32, {1}),
                    feature("key_cache", MLMultiArrayDataType::float16, {1, rows, 1, s}),
                    feature("value_cache", MLMultiArrayDataType::float16, {1, rows, 1, s}),
                    feature("kv_cache_update_mask", MLMultiArrayDataType::int32, {1, s}),
                    encoder.outputs.front(),
                    feature("decoder_key_padding_mask", MLMultiArrayDataType::float16, {1, s})};
  decoder.outputs = {
      feature("logits", MLMultiArrayDataType::float16, {1, 1, d.vocabulary}),
      feature("key_cache_updates", MLMultiArrayDataType::float16, {1, rows, 1, 1}),
      feature("value_cache_updates", MLMultiArrayDataType::float16, {1, rows, 1, 1}),
      feature("alignment_heads_weights", MLMultiArrayDataType::float16, {1, frames})};
  decoder.parameters = {{"n_layers", d.decoderLayers},
                        {"n_heads", d.decoderHeads},
                        {"alignment_heads", source.heads}};
  TensorList decoderTensors;
  // This must come before any linear is added, because only later additions become 8-bit. Norms,
  // biases and the position table keep dtype.
  if (options.int8Decoder) {
    decoderTensors.storeLinearsInEightBits();
    decoder.parameters[std::string(platform::ml::whisper::decoderWeightsParameter)] =
        platform::ml::whisper::int8DecoderWeights;
  }
  // The token embedding is also the logits' projection, the largest product of a step.
  decoderTensors.add("decoder.embed_tokens.weight", {d.vocabulary, d.width}, options.int8Decoder);
  decoderTensors.add("decoder.embed_positions.weight", {d.targetPositions, d.width});
  for (int64_t l = 0; l < d.decoderLayers; ++l) {
    const std::string prefix = "decoder.layers." + std::to_string(l);
    decoderTensors.attention(prefix + ".self_attn", d.width);
    decoderTensors.norm(prefix + ".self_attn_layer_norm", d.width);
    decoderTensors.attention(prefix + ".encoder_attn", d.width);
    decoderTensors.norm(prefix + ".encoder_attn_layer_norm", d.width);
    decoderTensors.mlp(prefix, d.width);
    decoderTensors.norm(prefix + ".final_layer_norm", d.width);
  }
  decoderTensors.norm("decoder.layer_norm", d.width);
  writeManifest(output / "TextDecoder.mlmodelc", decoder);
  decoderTensors.write(checkpoint, output / "TextDecoder.mlmodelc" / ModelManifest::weightsFileName,
                       options.dtype);

  copyCompanionFiles(source, tokenizerFolder, output);
}

}  // namespace

// The cheap checks on the options and paths run first. Reading, the cache limit, the tokenizer and
// the tied projection follow, and all of them finish before any output is written.
void convertCheckpoint(const std::filesystem::path& input, const std::filesystem::path& output,
                       const ConvertOptions& options) {
  if (options.cacheLength < minimumCacheLength) {
    throw ConversionError("the cache length " + std::to_string(options.cacheLength) +
                          " is too small to decode anything; use at least " +
                          std::to_string(minimumCacheLength));
  }
  checkOutput(input, output);
  Source source = readSource(input);
  const Dimensions& d = source.d;
  // The cache cannot hold more positions than the decoder's position table has rows.
  if (options.cacheLength > d.targetPositions) {
    throw ConversionError("The cache length " + std::to_string(options.cacheLength) +
                          " must not exceed max_target_positions (" +
                          std::to_string(d.targetPositions) + ")");
  }
  const std::filesystem::path tokenizerFolder = tokenizerSource(source, options, input);
  // source.tensors is empty after this move; from here on, source only supplies the dimensions,
  // the heads and the folder.
  const Checkpoint checkpoint(std::move(source.tensors));
  checkTiedProjection(checkpoint, d);
  // A folder this call made goes again when writing fails half-way.
  const bool created = !std::filesystem::exists(output);
  try {
    writeModelFolder(source, checkpoint, tokenizerFolder, output, options);
  } catch (...) {
    // Errors from the removal are ignored so that the original exception is the one rethrown.
    std::error_code ignored;
    if (created) std::filesystem::remove_all(output, ignored);
    throw;
  }
}

}  // namespace kestrune::tools
