#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::ml::kernels {

// Products against weights held in 8 bits, one float32 scale per row
// (symmetric: row r's value c is values[r][c] * scales[r]). A decoding step
// reads every weight once, so a quarter of float32's bytes make it up to
// twice as fast as 16-bit weights.
//
// The input row is quantised too, in two 8-bit planes: a coarse one
// (maximum magnitude -> 127) and the remainder of each value on a 254 times
// finer grid. Each plane's dot product with a weight row is exact in 32-bit
// integers and both share the weight row's reads, so the input counts with
// about 15 bits and the error of a product is the weights' own rounding.
// With AVX-512 VNNI the products are `vpdpbusd` (unsigned x signed bytes):
// the input planes are stored with 128 added, and 128 times each row's sum
// (kept with the matrix) is taken off again.

// The instruction sets a kernel can use; `best` is the widest this CPU runs.
// Every level gives bit-identical results (the integer sums are exact).
enum class Int8KernelLevel : uint8_t { portable, avx2, avx512vnni, best };

std::string_view int8KernelLevelName(Int8KernelLevel level) noexcept;
// The levels this CPU can run, narrowest first (always includes portable).
std::vector<Int8KernelLevel> supportedInt8KernelLevels();

// A row-major [rows x columns] matrix of 8-bit values with a scale per row.
struct Int8Matrix {
  std::vector<int8_t> values;
  std::vector<float> scales;     // [rows]
  std::vector<int32_t> rowSums;  // [rows], sum of each row's values
  size_t rows = 0;
  size_t columns = 0;

  size_t bytes() const noexcept { return values.size() + scales.size() * sizeof(float); }
  const int8_t* row(size_t r) const noexcept { return values.data() + r * columns; }
  // Rounds each row of float32 values to 8 bits: scale = max |w| / 127, value
  // = w * (127 / max |w|) rounded to nearest (halves away from zero), so the
  // largest value of each row is exactly +-127; a row of zeros (or of values
  // too small for a float scale) gets the scale 0.
  // Throws PlatformMLError (invalidArgument) on a value that is not finite.
  static Int8Matrix quantise(const float* source, size_t rows, size_t columns);
  // Takes stored values and scales (sizes checked by the caller) and
  // computes the row sums.
  static Int8Matrix fromParts(std::vector<int8_t> values, std::vector<float> scales, size_t rows,
                              size_t columns);
  // Row r as float32 (value * scale).
  void readRow(size_t r, float* target) const noexcept;
  // Rows [first, first + count) as float32, row-major.
  void readRows(size_t first, size_t count, float* target) const noexcept;
};

// A product output = matrix * input + bias (+ output with accumulate), for
// `rows` input rows at once (input [rows x columns], output [rows x matrix
// rows]): each weight row is read from memory once for all of them, and
// each input row comes out exactly as it would alone. Products of one call
// that name the same input row quantise it once.
struct Int8Product {
  const Int8Matrix* matrix;
  const float* input;
  const float* bias;  // may be null
  float* output;
  bool accumulate = false;
  size_t rows = 1;
};
// Several products at once, split over the shared thread pool as one.
void int8MatrixVectors(std::span<const Int8Product> products,
                       Int8KernelLevel level = Int8KernelLevel::best);
void int8MatrixVector(const Int8Matrix& matrix, const float* input, const float* bias,
                      float* output, bool accumulate = false,
                      Int8KernelLevel level = Int8KernelLevel::best);

// Products over a range of rows [first, first + count) on the calling
// thread, for callers already split over the pool (a window's
// cross-attention heads). The float32 operand is quantised in two planes as
// a product's input is, so the sums are exact integers and every level
// gives the same bits.
// output[i] = dot(row (first + i) * its scale, input) over the columns.
void int8DotRows(const Int8Matrix& matrix, size_t first, size_t count, const float* input,
                 float* output, Int8KernelLevel level = Int8KernelLevel::best);
// target[j] += sum over i < count of factors[i] * row (first + i)[j] * its
// scale, for every column j: the rows summed along, with the factors (a
// head's query) as the quantised operand.
void int8AddRows(const Int8Matrix& matrix, size_t first, size_t count, const float* factors,
                 float* target, Int8KernelLevel level = Int8KernelLevel::best);

// Float32 operands against one row of 8-bit values (such as a window's
// cross-attention keys and values, read once per step):
// dot(row * scale, b) over `count` values, and target[i] += factor * row[i]
// (fold the row's scale into the factor).
float int8Dot(const int8_t* row, float scale, const float* b, size_t count,
              Int8KernelLevel level = Int8KernelLevel::best) noexcept;
void int8Axpy(const int8_t* row, float factor, float* target, size_t count,
              Int8KernelLevel level = Int8KernelLevel::best) noexcept;

}  // namespace platform::ml::kernels
