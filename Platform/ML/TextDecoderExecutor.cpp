#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/ML/CacheLineAllocator.hpp"
#include "Platform/ML/ExecutorFactories.hpp"
#include "Platform/ML/Float16Conversion.hpp"
#include "Platform/ML/MatrixUnitLayers.hpp"
#include "Platform/ML/StepBatcher.hpp"
#include "Platform/ML/TransformerKernels.hpp"
#include "Platform/ML/VectorKernels.hpp"
#include "Platform/ML/WhisperLayers.hpp"
#include "Platform/System/ThreadPool.hpp"

namespace platform::ml {

namespace {

using namespace whisper;

struct DecoderBlock {
  Norm selfNorm;
  HalfAttention self;
  Norm crossNorm;
  HalfAttention cross;
  Norm mlpNorm;
  HalfMlp mlp;
};

// The cross-attention keys and values of one encoder output, per layer.
// They depend only on the encoder output, so one window's decoding steps
// share them.
struct CrossProjections {
  std::vector<Float16> encoderOutput;  // the exact input they were made from
  std::vector<ChannelRows> keys;
  std::vector<ChannelRows> values;
};

// When a lone step reads at least this many cached values per layer, its
// heads are spread over the pool.
constexpr size_t parallelCacheValues = size_t{1} << 18;

// Reads element (0, channel, 0, position) of a [1, C, 1, S] array through its strides.
struct CacheView {
  const Float16* data;
  int64_t channelStride;
  int64_t positionStride;
  float at(size_t channel, size_t position) const {
    return static_cast<float>(data[static_cast<int64_t>(channel) * channelStride +
                                   static_cast<int64_t>(position) * positionStride]);
  }
  // Channel c's positions as contiguous 16-bit values, when they are.
  const uint16_t* row(size_t channel) const {
    return reinterpret_cast<const uint16_t*>(data + static_cast<int64_t>(channel) * channelStride);
  }
  bool contiguousPositions() const { return positionStride == 1; }
};

// The masks of one step: which cache positions take this step's key and
// value, and what is added to each position's score.
struct StepMasks {
  std::vector<size_t> freshPositions;
  std::vector<float> padding;
  // Positions [0, attended) are read. Past the last position the padding
  // leaves open (and the last fresh one) every weight is zero, so a step
  // early in a window reads a few positions of its caches, not all of them.
  size_t attended = 0;
};

// A padding value at or below this closes its position (the mask gives
// closed positions -10000, open ones 0).
constexpr float closedPadding = -5000.0f;

class TextDecoderExecutor : public ModelExecutor {
 public:
  size_t width = 0, heads = 0, vocabulary = 0, cacheLength = 0, frames = 0, positionsCount = 0;
  HalfLinear tokenEmbedding;             // [vocabulary, width], no bias
  std::vector<float> positionEmbedding;  // [positionsCount, width]
  std::vector<DecoderBlock> blocks;
  Norm finalNorm;
  std::vector<std::pair<size_t, size_t>> alignmentHeads;
  bool producesAlignment = false;
  size_t crossCacheCapacity = 1;
  // On the matrix units: every layer's cross-attention keys and values.
  std::optional<kernels::MatrixUnitColumnProducts> matrixUnitCross;

  TextDecoderExecutor()
      : batcher_([this](std::span<BatchedStep* const> steps) { runSteps(steps); }, largestBatch) {}

  // Concurrent steps of this model (several windows decoded at once) join
  // one batch; a lone step runs at once on the calling thread.
  FeatureArrays predict(const FeatureArrays& inputs) const override {
    DecoderStep step = prepare(inputs);
    batcher_.run(step);
    // Each caller makes its own output arrays, in parallel with the others,
    // rather than the batch's leader making them all while the pool idles.
    return stepOutputs(step);
  }

