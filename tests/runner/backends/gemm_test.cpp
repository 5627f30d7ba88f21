// The matrix products against a double-precision reference, on every kernel
// this processor can run: shapes across the packing blocks' edges, one-row
// products, both transpositions, leading dimensions wider than the rows, and
// beta 0 ignoring whatever C held.
#include "runner/backends/gemm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using tensor::Trans;

struct Shape {
    std::size_t m, n, k;
};

void check(Trans ta, Trans tb, Shape s, float alpha, float beta) {
    std::mt19937 rng(static_cast<unsigned>(s.m * 131 + s.n * 17 + s.k));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const std::size_t pad = 3;
    // Stored shapes: A is m×k (k×m transposed), B is k×n (n×k transposed).
    const std::size_t a_rows = ta == Trans::no ? s.m : s.k, a_cols = ta == Trans::no ? s.k : s.m;
    const std::size_t b_rows = tb == Trans::no ? s.k : s.n, b_cols = tb == Trans::no ? s.n : s.k;
    const std::size_t lda = a_cols + pad, ldb = b_cols + pad, ldc = s.n + pad;
    std::vector<float> a(a_rows * lda), b(b_rows * ldb), c(s.m * ldc);
    for (auto& v : a) v = dist(rng);
    for (auto& v : b) v = dist(rng);
    for (auto& v : c) v = beta == 0.0f ? std::numeric_limits<float>::quiet_NaN() : dist(rng);
    const std::vector<float> c0 = c;
    tensor::gemm_f32(ta, tb, s.m, s.n, s.k, alpha, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
    for (std::size_t i = 0; i < s.m; ++i) {
        for (std::size_t j = 0; j < s.n; ++j) {
            double sum = 0.0;
            for (std::size_t p = 0; p < s.k; ++p) {
                const double x = ta == Trans::no ? a[i * lda + p] : a[p * lda + i];
                const double y = tb == Trans::no ? b[p * ldb + j] : b[j * ldb + p];
                sum += x * y;
            }
            const double want = alpha * sum + (beta == 0.0f ? 0.0 : beta * static_cast<double>(c0[i * ldc + j]));
            ASSERT_NEAR(c[i * ldc + j], want, 1e-5 * (1.0 + std::sqrt(static_cast<double>(s.k))) * 4)
                << "at " << i << "," << j;
        }
        // The padding past each row of C is left alone.
        for (std::size_t j = s.n; j < ldc; ++j) {
            const float before = c0[i * ldc + j], after = c[i * ldc + j];
            ASSERT_TRUE(before == after || (std::isnan(before) && std::isnan(after)));
        }
    }
}

TEST(Gemm, MatchesTheReferenceOnEveryKernel) {
    const Shape shapes[] = {
        {1, 1, 1}, {1, 37, 300}, {1, 1000, 64}, {2, 3, 4}, {13, 33, 257}, {97, 385, 5}, {64, 64, 64},
        {200, 768, 64}, {12, 32, 512}, {7, 1, 9},
    };
    const auto kernels = tensor::gemm_kernels_available();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back(), "portable");
    for (const auto& kernel : kernels) {
        ASSERT_TRUE(tensor::use_gemm_kernel(kernel));
        EXPECT_EQ(tensor::gemm_kernel(), kernel);
        for (const Shape& s : shapes) {
            for (Trans ta : {Trans::no, Trans::yes}) {
                for (Trans tb : {Trans::no, Trans::yes}) {
                    SCOPED_TRACE(kernel + " " + std::to_string(s.m) + "x" + std::to_string(s.n) + "x" +
                                 std::to_string(s.k) + (ta == Trans::yes ? " At" : "") + (tb == Trans::yes ? " Bt" : ""));
                    check(ta, tb, s, 1.0f, 0.0f);
                    check(ta, tb, s, 0.5f, -2.0f);
                    check(ta, tb, s, 1.0f, 1.0f);
                }
            }
        }
    }
    EXPECT_FALSE(tensor::use_gemm_kernel("sse3"));
    ASSERT_TRUE(tensor::use_gemm_kernel(kernels.front()));
}

