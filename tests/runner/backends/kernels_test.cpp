// The element-wise kernels against the C library in double precision, over a
// grid that reaches the ends of their ranges, and softmax through attention's
// edge cases (masked keys, a row that sees no key), for one query and several.
#include "runner/backends/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runner/backends/gemm.h"
#include "runner/backends/vector_level.h"

namespace {

std::vector<float> grid() {
    std::vector<float> v;
    for (int i = -4000; i <= 4000; ++i) v.push_back(static_cast<float>(i) * 0.0025f);  // -10 .. 10 finely
    for (float x : {-1e30f, -1e4f, -100.0f, -30.0f, -12.0f, 12.0f, 30.0f, 100.0f, 1e4f, 1e30f, 1e-30f, -1e-30f,
                    0.0f, -0.0f, std::numeric_limits<float>::denorm_min()})
        v.push_back(x);
    return v;
}

TEST(Kernels, ActivationsMatchTheLibrary) {
    struct Case {
        const char* name;
        void (*kernel)(float*, std::size_t);
        double (*reference)(double);
    };
    const Case cases[] = {
        {"gelu erf", tensor::gelu_erf, [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }},
        {"gelu tanh", tensor::gelu_tanh,
         [](double x) { return 0.5 * x * (1.0 + std::tanh(0.79788456080286536 * (x + 0.044715 * x * x * x))); }},
        {"relu", tensor::relu, [](double x) { return x > 0 ? x : 0.0; }},
    };
    const std::vector<float> in = grid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Long enough to be split over the worker threads.
        std::vector<float> x;
        while (x.size() < (1u << 17)) x.insert(x.end(), in.begin(), in.end());
        c.kernel(x.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = c.reference(in[i % in.size()]);
            ASSERT_NEAR(x[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << "x = " << in[i % in.size()];
        }
    }
}

TEST(Kernels, LayerNormMatchesDoublePrecision) {
    const std::size_t rows = 3, width = 771;
    std::vector<float> x(rows * width), gamma(width), beta(width), y(rows * width);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i)) * (i % width < 5 ? 1e3f : 1.0f) + 40.0f;
    for (std::size_t i = 0; i < width; ++i) gamma[i] = 1.0f + 0.001f * static_cast<float>(i), beta[i] = -0.5f;
    tensor::layer_norm(x.data(), y.data(), rows, width, gamma.data(), beta.data(), 1e-12f);
    for (std::size_t r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (std::size_t i = 0; i < width; ++i) mean += x[r * width + i];
        mean /= width;
        for (std::size_t i = 0; i < width; ++i) var += (x[r * width + i] - mean) * (x[r * width + i] - mean);
        var /= width;
        for (std::size_t i = 0; i < width; ++i) {
            const double want = (x[r * width + i] - mean) / std::sqrt(var + 1e-12) * gamma[i] + beta[i];
            ASSERT_NEAR(y[r * width + i], want, 1e-5 * std::max(1.0, std::fabs(want)));
        }
    }
}