  std::vector<FeatureArrays> predictBatch(std::span<const FeatureArrays> inputs) const override {
    std::vector<DecoderStep> steps;
    steps.reserve(inputs.size());
    for (const FeatureArrays& one : inputs) steps.push_back(prepare(one));
    std::vector<FeatureArrays> outputs;
    for (size_t first = 0; first < steps.size(); first += largestBatch) {
      std::vector<BatchedStep*> batch;
      for (size_t i = first; i < std::min(steps.size(), first + largestBatch); ++i) {
        batch.push_back(&steps[i]);
      }
      runSteps(batch);
    }
    for (DecoderStep& step : steps) outputs.push_back(stepOutputs(step));
    return outputs;
  }

 private:
  // Steps run together at most: past this the rows' own work (attention
  // over their caches) outweighs the weights they share.
  static constexpr size_t largestBatch = 16;

  // One sequence's step: its inputs checked on the caller's thread (a bad
  // input fails that caller alone), its window's cross-attention keys and
  // values found or made there too, and its results once run (the logits
  // as a row of the batch's, kept alive by the step).
  struct DecoderStep : BatchedStep {
    size_t token = 0, position = 0;
    CacheView keyCache{}, valueCache{};
    StepMasks masks;
    std::shared_ptr<const CrossProjections> cross;
    std::shared_ptr<const float[]> batchLogits;
    size_t logitsRow = 0;
    std::vector<float> keyUpdates, valueUpdates, alignment;
  };

  DecoderStep prepare(const FeatureArrays& inputs) const {
    const auto array = [&](const char* name) -> const MLMultiArray& {
      return inputs.find(name)->second;
    };
    const int32_t token = static_cast<int32_t>(array("input_ids").number(0));
    const int32_t position = static_cast<int32_t>(array("cache_length").number(0));
    if (token < 0 || static_cast<size_t>(token) >= vocabulary) {
      throw PlatformMLError(PlatformMLError::Code::predictionFailed,
                            "input_ids " + std::to_string(token) +
                                " is outside the vocabulary of " + std::to_string(vocabulary));
    }
    if (position < 0 || static_cast<size_t>(position) >= std::min(positionsCount, cacheLength)) {
      throw PlatformMLError(PlatformMLError::Code::predictionFailed,
                            "cache_length " + std::to_string(position) + " is outside [0, " +
                                std::to_string(std::min(positionsCount, cacheLength)) + ")");
    }
    const auto view = [](const MLMultiArray& cache) {
      return CacheView{cache.data<Float16>(), cache.strides()[1], cache.strides()[3]};
    };
    DecoderStep step;
    step.token = static_cast<size_t>(token);
    step.position = static_cast<size_t>(position);
    step.keyCache = view(array("key_cache"));
    step.valueCache = view(array("value_cache"));
    step.masks = readMasks(array("kv_cache_update_mask"), array("decoder_key_padding_mask"));
    step.cross = crossProjections(array("encoder_output_embeds"));
    return step;
  }

