#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/ML/HalfKernels.hpp"
#include "Platform/ML/MatrixUnits.hpp"

namespace platform::ml::kernels {

// Transformer layers of a fixed row count on the matrix units (BF16
// operands, float32 accumulation), split over the shared pool. Activations
// pass between them in BF16 where the next product reads them, in float32
// where they are summed (the residual stream).

// Rows of float32 [rows x width] to BF16 rows `targetWidth` (>= width)
// elements apart, padded with zeros; split over the pool.
void toBf16Rows(const float* source, size_t rows, size_t width, uint16_t* target,
                size_t targetWidth);

// The layer norm of each row of input [rows x width] in BF16; split over
// the pool.
void layerNormToBf16(const float* input, size_t rows, size_t width, const float* gain,
                     const float* bias, uint16_t* output);

// output[rows x out] = epilogue(input[rows x in] * weight^T + bias), with
// the weight given [out x in] in float32 (the checkpoints' layout) and kept
// packed in BF16; bias may be null. The rows are split over the pool.
class MatrixUnitLinear {
 public:
  MatrixUnitLinear(const float* weight, const float* bias, size_t in, size_t out, size_t rows,
                   Epilogue epilogue, ProductOutput output);
  size_t in() const noexcept { return in_; }
  size_t out() const noexcept { return out_; }
  size_t rows() const noexcept { return rows_; }
  // `output` is float* or uint16_t* (BF16) as constructed.
  void apply(const uint16_t* input, void* output) const;
  size_t weightBytes() const noexcept;

 private:
  size_t in_, out_, rows_ = 0, pieceRows_ = 0;
  ProductOutput output_;
  std::vector<float> bias_;
  std::vector<Bf16Product> products_;         // a full piece of rows, then the last one
  std::vector<Bf16Product::Packed> weights_;  // one packing, two if the last piece needs its own
};

// Multi-head self-attention of `rows` positions: `qkv` holds each row's
// query, key and value ([rows x 3 width], BF16, the queries already scaled
// by 1/sqrt(head size)); the result goes to `output` [rows x width] in
// BF16. Heads run in parallel; each packs its keys and values once and
// sweeps the queries in blocks whose scores stay in the core's cache.
class MatrixUnitAttention {
 public:
  MatrixUnitAttention(size_t rows, size_t width, size_t heads);
  void apply(const uint16_t* qkv, uint16_t* output) const;

 private:
  size_t rows_, paddedRows_, width_, heads_, blockRows_;
  Bf16Product scores_, weighted_;
};

// Several linear layers of one [out x in] shape over the same channel-major
// input [in x columns], each giving weight * input + bias (per output row)
// as an F16 [out x columns] matrix: the decoder's cross-attention keys and
// values of every layer from one encoder output, the input packed once. On
// AMX (and at least 32 output rows) our own tile kernels run them, else
// the library's products.
class MatrixUnitColumnProducts {
 public:
  struct Layer {
    HalfMatrix* weight;              // its values move here (and become BF16)
    const std::vector<float>* bias;  // empty for none
  };
  // Takes each weight's values over, converting them to BF16 in place, so
  // that no layer's weight is ever held twice; the matrices keep their
  // shapes with no values.
  MatrixUnitColumnProducts(const std::vector<Layer>& layers, size_t columns);
  // `input` is the channel-major [in x columns] input in 16 bits. `results`
  // gets one F16 [out x columns] matrix per layer; matrices it already holds
  // of that size are written over, so a caller that hands back an earlier
  // input's results allocates nothing.
  void apply(const uint16_t* input, HalfFormat format, std::vector<HalfMatrix>& results) const;

 private:
  void applyOnTiles(const uint16_t* input, HalfFormat format,
                    std::vector<HalfMatrix>& results) const;

  size_t in_, out_, columns_;
  // BF16 [out x in] each; on the tiles with rows padded to whole tile steps.
  std::vector<std::vector<uint16_t>> weights_;
  std::vector<std::vector<float>> biases_;
  std::optional<Bf16Product> product_;  // the library's products, when not on the tiles
};

}  // namespace platform::ml::kernels
