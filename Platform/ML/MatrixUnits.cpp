/*
 * Decides once per process which BF16 matrix path the CPU can use, and runs BF16 products through
 * the oneDNN matmul primitive. The path goes from the CPU flags and the tile permission, through
 * the library's effective ISA, to a level that gates every product. A product's constructor
 * fetches or builds a kernel for its shape from a process-wide cache. pack() reorders B into the
 * layout that kernel chose, and run() executes the kernel on the calling thread. run() uses that
 * thread's own stream, argument handles and scratch buffer, so no per-call allocation is shared
 * between threads.
 */
#include "Platform/ML/MatrixUnits.hpp"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/ML/PlatformMLError.hpp"
#include "Platform/ML/RuntimeLog.hpp"
#include "Platform/ML/TargetClones.hpp"
#include "Platform/System/SystemInfo.hpp"

namespace platform::ml::kernels {

namespace {

using dnnl::memory;

// Linux grants the AMX tile registers' large state only to processes that
// ask for it (arch_prctl ARCH_REQ_XCOMP_PERM, feature 18 XTILEDATA).
bool requestTilePermission() {
  constexpr int requestPermission = 0x1023;
  constexpr int tileData = 18;
  // Returns true only when the kernel grants the request; a refusal turns AMX off in probe() even
  // on a CPU with the flags.
  return syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
}

MatrixUnitLevel probe() {
  // Only the exact value "off" disables the units; any other value is ignored.
  if (const char* setting = std::getenv("KESTRUNE_MATRIX_UNITS");
      setting != nullptr && std::string_view(setting) == "off") {
    return MatrixUnitLevel::none;
  }
  // The && stops early, so permission is requested only when both AMX flags are present.
  const bool amx = cpuHasFlag("amx_tile") && cpuHasFlag("amx_bf16") && requestTilePermission();
  // The library runs AMX kernels only when allowed to; this must come
  // before its first primitive. A limit set in its environment stays.
  if (amx && std::getenv("DNNL_MAX_CPU_ISA") == nullptr &&
      std::getenv("ONEDNN_MAX_CPU_ISA") == nullptr) {
    dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx512_core_amx);
  }
  // The level follows what the library will really run. For example, a CPU with AMX and
  // permission, but an environment limit of avx512_core_bf16, yields avx512bf16.
  const auto isa = dnnl::get_effective_cpu_isa();
  MatrixUnitLevel level = MatrixUnitLevel::none;
  if (amx && isa == dnnl::cpu_isa::avx512_core_amx) {
    level = MatrixUnitLevel::amx;
  } else if (cpuHasFlag("avx512_bf16") &&
             (isa == dnnl::cpu_isa::avx512_core_bf16 || isa == dnnl::cpu_isa::avx512_core_amx)) {
    level = MatrixUnitLevel::avx512bf16;
  }
  RuntimeLog::debug("Matrix units: " + std::string(matrixUnitLevelName(level)));
  return level;
}

// Every product runs single-threaded on the thread that calls it: the
// runtime's pool splits the work, so the library's own threads would only
// compete with it for the cores. The setting is per thread. The function is
// looked up in the OpenMP runtime the library itself loaded, whichever that
// is, so that the setting reaches its threads whatever compiler built us.
void singleThreaded() {
  using SetThreads = void (*)(int);
  // Resolved once per process; it is null when no OpenMP runtime is loaded, and then nothing is
  // set.
  static const auto setThreads =
      reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  // A thread_local initializer runs once per thread, so later calls cost only the guard check.
  thread_local const bool set = [] {
    if (setThreads != nullptr) setThreads(1);
    return true;
  }();
  (void)set;
}

const dnnl::engine& cpuEngine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::stream& threadStream() {
  thread_local dnnl::stream stream(cpuEngine());
  return stream;
}

// The kernels' working memory, one growing buffer per thread.
void* threadScratch(size_t bytes) {
  thread_local std::vector<std::byte> scratch;
  // The buffer only grows. The empty() test with the 64-byte minimum makes even a 0-byte request
  // allocate, so the scratchpad handle gets a real pointer. The pointer stays valid until a larger
  // request on the same thread.
  if (scratch.size() < bytes || scratch.empty()) scratch.resize(std::max<size_t>(bytes, 64));
  return scratch.data();
}

memory::dims dims(size_t rows, size_t columns) {
  return {static_cast<memory::dim>(rows), static_cast<memory::dim>(columns)};
}

memory::data_type outputType(ProductOutput output) {
  return output == ProductOutput::bf16 ? memory::data_type::bf16 : memory::data_type::f32;
}

using ShapeKey = std::tuple<size_t, size_t, size_t, size_t, size_t, bool, Epilogue, ProductOutput>;

// Every field of the shape is in the key, so shapes that differ in any field get separate kernels.
ShapeKey keyOf(const ProductShape& s) {
  return {s.m, s.n, s.k, s.lda, s.ldc, s.bias, s.epilogue, s.output};
}

}  // namespace