  // The steps of several sequences as rows of one pass: every product reads
  // its weights once for all rows, attention runs per row and head over the
  // row's own caches, and each row's arithmetic is exactly that of a lone
  // step.
  void runSteps(std::span<BatchedStep* const> batch) const {
    const size_t n = batch.size(), d = width, layers = blocks.size();
    const auto step = [&](size_t i) -> DecoderStep& {
      return static_cast<DecoderStep&>(*batch[i]);
    };
    AlignedFloats x(n * d), normed(n * d), q(n * d), k(n * d), v(n * d), attended(n * d);
    // Each row's and head's cross-attention weights, kept for the alignment.
    AlignedFloats probabilities(n * heads * frames);
    size_t cacheValues = 0;
    for (size_t i = 0; i < n; ++i) {
      DecoderStep& row = step(i);
      row.keyUpdates.resize(layers * d);
      row.valueUpdates.resize(layers * d);
      row.alignment.assign(producesAlignment ? frames : 0, 0.0f);
      tokenEmbedding.readRow(row.token, x.data() + i * d);
      kernels::addInPlace({x.data() + i * d, d}, {positionEmbedding.data() + row.position * d, d});
      cacheValues += d * row.masks.attended;
    }
    // A lone step's short caches are read faster than a hand-off to the
    // pool takes. Several rows go over the pool whatever their length: each
    // channel of a row's caches is a line of its own to fetch, so even a
    // few positions cost a wait on memory per channel, which two cores
    // halve.
    const bool parallelSelf = n > 1 || cacheValues >= parallelCacheValues;
    const float crossScale = 1.0f / std::sqrt(static_cast<float>(d / heads));
    for (size_t l = 0; l < layers; ++l) {
      const auto& block = blocks[l];
      block.selfNorm.apply(x.data(), n, normed.data());
      const auto& self = block.self;
      const LinearProduct projections[] = {{&self.query, normed.data(), q.data(), false, n},
                                           {&self.key, normed.data(), k.data(), false, n},
                                           {&self.value, normed.data(), v.data(), false, n}};
      applyLinears(projections);
      eachRowHead(n, parallelSelf, [&](size_t i, size_t h) {
        const DecoderStep& row = step(i);
        const size_t at = i * d;
        selfAttention(l, h, q.data() + at, k.data() + at, v.data() + at, row, attended.data() + at);
      });
      for (size_t i = 0; i < n; ++i) {
        std::copy_n(k.data() + i * d, d, step(i).keyUpdates.data() + l * d);
        std::copy_n(v.data() + i * d, d, step(i).valueUpdates.data() + l * d);
      }
      self.out.apply(attended.data(), n, x.data(), true);

      block.crossNorm.apply(x.data(), n, normed.data());
      block.cross.query.apply(normed.data(), n, q.data());
      // The queries scaled once here, so that each head's keys take their
      // factors straight from them.
      for (float& value : std::span(q.data(), n * d)) value *= crossScale;
      eachRowHead(n, true, [&](size_t i, size_t h) {
        crossAttention(l, h, q.data() + i * d, *step(i).cross,
                       {probabilities.data() + (i * heads + h) * frames, frames},
                       attended.data() + i * d);
      });
      if (producesAlignment) {
        for (size_t i = 0; i < n; ++i) {
          for (const auto& [alignmentLayer, head] : alignmentHeads) {
            if (alignmentLayer != l) continue;
            kernels::addInPlace(step(i).alignment,
                                {probabilities.data() + (i * heads + head) * frames, frames});
          }
        }
      }
      block.cross.out.apply(attended.data(), n, x.data(), true);
      addMlp(block.mlpNorm, block.mlp, x.data(), n);
    }
    finalNorm.apply(x.data(), n, normed.data());
    // Every value is written by the product: no need to clear them first.
    auto logits = std::make_shared_for_overwrite<float[]>(n * vocabulary);
    tokenEmbedding.apply(normed.data(), n, logits.get());
    for (size_t i = 0; i < n; ++i) {
      step(i).batchLogits = logits;
      step(i).logitsRow = i;
    }
  }

  // body(row, head) for every head of every row: over the pool as one set
  // of pieces when `parallel`, so that rows and heads share the cores alike
  // whatever the number of rows.
  void eachRowHead(size_t rows, bool parallel,
                   const std::function<void(size_t, size_t)>& body) const {
    const auto piece = [&](size_t index) { body(index / heads, index % heads); };
    if (parallel) {
      ThreadPool::shared().parallelFor(rows * heads, piece);
    } else {
      for (size_t index = 0; index < rows * heads; ++index) piece(index);
    }
  }

  FeatureArrays stepOutputs(DecoderStep& step) const {
    const auto rows = static_cast<int64_t>(blocks.size() * width);
    const std::span<const float> logits{step.batchLogits.get() + step.logitsRow * vocabulary,
                                        vocabulary};
    FeatureArrays outputs;
    outputs.emplace("logits", arrayFromFloats(logits, {1, 1, static_cast<int64_t>(vocabulary)},
                                              MLMultiArrayDataType::float16));
    outputs.emplace("key_cache_updates", arrayFromFloats(step.keyUpdates, {1, rows, 1, 1},
                                                         MLMultiArrayDataType::float16));
    outputs.emplace("value_cache_updates", arrayFromFloats(step.valueUpdates, {1, rows, 1, 1},
                                                           MLMultiArrayDataType::float16));
    if (producesAlignment) {
      const float share = 1.0f / static_cast<float>(alignmentHeads.size());
      for (float& value : step.alignment) value *= share;
      outputs.emplace("alignment_heads_weights",
                      arrayFromFloats(step.alignment, {1, static_cast<int64_t>(frames)},
                                      MLMultiArrayDataType::float16));
    }
    step.batchLogits.reset();
    return outputs;
  }

