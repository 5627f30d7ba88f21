// Which single-precision product kernels gemm_f32 (kernels.h) runs: chosen
// at the first product from the processor's feature bits (AVX-512F, then
// AVX2 with FMA, then plain C++). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/backends/kernels.h"

namespace tensor {

// The name of the kernels in use: "avx512f", "avx2+fma" or "portable".
const char* gemm_kernel();

// The kernels this processor can run, best first.
std::vector<std::string> gemm_kernels_available();

// Makes the named kernels the ones in use (tests and benchmarks compare
// them); false when the name is unknown or the processor cannot run them.
bool use_gemm_kernel(std::string_view name);

}  // namespace tensor
