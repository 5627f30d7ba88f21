// The first pass reads bfloat16 weights (8 significant bits, rounded to
// nearest) and sums in single precision, keeping beside each score a the
// sum m of |x_p|·|w'_p|. For n inputs and the unit roundoff u = 2^-24,
// γ = n·u / (1 − n·u) bounds the rounding of any single-precision sum of n
// products relative to the sum of their magnitudes, whatever its order, and
// rounding to bfloat16 moves a weight by at most 2^-8 of itself. So the
// exact path's score s and the first pass's a differ by at most
//   (2^-8 + 2γ) · M · (1 + 2^-7),   M = Σ|x_p||w'_p| ≤ m / (1 − γ),
// plus what underflow can lose (a few units of 2^-133 per product). With
// L = the greatest a − bound over the allowed rows, every row whose a +
// bound falls below L scores below the row that attains L, so the best row
// is among the rest, which are scored again exactly.
#include "runner/backends/vocab_argmax.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "proto/check.h"
#include "runner/backends/gemm.h"
#include "runner/backends/pool.h"
#include "runner/backends/vector_level.h"

namespace tensor {
namespace {

// Rows per task of the first pass: 256 KiB of bfloat16 weights at width 512.
constexpr std::size_t rows_per_task = 256;
// Rows scored together, so that their sums advance side by side.
constexpr std::size_t group = 4;
// Scores and bounds this large are refused (the caller scores every row):
// no partial sum can then come near the single-precision range.
constexpr double largest_settled = 1e36;

// The widest vectors of a vector level: floats, their bits, and as many
// bfloat16 values.
template <VectorLevel L>
struct Vectors;
template <>
struct Vectors<VectorLevel::avx512> {
    using floats = float __attribute__((vector_size(64)));
    using bits = std::uint32_t __attribute__((vector_size(64)));
    using halves = std::uint16_t __attribute__((vector_size(32)));
};
template <>
struct Vectors<VectorLevel::avx2> {
    using floats = float __attribute__((vector_size(32)));
    using bits = std::uint32_t __attribute__((vector_size(32)));
    using halves = std::uint16_t __attribute__((vector_size(16)));
};
template <>
struct Vectors<VectorLevel::base> {
    using floats = float __attribute__((vector_size(16)));
    using bits = std::uint32_t __attribute__((vector_size(16)));
    using halves = std::uint16_t __attribute__((vector_size(8)));
};

std::uint16_t to_bfloat16(float f) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    if (std::isnan(f)) return static_cast<std::uint16_t>(bits >> 16 | 0x40);  // stays a NaN
    bits += 0x7fff + (bits >> 16 & 1);                                        // to nearest, ties to even
    return static_cast<std::uint16_t>(bits >> 16);
}

// a[r] = Σ x_p·w'_rp and m[r] = Σ |x_p|·|w'_rp| for R rows of bfloat16
// weights, in vectors of level L: each row's two sums stay in registers.
template <VectorLevel L, std::size_t R>
[[gnu::always_inline]] inline void score_group(const float* x, const std::uint16_t* w, std::size_t width, float* a,
                                               float* m) {
    using Floats = typename Vectors<L>::floats;
    using Bits = typename Vectors<L>::bits;
    using Halves = typename Vectors<L>::halves;
    constexpr std::size_t n = sizeof(Floats) / sizeof(float);
    Floats acc[R] = {}, mag[R] = {};
    const Bits no_sign = Bits{} + 0x7fffffffu;
    std::size_t i = 0;
    for (; i + n <= width; i += n) {
        Floats xv;
        std::memcpy(&xv, x + i, sizeof xv);
        const Floats ax = reinterpret_cast<Floats>(reinterpret_cast<Bits>(xv) & no_sign);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            Halves h;
            std::memcpy(&h, w + r * width + i, sizeof h);
            const Bits b = __builtin_convertvector(h, Bits) << 16;
            const Floats wv = reinterpret_cast<Floats>(b);
            acc[r] += xv * wv;
            mag[r] += ax * reinterpret_cast<Floats>(b & no_sign);
        }
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
        float s = 0.0f, t = 0.0f;
        for (std::size_t p = i; p < width; ++p) {
            const float wv = std::bit_cast<float>(std::uint32_t{w[r * width + p]} << 16);
            s += x[p] * wv;
            t += std::fabs(x[p]) * std::fabs(wv);
        }
        for (std::size_t l = 0; l < n; ++l) {
            s += acc[r][l];
            t += mag[r][l];
        }
        a[r] = s;
        m[r] = t;
    }
}