  StepMasks readMasks(const MLMultiArray& updateMask, const MLMultiArray& paddingMask) const {
    StepMasks masks;
    masks.padding.resize(cacheLength);
    const MLMultiArray update = contiguousArray(updateMask, MLMultiArrayDataType::int32);
    const MLMultiArray padding = contiguousArray(paddingMask, MLMultiArrayDataType::float32);
    const int32_t* fresh = update.data<int32_t>();
    std::memcpy(masks.padding.data(), padding.data<float>(), cacheLength * sizeof(float));
    size_t lastOpen = 0;
    bool anyOpen = false;
    for (size_t j = 0; j < cacheLength; ++j) {
      if (fresh[j] == 1) masks.freshPositions.push_back(j);
      if (masks.padding[j] > closedPadding) {
        lastOpen = j;
        anyOpen = true;
      }
    }
    // With every position closed the weights spread over all of them.
    masks.attended = anyOpen ? lastOpen + 1 : cacheLength;
    if (!masks.freshPositions.empty()) {
      masks.attended = std::max(masks.attended, masks.freshPositions.back() + 1);
    }
    return masks;
  }

  // One head's attention over a row's cached positions; a position marked
  // in the update mask takes the fresh key and value, and the padding mask
  // is added to the scores (0 to attend, -10000 to ignore).
  void selfAttention(size_t layer, size_t h, const float* q, const float* kNew, const float* vNew,
                     const DecoderStep& row, float* output) const {
    const size_t headSize = width / heads, length = row.masks.attended;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    const CacheView& keys = row.keyCache;
    const CacheView& values = row.valueCache;
    const StepMasks& masks = row.masks;
    const bool contiguous = keys.contiguousPositions() && values.contiguousPositions();
    const size_t base = layer * width + h * headSize;
    const float* qHead = q + h * headSize;
    std::vector<float> scores(length, 0.0f);
    if (contiguous) {
      // Each channel's positions are a row of their own, far from the next
      // channel's: on a short cache every row is a wait on memory unless
      // they are all asked for at once.
      kernels::prefetchHalfRows(keys.row(base), keys.channelStride, headSize, length);
      kernels::prefetchHalfRows(values.row(base), values.channelStride, headSize, length);
      for (size_t c = 0; c < headSize; ++c) {
        kernels::halfAxpy(keys.row(base + c), kernels::HalfFormat::f16, qHead[c], scores.data(),
                          length);
      }
    } else {
      for (size_t j = 0; j < length; ++j) {
        for (size_t c = 0; c < headSize; ++c) scores[j] += qHead[c] * keys.at(base + c, j);
      }
    }
    float freshScore = 0.0f;
    for (size_t c = 0; c < headSize; ++c) freshScore += qHead[c] * kNew[h * headSize + c];
    for (const size_t j : masks.freshPositions) scores[j] = freshScore;
    for (size_t j = 0; j < length; ++j) scores[j] = scores[j] * scale + masks.padding[j];
    kernels::softmax(scores, scores);
    // The fresh positions' weights go to the fresh value, not the cache's.
    float freshWeight = 0.0f;
    for (const size_t j : masks.freshPositions) {
      freshWeight += scores[j];
      scores[j] = 0.0f;
    }
    for (size_t c = 0; c < headSize; ++c) {
      float sum = 0.0f;
      if (contiguous) {
        sum =
            kernels::halfDot(values.row(base + c), kernels::HalfFormat::f16, scores.data(), length);
      } else {
        for (size_t j = 0; j < length; ++j) {
          if (scores[j] != 0.0f) sum += scores[j] * values.at(base + c, j);
        }
      }
      output[h * headSize + c] = sum + freshWeight * vNew[h * headSize + c];
    }
  }

