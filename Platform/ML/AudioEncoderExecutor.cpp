/*
 * Runs a transformer audio encoder on the CPU: a stem of two GELU convolutions adds the positions
 * table, then each block normalizes, attends and adds its projection and MLP back into the running
 * activations, and a final norm gives the output. The factory reads every weight by name, or hands
 * the matrix-unit backend to its own executor before reading any.
 */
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

class AudioEncoderExecutor : public ModelExecutor {
 public:
  EncoderDimensions dimensions;
  // frames is the activation row count, fixed by the model; every buffer below holds frames rows
  // of width floats.
  size_t width = 0, heads = 0, frames = 0;
  Linear conv1, conv2;
  std::vector<float> positions;  // [frames, width]
  std::vector<EncoderBlock> blocks;
  Norm finalNorm;

  FeatureArrays predict(const FeatureArrays& inputs) const override {
    const size_t d = width;
    std::vector<float> x = encoderStem(
        inputs, dimensions, positions,
        [&](int convolution, const std::vector<float>& columns, float* output) {
          // The stem asks for convolution 1 or 2; any other value would get conv2.
          const Linear& conv = convolution == 1 ? conv1 : conv2;
          // Row count comes from the unfolded columns: 1500 rows of conv.in values give 1500
          // output rows of conv.out, written fresh rather than added.
          kernels::linear(columns.data(), columns.size() / conv.in, conv.in, conv.weight.data(),
                          conv.bias.data(), conv.out, output, false, kernels::Activation::gelu);
        });
    // Scratch buffers are sized once and reused by every block.
    std::vector<float> normed(frames * d), qkv(frames * 3 * d), attended(frames * d);
    for (const auto& block : blocks) {
      block.attentionNorm.apply(x.data(), frames, normed.data());
      block.projections.apply(normed.data(), frames, qkv.data());
      // Queries, keys and values are views into the one qkv buffer, at offsets 0, d and 2d of each
      // row, rows 3d floats apart.
      kernels::multiHeadAttention(qkv.data(), frames, qkv.data() + d, qkv.data() + 2 * d, frames, d,
                                  heads, attended.data(), nullptr, 3 * d);
      // Accumulating adds the out projection into x, so x carries the residual stream while normed
      // feeds only each sublayer.
      kernels::linear(attended.data(), frames, d, block.out.weight.data(), block.out.bias.data(), d,
                      x.data(), true);
      addMlp(block.mlpNorm, block.mlp, x.data(), frames, d);
    }
    // The final norm writes to normed, which becomes the output; x is left unnormalized.
    finalNorm.apply(x.data(), frames, normed.data());
    return encoderOutput(normed, frames, d);
  }
};

}  // namespace

std::unique_ptr<const ModelExecutor> makeAudioEncoderExecutor(const ExecutorContext& context) {
  const EncoderDimensions dimensions = readEncoderDimensions(context);
  // This backend returns before any weight is read here.
  if (context.backend == ComputeBackend::matrixUnits) {
    return makeMatrixUnitEncoderExecutor(context, dimensions);
  }
  auto executor = std::make_unique<AudioEncoderExecutor>();
  executor->dimensions = dimensions;
  executor->width = dimensions.width;
  executor->heads = dimensions.heads;
  executor->frames = dimensions.frames;
  const size_t layers = dimensions.layers;
  const size_t d = executor->width;
  // conv1 maps the mel channels to width d; conv2 keeps d.
  executor->conv1 = readConv(context, "encoder.conv1", dimensions.mels, d);
  executor->conv2 = readConv(context, "encoder.conv2", d, d);
  executor->positions =
      readTensor(context, "encoder.embed_positions.weight",
                 {static_cast<int64_t>(executor->frames), static_cast<int64_t>(d)});
  for (size_t l = 0; l < layers; ++l) {
    const std::string prefix = "encoder.layers." + std::to_string(l);
    Attention attention = readAttention(context, prefix + ".self_attn", d);
    // The out projection is held apart, while query, key and value are stacked into one [3d, d]
    // product.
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