// A weight laid out once for the products (copied, in place, or joined from
// parts) gives A·wᵀ, plus the bias if any, on every kernel, whatever the
// panel edges.
TEST(Gemm, PackedWeightsMatchTheReference) {
    struct Case {
        std::size_t m, out, in;
    };
    const Case cases[] = {{1, 32, 8},     {2, 33, 7},     {13, 64, 300}, {97, 95, 257},
                          {200, 768, 64}, {150, 70, 320}, {3, 1, 1},     {40, 70, 4100}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const auto& kernel : tensor::gemm_kernels_available()) {
        ASSERT_TRUE(tensor::use_gemm_kernel(kernel));
        for (const Case& t : cases) {
            SCOPED_TRACE(kernel + " " + std::to_string(t.m) + "x" + std::to_string(t.out) + "x" + std::to_string(t.in));
            const std::size_t lda = t.in + 2, ldc = t.out + 3;
            std::vector<float> a(t.m * lda), w(t.out * t.in), c0(t.m * ldc), bias(t.out);
            for (auto& v : a) v = dist(rng);
            for (auto& v : bias) v = dist(rng);
            for (auto& v : w) v = dist(rng);
            for (auto& v : c0) v = dist(rng);
            // The same weight three ways: a copy, in place, and as two parts
            // joined (the first a whole number of panels).
            const auto copied = tensor::PackedWeight::copy_of(w.data(), t.out, t.in);
            auto moved = std::make_shared<std::vector<float>>(w);
            const auto in_place = tensor::PackedWeight::in_place(moved->data(), t.out, t.in, moved);
            const std::size_t head = t.out / 64 * 32;
            const auto joined = tensor::PackedWeight::concat(
                {tensor::PackedWeight::copy_of(w.data(), head, t.in),
                 tensor::PackedWeight::copy_of(w.data() + head * t.in, t.out - head, t.in)});
            for (const auto* packed : {&copied, &in_place, &joined}) {
                ASSERT_EQ(packed->out(), t.out);
                ASSERT_EQ(packed->in(), t.in);
                for (const float* b : {static_cast<const float*>(nullptr), static_cast<const float*>(bias.data())}) {
                    std::vector<float> c = c0;  // whatever C held is replaced
                    tensor::gemm_packed(t.m, a.data(), lda, *packed, b, c.data(), ldc);
                    for (std::size_t i = 0; i < t.m; ++i) {
                        for (std::size_t j = 0; j < ldc; ++j) {
                            double want = c0[i * ldc + j];  // the padding past the row stays
                            if (j < t.out) {
                                want = b ? b[j] : 0.0;
                                for (std::size_t p = 0; p < t.in; ++p) want += double(a[i * lda + p]) * w[j * t.in + p];
                            }
                            ASSERT_NEAR(c[i * ldc + j], want, 1e-4 * (1.0 + std::sqrt(double(t.in))))
                                << "at " << i << "," << j << (b ? " with bias" : "");
                        }
                    }
                }
            }
        }
    }
    ASSERT_TRUE(tensor::use_gemm_kernel(tensor::gemm_kernels_available().front()));
}

// An epilogue given to a product reaches every output exactly once (the
// function below is not idempotent) and nothing past the rows: the result is
// bit for bit the product followed by the function, on every kernel, across
// row blocks, partial panels and split panels.
void twice_plus_one(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 2.0f * x[i] + 1.0f;
}

TEST(Gemm, PackedEpilogueTouchesEveryOutputOnce) {
    struct Case {
        std::size_t m, out, in;
    };
    const Case cases[] = {{1, 33, 8},      {13, 64, 300},    {200, 768, 64},
                          {150, 70, 320},  {400, 3072, 256}, {40, 70, 4100}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const auto& kernel : tensor::gemm_kernels_available()) {
        ASSERT_TRUE(tensor::use_gemm_kernel(kernel));
        for (const Case& t : cases) {
            SCOPED_TRACE(kernel + " " + std::to_string(t.m) + "x" + std::to_string(t.out) + "x" + std::to_string(t.in));
            const std::size_t lda = t.in + 1, ldc = t.out + 2;
            std::vector<float> a(t.m * lda), w(t.out * t.in), bias(t.out), c0(t.m * ldc);
            for (auto* v : {&a, &w, &bias, &c0})
                for (auto& x : *v) x = dist(rng);
            const auto packed = tensor::PackedWeight::copy_of(w.data(), t.out, t.in);
            std::vector<float> want = c0, got = c0;
            tensor::gemm_packed(t.m, a.data(), lda, packed, bias.data(), want.data(), ldc);
            for (std::size_t i = 0; i < t.m; ++i) twice_plus_one(want.data() + i * ldc, t.out);
            tensor::gemm_packed(t.m, a.data(), lda, packed, bias.data(), got.data(), ldc, twice_plus_one);
            ASSERT_EQ(got, want);
        }
    }
    ASSERT_TRUE(tensor::use_gemm_kernel(tensor::gemm_kernels_available().front()));
}

