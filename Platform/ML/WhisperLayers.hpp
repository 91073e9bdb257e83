#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/HalfKernels.hpp"
#include "Platform/ML/Int8Kernels.hpp"
#include "Platform/ML/ModelExecutor.hpp"

namespace platform::ml::whisper {

// The stored parameters of Whisper's layers (stored as F16, BF16 or F32),
// read into float32 at load time for the encoder's many-row products and
// kept in 16 bits for the decoder's single-row ones. Tensor names follow the
// checkpoints' layout without the leading "model.".

struct Linear {
  std::vector<float> weight;  // [out, in]
  std::vector<float> bias;    // [out], empty for the key projections
  size_t in = 0;
  size_t out = 0;
  // output[rows x out] = input[rows x in] * weight^T + bias
  void apply(const float* input, size_t rows, float* output) const;
};

// The decoder's model.json names the kind of its linear weights in this
// parameter: "int8" for 8-bit values with a float32 scale per output row
// (the F32 tensor "<weight name>_scale"); without it they are 16 or 32 bits.
inline constexpr std::string_view decoderWeightsParameter = "weights";
inline constexpr std::string_view int8DecoderWeights = "int8";
inline constexpr std::string_view weightScaleSuffix = "_scale";
// Whether the manifest declares 8-bit decoder weights; throws
// PlatformMLError (modelLoadFailed) for a value this runtime does not know.
bool declaresInt8Weights(const ModelManifest& manifest, const std::string& fileLabel);
// The decoder's weight kind for people: "int8 (per-row scales)" or "16-bit".
std::string decoderWeightsText(const ModelManifest& manifest);

// A linear layer for the single-row products of decoding. Its weight stays
// in 16 bits (BF16 when stored so, F16 otherwise), or in 8 bits with a scale
// per row when the folder holds 8-bit decoder weights; callers need not
// know which.
struct HalfLinear {
  kernels::HalfMatrix weight;   // [out, in], empty when held in 8 bits
  kernels::Int8Matrix weight8;  // [out, in] in 8 bits, else empty
  std::vector<float> bias;      // [out], empty for the key projections
  bool eightBit() const noexcept { return weight8.rows != 0; }
  size_t in() const noexcept { return eightBit() ? weight8.columns : weight.columns; }
  size_t out() const noexcept { return eightBit() ? weight8.rows : weight.rows; }
  // output[out] = weight * input + bias (+ output with accumulate)
  void apply(const float* input, float* output, bool accumulate = false) const;
  // The same for `rows` rows at once (input [rows x in], output [rows x
  // out]), the weight read once for all; each row comes out exactly as alone.
  void apply(const float* input, size_t rows, float* output, bool accumulate = false) const;
  // output[out x columns] = weight * input[in x columns] + bias per row,
  // for many columns at once (the weight widened to float32 for the product).
  void applyToColumns(const float* input, size_t columns, float* output) const;
  // Row r of the weight as float32 (a token's embedding).
  void readRow(size_t r, float* target) const;
  // Turns 8-bit weights into 16-bit ones (for products that take only
  // those); 16-bit weights stay as they are.
  void widenTo16Bits();
};

// A window's cross-attention keys or values of one layer, channel-major
// [width x frames]: a head's keys are rows that its scores sweep along, its
// values rows that the weights are summed against. Held in 16 bits, or in 8
// bits with a scale per channel next to 8-bit decoder weights, where they
// would otherwise be a third of the bytes a step reads.
class ChannelRows {
 public:
  ChannelRows(kernels::HalfMatrix rows, bool eightBit);
  static ChannelRows fromFloats(const float* rows, size_t count, size_t columns, bool eightBit);
  // target[j] += factor * row c [j]
  void addRow(size_t c, float factor, float* target) const noexcept;
  // dot(row c, weights)
  float dotRow(size_t c, const float* weights) const noexcept;
  // The 16-bit rows handed out for reuse, leaving these empty; an empty
  // matrix when they are held in 8 bits.
  kernels::HalfMatrix takeHalf() noexcept;
  // The same over rows [first, first + count) (a head's channels), on the
  // calling thread: target[j] += sum of factors[i] * row (first + i)[j], and
  // output[i] = dot(row (first + i), weights). In 8 bits the factors and
  // weights are quantised too, and the sums run on the integer units.
  void addRows(size_t first, size_t count, const float* factors, float* target) const;
  void dotRows(size_t first, size_t count, const float* weights, float* output) const;

