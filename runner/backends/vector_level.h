// The vector instructions that the loops beside the products (activations,
// softmax, layer norm, attention's weighted sums, the vocabulary scan) are
// built for: the level of the product kernels in use (gemm.h), so that a
// choice of kernels, a test's or a benchmark's, holds for all of the work.
// Thread-safe.
#pragma once

#include <type_traits>

namespace tensor {

enum class VectorLevel {
    base,    // x86-64: SSE2
    avx2,    // x86-64-v3: AVX2 with FMA
    avx512,  // x86-64-v4: AVX-512 F, BW, CD, DQ, VL
};

// The level of the product kernels in use, never above what this processor runs.
VectorLevel vector_level();

template <VectorLevel L>
using LevelTag = std::integral_constant<VectorLevel, L>;

// with_vector_level(f) calls f(LevelTag<vector_level()>{}) from a function
// built for that level: f and everything it calls inline are compiled for
// it (gnu::flatten), so plain loops become vector code of the level's width,
// and f can pick its vector types by the tag.
#if defined(__GNUC__) && !defined(__clang__)
namespace level_detail {
template <typename F>
[[gnu::target("arch=x86-64-v4"), gnu::flatten]] void run_avx512(const F& f) {
    f(LevelTag<VectorLevel::avx512>{});
}
template <typename F>
[[gnu::target("arch=x86-64-v3"), gnu::flatten]] void run_avx2(const F& f) {
    f(LevelTag<VectorLevel::avx2>{});
}
template <typename F>
[[gnu::flatten]] void run_base(const F& f) {
    f(LevelTag<VectorLevel::base>{});
}
}  // namespace level_detail

template <typename F>
void with_vector_level(const F& f) {
    switch (vector_level()) {
    case VectorLevel::avx512: return level_detail::run_avx512(f);
    case VectorLevel::avx2: return level_detail::run_avx2(f);
    case VectorLevel::base: break;
    }
    level_detail::run_base(f);
}
#else
// Other compilers (the fuzzing build) get the baseline loops.
template <typename F>
void with_vector_level(const F& f) {
    f(LevelTag<VectorLevel::base>{});
}
#endif

}  // namespace tensor