// The several-row dot kernels alone (the decoder's fused steps and the
// spectrogram call them directly): row counts around the eight-row groups,
// lengths around the vector widths, rows wider than their length, and sums
// added to what c held.
// On the matrix unit a product is summed from bfloat16 parts: it must still
// be as exact as the single-precision kernel, also for values of very
// different sizes, whose parts each carry a different share of the bits.
TEST(Gemm, SplitPanelsKeepSinglePrecision) {
    const auto available = tensor::gemm_kernels_available();
    if (std::find(available.begin(), available.end(), "amx-bf16x6") == available.end())
        GTEST_SKIP() << "this processor has no matrix unit";
    struct Case {
        std::size_t m, out, in;
        bool split;  // only input widths that fill the unit's blocks are split
    };
    const Case cases[] = {{150, 70, 320, true}, {33, 32, 32, true}, {1, 40, 64, true}, {40, 64, 48, false}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-20, 20);
    auto value = [&] { return std::ldexp(mantissa(rng), exponent(rng)); };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::to_string(t.m) + "x" + std::to_string(t.out) + "x" + std::to_string(t.in));
        std::vector<float> a(t.m * t.in), w(t.out * t.in), bias(t.out);
        for (auto* v : {&a, &w, &bias})
            for (auto& x : *v) x = value();
        // The worst error over all outputs, relative to the sizes of their terms.
        auto worst_error = [&](const char* kernel, bool split) {
            EXPECT_TRUE(tensor::use_gemm_kernel(kernel));
            const auto packed = tensor::PackedWeight::copy_of(w.data(), t.out, t.in);
            EXPECT_EQ(packed.split(), split);
            std::vector<float> c(t.m * t.out);
            tensor::gemm_packed(t.m, a.data(), t.in, packed, bias.data(), c.data(), t.out);
            double worst = 0.0;
            for (std::size_t i = 0; i < t.m; ++i) {
                for (std::size_t j = 0; j < t.out; ++j) {
                    double want = bias[j], size = std::fabs(bias[j]);
                    for (std::size_t p = 0; p < t.in; ++p) {
                        const double term = double(a[i * t.in + p]) * w[j * t.in + p];
                        want += term;
                        size += std::fabs(term);
                    }
                    worst = std::max(worst, std::fabs(c[i * t.out + j] - want) / size);
                }
            }
            return worst;
        };
        const double f32 = worst_error("avx512f", false);
        const double split = worst_error("amx-bf16x6", t.split);
        // Some more roundings than the f32 kernel's (six partial products
        // each), nothing like the 2^-16 of two bfloat16 parts.
        EXPECT_LE(split, 4 * f32 + std::ldexp(1.0, -24)) << "f32 kernel: " << f32;
    }
    ASSERT_TRUE(tensor::use_gemm_kernel(available.front()));
}

TEST(Gemm, DotRowsMatchTheReferenceOnEveryKernel) {
    const std::size_t row_counts[] = {1, 7, 8, 9, 23, 64};
    const std::size_t lengths[] = {1, 5, 8, 15, 16, 17, 33, 64, 100, 512};
    const float alpha = 0.75f;
    for (const auto& kernel : tensor::gemm_kernels_available()) {
        ASSERT_TRUE(tensor::use_gemm_kernel(kernel));
        for (std::size_t rows : row_counts) {
            for (std::size_t k : lengths) {
                SCOPED_TRACE(kernel + " " + std::to_string(rows) + " rows of " + std::to_string(k));
                std::mt19937 rng(static_cast<unsigned>(rows * 1000 + k));
                std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
                const std::size_t ldb = k + 5;
                std::vector<float> x(k), b(rows * ldb), c(rows + 1);
                for (auto& v : x) v = dist(rng);
                for (auto& v : b) v = dist(rng);
                for (auto& v : c) v = dist(rng);
                const std::vector<float> c0 = c;
                tensor::dot_rows(x.data(), b.data(), ldb, rows, k, alpha, c.data());
                for (std::size_t j = 0; j < rows; ++j) {
                    double sum = 0.0;
                    for (std::size_t p = 0; p < k; ++p) sum += double(x[p]) * b[j * ldb + p];
                    ASSERT_NEAR(c[j], c0[j] + alpha * sum, 1e-5 * (1.0 + std::sqrt(static_cast<double>(k))) * 4)
                        << "row " << j;
                }
                EXPECT_EQ(c[rows], c0[rows]);  // past the last row: untouched
            }
        }
    }
    ASSERT_TRUE(tensor::use_gemm_kernel(tensor::gemm_kernels_available().front()));
}

}  // namespace
