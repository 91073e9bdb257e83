/*
 * Loads Whisper layer weights from a model folder and applies them. The readers fetch named
 * tensors through manifest_checks, which fixes their names and shapes, then copy or convert the
 * values and release each tensor afterwards. Decoder linears (HalfLinear) hold either 16-bit
 * weights in `weight` or 8-bit weights with per-row scales in `weight8`, chosen by a manifest
 * parameter. Their products go through applyLinears, which batches them by storage. The encoder
 * side uses float Linear and Norm layers: two kernel-3 convolutions plus position rows form the
 * stem, and encoderOutput transposes the result to channel-major F16. addMlp adds norm, fc1, GELU
 * and fc2 into the residual rows.
 */
#include "Platform/ML/WhisperLayers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "Platform/ML/CacheLineAllocator.hpp"
#include "Platform/ML/Gemm.hpp"
#include "Platform/ML/PlatformMLError.hpp"
#include "Platform/ML/TransformerKernels.hpp"
#include "Platform/ML/VectorKernels.hpp"

namespace platform::ml::whisper {

void Linear::apply(const float* input, size_t rows, float* output) const {
  // An empty bias becomes a null pointer, so the kernel skips the bias addition.
  kernels::linear(input, rows, in, weight.data(), bias.empty() ? nullptr : bias.data(), out,
                  output);
}

void HalfLinear::apply(const float* input, float* output, bool accumulate) const {
  // A single product is wrapped as a one-element batch, so the same dispatch picks the kernel by
  // weight storage.
  const LinearProduct product{this, input, output, accumulate};
  applyLinears({&product, 1});
}

void HalfLinear::apply(const float* input, size_t rows, float* output, bool accumulate) const {
  const LinearProduct product{this, input, output, accumulate, rows};
  applyLinears({&product, 1});
}

void HalfLinear::applyToColumns(const float* input, size_t columns, float* output) const {
  // The whole weight is widened to floats [out x in] on every call, costing in * out values of
  // memory and time.
  std::vector<float> wide(in() * out());
  if (eightBit()) {
    weight8.readRows(0, out(), wide.data());
  } else {
    weight.readRows(0, weight.rows, wide.data());
  }
  // Weight [out x in] times channel-major input [in x columns] gives output [out x columns].
  // Neither side is transposed, because the weight's rows are the output channels.
  kernels::sgemm(kernels::Transpose::no, kernels::Transpose::no, out(), columns, in(), 1.0f,
                 wide.data(), in(), input, columns, 0.0f, output, columns);
  if (bias.empty()) return;
  // Each output row is one channel, so its single bias is added across every column.
  for (size_t r = 0; r < out(); ++r) {
    float* row = output + r * columns;
    for (size_t c = 0; c < columns; ++c) row[c] += bias[r];
  }
}

void HalfLinear::readRow(size_t r, float* target) const {
  if (eightBit()) {
    weight8.readRow(r, target);
  } else {
    weight.readRow(r, target);
  }
}

void HalfLinear::widenTo16Bits() {
  // Weights that are already 16-bit are left as they are.
  if (!eightBit()) return;
  std::vector<float> wide(in() * out());
  weight8.readRows(0, out(), wide.data());
  // F16 unless a value lies beyond its range.
  const auto format =
      kernels::peakValue(wide) > 65504.0f ? kernels::HalfFormat::bf16 : kernels::HalfFormat::f16;
  weight = kernels::HalfMatrix::fromFloats(wide.data(), out(), in(), format);
  // Emptying weight8 leaves the new 16-bit copy as the only weight storage.
  weight8 = {};
}

ChannelRows::ChannelRows(kernels::HalfMatrix rows, bool eightBit) {
  if (!eightBit) {
    half_ = std::move(rows);
    return;
  }
  std::vector<float> wide(rows.rows * rows.columns);
  // 8-bit storage is rebuilt from the widened values through fromFloats's 8-bit branch.
  rows.readRows(0, rows.rows, wide.data());
  *this = fromFloats(wide.data(), rows.rows, rows.columns, true);
}

ChannelRows ChannelRows::fromFloats(const float* rows, size_t count, size_t columns,
                                    bool eightBit) {
  ChannelRows made;
  if (eightBit) {
    made.eight_ = kernels::Int8Matrix::quantise(rows, count, columns);
  } else {
    made.half_ = kernels::HalfMatrix::fromFloats(rows, count, columns, kernels::HalfFormat::f16);
  }
  return made;
}

kernels::HalfMatrix ChannelRows::takeHalf() noexcept {
  return std::exchange(half_, {});
}

void ChannelRows::addRow(size_t c, float factor, float* target) const noexcept {
  // A non-empty 8-bit matrix marks the 8-bit storage; otherwise the half matrix is used.
  if (eight_.rows != 0) {
    // The row's scale is folded into the factor, so one multiply turns the 8-bit values into
    // floats.
    kernels::int8Axpy(eight_.row(c), factor * eight_.scales[c], target, eight_.columns);
  } else {
    kernels::halfAxpy(half_.row(c), half_.format, factor, target, half_.columns);
  }
}

float ChannelRows::dotRow(size_t c, const float* weights) const noexcept {
  if (eight_.rows != 0) {
    return kernels::int8Dot(eight_.row(c), eight_.scales[c], weights, eight_.columns);
  }
  return kernels::halfDot(half_.row(c), half_.format, weights, half_.columns);
}

void ChannelRows::addRows(size_t first, size_t count, const float* factors, float* target) const {
  // 8-bit rows have a batched kernel, while 16-bit rows are handled one at a time through addRow.
  if (eight_.rows != 0) return kernels::int8AddRows(eight_, first, count, factors, target);
  for (size_t i = 0; i < count; ++i) addRow(first + i, factors[i], target);
}

void ChannelRows::dotRows(size_t first, size_t count, const float* weights, float* output) const {
  if (eight_.rows != 0) return kernels::int8DotRows(eight_, first, count, weights, output);
  for (size_t i = 0; i < count; ++i) output[i] = dotRow(first + i, weights);
}

void applyLinears(std::span<const LinearProduct> products) {
  // Products are split by weight storage, so each batched kernel runs at most once per call.
  std::vector<kernels::HalfProduct> half;
  std::vector<kernels::Int8Product> eight;
  for (const LinearProduct& product : products) {
    const HalfLinear& layer = *product.layer;
    const float* bias = layer.bias.empty() ? nullptr : layer.bias.data();
    if (layer.eightBit()) {
      eight.push_back(
          {&layer.weight8, product.input, bias, product.output, product.accumulate, product.rows});
    } else {
      half.push_back(
          {&layer.weight, product.input, bias, product.output, product.accumulate, product.rows});
    }
  }
  if (!half.empty()) kernels::halfMatrixVectors(half);
  if (!eight.empty()) kernels::int8MatrixVectors(eight);
}

bool declaresInt8Weights(const ModelManifest& manifest, const std::string& fileLabel) {
  const auto found = manifest.parameters.find(decoderWeightsParameter);
  if (found == manifest.parameters.end()) return false;
  // A parameter that is present but holds anything else is an error rather than falling back to 16
  // bits.
  if (!found->is_string() || found->get<std::string>() != int8DecoderWeights) {
    throw PlatformMLError(PlatformMLError::Code::modelLoadFailed,
                          fileLabel + ": the parameter \"" + std::string(decoderWeightsParameter) +
                              "\" is " + found->dump() + "; this runtime knows only \"" +
                              std::string(int8DecoderWeights) + "\"");
  }
  return true;
}

std::string decoderWeightsText(const ModelManifest& manifest) {
  const auto found = manifest.parameters.find(decoderWeightsParameter);
  // A missing parameter means 16-bit decoder weights.
  if (found == manifest.parameters.end()) return "16-bit";
  if (found->is_string() && found->get<std::string>() == int8DecoderWeights) {
    return "int8 (per-row scales)";
  }
  return "unknown (" + found->dump() + ")";
}

void Norm::apply(const float* input, size_t rows, float* output) const {
  // The row width is taken from the gain's length, and the bias is read over that same width.
  kernels::layerNorm(input, output, rows, gain.size(), gain.data(), bias.data());
}

namespace {

// 8-bit values mean nothing without their scales: only the layers that
// read those take them.
void refuseEightBit(const ExecutorContext& context, const TensorInfo& info) {
  // Only I8 tensors are refused; every other dtype is left to the reader.
  if (info.dtype != TensorDType::i8) return;
  manifest_checks::fail(context, info.name +
                                     " holds 8-bit values where this model reads 16 or 32 bits; " +
                                     "the folder is inconsistent (convert it again)");
}

}  // namespace

std::vector<float> readTensor(const ExecutorContext& context, const std::string& name,
                              const std::vector<int64_t>& shape) {
  const TensorInfo& info = manifest_checks::tensor(context, name, shape);
  refuseEightBit(context, info);
  std::vector<float> values(static_cast<size_t>(info.count));
  // The values are copied out before the tensor is released, so the returned vector does not
  // depend on the weight storage.
  context.weights->readFloats(info, values);
  context.weights->release(info);
  return values;
}

Linear readLinear(const ExecutorContext& context, const std::string& prefix, size_t in, size_t out,
                  bool withBias) {
  Linear linear;
  linear.in = in;
  linear.out = out;
  linear.weight = readTensor(context, prefix + ".weight",
                             {static_cast<int64_t>(out), static_cast<int64_t>(in)});
  if (withBias) linear.bias = readTensor(context, prefix + ".bias", {static_cast<int64_t>(out)});
  return linear;
}

Norm readNorm(const ExecutorContext& context, const std::string& prefix, size_t width) {
  const std::vector<int64_t> shape{static_cast<int64_t>(width)};
  return {readTensor(context, prefix + ".weight", shape),
          readTensor(context, prefix + ".bias", shape)};
}

Attention readAttention(const ExecutorContext& context, const std::string& prefix, size_t width) {
  // Only the key projection is read without a bias.
  return {readLinear(context, prefix + ".q_proj", width, width),
          readLinear(context, prefix + ".k_proj", width, width, false),
          readLinear(context, prefix + ".v_proj", width, width),
          readLinear(context, prefix + ".out_proj", width, width)};
}

Mlp readMlp(const ExecutorContext& context, const std::string& prefix, size_t width) {
  // fc1 widens to 4 x width and fc2 narrows back to width.
  return {readLinear(context, prefix + ".fc1", width, 4 * width),
          readLinear(context, prefix + ".fc2", 4 * width, width)};
}

EncoderDimensions readEncoderDimensions(const ExecutorContext& context) {
  using namespace manifest_checks;
  const auto& in = input(context, "melspectrogram_features", MLMultiArrayDataType::float16, 4);
  const auto& out = output(context, "encoder_output_embeds", MLMultiArrayDataType::float16, 4);
  EncoderDimensions dimensions;
  // The input is [1, mels, 1, 2T] and the output is [1, d, 1, T]. For example, an input of 3000
  // time steps needs an output of 1500 frames.
  dimensions.mels = static_cast<size_t>(in.shape[1]);
  dimensions.width = static_cast<size_t>(out.shape[1]);
  dimensions.frames = static_cast<size_t>(out.shape[3]);
  if (in.shape[0] != 1 || in.shape[2] != 1 || out.shape[0] != 1 || out.shape[2] != 1 ||
      static_cast<size_t>(in.shape[3]) != 2 * dimensions.frames) {
    fail(context, "the shapes " + shapeText(in.shape) + " -> " + shapeText(out.shape) +
                      " are not [1, mels, 1, 2T] -> [1, d, 1, T]");
  }
  dimensions.heads = static_cast<size_t>(integer(context, "n_heads"));
  dimensions.layers = static_cast<size_t>(integer(context, "n_layers"));
  // Each head takes width / heads columns, so the width must divide evenly.
  if (dimensions.width % dimensions.heads != 0) {
    fail(context, "the width " + std::to_string(dimensions.width) + " does not split into " +
                      std::to_string(dimensions.heads) + " heads");
  }
  return dimensions;
}

Linear readConv(const ExecutorContext& context, const std::string& prefix, size_t in, size_t out) {
  Linear conv;
  // The convolution is stored as a linear layer over 3 x in columns. The weight [out, in, 3]
  // flattens row by row into the c * 3 + k order that convolutionColumns writes.
  conv.in = in * 3;
  conv.out = out;
  conv.weight = readTensor(context, prefix + ".weight",
                           {static_cast<int64_t>(out), static_cast<int64_t>(in), 3});
  conv.bias = readTensor(context, prefix + ".bias", {static_cast<int64_t>(out)});
  return conv;
}

// Stacked, the normalised input is read and packed once instead of three times.
Linear stackProjections(const Attention& attention) {
  const size_t d = attention.query.in;
  Linear stacked;
  stacked.in = d;
  stacked.out = 3 * d;
  stacked.weight.reserve(3 * d * d);
  stacked.bias.reserve(3 * d);
  // The rows are concatenated as query, key, value, so each stacked output row holds [q | k |
  // value] across 3d columns. The key's missing bias is filled with d zeros.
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

std::vector<float> encoderStem(const FeatureArrays& inputs, const EncoderDimensions& dimensions,
                               const std::vector<float>& positions,
                               const StemConvolution& convolve) {
  const std::vector<float> mel = floatValues(inputs.find("melspectrogram_features")->second);
  const size_t d = dimensions.width, frames = dimensions.frames, length = 2 * frames;
  std::vector<float> first(length * d), x(frames * d);
  // The first convolution reads the mel features channel-major (channel stride length, time stride
  // 1) with stride 1, giving 2T rows of width d.
  convolve(1, kernels::convolutionColumns(mel.data(), dimensions.mels, length, length, 1, 1),
           first.data());
  // The second convolution reads those rows sequence-major (channel stride 1, time stride d) with
  // stride 2. convolvedLength(2T, 2) = (2T - 1) / 2 + 1 = T; for example, T = 1500 gives 1500.
  convolve(2, kernels::convolutionColumns(first.data(), d, length, 1, d, 2), x.data());
  // addInPlace adds over the shorter of x and positions.
  kernels::addInPlace(x, positions);
  return x;
}

FeatureArrays encoderOutput(const std::vector<float>& rows, size_t frames, size_t width) {
  // The [frames x width] rows are transposed to [width x frames] for the channel-first output
  // array.
  std::vector<float> channelsFirst(width * frames);
  for (size_t t = 0; t < frames; ++t) {
    for (size_t c = 0; c < width; ++c) channelsFirst[c * frames + t] = rows[t * width + c];
  }
  FeatureArrays outputs;
  outputs.emplace("encoder_output_embeds",
                  arrayFromFloats(channelsFirst,
                                  {1, static_cast<int64_t>(width), 1, static_cast<int64_t>(frames)},
                                  MLMultiArrayDataType::float16));
  return outputs;
}

kernels::HalfMatrix readHalfMatrix(const ExecutorContext& context, const std::string& name,
                                   size_t rows, size_t columns) {
  const TensorInfo& info = manifest_checks::tensor(
      context, name, {static_cast<int64_t>(rows), static_cast<int64_t>(columns)});
  refuseEightBit(context, info);
  kernels::HalfMatrix matrix;
  matrix.rows = rows;
  matrix.columns = columns;
  // The format starts from the stored dtype; an F32 tensor starts as F16 and may switch to BF16
  // below.
  matrix.format =
      info.dtype == TensorDType::bf16 ? kernels::HalfFormat::bf16 : kernels::HalfFormat::f16;
  matrix.values.resize(rows * columns);
  const std::span<const std::byte> bytes = context.weights->bytes(info);
  // Tensors that are not F32 are copied byte for byte as 16-bit values, since I8 was refused
  // above.
  if (info.dtype != TensorDType::f32) {
    std::memcpy(matrix.values.data(), bytes.data(), matrix.bytes());
    context.weights->release(info);
    return matrix;
  }
  // F32 values are read in slices of 65536 through one small buffer in two passes, first finding
  // the peak and then converting, so no full float copy is made.
  constexpr size_t slice = 1 << 16;
  std::vector<float> wide(std::min(slice, matrix.values.size()));
  const auto eachSlice = [&](const auto& body) {
    for (size_t first = 0; first < matrix.values.size(); first += slice) {
      const size_t count = std::min(slice, matrix.values.size() - first);
      std::memcpy(wide.data(), bytes.data() + first * sizeof(float), count * sizeof(float));
      body(first, count);
    }
  };
  // Values beyond F16's range (65504) would become infinities: such a
  // tensor keeps BF16's range instead, at its lower precision.
  float largest = 0.0f;
  eachSlice([&](size_t, size_t count) {
    largest = std::max(largest, kernels::peakValue({wide.data(), count}));
  });
  // A single value above 65504, such as 70000, moves the whole tensor to BF16.
  if (largest > 65504.0f) matrix.format = kernels::HalfFormat::bf16;
  eachSlice([&](size_t first, size_t count) {
    kernels::floatsToHalf(wide.data(), matrix.values.data() + first, count, matrix.format);
  });
  context.weights->release(info);
  return matrix;
}

namespace {

// An I8 [rows, columns] tensor and its F32 [rows] scales.
kernels::Int8Matrix readInt8Matrix(const ExecutorContext& context, const std::string& name,
                                   size_t rows, size_t columns) {
  const TensorInfo& info = manifest_checks::tensor(
      context, name, {static_cast<int64_t>(rows), static_cast<int64_t>(columns)});
  // Once the manifest declares 8-bit weights, each such tensor must be stored as I8.
  if (info.dtype != TensorDType::i8) {
    manifest_checks::fail(context, name + " is " + std::string(tensorDTypeName(info.dtype)) +
                                       " but model.json declares 8-bit decoder weights; the " +
                                       "folder is inconsistent (convert it again)");
  }
  const std::string scaleName = name + std::string(weightScaleSuffix);
  const TensorInfo& scaleInfo =
      manifest_checks::tensor(context, scaleName, {static_cast<int64_t>(rows)});
  if (scaleInfo.dtype != TensorDType::f32) {
    manifest_checks::fail(context, scaleName + " must be F32");
  }
  std::vector<float> scales(rows);
  context.weights->readFloats(scaleInfo, scales);
  // Scales must be finite and not negative; otherwise loading fails.
  if (!std::all_of(scales.begin(), scales.end(),
                   [](float s) { return std::isfinite(s) && s >= 0.0f; })) {
    manifest_checks::fail(context, scaleName + " holds a negative or non-finite scale");
  }
  std::vector<int8_t> values(rows * columns);
  const std::span<const std::byte> bytes = context.weights->bytes(info);
  std::memcpy(values.data(), bytes.data(), values.size());
  context.weights->release(info);
  return kernels::Int8Matrix::fromParts(std::move(values), std::move(scales), rows, columns);
}

}  // namespace

HalfLinear readHalfLinear(const ExecutorContext& context, const std::string& prefix, size_t in,
                          size_t out, bool withBias) {
  HalfLinear linear;
  const std::string name = prefix + ".weight";
  // The manifest parameter chooses the storage for every linear read here. An unknown value throws
  // an error instead of picking a format.
  if (declaresInt8Weights(context.manifest, context.fileLabel)) {
    linear.weight8 = readInt8Matrix(context, name, out, in);
  } else {
    linear.weight = readHalfMatrix(context, name, out, in);
  }
  if (withBias) linear.bias = readTensor(context, prefix + ".bias", {static_cast<int64_t>(out)});
  return linear;
}

HalfAttention readHalfAttention(const ExecutorContext& context, const std::string& prefix,
                                size_t width) {
  return {readHalfLinear(context, prefix + ".q_proj", width, width),
          readHalfLinear(context, prefix + ".k_proj", width, width, false),
          readHalfLinear(context, prefix + ".v_proj", width, width),
          readHalfLinear(context, prefix + ".out_proj", width, width)};
}

HalfMlp readHalfMlp(const ExecutorContext& context, const std::string& prefix, size_t width) {
  return {readHalfLinear(context, prefix + ".fc1", width, 4 * width),
          readHalfLinear(context, prefix + ".fc2", 4 * width, width)};
}

void addMlp(const Norm& norm, const HalfMlp& mlp, float* x, size_t rows) {
  AlignedFloats normed(rows * mlp.fc1.in());
  AlignedFloats hidden(rows * mlp.fc1.out());
  norm.apply(x, rows, normed.data());
  mlp.fc1.apply(normed.data(), rows, hidden.data());
  kernels::gelu(hidden.data(), hidden.size());
  // Accumulating into x gives x += fc2(gelu(fc1(norm(x)))). x is read by the norm before fc2
  // writes to it.
  mlp.fc2.apply(hidden.data(), rows, x, true);
}

void addMlp(const Norm& norm, const Mlp& mlp, float* x, size_t rows, size_t width) {
  std::vector<float> normed(rows * width);
  std::vector<float> hidden(rows * 4 * width);
  norm.apply(x, rows, normed.data());
  // GELU is applied inside the first product. The second product accumulates into x, with fc2's
  // bias added to the residual as well.
  kernels::linear(normed.data(), rows, width, mlp.fc1.weight.data(), mlp.fc1.bias.data(), 4 * width,
                  hidden.data(), false, kernels::Activation::gelu);
  kernels::linear(hidden.data(), rows, 4 * width, mlp.fc2.weight.data(), mlp.fc2.bias.data(), width,
                  x, true);
}

}  // namespace platform::ml::whisper