// One head, two queries over three keys (head size 1, values 1, 2, 4): the
// output is the softmax-weighted mean of the values.
TEST(Kernels, AttentionSoftmaxEdgeCases) {
    struct Case {
        const char* name;
        std::vector<float> keys;
        std::vector<std::uint32_t> mask;
        bool causal;
        std::vector<double> want;  // per query
    };
    auto mean = [](std::vector<double> scores, std::vector<double> values) {
        double m = -1e300, s = 0, out = 0;
        for (double v : scores) m = std::max(m, v);
        for (std::size_t i = 0; i < scores.size(); ++i) s += std::exp(scores[i] - m);
        for (std::size_t i = 0; i < scores.size(); ++i) out += std::exp(scores[i] - m) / s * values[i];
        return out;
    };
    const Case cases[] = {
        {"plain", {0.5f, -3.0f, 80.0f}, {}, false, {mean({0.5, -3, 80}, {1, 2, 4}), mean({1, -6, 160}, {1, 2, 4})}},
        {"masked key", {0.5f, -3.0f, 80.0f}, {1, 1, 0}, false, {mean({0.5, -3}, {1, 2}), mean({1, -6}, {1, 2})}},
        {"all keys masked", {0.5f, -3.0f, 80.0f}, {0, 0, 0}, false, {0.0, 0.0}},
        {"causal", {0.5f, -3.0f, 80.0f}, {}, true, {mean({0.5, -3}, {1, 2}), mean({1, -6, 160}, {1, 2, 4})}},
        {"far below the others", {-200.0f, 0.0f, 0.0f}, {}, false, {3.0, 3.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> q = {1.0f, 2.0f}, v = {1.0f, 2.0f, 4.0f};
        std::vector<float> out(2, -1.0f);
        tensor::AttentionShape s;
        s.head_dim = 1;
        s.q_len = 2;
        s.kv_len = 3;
        s.q_row = s.kv_row = s.out_row = 1;
        s.q_batch = 2, s.kv_batch = 3, s.out_batch = 2;
        s.key_mask = c.mask.empty() ? nullptr : c.mask.data();
        s.causal = c.causal;
        tensor::Buffer scratch;
        tensor::attention(s, q.data(), c.keys.data(), v.data(), out.data(), scratch);
        for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(out[i], c.want[i], 1e-5) << i;
        // Each query alone takes the one-query path; alone, a causal query sees every key.
        for (std::size_t i = c.causal ? 1 : 0; i < 2; ++i) {
            s.q_len = 1;
            float one = -1.0f;
            tensor::attention(s, &q[i], c.keys.data(), v.data(), &one, scratch);
            EXPECT_NEAR(one, c.want[i], 1e-5) << "one query " << i;
        }
    }
}

// The one-query path against the general one (the same query twice, no
// causal mask) across head sizes, key counts and masks, with several heads
// and batches laid out in wider rows. Head sizes that are multiples of 16 up
// to 128 keep the weighted sum of values in registers; the others do not.
TEST(Kernels, OneQueryAttentionMatchesTheGeneralPath) {
    struct Case {
        std::size_t head_dim, kv_len;
        bool masked;
    };
    const Case cases[] = {{64, 1, false}, {64, 9, true},    {17, 300, false}, {5, 1500, true},
                          {64, 1500, false}, {16, 40, false}, {48, 7, true},  {128, 300, true}, {144, 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.head_dim) + " x " + std::to_string(c.kv_len) + (c.masked ? " masked" : ""));
        const std::size_t batch = 2, heads = 3, row = heads * c.head_dim + 2;
        std::vector<float> q(batch * 2 * row), k(batch * c.kv_len * row), v(k.size());
        std::uint32_t seed = 7;
        auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<float>(seed >> 8) / 16777216.0f * 4.0f - 2.0f;
        };
        for (auto& x : q) x = next();
        for (auto& x : k) x = next();
        for (auto& x : v) x = next();
        for (std::size_t b = 0; b < batch; ++b)  // both queries of a batch the same
            std::copy_n(q.begin() + static_cast<std::ptrdiff_t>(b * 2 * row), row,
                        q.begin() + static_cast<std::ptrdiff_t>((b * 2 + 1) * row));
        std::vector<std::uint32_t> mask(batch * c.kv_len, 1);
        if (c.masked)
            for (std::size_t j = 0; j < mask.size(); j += 3) mask[j] = 0;
        tensor::AttentionShape s;
        s.batch = batch;
        s.heads = heads;
        s.head_dim = c.head_dim;
        s.q_row = s.kv_row = s.out_row = row;
        s.q_batch = s.out_batch = 2 * row;
        s.kv_batch = c.kv_len * row;
        s.kv_len = c.kv_len;
        s.key_mask = mask.data();
        tensor::Buffer scratch;
        std::vector<float> general(batch * 2 * row, 0.0f), one(general.size(), 0.0f);
        s.q_len = 2;
        tensor::attention(s, q.data(), k.data(), v.data(), general.data(), scratch);
        s.q_len = 1;
        tensor::attention(s, q.data(), k.data(), v.data(), one.data(), scratch);
        for (std::size_t b = 0; b < batch; ++b)
            for (std::size_t i = 0; i < row; ++i) {
                const std::size_t at = b * 2 * row + i;
                EXPECT_NEAR(one[at], general[at], 1e-5) << b << "," << i;
            }
    }
}