  // One head's attention over a row's window, for queries already scaled
  // by 1 / sqrt(head size); its weights are left in `probabilities` (frames
  // long).
  void crossAttention(size_t layer, size_t h, const float* scaledQuery,
                      const CrossProjections& cross, std::span<float> probabilities,
                      float* output) const {
    const size_t headSize = width / heads, base = h * headSize;
    const ChannelRows& keys = cross.keys[layer];
    const ChannelRows& values = cross.values[layer];
    std::fill(probabilities.begin(), probabilities.end(), 0.0f);
    keys.addRows(base, headSize, scaledQuery + base, probabilities.data());
    kernels::softmax(probabilities, probabilities);
    values.dotRows(base, headSize, probabilities.data(), output + base);
  }

  std::shared_ptr<const CrossProjections> crossProjections(
      const MLMultiArray& encoderOutput) const {
    // Every step of a window passes the same encoder output: when it is
    // contiguous it is compared in place, without a copy.
    std::vector<Float16> copied;
    const Float16* content = encoderOutput.data<Float16>();
    if (!encoderOutput.isContiguous()) {
      copied.resize(static_cast<size_t>(encoderOutput.count()));
      const auto& strides = encoderOutput.strides();
      for (size_t c = 0; c < width; ++c) {
        for (size_t t = 0; t < frames; ++t) {
          copied[c * frames + t] =
              content[static_cast<int64_t>(c) * strides[1] + static_cast<int64_t>(t) * strides[3]];
        }
      }
      content = copied.data();
    }
    const size_t count = width * frames;
    if (auto cached = findCached(content, count)) return cached;
    std::shared_ptr<CrossProjections> made;
    {
      std::lock_guard guard(cacheMutex_);
      made = takeLeastRecentIfFull();
    }
    // Computed outside the lock so that other windows' steps go on; two
    // threads meeting a new output at once both compute it, harmlessly.
    if (!made) made = std::make_shared<CrossProjections>();
    made->encoderOutput.assign(content, content + count);
    if (matrixUnitCross) {
      makeOnMatrixUnits(*made);
    } else {
      made->keys.clear(), made->values.clear();
      std::vector<float> channels(count);
      convertFloat16ToFloat32(content, channels.data(), count);
      std::vector<float> product(width * frames);
      // Next to 8-bit weights the keys and values are kept in 8 bits too.
      const auto toRows = [&] {
        return ChannelRows::fromFloats(product.data(), width, frames, tokenEmbedding.eightBit());
      };
      for (const auto& block : blocks) {
        block.cross.key.applyToColumns(channels.data(), frames, product.data());
        made->keys.push_back(toRows());
        block.cross.value.applyToColumns(channels.data(), frames, product.data());
        made->values.push_back(toRows());
      }
    }
    std::lock_guard guard(cacheMutex_);
    crossCache_.push_front(made);
    while (crossCache_.size() > crossCacheCapacity) crossCache_.pop_back();
    return made;
  }

  // The cached entry made from `content`, now the most recent; null when
  // none is. The comparisons run outside the lock, so that the steps of
  // other windows do not queue behind this one's (an encoder output is a
  // megabyte or more). Each candidate is held meanwhile, so none of them is
  // taken for a new window's buffers while it is compared.
  std::shared_ptr<const CrossProjections> findCached(const Float16* content, size_t count) const {
    std::vector<std::shared_ptr<CrossProjections>> candidates;
    {
      std::lock_guard guard(cacheMutex_);
      candidates.assign(crossCache_.begin(), crossCache_.end());
    }
    for (const auto& candidate : candidates) {
      if (std::memcmp(candidate->encoderOutput.data(), content, count * sizeof(Float16)) != 0) {
        continue;
      }
      std::lock_guard guard(cacheMutex_);
      const auto entry = std::find(crossCache_.begin(), crossCache_.end(), candidate);
      if (entry != crossCache_.end()) crossCache_.splice(crossCache_.begin(), crossCache_, entry);
      return candidate;
    }
    return nullptr;
  }

