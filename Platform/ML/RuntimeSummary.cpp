/*
 * Builds one line describing the kernel level used for 16-bit and for 8-bit weights, the GEMM
 * implementation, and the worker thread count of the shared pool.
 */
#include "Platform/ML/RuntimeSummary.hpp"

#include "Platform/ML/Gemm.hpp"
#include "Platform/ML/HalfKernels.hpp"
#include "Platform/ML/Int8Kernels.hpp"
#include "Platform/System/ThreadPool.hpp"

namespace platform::ml {

std::string runtimeSummary() {
  using namespace kernels;
  return std::string(halfKernelLevelName(HalfKernelLevel::best)) + " kernels for 16-bit weights; " +
         std::string(int8KernelLevelName(Int8KernelLevel::best)) +
         " kernels for 8-bit weights; GEMM " + gemmImplementation() + "; " +
         std::to_string(ThreadPool::shared().threadCount()) + " worker threads";
}

}  // namespace platform::ml
