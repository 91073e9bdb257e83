#include <algorithm>
#include <cmath>
#include <optional>

#include "Platform/ML/ExecutorFactories.hpp"
#include "Platform/ML/MatrixUnitLayers.hpp"
#include "Platform/ML/TransformerKernels.hpp"
#include "Platform/ML/VectorKernels.hpp"
#include "Platform/ML/WhisperLayers.hpp"

namespace platform::ml {

namespace {

using namespace whisper;
using kernels::Epilogue;
using kernels::MatrixUnitLinear;
using kernels::ProductOutput;

MatrixUnitLinear packed(const Linear& linear, size_t rows, Epilogue epilogue,
                        ProductOutput output) {
  return MatrixUnitLinear(linear.weight.data(), linear.bias.empty() ? nullptr : linear.bias.data(),
                          linear.in, linear.out, rows, epilogue, output);
}

struct MatrixUnitBlock {
  Norm attentionNorm;
  MatrixUnitLinear projections;  // queries (pre-scaled), keys and values, BF16 out
  MatrixUnitLinear out;          // added to the residual stream
  Norm mlpNorm;
  MatrixUnitLinear fc1;  // with GELU, BF16 out
  MatrixUnitLinear fc2;  // added to the residual stream
};

// The encoder with every product on the matrix units: the residual stream
// stays in float32 (as do the layer norms and the softmax), the products
// read BF16 operands and accumulate in float32.
class MatrixUnitEncoderExecutor : public ModelExecutor {
 public:
  EncoderDimensions dimensions;
  size_t width = 0, frames = 0;
  std::optional<MatrixUnitLinear> conv1, conv2;
  std::vector<float> positions;  // [frames, width]
  std::vector<MatrixUnitBlock> blocks;
  std::optional<kernels::MatrixUnitAttention> attention;
  Norm finalNorm;

  FeatureArrays predict(const FeatureArrays& inputs) const override {
    const size_t d = width;
    std::vector<float> x =
        encoderStem(inputs, dimensions, positions,
                    [&](int convolution, const std::vector<float>& columns, float* output) {
                      convolve(convolution == 1 ? *conv1 : *conv2, columns, output);
                    });
    std::vector<uint16_t> input(frames * d), qkv(frames * 3 * d), attended(frames * d),
        hidden(frames * 4 * d);
    const auto normalise = [&](const Norm& norm) {
      kernels::layerNormToBf16(x.data(), frames, d, norm.gain.data(), norm.bias.data(),
                               input.data());
    };
    for (const auto& block : blocks) {
      normalise(block.attentionNorm);
      block.projections.apply(input.data(), qkv.data());
      attention->apply(qkv.data(), attended.data());
      block.out.apply(attended.data(), x.data());
      normalise(block.mlpNorm);
      block.fc1.apply(input.data(), hidden.data());
      block.fc2.apply(hidden.data(), x.data());
    }
    std::vector<float> normed(frames * d);
    finalNorm.apply(x.data(), frames, normed.data());
    return encoderOutput(normed, frames, d);
  }

 private:
  // The columns in BF16, each row padded with zeros to the product's width.
  static void convolve(const MatrixUnitLinear& conv, const std::vector<float>& columns,
                       float* output) {
    const size_t taps = columns.size() / conv.rows();
    std::vector<uint16_t> narrow(conv.rows() * conv.in());
    kernels::toBf16Rows(columns.data(), conv.rows(), taps, narrow.data(), conv.in());
    conv.apply(narrow.data(), output);
  }
};

// The attention's 1/sqrt(head size) moves into the query projection, so the
// scores come out of their product scaled (exactly so for head sizes that
// are powers of four).
Linear scaledProjections(Attention attention, size_t heads) {
  const float scale =
      1.0f / std::sqrt(static_cast<float>(attention.query.out) / static_cast<float>(heads));
  for (float& w : attention.query.weight) w *= scale;
  for (float& b : attention.query.bias) b *= scale;
  return stackProjections(attention);
}

// A convolution's [channel, tap] columns padded with zero taps to whole
// tiles of 32: the kernels run a part tile along the sum much slower.
MatrixUnitLinear packedConv(Linear conv, size_t rows) {
  const size_t taps = conv.in, padded = (taps + 31) / 32 * 32;
  std::vector<float> weight(conv.out * padded, 0.0f);
  for (size_t o = 0; o < conv.out; ++o) {
    std::copy_n(conv.weight.data() + o * taps, taps, weight.data() + o * padded);
  }
  return MatrixUnitLinear(weight.data(), conv.bias.data(), padded, conv.out, rows, Epilogue::gelu,
                          ProductOutput::float32);
}

}  // namespace

std::unique_ptr<const ModelExecutor> makeMatrixUnitEncoderExecutor(
    const ExecutorContext& context, const EncoderDimensions& dimensions) {
  auto executor = std::make_unique<MatrixUnitEncoderExecutor>();
  const size_t d = dimensions.width, frames = dimensions.frames;
  executor->dimensions = dimensions;
  executor->width = d;
  executor->frames = frames;
  executor->conv1 = packedConv(readConv(context, "encoder.conv1", dimensions.mels, d), 2 * frames);
  executor->conv2 = packedConv(readConv(context, "encoder.conv2", d, d), frames);
  executor->positions = readTensor(context, "encoder.embed_positions.weight",
                                   {static_cast<int64_t>(frames), static_cast<int64_t>(d)});
  for (size_t l = 0; l < dimensions.layers; ++l) {
    const std::string prefix = "encoder.layers." + std::to_string(l);
    const Attention attention = readAttention(context, prefix + ".self_attn", d);
    const Mlp mlp = readMlp(context, prefix, d);
    executor->blocks.push_back(
        {readNorm(context, prefix + ".self_attn_layer_norm", d),
         packed(scaledProjections(attention, dimensions.heads), frames, Epilogue::none,
                ProductOutput::bf16),
         packed(attention.out, frames, Epilogue::accumulate, ProductOutput::float32),
         readNorm(context, prefix + ".final_layer_norm", d),
         packed(mlp.fc1, frames, Epilogue::gelu, ProductOutput::bf16),
         packed(mlp.fc2, frames, Epilogue::accumulate, ProductOutput::float32)});
  }
  executor->attention.emplace(frames, d, dimensions.heads);
  executor->finalNorm = readNorm(context, "encoder.layer_norm", d);
  return executor;
}

}  // namespace platform::ml