std::string_view matrixUnitLevelName(MatrixUnitLevel level) noexcept {
  switch (level) {
    case MatrixUnitLevel::none: return "none";
    case MatrixUnitLevel::avx512bf16: return "AVX-512 BF16";
    case MatrixUnitLevel::amx: return "AMX BF16";
  }
  return "none";
}

MatrixUnitLevel matrixUnitLevel() {
  // Thread-safe static initialisation runs the probe once. A throw is logged and fixed as none,
  // and later calls never retry it.
  static const MatrixUnitLevel level = [] {
    try {
      return probe();
    } catch (const std::exception& failure) {
      RuntimeLog::debug(std::string("Matrix units unavailable: ") + failure.what());
      return MatrixUnitLevel::none;
    }
  }();
  return level;
}

KESTRUNE_TARGET_CLONES void floatsToBf16(const float* source, uint16_t* target,
                                         size_t count) noexcept {
#pragma omp simd
  for (size_t i = 0; i < count; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(source[i]);
    // Adding 0x7FFF plus the lowest kept bit rounds ties to even. With 0x3F808000 the kept bit is
    // 0, so the result truncates to 0x3F80. With 0x3F818000 the kept bit is 1, so it carries to
    // 0x3F82.
    target[i] = static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
  }
}

struct Bf16Product::Kernel {
  dnnl::matmul::primitive_desc description;
  dnnl::matmul primitive;
  memory::desc weights;  // the packed layout of B
  size_t scratchBytes = 0;
};

struct Bf16Product::Packed::Storage {
  memory::desc layout;
  std::vector<std::byte> bytes;
};

Bf16Product::Packed::Packed() = default;
Bf16Product::Packed::~Packed() = default;
Bf16Product::Packed::Packed(Packed&&) noexcept = default;
Bf16Product::Packed& Bf16Product::Packed::operator=(Packed&&) noexcept = default;
size_t Bf16Product::Packed::bytes() const noexcept {
  return storage_ ? storage_->bytes.size() : 0;
}

namespace {

std::shared_ptr<const Bf16Product::Kernel> makeKernel(const ProductShape& s);

}  // namespace

Bf16Product::Bf16Product(const ProductShape& shape) : shape_(shape) {
  // Rows narrower than the product are rejected. For example, k = 64 with lda = 32 would let rows
  // of A overlap.
  if (shape.m == 0 || shape.n == 0 || shape.k == 0 || shape.lda < shape.k || shape.ldc < shape.n) {
    throw PlatformMLError(PlatformMLError::Code::invalidArgument,
                          "A BF16 product needs a non-empty shape with rows at least as wide");
  }
  if (matrixUnitLevel() == MatrixUnitLevel::none) {
    throw PlatformMLError(PlatformMLError::Code::invalidArgument,
                          "This CPU has no BF16 matrix units");
  }
  // The mutex guards the cache, and entries are never removed. operator[] inserts an empty pointer
  // first, so if makeKernel throws, the entry stays empty and the next constructor of that shape
  // tries again.
  static std::mutex mutex;
  static std::map<ShapeKey, std::shared_ptr<const Kernel>> kernels;
  const std::lock_guard guard(mutex);
  auto& kernel = kernels[keyOf(shape)];
  if (!kernel) kernel = makeKernel(shape);
  kernel_ = kernel;
}

Bf16Product::~Bf16Product() = default;
Bf16Product::Bf16Product(Bf16Product&&) noexcept = default;
Bf16Product& Bf16Product::operator=(Bf16Product&&) noexcept = default;

bool Bf16Product::sharesPacking(const Bf16Product& other) const {
  // Equal layouts mean the same packed bytes are valid input for either product's run().
  return kernel_->weights == other.kernel_->weights;
}

const ProductShape& Bf16Product::shape() const noexcept {
  return shape_;
}

std::string Bf16Product::implementation() const {
  return kernel_->description.impl_info_str();
}

namespace {

std::shared_ptr<const Bf16Product::Kernel> makeKernel(const ProductShape& s) {
  singleThreaded();
  const memory::desc a(dims(s.m, s.k), memory::data_type::bf16, dims(s.lda, 1));
  // format_tag::any lets the library pick B's packed layout; weights_desc() below records that
  // choice for pack() and run().
  const memory::desc b(dims(s.k, s.n), memory::data_type::bf16, memory::format_tag::any);
  const memory::desc c(dims(s.m, s.n), outputType(s.output), dims(s.ldc, 1));
  dnnl::post_ops operations;
  if (s.epilogue == Epilogue::gelu) {
    operations.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
  } else if (s.epilogue == Epilogue::accumulate) {
    // The sum post-op adds the product to what C already holds, so C must be initialised before an
    // accumulate run.
    operations.append_sum(1.0f);
  }
  dnnl::primitive_attr attributes;
  attributes.set_post_ops(operations);
  // In user mode each run() passes its thread's own scratch buffer, so concurrent runs of one
  // kernel never share one.
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const auto description = [&] {
    if (s.bias) {
      const memory::desc bias(dims(1, s.n), memory::data_type::f32, memory::format_tag::ab);
      return dnnl::matmul::primitive_desc(dnnl::matmul::desc(a, b, bias, c), attributes,
                                          cpuEngine());
    }
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(a, b, c), attributes, cpuEngine());
  }();
  auto kernel = std::make_shared<Bf16Product::Kernel>();
  kernel->description = description;
  kernel->primitive = dnnl::matmul(description);
  kernel->weights = description.weights_desc();
  kernel->scratchBytes = description.scratchpad_desc().get_size();
  RuntimeLog::debug("BF16 product " + std::to_string(s.m) + "x" + std::to_string(s.n) + "x" +
                    std::to_string(s.k) + ": " + description.impl_info_str());
  return kernel;
}

