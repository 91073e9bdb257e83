#include "Platform/ML/ExecutorFactories.hpp"
#include "Platform/ML/Gemm.hpp"
#include "Platform/ML/TransformerKernels.hpp"
#include "Platform/ML/VectorKernels.hpp"
#include "Platform/ML/WhisperLayers.hpp"

namespace platform::ml {

namespace {

using namespace whisper;

struct EncoderBlock {
  Norm attentionNorm;
  Linear projections;  // query, key and value as one [3d, d] product
  Linear out;
  Norm mlpNorm;
  Mlp mlp;
};

// The query, key and value projections stacked into one product: the
// normalised input is then read and packed once instead of three times.
Linear stackProjections(const Attention& attention) {
  const size_t d = attention.query.in;
  Linear stacked;
  stacked.in = d;
  stacked.out = 3 * d;
  stacked.weight.reserve(3 * d * d);
  stacked.bias.reserve(3 * d);
  for (const Linear* part : {&attention.query, &attention.key, &attention.value}) {
    stacked.weight.insert(stacked.weight.end(), part->weight.begin(), part->weight.end());
    if (part->bias.empty()) {
      stacked.bias.insert(stacked.bias.end(), d, 0.0f);
    } else {
      stacked.bias.insert(stacked.bias.end(), part->bias.begin(), part->bias.end());
    }
  }
  return stacked;
}

class AudioEncoderExecutor : public ModelExecutor {
 public:
  size_t mels = 0, width = 0, heads = 0, frames = 0;
  Linear conv1, conv2;
  std::vector<float> positions;  // [frames, width]
  std::vector<EncoderBlock> blocks;
  Norm finalNorm;

  FeatureArrays predict(const FeatureArrays& inputs) const override {
    const std::vector<float> mel = floatValues(inputs.find("melspectrogram_features")->second);
    const size_t d = width;
    // Both convolutions give sequence-major rows, the blocks' layout.
    const size_t length = 2 * frames;
    std::vector<float> first(length * d), x(frames * d);
    kernels::convolve3(mel.data(), mels, length, length, 1, 1, conv1.weight.data(),
                       conv1.bias.data(), d, first.data(), kernels::Activation::gelu);
    kernels::convolve3(first.data(), d, length, 1, d, 2, conv2.weight.data(), conv2.bias.data(), d,
                       x.data(), kernels::Activation::gelu);
    kernels::addInPlace(x, positions);
    std::vector<float> normed(frames * d), qkv(frames * 3 * d), attended(frames * d);
    for (const auto& block : blocks) {
      block.attentionNorm.apply(x.data(), frames, normed.data());
      block.projections.apply(normed.data(), frames, qkv.data());
      kernels::multiHeadAttention(qkv.data(), frames, qkv.data() + d, qkv.data() + 2 * d, frames, d,
                                  heads, attended.data(), nullptr, 3 * d);
      kernels::linear(attended.data(), frames, d, block.out.weight.data(), block.out.bias.data(), d,
                      x.data(), true);
      addMlp(block.mlpNorm, block.mlp, x.data(), frames, d);
    }
    finalNorm.apply(x.data(), frames, normed.data());
    std::vector<float> channelsFirst(d * frames);
    for (size_t t = 0; t < frames; ++t) {
      for (size_t c = 0; c < d; ++c) channelsFirst[c * frames + t] = normed[t * d + c];
    }
    FeatureArrays outputs;
    outputs.emplace("encoder_output_embeds",
                    arrayFromFloats(channelsFirst,
                                    {1, static_cast<int64_t>(d), 1, static_cast<int64_t>(frames)},
                                    MLMultiArrayDataType::float16));
    return outputs;
  }
};

Linear readConv(const ExecutorContext& context, const std::string& prefix, size_t in, size_t out) {
  Linear conv;
  conv.in = in * 3;
  conv.out = out;
  conv.weight = readTensor(context, prefix + ".weight",
                           {static_cast<int64_t>(out), static_cast<int64_t>(in), 3});
  conv.bias = readTensor(context, prefix + ".bias", {static_cast<int64_t>(out)});
  return conv;
}

}  // namespace

std::unique_ptr<const ModelExecutor> makeAudioEncoderExecutor(const ExecutorContext& context) {
  using namespace manifest_checks;
  const auto& in = input(context, "melspectrogram_features", MLMultiArrayDataType::float16, 4);
  const auto& out = output(context, "encoder_output_embeds", MLMultiArrayDataType::float16, 4);
  auto executor = std::make_unique<AudioEncoderExecutor>();
  executor->mels = static_cast<size_t>(in.shape[1]);
  executor->width = static_cast<size_t>(out.shape[1]);
  executor->frames = static_cast<size_t>(out.shape[3]);
  if (in.shape[0] != 1 || in.shape[2] != 1 || out.shape[0] != 1 || out.shape[2] != 1 ||
      static_cast<size_t>(in.shape[3]) != 2 * executor->frames) {
    fail(context, "the shapes " + shapeText(in.shape) + " -> " + shapeText(out.shape) +
                      " are not [1, mels, 1, 2T] -> [1, d, 1, T]");
  }
  executor->heads = static_cast<size_t>(integer(context, "n_heads"));
  const auto layers = static_cast<size_t>(integer(context, "n_layers"));
  if (executor->width % executor->heads != 0) {
    fail(context, "the width " + std::to_string(executor->width) + " does not split into " +
                      std::to_string(executor->heads) + " heads");
  }
  const size_t d = executor->width;
  executor->conv1 = readConv(context, "encoder.conv1", executor->mels, d);
  executor->conv2 = readConv(context, "encoder.conv2", d, d);
  executor->positions =
      readTensor(context, "encoder.embed_positions.weight",
                 {static_cast<int64_t>(executor->frames), static_cast<int64_t>(d)});
  for (size_t l = 0; l < layers; ++l) {
    const std::string prefix = "encoder.layers." + std::to_string(l);
    Attention attention = readAttention(context, prefix + ".self_attn", d);
    Linear out = std::move(attention.out);
    executor->blocks.push_back({readNorm(context, prefix + ".self_attn_layer_norm", d),
                                stackProjections(attention), std::move(out),
                                readNorm(context, prefix + ".final_layer_norm", d),
                                readMlp(context, prefix, d)});
  }
  executor->finalNorm = readNorm(context, "encoder.layer_norm", d);
  return executor;
}

}  // namespace platform::ml
