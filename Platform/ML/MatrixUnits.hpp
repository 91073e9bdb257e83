#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::ml::kernels {

// Products of BF16 matrices with float32 accumulation on the CPU's matrix
// units: AMX tiles where the CPU and the kernel allow them, else AVX-512
// BF16 dot products. A BF16 product does several times the float32 one's
// work per cycle; its inputs keep 8 bits of mantissa, so results agree
// with float32 to about 2^-8 of the magnitudes summed.

enum class MatrixUnitLevel : uint8_t { none, avx512bf16, amx };

// What this process can use, probed once: the CPU's flags, the kernel's
// permission for the tile registers (asked for on the first call) and
// what the product library accepts. KESTRUNE_MATRIX_UNITS=off gives none.
MatrixUnitLevel matrixUnitLevel();
std::string_view matrixUnitLevelName(MatrixUnitLevel level) noexcept;

// Float32 to BF16, round to nearest even; the values must be finite.
void floatsToBf16(const float* source, uint16_t* target, size_t count) noexcept;

enum class Epilogue : uint8_t { none, gelu, accumulate };
enum class ProductOutput : uint8_t { float32, bf16 };

// One product shape: C[m x n] = A[m x k] * B[k x n] (+ bias[n]), then the
// epilogue (GELU of the result, or adding it to what C holds). A is BF16
// with rows `lda` elements apart; C has rows `ldc` elements apart. B is
// packed once into the kernel's own layout and used by any number of runs.
struct ProductShape {
  size_t m = 0, n = 0, k = 0;
  size_t lda = 0, ldc = 0;
  bool bias = false;
  Epilogue epilogue = Epilogue::none;
  ProductOutput output = ProductOutput::float32;
};

class Bf16Product {
 public:
  // B in the kernel's layout; movable, shareable read-only between threads.
  class Packed {
   public:
    Packed();
    ~Packed();
    Packed(Packed&&) noexcept;
    Packed& operator=(Packed&&) noexcept;
    size_t bytes() const noexcept;

   private:
    friend class Bf16Product;
    struct Storage;
    std::unique_ptr<Storage> storage_;
  };

  // Throws PlatformMLError (invalidArgument) when the shape is empty or the
  // CPU has no matrix units. Products of one shape share their kernel.
  explicit Bf16Product(const ProductShape& shape);
  ~Bf16Product();
  Bf16Product(Bf16Product&&) noexcept;
  Bf16Product& operator=(Bf16Product&&) noexcept;

  const ProductShape& shape() const noexcept;
  // Whether a B packed by one product serves the other too.
  bool sharesPacking(const Bf16Product& other) const;
  // The library's name of the kernel chosen, for logs and benches.
  std::string implementation() const;

  // B element (r, c) is b[r * rowStride + c * columnStride], float32 or
  // BF16. `into` is reused when it already has the room.
  void pack(const float* b, size_t rowStride, size_t columnStride, Packed& into) const;
  void pack(const uint16_t* b, size_t rowStride, size_t columnStride, Packed& into) const;

  // Runs on the calling thread alone; any number of threads may run one
  // product at once. `bias` is read only when the shape has one; `c` is
  // float* or uint16_t* as the shape's output says.
  void run(const uint16_t* a, const Packed& b, const float* bias, void* c) const;

  // The library's primitive for a shape (opaque).
  struct Kernel;

 private:
  ProductShape shape_;
  std::shared_ptr<const Kernel> kernel_;
};

}  // namespace platform::ml::kernels