 private:
  ChannelRows() = default;
  kernels::HalfMatrix half_;
  kernels::Int8Matrix eight_;
};

// Several single-row products at once (a layer's query, key and value
// projections of the same input), split over the pool as one whatever their
// weights' kinds.
struct LinearProduct {
  const HalfLinear* layer;
  const float* input;  // [rows x in]
  float* output;       // [rows x out]
  bool accumulate = false;
  size_t rows = 1;
};
void applyLinears(std::span<const LinearProduct> products);

struct Norm {
  std::vector<float> gain;
  std::vector<float> bias;
  void apply(const float* input, size_t rows, float* output) const;
};

struct Attention {
  Linear query, key, value, out;
};

struct Mlp {
  Linear fc1, fc2;
};

struct HalfAttention {
  HalfLinear query, key, value, out;
};

struct HalfMlp {
  HalfLinear fc1, fc2;
};

std::vector<float> readTensor(const ExecutorContext& context, const std::string& name,
                              const std::vector<int64_t>& shape);
Linear readLinear(const ExecutorContext& context, const std::string& prefix, size_t in, size_t out,
                  bool withBias = true);
Norm readNorm(const ExecutorContext& context, const std::string& prefix, size_t width);
Attention readAttention(const ExecutorContext& context, const std::string& prefix, size_t width);
Mlp readMlp(const ExecutorContext& context, const std::string& prefix, size_t width);

// A [rows, columns] tensor as 16-bit values: BF16 and F16 tensors as
// stored, F32 ones rounded to F16 (BF16 when a value is beyond F16's range),
// converted in slices so that loading never holds a float32 copy of a large
// tensor.
kernels::HalfMatrix readHalfMatrix(const ExecutorContext& context, const std::string& name,
                                   size_t rows, size_t columns);
// The weight in 8 bits when the manifest declares 8-bit decoder weights
// (the I8 tensor and its scales), else as readHalfMatrix gives it; a weight
// whose kind disagrees with the declaration is refused.
HalfLinear readHalfLinear(const ExecutorContext& context, const std::string& prefix, size_t in,
                          size_t out, bool withBias = true);
HalfAttention readHalfAttention(const ExecutorContext& context, const std::string& prefix,
                                size_t width);
HalfMlp readHalfMlp(const ExecutorContext& context, const std::string& prefix, size_t width);

// The encoder's dimensions, checked against its declared features:
// "melspectrogram_features" [1, mels, 1, 2 frames] -> "encoder_output_embeds"
// [1, width, 1, frames].
struct EncoderDimensions {
  size_t mels = 0, width = 0, heads = 0, frames = 0, layers = 0;
};
EncoderDimensions readEncoderDimensions(const ExecutorContext& context);
// A kernel-3 convolution as a linear layer over [channel, tap] columns.
Linear readConv(const ExecutorContext& context, const std::string& prefix, size_t in, size_t out);
// The query, key and value projections stacked into one [3 width, width]
// product (zero bias for the keys).
Linear stackProjections(const Attention& attention);
// The encoder's front on a window's "melspectrogram_features": two kernel-3
// convolutions with GELU (the second of stride 2), each run by `convolve`
// (1 or 2) on its [time x channel, tap] columns, then the positions added.
// Returns sequence-major rows [frames x width], the blocks' layout.
using StemConvolution =
    std::function<void(int convolution, const std::vector<float>& columns, float* output)>;
std::vector<float> encoderStem(const FeatureArrays& inputs, const EncoderDimensions& dimensions,
                               const std::vector<float>& positions,
                               const StemConvolution& convolve);
// The encoder's result from sequence-major float32 rows [frames x width]:
// Float16 [1, width, 1, frames].
FeatureArrays encoderOutput(const std::vector<float>& rows, size_t frames, size_t width);

// x += MLP(norm(x)) for `rows` rows of `width`.
void addMlp(const Norm& norm, const Mlp& mlp, float* x, size_t rows, size_t width);
// x += MLP(norm(x)) for `rows` rows of the layer's width (each row exactly
// as alone).
void addMlp(const Norm& norm, const HalfMlp& mlp, float* x, size_t rows = 1);

}  // namespace platform::ml::whisper