void score_rows(const float* x, const std::uint16_t* w, std::size_t width, std::size_t rows, float* a, float* m) {
    with_vector_level([&](auto level) {
        constexpr VectorLevel L = decltype(level)::value;
        std::size_t r = 0;
        for (; r + group <= rows; r += group) score_group<L, group>(x, w + r * width, width, a + r, m + r);
        for (; r < rows; ++r) score_group<L, 1>(x, w + r * width, width, a + r, m + r);
    });
}

}  // namespace

VocabArgmax VocabArgmax::of(const Tensor& w) {
    QUOR_CHECK(w.rank() == 2);
    VocabArgmax v;
    v.w_ = w.data();
    v.rows_ = w.dim(0);
    v.width_ = w.dim(1);
    v.half_.resize(w.size());
    const std::size_t tasks = (v.rows_ + rows_per_task - 1) / rows_per_task;
    parallel_for(tasks, threads(), [&](std::size_t t) {
        const std::size_t from = t * rows_per_task * v.width_;
        const std::size_t to = std::min(w.size(), from + rows_per_task * v.width_);
        for (std::size_t i = from; i < to; ++i) v.half_[i] = to_bfloat16(v.w_[i]);
    });
    return v;
}

std::optional<std::size_t> VocabArgmax::best(const float* x, std::span<const std::uint32_t> banned,
                                             Buffer& scratch) const {
    if (rows_ == 0) return std::nullopt;
    const std::size_t n = width_;
    float* a = scratch.reserve(2 * rows_);
    float* m = a + rows_;
    const std::size_t tasks = (rows_ + rows_per_task - 1) / rows_per_task;
    parallel_for(tasks, threads(), [&](std::size_t t) {
        const std::size_t r0 = t * rows_per_task, rows = std::min(rows_per_task, rows_ - r0);
        score_rows(x, half_.data() + r0 * n, n, rows, a + r0, m + r0);
    });

    std::vector<bool> allowed(rows_, true);
    for (std::uint32_t id : banned)
        if (id < rows_) allowed[id] = false;
    const double u = std::ldexp(1.0, -24), nu = static_cast<double>(n) * u;
    if (nu >= 0.01) return std::nullopt;  // inputs this wide are not worth bounding
    const double gamma = nu / (1.0 - nu);
    const double relative = (std::ldexp(1.0, -8) + 2.0 * gamma) * (1.0 + std::ldexp(1.0, -7)) / (1.0 - gamma) * 1.001;
    double x_max = 0.0;
    for (std::size_t p = 0; p < n; ++p) x_max = std::max(x_max, static_cast<double>(std::fabs(x[p])));
    const double absolute = 4.0 * static_cast<double>(n) * (x_max + 1.0) * std::ldexp(1.0, -120);
    if (!(x_max < largest_settled)) return std::nullopt;
    auto bound = [&](std::size_t j) { return relative * static_cast<double>(m[j]) + absolute; };

    double floor = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < rows_; ++j) {
        if (!allowed[j]) continue;
        const double aj = a[j], bj = bound(j);
        if (!(std::fabs(aj) + bj < largest_settled) || !(static_cast<double>(m[j]) < largest_settled))
            return std::nullopt;
        floor = std::max(floor, aj - bj);
    }
    if (floor == -std::numeric_limits<double>::infinity()) return std::nullopt;  // every row banned

    std::optional<std::size_t> best;
    float best_score = 0.0f;
    for (std::size_t j = 0; j < rows_; ++j) {
        if (!allowed[j] || static_cast<double>(a[j]) + bound(j) < floor) continue;
        const float s = one_row_score(x, w_, n, rows_, n, j);
        if (!best || total_order_key(s) >= total_order_key(best_score)) {
            best = j;
            best_score = s;
        }
    }
    return best;
}

}  // namespace tensor