  // A full cache's least recently used entry, taken out for its buffers to
  // be written over by the next window when no step holds it any more: a
  // new window then needs no fresh memory, whose page faults and zero
  // filling cost about as much as a third of the products. Null otherwise.
  // Called with the cache's lock held.
  std::shared_ptr<CrossProjections> takeLeastRecentIfFull() const {
    if (crossCache_.size() < crossCacheCapacity || crossCache_.back().use_count() != 1) {
      return nullptr;
    }
    auto entry = std::move(crossCache_.back());
    crossCache_.pop_back();
    return entry;
  }

  // Every layer's keys and values in one pass over the matrix units, into
  // the 16-bit rows the entry already holds where it has them.
  void makeOnMatrixUnits(CrossProjections& made) const {
    std::vector<kernels::HalfMatrix> results;
    for (size_t l = 0; l < made.keys.size() && l < made.values.size(); ++l) {
      results.push_back(made.keys[l].takeHalf());
      results.push_back(made.values[l].takeHalf());
    }
    made.keys.clear(), made.values.clear();
    const auto* input = reinterpret_cast<const uint16_t*>(made.encoderOutput.data());
    matrixUnitCross->apply(input, kernels::HalfFormat::f16, results);
    // Next to 8-bit weights each result is rounded to 8 bits, a pass over
    // a few megabytes per layer that the pool's threads share.
    const bool eightBit = tokenEmbedding.eightBit();
    std::vector<std::optional<ChannelRows>> rows(results.size());
    const auto keep = [&](size_t i) { rows[i].emplace(std::move(results[i]), eightBit); };
    if (eightBit) {
      ThreadPool::shared().parallelFor(results.size(), keep);
    } else {
      for (size_t i = 0; i < results.size(); ++i) keep(i);
    }
    for (size_t l = 0; l < blocks.size(); ++l) {
      made.keys.push_back(std::move(*rows[2 * l]));
      made.values.push_back(std::move(*rows[2 * l + 1]));
    }
  }