// Scratch buffers prepared for a size are written (zeros), aligned, and
// never move while the need stays within it; attention's scratch measure
// covers what attention then asks for, with several threads and with one.
TEST(Kernels, PreparedScratchBuffersStayPut) {
    const std::size_t sizes[] = {1, 1000, std::size_t{3} << 20};  // the last: 12 MiB, huge-page aligned
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        tensor::Buffer b;
        float* grown = b.reserve(n / 2 + 1);
        std::fill_n(grown, b.capacity(), 1.0f);
        float* p = b.prepare(n);
        ASSERT_GE(b.capacity(), n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (n * sizeof(float) >= (std::size_t{4} << 20) ? 2 << 20 : 64),
                  0u);
        EXPECT_EQ(std::count(p, p + b.capacity(), 0.0f), static_cast<std::ptrdiff_t>(b.capacity()));
        EXPECT_EQ(b.reserve(n), p);
        EXPECT_EQ(b.prepare(n), p);
        // A moved-from buffer starts over empty; the new owner keeps the floats.
        tensor::Buffer moved = std::move(b);
        EXPECT_EQ(moved.data(), p);
        EXPECT_EQ(b.capacity(), 0u);  // NOLINT: checks the moved-from state on purpose
        EXPECT_NE(b.reserve(1), nullptr);
    }
    const int saved = tensor::threads();
    for (int t : {4, 1}) {
        SCOPED_TRACE(t);
        tensor::set_threads(t);
        for (std::size_t q_len : {std::size_t{1}, std::size_t{200}}) {
            tensor::AttentionShape s;
            s.heads = 3;
            s.head_dim = 8;
            s.q_len = q_len;
            s.kv_len = 200;
            s.q_row = s.kv_row = s.out_row = s.heads * s.head_dim;
            std::vector<float> q(s.q_len * s.q_row, 0.5f), kv(s.kv_len * s.kv_row, 0.25f), out(q.size());
            tensor::Buffer scratch;
            float* p = scratch.prepare(tensor::attention_scratch(s));
            tensor::attention(s, q.data(), kv.data(), kv.data(), out.data(), scratch);
            EXPECT_EQ(scratch.data(), p) << q_len << " queries";
            EXPECT_NEAR(out[0], 0.25f, 1e-6);
        }
    }
    tensor::set_threads(saved);
}

// The loops beside the products are built for the vector level of the
// product kernels in use: every kernel's level computes what the best one
// does (up to the rounding of fused multiply-adds), for activations, layer
// norm, and one-query attention across head sizes that take the weighted sum
// of values in one block of registers, in several, or not at all.
TEST(Kernels, EveryVectorLevelDoesTheSameWork) {
    struct Work {
        std::vector<float> erf, tanh, relu, norm, attention;
    };
    const std::vector<float> in = grid();
    auto run = [&] {
        Work w;
        using Kernel = void (*)(float*, std::size_t);
        for (auto [out, f] : {std::pair<std::vector<float>*, Kernel>{&w.erf, tensor::gelu_erf},
                              std::pair<std::vector<float>*, Kernel>{&w.tanh, tensor::gelu_tanh},
                              std::pair<std::vector<float>*, Kernel>{&w.relu, tensor::relu}}) {
            *out = in;
            f(out->data(), out->size());
        }
        const std::size_t width = 771;
        std::vector<float> gamma(width, 1.5f), beta(width, -0.25f);
        w.norm.assign(in.begin(), in.begin() + 2 * width);
        tensor::layer_norm(w.norm.data(), w.norm.data(), 2, width, gamma.data(), beta.data(), 1e-6f);
        for (std::size_t head_dim : {16u, 64u, 128u, 144u, 17u, 512u}) {
            tensor::AttentionShape s;
            s.heads = 2;
            s.head_dim = head_dim;
            s.q_len = 1;
            s.kv_len = 300;
            s.q_row = s.kv_row = s.out_row = s.heads * head_dim;
            std::vector<float> q(s.q_row), kv(s.kv_len * s.kv_row), out(s.q_row);
            for (std::size_t i = 0; i < q.size(); ++i) q[i] = 0.02f * in[(7 * i) % in.size()];
            for (std::size_t i = 0; i < kv.size(); ++i) kv[i] = 0.1f * in[(13 * i) % in.size()];
            tensor::Buffer scratch;
            tensor::attention(s, q.data(), kv.data(), kv.data(), out.data(), scratch);
            w.attention.insert(w.attention.end(), out.begin(), out.end());
        }
        return w;
    };
    const auto kernels = tensor::gemm_kernels_available();
    ASSERT_TRUE(tensor::use_gemm_kernel(kernels.front()));
    const Work best = run();
    for (const auto& kernel : kernels) {
        SCOPED_TRACE(kernel);
        ASSERT_TRUE(tensor::use_gemm_kernel(kernel));
        if (kernel == "portable") {
            EXPECT_EQ(tensor::vector_level(), tensor::VectorLevel::base);
        }
        if (kernel == "avx2+fma") {
            EXPECT_EQ(tensor::vector_level(), tensor::VectorLevel::avx2);
        }
        const Work w = run();
        for (auto [name, got, want] : {std::tuple{"gelu erf", &w.erf, &best.erf},
                                       std::tuple{"gelu tanh", &w.tanh, &best.tanh},
                                       std::tuple{"relu", &w.relu, &best.relu},
                                       std::tuple{"layer norm", &w.norm, &best.norm},
                                       std::tuple{"attention", &w.attention, &best.attention}}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(got->size(), want->size());
            for (std::size_t i = 0; i < got->size(); ++i)
                ASSERT_NEAR((*got)[i], (*want)[i], 1e-5 * std::max(1.0f, std::fabs((*want)[i]))) << i;
        }
    }
    ASSERT_TRUE(tensor::use_gemm_kernel(kernels.front()));
}

}  // namespace
