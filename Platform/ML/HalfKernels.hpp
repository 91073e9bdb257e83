#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::ml::kernels {

// Products against weights held in 16 bits. A decoding step reads every
// weight once for a single row of activations, so its speed is the speed of
// reading memory: half the bytes, twice the steps per second. The 16-bit
// values are widened to float32 in registers (AVX-512 or F16C conversion
// instructions where the CPU has them, checked when the program starts) and
// accumulated in float32.

enum class HalfFormat : uint8_t { f16, bf16 };

// The instruction sets a kernel can use; `best` is the widest this CPU runs.
enum class HalfKernelLevel : uint8_t { portable, avx2, avx512, best };

std::string_view halfKernelLevelName(HalfKernelLevel level) noexcept;
// The levels this CPU can run, narrowest first (always includes portable).
std::vector<HalfKernelLevel> supportedHalfKernelLevels();

// A row-major [rows x columns] matrix of 16-bit values.
struct HalfMatrix {
  std::vector<uint16_t> values;
  size_t rows = 0;
  size_t columns = 0;
  HalfFormat format = HalfFormat::f16;

  size_t bytes() const noexcept { return values.size() * sizeof(uint16_t); }
  const uint16_t* row(size_t r) const noexcept { return values.data() + r * columns; }
  // Rounds float32 values (round to nearest even) into the given format.
  static HalfMatrix fromFloats(const float* source, size_t rows, size_t columns, HalfFormat format);
  // Row r widened to float32.
  void readRow(size_t r, float* target) const noexcept;
  // Rows [first, first + count) widened to float32, row-major.
  void readRows(size_t first, size_t count, float* target) const noexcept;
};

// output[r] = dot(matrix row r, input) + bias[r] (+ output[r] with
// accumulate), for every row; bias may be null. Large matrices are split
// by rows over the shared thread pool.
void halfMatrixVector(const HalfMatrix& matrix, const float* input, const float* bias,
                      float* output, bool accumulate = false,
                      HalfKernelLevel level = HalfKernelLevel::best);

// Several products at once (for example a layer's query, key and value
// projections of the same input), split over the pool as one. A product of
// several activation rows (the steps of several sequences: input [rows x
// columns], output [rows x matrix rows]) reads each weight once for all of
// them, and gives every row exactly the value it gets alone: the same
// operations in the same order.
struct HalfProduct {
  const HalfMatrix* matrix;
  const float* input;
  const float* bias;  // may be null
  float* output;
  bool accumulate = false;
  size_t rows = 1;
};
void halfMatrixVectors(std::span<const HalfProduct> products,
                       HalfKernelLevel level = HalfKernelLevel::best);

// Runs runRange(begin, end) over [0, totalRows): on the calling thread for
// a product too small to be worth a hand-off, else over the shared pool in
// pieces of a multiple of 16 rows: one piece per worker, or with
// `pieceWeights` pieces of about that many weights (at most a worker's even
// share) that the workers take as they come free. Shared by the products of
// every weight kind.
void splitRowsOverPool(size_t totalRows, size_t totalWeights,
                       const std::function<void(size_t, size_t)>& runRange,
                       size_t pieceWeights = 0);

// splitRowsOverPool over the rows of several products (each with a
// `matrix` of `rows` x `columns`) taken as one sequence, so that a layer's
// products cost one hand-off instead of one each: runRows(p, first, last)
// for the rows [first, last) of products[p] that a piece covers.
template <typename Product, typename RunRows>
void splitProductsOverPool(std::span<const Product> products, const RunRows& runRows,
                           size_t pieceWeights = 0) {
  size_t totalRows = 0, totalWeights = 0;
  for (const Product& product : products) {
    totalRows += product.matrix->rows;
    totalWeights += product.matrix->rows * product.matrix->columns;
  }
  const auto runRange = [&](size_t begin, size_t end) {
    size_t offset = 0;
    for (size_t p = 0; p < products.size(); ++p) {
      const size_t rowCount = products[p].matrix->rows;
      const size_t first = std::max(begin, offset), last = std::min(end, offset + rowCount);
      if (first < last) runRows(p, first - offset, last - offset);
      offset += rowCount;
    }
  };
  splitRowsOverPool(totalRows, totalWeights, runRange, pieceWeights);
}

// dot(a, b) for `count` 16-bit values a and float32 values b.
float halfDot(const uint16_t* a, HalfFormat format, const float* b, size_t count,
              HalfKernelLevel level = HalfKernelLevel::best) noexcept;
// target[i] += scale * a[i].
void halfAxpy(const uint16_t* a, HalfFormat format, float scale, float* target, size_t count,
              HalfKernelLevel level = HalfKernelLevel::best) noexcept;

// Asks for the first `count` values (up to 128) of `rows` rows, each
// `stride` values after the one before, to be brought into the caches: the
// short rows of many channels are then fetched side by side instead of one
// after another as each is read.
void prefetchHalfRows(const uint16_t* first, int64_t stride, size_t rows, size_t count) noexcept;

// Float32 to 16-bit values and back (round to nearest even).
void floatsToHalf(const float* source, uint16_t* target, size_t count, HalfFormat format) noexcept;
void halfToFloats(const uint16_t* source, float* target, size_t count, HalfFormat format) noexcept;

}  // namespace platform::ml::kernels
