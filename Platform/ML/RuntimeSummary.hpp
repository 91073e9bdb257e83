#pragma once

#include <string>

namespace platform::ml {

// What the model runtime runs on in this process, in one line: the kernels
// for 16-bit weights, the GEMM implementation and the worker threads, for
// example "AVX-512 kernels for 16-bit weights; GEMM OpenBLAS SkylakeX, core
// type SKYLAKEX (chosen from the CPU flags); 2 worker threads".
std::string runtimeSummary();

}  // namespace platform::ml