void packInto(const ProductShape& s, const void* b, memory::data_type type, size_t rowStride,
              size_t columnStride, const memory::desc& layout, std::vector<std::byte>& bytes) {
  singleThreaded();
  // Strides are in elements. rowStride = 1 with columnStride = k reads a row-major [n x k] matrix
  // as B transposed.
  const memory::desc source(dims(s.k, s.n), type, dims(rowStride, columnStride));
  // resize() keeps existing capacity, so repacking into the same Packed allocates only when the
  // layout grew.
  bytes.resize(layout.get_size());
  memory from(source, cpuEngine(), const_cast<void*>(b));
  memory to(layout, cpuEngine(), bytes.data());
  dnnl::reorder(from, to).execute(threadStream(), from, to);
  // Waiting makes the packed bytes complete when pack() returns.
  threadStream().wait();
}

}  // namespace

void Bf16Product::pack(const float* b, size_t rowStride, size_t columnStride, Packed& into) const {
  if (!into.storage_) into.storage_ = std::make_unique<Packed::Storage>();
  // The layout is stored with the bytes so run() can reject a Packed made for a product with a
  // different layout.
  into.storage_->layout = kernel_->weights;
  packInto(shape_, b, memory::data_type::f32, rowStride, columnStride, into.storage_->layout,
           into.storage_->bytes);
}

void Bf16Product::pack(const uint16_t* b, size_t rowStride, size_t columnStride,
                       Packed& into) const {
  if (!into.storage_) into.storage_ = std::make_unique<Packed::Storage>();
  into.storage_->layout = kernel_->weights;
  packInto(shape_, b, memory::data_type::bf16, rowStride, columnStride, into.storage_->layout,
           into.storage_->bytes);
}

namespace {

// One thread's argument handles for one kernel, made once and pointed at
// each call's data: making them per call costs more than a small product.
std::unordered_map<int, memory>& threadArguments(const Bf16Product::Kernel& kernel) {
  // Entries are keyed by kernel address. The static kernel cache never frees a kernel, so an
  // address cannot come back for a different one.
  thread_local std::unordered_map<const Bf16Product::Kernel*, std::unordered_map<int, memory>>
      byKernel;
  auto& arguments = byKernel[&kernel];
  // The handles are created with null data and pointed at each call's buffers in run().
  if (arguments.empty()) {
    const auto& description = kernel.description;
    const auto& engine = cpuEngine();
    arguments.emplace(DNNL_ARG_SRC, memory(description.src_desc(), engine, nullptr));
    arguments.emplace(DNNL_ARG_WEIGHTS, memory(kernel.weights, engine, nullptr));
    arguments.emplace(DNNL_ARG_DST, memory(description.dst_desc(), engine, nullptr));
    arguments.emplace(DNNL_ARG_SCRATCHPAD, memory(description.scratchpad_desc(), engine, nullptr));
    if (description.bias_desc().get_size() > 0) {
      arguments.emplace(DNNL_ARG_BIAS, memory(description.bias_desc(), engine, nullptr));
    }
  }
  return arguments;
}

}  // namespace

void Bf16Product::run(const uint16_t* a, const Packed& b, const float* bias, void* c) const {
  // Comparing layouts catches a Packed that was never filled or was packed for another product.
  if (!b.storage_ || b.storage_->layout != kernel_->weights) {
    throw PlatformMLError(PlatformMLError::Code::invalidArgument,
                          "A BF16 product ran with a B not packed for it");
  }
  singleThreaded();
  auto& arguments = threadArguments(*kernel_);
  arguments.at(DNNL_ARG_SRC).set_data_handle(const_cast<uint16_t*>(a));
  arguments.at(DNNL_ARG_WEIGHTS).set_data_handle(const_cast<std::byte*>(b.storage_->bytes.data()));
  arguments.at(DNNL_ARG_DST).set_data_handle(c);
  arguments.at(DNNL_ARG_SCRATCHPAD).set_data_handle(threadScratch(kernel_->scratchBytes));
  // Without a bias in the shape, no bias handle exists and the bias argument is not read.
  if (shape_.bias) arguments.at(DNNL_ARG_BIAS).set_data_handle(const_cast<float*>(bias));
  kernel_->primitive.execute(threadStream(), arguments);
  // The wait makes c complete on return and frees the scratch buffer for this thread's next run.
  threadStream().wait();
}

}  // namespace platform::ml::kernels
