// The output projection's best row from a bfloat16 first pass: the same row
// as the single-precision scores give, on every kernel, for random tables,
// for rows that only the last bits of single precision tell apart, for exact
// ties (the higher row wins), with banned rows; and no answer where the
// first pass cannot settle it. Also the single-entry rescoring it builds on.
#include "runner/backends/vocab_argmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runner/backends/gemm.h"
#include "runner/backends/kernels.h"

namespace {

// The rule the first pass must reproduce: every score as linear() gives it,
// banned rows out, the greatest in the total order, ties to the higher row.
std::size_t exact_best(const std::vector<float>& x, const tensor::Tensor& w, const std::vector<std::uint32_t>& banned) {
    std::vector<float> s(w.dim(0));
    tensor::linear(x.data(), 1, w, tensor::Tensor(), s.data());
    for (std::uint32_t id : banned) s[id] = -std::numeric_limits<float>::infinity();
    std::size_t best = 0;
    for (std::size_t j = 1; j < s.size(); ++j)
        if (tensor::total_order_key(s[j]) >= tensor::total_order_key(s[best])) best = j;
    return best;
}

TEST(VocabArgmax, OneRowScoreIsTheProductsOwnEntry) {
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const int saved = tensor::threads();
    for (const auto& kernel : tensor::gemm_kernels_available()) {
        ASSERT_TRUE(tensor::use_gemm_kernel(kernel));
        for (int t : {1, 4})
            for (std::size_t rows : {1, 7, 8, 9, 1001, 5003})
                for (std::size_t k : {5, 64, 512}) {
                    SCOPED_TRACE(kernel + " threads " + std::to_string(t) + " " + std::to_string(rows) + "x" +
                                 std::to_string(k));
                    tensor::set_threads(t);
                    std::vector<float> x(k), w(rows * k), c(rows);
                    for (auto& v : x) v = dist(rng);
                    for (auto& v : w) v = dist(rng);
                    tensor::gemm_f32(tensor::Trans::no, tensor::Trans::yes, 1, rows, k, 1.0f, x.data(), k, w.data(),
                                     k, 0.0f, c.data(), rows);
                    for (std::size_t j = 0; j < rows; ++j)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(tensor::one_row_score(x.data(), w.data(), k, rows, k, j)),
                                  std::bit_cast<std::uint32_t>(c[j]))
                            << "row " << j;
                }
    }
    tensor::set_threads(saved);
    ASSERT_TRUE(tensor::use_gemm_kernel(tensor::gemm_kernels_available().front()));
}

TEST(VocabArgmax, GivesTheSinglePrecisionBest) {
    struct Case {
        const char* name;
        std::size_t rows, width;
        int near;  // 0: random rows; 1: rows that differ below bfloat16's precision; 2: exact copies
    };
    const Case cases[] = {
        {"random", 5003, 512, 0}, {"odd width", 777, 45, 0}, {"close rows", 4000, 512, 1}, {"tied rows", 300, 64, 2}};
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (const auto& kernel : tensor::gemm_kernels_available()) {
        ASSERT_TRUE(tensor::use_gemm_kernel(kernel));
        for (const Case& c : cases) {
            SCOPED_TRACE(kernel + " " + c.name);
            std::vector<float> values(c.rows * c.width);
            for (auto& v : values) v = dist(rng);
            if (c.near != 0) {
                // Every row a copy of row 0, changed (or not) in the last bits only.
                for (std::size_t j = 1; j < c.rows; ++j)
                    for (std::size_t p = 0; p < c.width; ++p) {
                        float v = values[p];
                        if (c.near == 1 && (j + p) % 5 == 0) v = std::nextafter(v, (j % 2) ? 10.0f : -10.0f);
                        values[j * c.width + p] = v;
                    }
            }
            const auto w = tensor::Tensor::from_values({c.rows, c.width}, values);
            const auto first = tensor::VocabArgmax::of(w);
            tensor::Buffer scratch;
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<float> x(c.width);
                for (auto& v : x) v = dist(rng);
                std::vector<std::uint32_t> banned;
                if (trial % 2) {
                    // Ban the current best and a few others.
                    banned.push_back(static_cast<std::uint32_t>(exact_best(x, w, {})));
                    for (std::uint32_t id = 0; id < 5; ++id) banned.push_back(id * 7 % static_cast<std::uint32_t>(c.rows));
                }
                const auto got = first.best(x.data(), banned, scratch);
                ASSERT_TRUE(got) << "trial " << trial;
                EXPECT_EQ(*got, exact_best(x, w, banned)) << "trial " << trial;
            }
        }
    }
    ASSERT_TRUE(tensor::use_gemm_kernel(tensor::gemm_kernels_available().front()));
}

TEST(VocabArgmax, LeavesWhatItCannotSettleToTheCaller) {
    const std::size_t rows = 40, width = 32;
    std::vector<float> values(rows * width, 0.5f);
    tensor::Buffer scratch;
    std::vector<float> x(width, 1.0f);
    {
        auto w = tensor::Tensor::from_values({rows, width}, values);
        const auto first = tensor::VocabArgmax::of(w);
        std::vector<std::uint32_t> all;
        for (std::uint32_t id = 0; id < rows; ++id) all.push_back(id);
        EXPECT_FALSE(first.best(x.data(), all, scratch)) << "every row banned";
        std::vector<float> bad = x;
        bad[3] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_FALSE(first.best(bad.data(), {}, scratch)) << "a NaN input";
        bad[3] = std::numeric_limits<float>::infinity();
        EXPECT_FALSE(first.best(bad.data(), {}, scratch)) << "an infinite input";
        bad[3] = 1e38f;
        EXPECT_FALSE(first.best(bad.data(), {}, scratch)) << "a score near the float range";
        const auto best = first.best(x.data(), {}, scratch);
        ASSERT_TRUE(best);
        EXPECT_EQ(*best, rows - 1) << "all tied: the last row";
    }
    values[7 * width] = std::numeric_limits<float>::quiet_NaN();
    auto w = tensor::Tensor::from_values({rows, width}, values);
    EXPECT_FALSE(tensor::VocabArgmax::of(w).best(x.data(), {}, scratch)) << "a NaN weight";
}

}  // namespace
