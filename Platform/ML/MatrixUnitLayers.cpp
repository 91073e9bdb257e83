#include "Platform/ML/MatrixUnitLayers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "Platform/ML/CacheLineAllocator.hpp"
#include "Platform/ML/MatrixUnitKernels.hpp"
#include "Platform/ML/TileKernels.hpp"
#include "Platform/System/ThreadPool.hpp"

namespace platform::ml::kernels {

namespace {

// Conversions of fewer values than this run on the calling thread.
constexpr size_t parallelValues = size_t{1} << 16;
// Rows per piece of a layer's product: eight whole tiles of 16 rows. A
// piece's input rows then stay in the core's L2 however long they are (a
// 750-row half of a 2048-wide input runs at two thirds of the rate), and
// the pool's threads take pieces as they come free, which keeps both busy
// when another process holds up one of them.
constexpr size_t linearBlock = 128;
// Queries per block of the attention: a block's scores over 1500 keys take
// about 375 KiB, well inside a core's L2 (blocks of 128 ran 10% slower). The kernels run whole
// tiles of 16 rows several times faster than a shape with a part tile.
constexpr size_t queryBlock = 64;
// The weighted sums run over the keys padded to whole tiles the same way.
constexpr size_t keyGranule = 64;

// Runs `row(r)` for every row, in blocks over the pool when there are many
// values, else on the calling thread.
template <typename Row>
void forRowBlocks(size_t rows, size_t width, const Row& row) {
  const size_t blockRows = std::max<size_t>(1, parallelValues / std::max<size_t>(width, 1) / 4);
  const size_t blocks = (rows + blockRows - 1) / blockRows;
  const auto block = [&](size_t b) {
    for (size_t r = b * blockRows; r < std::min(rows, (b + 1) * blockRows); ++r) row(r);
  };
  if (rows * width < parallelValues || blocks < 2) {
    for (size_t b = 0; b < blocks; ++b) block(b);
  } else {
    ThreadPool::shared().parallelFor(blocks, block);
  }
}

size_t outputBytes(ProductOutput output) {
  return output == ProductOutput::bf16 ? sizeof(uint16_t) : sizeof(float);
}

}  // namespace

void toBf16Rows(const float* source, size_t rows, size_t width, uint16_t* target,
                size_t targetWidth) {
  forRowBlocks(rows, width, [&](size_t r) {
    floatsToBf16(source + r * width, target + r * targetWidth, width);
    std::fill(target + r * targetWidth + width, target + (r + 1) * targetWidth, uint16_t{0});
  });
}

void layerNormToBf16(const float* input, size_t rows, size_t width, const float* gain,
                     const float* bias, uint16_t* output) {
  forRowBlocks(rows, width, [&](size_t r) {
    layerNormRowToBf16(input + r * width, width, gain, bias, output + r * width);
  });
}

MatrixUnitLinear::MatrixUnitLinear(const float* weight, const float* bias, size_t in, size_t out,
                                   size_t rows, Epilogue epilogue, ProductOutput output)
    : in_(in), out_(out), output_(output) {
  if (bias != nullptr) bias_.assign(bias, bias + out);
  // Split by rows: the kernels want whole output rows, and every piece
  // then reads the one packed weight.
  pieceRows_ = std::min(rows, linearBlock);
  rows_ = rows;
  const auto shape = [&](size_t m) {
    return ProductShape{.m = m,
                        .n = out,
                        .k = in,
                        .lda = in,
                        .ldc = out,
                        .bias = bias != nullptr,
                        .epilogue = epilogue,
                        .output = output};
  };
  products_.emplace_back(shape(pieceRows_));
  if (rows % pieceRows_ != 0) products_.emplace_back(shape(rows % pieceRows_));
  // B = weight^T: element (i, o) is weight[o * in + i].
  for (const auto& product : products_) {
    if (&product != &products_.front() && product.sharesPacking(products_.front())) break;
    product.pack(weight, 1, in, weights_.emplace_back());
  }
}

size_t MatrixUnitLinear::weightBytes() const noexcept {
  size_t bytes = 0;
  for (const auto& weight : weights_) bytes += weight.bytes();
  return bytes;
}

void MatrixUnitLinear::apply(const uint16_t* input, void* output) const {
  const size_t pieces = (rows_ + pieceRows_ - 1) / pieceRows_;
  const auto run = [&](size_t piece) {
    const size_t first = piece * pieceRows_;
    const size_t index = first + pieceRows_ <= rows_ ? 0 : products_.size() - 1;
    auto* target = static_cast<std::byte*>(output) + first * out_ * outputBytes(output_);
    products_[index].run(input + first * in_, weights_[std::min(index, weights_.size() - 1)],
                         bias_.empty() ? nullptr : bias_.data(), target);
  };
  if (pieces == 1) {
    run(0);
  } else {
    ThreadPool::shared().parallelFor(pieces, run);
  }
}

MatrixUnitAttention::MatrixUnitAttention(size_t rows, size_t width, size_t heads)
    : rows_(rows),
      paddedRows_((rows + keyGranule - 1) / keyGranule * keyGranule),
      width_(width),
      heads_(heads),
      blockRows_(std::min(rows, queryBlock)),
      // scores[block x rows] = queries[block x headSize] * keys^T
      scores_({.m = blockRows_, .n = rows, .k = width / heads, .lda = width / heads, .ldc = rows}),
      // sums[block x headSize] = weights[block x padded rows] * values
      weighted_({.m = blockRows_,
                 .n = width / heads,
                 .k = paddedRows_,
                 .lda = paddedRows_,
                 .ldc = width / heads}) {}

void MatrixUnitAttention::apply(const uint16_t* qkv, uint16_t* output) const {
  const size_t headSize = width_ / heads_;
  const size_t stride = 3 * width_;
  ThreadPool::shared().parallelFor(heads_, [&](size_t head) {
    struct Scratch {
      Bf16Product::Packed keys, values;
      std::vector<float> scores, sums, normalisers;
      std::vector<uint16_t> queries, denseKeys, denseValues, weights;
    };
    thread_local Scratch scratch;
    scratch.queries.resize(blockRows_ * headSize);
    scratch.scores.resize(blockRows_ * rows_);
    scratch.sums.resize(blockRows_ * headSize);
    scratch.normalisers.resize(blockRows_);
    // The padding keys get zero weights and zero values.
    scratch.weights.assign(blockRows_ * paddedRows_, 0);
    scratch.denseValues.assign(paddedRows_ * headSize, 0);
    scratch.denseKeys.resize(rows_ * headSize);
    const uint16_t* queries = qkv + head * headSize;
    // The head's keys and values gathered into dense rows first: the
    // packing reads dense rows several times faster than strided ones.
    for (size_t j = 0; j < rows_; ++j) {
      const uint16_t* row = queries + j * stride;
      std::copy_n(row + width_, headSize, scratch.denseKeys.data() + j * headSize);
      std::copy_n(row + 2 * width_, headSize, scratch.denseValues.data() + j * headSize);
    }
    // Keys^T element (c, j) is the key of row j, column c.
    scores_.pack(scratch.denseKeys.data(), 1, headSize, scratch.keys);
    weighted_.pack(scratch.denseValues.data(), headSize, 1, scratch.values);
    for (size_t next = 0; next < rows_; next += blockRows_) {
      // The last block ends at the last row and may repeat rows of the one
      // before: every product then has the same, tile-sized shape.
      const size_t first = std::min(next, rows_ - blockRows_);
      // The kernels read dense rows: the block's queries are gathered first.
      for (size_t q = 0; q < blockRows_; ++q) {
        std::copy_n(queries + (first + q) * stride, headSize,
                    scratch.queries.data() + q * headSize);
      }
      scores_.run(scratch.queries.data(), scratch.keys, nullptr, scratch.scores.data());
      for (size_t q = 0; q < blockRows_; ++q) {
        scratch.normalisers[q] = bf16SoftmaxNumerators(
            scratch.scores.data() + q * rows_, scratch.weights.data() + q * paddedRows_, rows_);
      }
      weighted_.run(scratch.weights.data(), scratch.values, nullptr, scratch.sums.data());
      // Normalised after the product, on head-size values instead of keys.
      for (size_t q = 0; q < blockRows_; ++q) {
        scaledToBf16(scratch.sums.data() + q * headSize, scratch.normalisers[q],
                     output + (first + q) * width_ + head * headSize, headSize);
      }
    }
  });
}

namespace {

// Output rows per task of the library's products: a block's float32
// products stay in the core's L2 until they are narrowed to F16.
constexpr size_t outputBlock = 128;

ProductShape columnProductShape(const HalfMatrix& weight, size_t columns) {
  return {.m = std::min(weight.rows, outputBlock),
          .n = columns,
          .k = weight.columns,
          .lda = weight.columns,
          .ldc = columns};
}

// The matrix's values, taken over and narrowed to BF16 in place a slice at
// a time.
std::vector<uint16_t> takeAsBf16(HalfMatrix& matrix) {
  std::vector<uint16_t> values = std::move(matrix.values);
  matrix.values = {};
  if (matrix.format == HalfFormat::bf16) return values;
  constexpr size_t slice = 4096;
  std::vector<float> wide(slice);
  for (size_t first = 0; first < values.size(); first += slice) {
    const size_t count = std::min(slice, values.size() - first);
    halfToFloats(values.data() + first, wide.data(), count, HalfFormat::f16);
    floatsToBf16(wide.data(), values.data() + first, count);
  }
  return values;
}

// Rows of `width` values spread to whole tile steps, the gaps zero.
std::vector<uint16_t> paddedRows(const std::vector<uint16_t>& values, size_t width) {
  const size_t padded = paddedToTiles(width), rows = values.size() / width;
  std::vector<uint16_t> spread(rows * padded, 0);
  for (size_t r = 0; r < rows; ++r) {
    std::copy_n(values.data() + r * width, width, spread.data() + r * padded);
  }
  return spread;
}

}  // namespace

MatrixUnitColumnProducts::MatrixUnitColumnProducts(const std::vector<Layer>& layers, size_t columns)
    : in_(layers.at(0).weight->columns), out_(layers.at(0).weight->rows), columns_(columns) {
  const bool tiles = matrixUnitLevel() == MatrixUnitLevel::amx && out_ >= tileGranule;
  if (!tiles) product_.emplace(columnProductShape(*layers.at(0).weight, columns));
  for (const Layer& layer : layers) {
    weights_.push_back(takeAsBf16(*layer.weight));
    biases_.push_back(*layer.bias);
    if (tiles && paddedToTiles(in_) != in_) weights_.back() = paddedRows(weights_.back(), in_);
  }
}

namespace {

// What a thread keeps between the inputs it multiplies for the library's
// products: the input in BF16 and packed, each over a MiB that would
// otherwise be fresh pages (and their faults) every time.
struct ColumnScratch {
  std::vector<uint16_t> input;
  Bf16Product::Packed packed;
};

ColumnScratch& columnScratch() {
  thread_local ColumnScratch scratch;
  return scratch;
}

// Rows of 16-bit values in `format` to BF16; split over the pool.
void halfRowsToBf16(const uint16_t* source, HalfFormat format, size_t rows, size_t width,
                    uint16_t* target) {
  forRowBlocks(rows, width, [&](size_t r) {
    thread_local std::vector<float> wide;
    wide.resize(width);
    halfToFloats(source + r * width, wide.data(), width, format);
    floatsToBf16(wide.data(), target + r * width, width);
  });
}

// Sizes every result for `out` x `columns` F16 values, over the pool: a new
// matrix's pages are touched on the thread that fills it first.
void sizeResults(std::vector<HalfMatrix>& results, size_t count, size_t out, size_t columns) {
  results.resize(count);
  ThreadPool::shared().parallelFor(count, [&](size_t index) {
    auto& result = results[index];
    result.rows = out, result.columns = columns, result.format = HalfFormat::f16;
    result.values.resize(out * columns);
  });
}

// Pieces of the input packed in parallel, and column ranges per task of
// the tiles' products: enough to keep two cores busy when another process
// holds one of them up, few enough that each task's weight is read from
// the cache for many columns.
constexpr size_t packPieces = 4;
constexpr size_t tileColumnRanges = 4;

}  // namespace

void MatrixUnitColumnProducts::applyOnTiles(const uint16_t* input, HalfFormat format,
                                            std::vector<HalfMatrix>& results) const {
  // The packed input, kept per calling thread for the next one.
  thread_local std::vector<uint16_t, CacheLineAllocator<uint16_t>> packed;
  packed.resize(packedTileColumnsSize(in_, columns_));
  uint16_t* const packedInput = packed.data();
  const size_t strips = paddedToTiles(columns_) / 16;
  ThreadPool::shared().parallelFor(packPieces, [&](size_t piece) {
    packTileColumns(input, format, in_, columns_, strips * piece / packPieces,
                    strips * (piece + 1) / packPieces, packedInput);
  });
  sizeResults(results, weights_.size(), out_, columns_);
  const size_t layers = weights_.size(), pairs = strips / 2;
  const size_t ranges = std::min(pairs, tileColumnRanges);
  ThreadPool::shared().parallelFor(ranges * layers, [&](size_t task) {
    const size_t index = task % layers, range = task / layers;
    const auto& bias = biases_[index];
    tileProductToF16(weights_[index].data(), out_, in_, packedInput,
                     bias.empty() ? nullptr : bias.data(), columns_, pairs * range / ranges,
                     pairs * (range + 1) / ranges, results[index].values.data());
  });
}

void MatrixUnitColumnProducts::apply(const uint16_t* input, HalfFormat format,
                                     std::vector<HalfMatrix>& results) const {
  if (!product_) return applyOnTiles(input, format, results);
  ColumnScratch& scratch = columnScratch();
  if (format == HalfFormat::bf16) {
    product_->pack(input, columns_, 1, scratch.packed);
  } else {
    scratch.input.resize(in_ * columns_);
    halfRowsToBf16(input, format, in_, columns_, scratch.input.data());
    product_->pack(scratch.input.data(), columns_, 1, scratch.packed);
  }
  const Bf16Product::Packed& packed = scratch.packed;
  sizeResults(results, weights_.size(), out_, columns_);
  const size_t blockRows = product_->shape().m;
  ThreadPool::shared().parallelFor(weights_.size(), [&](size_t index) {
    thread_local std::vector<float> product;
    product.resize(blockRows * columns_);
    const auto& bias = biases_[index];
    uint16_t* target = results[index].values.data();
    for (size_t next = 0; next < out_; next += blockRows) {
      // The last block ends at the last row (and may repeat rows of the one
      // before), so every product has the same shape.
      const size_t first = std::min(next, out_ - blockRows);
      product_->run(weights_[index].data() + first * in_, packed, nullptr, product.data());
      for (size_t r = next; r < std::min(out_, next + blockRows); ++r) {
        offsetToF16(product.data() + (r - first) * columns_, bias.empty() ? 0.0f : bias[r],
                    target + r * columns_, columns_);
      }
    }
  });
}

}  // namespace platform::ml::kernels
