// Which single-precision product kernels gemm_f32 (kernels.h) runs: chosen
// at the first product from the processor's feature bits (AVX-512F, then
// AVX2 with FMA, then plain C++). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/backends/kernels.h"

namespace tensor {

// The name of the kernels in use: "amx-bf16x6" (packed weights on the
// matrix unit, see gemm_amx.h; everything else as avx512f), "avx512f",
// "avx2+fma" or "portable".
const char* gemm_kernel();

// The kernels this processor can run, best first.
std::vector<std::string> gemm_kernels_available();

// Makes the named kernels the ones in use (tests and benchmarks compare
// them); false when the name is unknown or the processor cannot run them.
bool use_gemm_kernel(std::string_view name);

// A linear layer's weight [out, in] laid out once for the product kernels:
// panels of `panel` outputs, each holding in × panel values with one input's
// outputs together; a last, narrower panel is padded with zeros. Products
// against it pack nothing. Cheap to copy: panels are shared.
class PackedWeight {
public:
    static constexpr std::size_t panel = 32;

    PackedWeight() = default;
    // A packed copy of w.
    static PackedWeight copy_of(const float* w, std::size_t out, std::size_t in);
    // Rearranges w in place (its owner keeps it alive); when out is not a
    // multiple of panel, the last panel is a padded copy. w must not be read
    // as [out, in] afterwards.
    static PackedWeight in_place(float* w, std::size_t out, std::size_t in, std::shared_ptr<const void> owner);
    // The outputs of several weights of the same input width, one after the
    // other (e.g. query, key and value as one product). Every part but the
    // last must have a multiple of panel outputs.
    static PackedWeight concat(const std::vector<PackedWeight>& parts);

    std::size_t out() const { return out_; }
    std::size_t in() const { return in_; }
    bool empty() const { return panels_.empty(); }
    // Panel j: in × panel floats, input p's outputs at [p · panel, (p + 1) · panel);
    // unless split().
    const float* panel_data(std::size_t j) const { return panels_[j]; }
    const float* const* panels() const { return panels_.data(); }
    const std::uint16_t* const* lo_panels() const { return lo_panels_.data(); }
    // Laid out in split panels for the matrix unit (gemm_amx.h): chosen when
    // packed, if the kernels in use multiply packed weights there.
    bool split() const { return split_; }

private:
    std::size_t out_ = 0, in_ = 0;
    bool split_ = false;
    std::vector<const float*> panels_;
    std::vector<const std::uint16_t*> lo_panels_;  // split only
    std::vector<std::shared_ptr<const void>> owners_;
};

// C[m×out] = A[m×in] (rows lda apart) · wᵀ + bias (out values, or none when
// null); with `then`, each finished block of C's rows goes through it.
void gemm_packed(std::size_t m, const float* a, std::size_t lda, const PackedWeight& w, const float* bias, float* c,
                 std::size_t ldc, Epilogue then = nullptr);

// c[j] += alpha · Σ_p x[p] · b[j·ldb + p] for j < rows: a matrix-vector
// product against rows of length k, on the calling thread, with the kernels
// in use (the decoder's fused steps build on it).
void dot_rows(const float* x, const float* b, std::size_t ldb, std::size_t rows, std::size_t k, float alpha,
              float* c);

// Row j's value in the one-row product x · bᵀ over `rows` rows of b (ldb
// apart) of length k, bit for bit as gemm_f32 (and linear) computes it for
// one row of A, alpha 1 and beta 0: a product's single entries can be
// checked again without computing the rest.
float one_row_score(const float* x, const float* b, std::size_t ldb, std::size_t rows, std::size_t k, std::size_t j);

}  // namespace tensor