  mutable std::mutex cacheMutex_;
  mutable std::list<std::shared_ptr<CrossProjections>> crossCache_;
  mutable StepBatcher batcher_;
};

}  // namespace

std::unique_ptr<const ModelExecutor> makeTextDecoderExecutor(const ExecutorContext& context) {
  using namespace manifest_checks;
  using Type = MLMultiArrayDataType;
  auto executor = std::make_unique<TextDecoderExecutor>();
  input(context, "input_ids", Type::int32, 1);
  input(context, "cache_length", Type::int32, 1);
  const auto& keyCache = input(context, "key_cache", Type::float16, 4);
  const auto& valueCache = input(context, "value_cache", Type::float16, 4);
  const auto& updateMask = input(context, "kv_cache_update_mask", Type::int32, 2);
  const auto& encoder = input(context, "encoder_output_embeds", Type::float16, 4);
  const auto& padding = input(context, "decoder_key_padding_mask", Type::float16, 2);
  const auto& logits = output(context, "logits", Type::float16, 3);
  const auto& keyUpdates = output(context, "key_cache_updates", Type::float16, 4);
  output(context, "value_cache_updates", Type::float16, 4);
  const size_t layers = static_cast<size_t>(integer(context, "n_layers"));
  executor->heads = static_cast<size_t>(integer(context, "n_heads"));
  executor->width = static_cast<size_t>(encoder.shape[1]);
  executor->frames = static_cast<size_t>(encoder.shape[3]);
  executor->vocabulary = static_cast<size_t>(logits.shape[2]);
  executor->cacheLength = static_cast<size_t>(keyCache.shape[3]);
  const auto d = static_cast<int64_t>(executor->width);
  const auto rows = static_cast<int64_t>(layers) * d;
  const auto s = static_cast<int64_t>(executor->cacheLength);
  const std::vector<int64_t> cacheShape{1, rows, 1, s};
  if (keyCache.shape != cacheShape || valueCache.shape != cacheShape ||
      updateMask.shape != std::vector<int64_t>{1, s} ||
      padding.shape != std::vector<int64_t>{1, s} ||
      keyUpdates.shape != std::vector<int64_t>{1, rows, 1, 1} || encoder.shape[0] != 1 ||
      encoder.shape[2] != 1 || logits.shape[0] != 1 || logits.shape[1] != 1) {
    fail(context, "the cache and mask shapes do not match " + std::to_string(layers) +
                      " layers of width " + std::to_string(d) + " and a cache of " +
                      std::to_string(s));
  }
  if (executor->width % executor->heads != 0) {
    fail(context, "the width " + std::to_string(d) + " does not split into " +
                      std::to_string(executor->heads) + " heads");
  }
  if (const auto* alignment = context.manifest.findOutput("alignment_heads_weights")) {
    const auto& constraint = *alignment->multiArrayConstraint;
    if (constraint.dataType != Type::float16 ||
        constraint.shape != std::vector<int64_t>{1, encoder.shape[3]}) {
      fail(context, "the output \"alignment_heads_weights\" must be Float16 [1, " +
                        std::to_string(encoder.shape[3]) + "]");
    }
    executor->producesAlignment = true;
    const auto& heads = context.manifest.parameters.find("alignment_heads");
    if (heads == context.manifest.parameters.end() || !heads->is_array() || heads->empty()) {
      fail(context, "the parameter \"alignment_heads\" must list [layer, head] pairs");
    }
    for (const auto& pair : *heads) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
          !pair[1].is_number_unsigned() || pair[0].get<size_t>() >= layers ||
          pair[1].get<size_t>() >= executor->heads) {
        fail(context,
             "the alignment head " + pair.dump() + " is not a [layer, head] pair in range");
      }
      executor->alignmentHeads.emplace_back(pair[0].get<size_t>(), pair[1].get<size_t>());
    }
  }
  const auto v = static_cast<int64_t>(executor->vocabulary);
  executor->tokenEmbedding = readHalfLinear(context, "decoder.embed_tokens", static_cast<size_t>(d),
                                            static_cast<size_t>(v), false);
  const TensorInfo& positions = context.weights->tensor("decoder.embed_positions.weight");
  if (positions.shape.size() != 2 || positions.shape[1] != d || positions.shape[0] < 1) {
    fail(context, "decoder.embed_positions.weight has the shape " + shapeText(positions.shape));
  }
  executor->positionsCount = static_cast<size_t>(positions.shape[0]);
  executor->positionEmbedding =
      readTensor(context, "decoder.embed_positions.weight", positions.shape);
  for (size_t l = 0; l < layers; ++l) {
    const std::string prefix = "decoder.layers." + std::to_string(l);
    const auto width = executor->width;
    executor->blocks.push_back({readNorm(context, prefix + ".self_attn_layer_norm", width),
                                readHalfAttention(context, prefix + ".self_attn", width),
                                readNorm(context, prefix + ".encoder_attn_layer_norm", width),
                                readHalfAttention(context, prefix + ".encoder_attn", width),
                                readNorm(context, prefix + ".final_layer_norm", width),
                                readHalfMlp(context, prefix, width)});
  }
  executor->finalNorm = readNorm(context, "decoder.layer_norm", executor->width);
  if (context.backend == ComputeBackend::matrixUnits) {
    for (auto& block : executor->blocks) {
      block.cross.key.widenTo16Bits();
      block.cross.value.widenTo16Bits();
    }
    // The products take the 16-bit weights over as BF16.
    std::vector<kernels::MatrixUnitColumnProducts::Layer> cross;
    for (auto& block : executor->blocks) {
      cross.push_back({&block.cross.key.weight, &block.cross.key.bias});
      cross.push_back({&block.cross.value.weight, &block.cross.value.bias});
    }
    executor->matrixUnitCross.emplace(cross, executor->frames);
  }
  // Room for a few windows decoded at once, within about 1 GiB.
  const size_t entryBytes = 2 * layers * executor->frames * executor->width * sizeof(uint16_t);
  executor->crossCacheCapacity =
      std::clamp<size_t>((size_t{1} << 30) / std::max<size_t>(entryBytes, 1), 1, 8);
  return executor;
}

}  // namespace platform::ml
