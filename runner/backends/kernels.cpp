#include "runner/backends/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "proto/check.h"

namespace tensor {
namespace {

// Below this many elements an element-wise kernel is not worth waking threads for.
constexpr std::size_t parallel_min_elements = 1 << 16;
// Queries handled together by one attention task.
constexpr std::size_t attention_query_block = 64;
// Below this many multiply-adds an attention call runs on the calling thread.
constexpr std::size_t parallel_min_attention = 1 << 18;

int thread_index() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

// Softmax over one row of scores, in place; -inf entries become 0. A row with
// no finite score becomes all zeros.
void softmax_row(float* s, std::size_t n) {
    float max = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < n; ++j) max = std::max(max, s[j]);
    if (max == -std::numeric_limits<float>::infinity()) {
        std::fill(s, s + n, 0.0f);
        return;
    }
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        s[j] = std::exp(s[j] - max);
        sum += s[j];
    }
    const float inv = 1.0f / sum;
    for (std::size_t j = 0; j < n; ++j) s[j] *= inv;
}

}  // namespace

void linear(const float* x, std::size_t rows, const Tensor& w, const Tensor& bias, float* y) {
    QUOR_CHECK(w.rank() == 2);
    const std::size_t out = w.dim(0), in = w.dim(1);
    QUOR_CHECK(bias.empty() || bias.size() == out);
    if (rows == 0) return;
    const float beta = bias.empty() ? 0.0f : 1.0f;
    if (!bias.empty()) {
        for (std::size_t r = 0; r < rows; ++r) std::copy_n(bias.data(), out, y + r * out);
    }
    // One row runs as a matrix-vector product inside gemm_f32.
    gemm_f32(Trans::no, Trans::yes, rows, out, in, 1.0f, x, in, w.data(), in, beta, y, out);
}

void add_inplace(float* y, const float* x, std::size_t n) {
#pragma omp parallel for schedule(static) if (n >= parallel_min_elements)
    for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
}

void layer_norm(const float* x, float* y, std::size_t rows, std::size_t width, const float* gamma,
                const float* beta, float eps) {
#pragma omp parallel for schedule(static) if (rows * width >= parallel_min_elements)
    for (std::size_t r = 0; r < rows; ++r) {
        const float* xr = x + r * width;
        float* yr = y + r * width;
        double sum = 0.0;
        for (std::size_t i = 0; i < width; ++i) sum += xr[i];
        const double mean = sum / static_cast<double>(width);
        double sq = 0.0;
        for (std::size_t i = 0; i < width; ++i) {
            const double d = xr[i] - mean;
            sq += d * d;
        }
        const double var = sq / static_cast<double>(width);
        const float inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps)));
        const float m = static_cast<float>(mean);
        for (std::size_t i = 0; i < width; ++i) yr[i] = (xr[i] - m) * inv * gamma[i] + beta[i];
    }
}

void gelu_erf(float* x, std::size_t n) {
    const float inv_sqrt2 = 0.70710678118654752f;
#pragma omp parallel for schedule(static) if (n >= parallel_min_elements)
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * inv_sqrt2));
}

void gelu_tanh(float* x, std::size_t n) {
    const float c = 0.79788456080286536f;  // sqrt(2 / pi)
#pragma omp parallel for schedule(static) if (n >= parallel_min_elements)
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
    }
}

void relu(float* x, std::size_t n) {
#pragma omp parallel for schedule(static) if (n >= parallel_min_elements)
    for (std::size_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0f);
}

void attention(const AttentionShape& s, const float* q, const float* k, const float* v, float* out,
               Buffer& scratch) {
    if (s.q_len == 0) return;
    const std::size_t blocks = (s.q_len + attention_query_block - 1) / attention_query_block;
    const std::size_t tasks = s.batch * s.heads * blocks;
    const std::size_t per_thread = attention_query_block * s.kv_len;
    float* scores_all = scratch.reserve(static_cast<std::size_t>(threads()) * per_thread);
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
    const std::size_t shift = s.kv_len - std::min(s.kv_len, s.q_len);

    const std::size_t work = s.batch * s.heads * s.q_len * s.kv_len * s.head_dim;
#pragma omp parallel for schedule(dynamic) if (tasks > 1 && work >= parallel_min_attention)
    for (std::size_t t = 0; t < tasks; ++t) {
        const std::size_t b = t / (s.heads * blocks), h = (t / blocks) % s.heads, blk = t % blocks;
        const std::size_t r0 = blk * attention_query_block;
        const std::size_t rows = std::min(attention_query_block, s.q_len - r0);
        const float* qb = q + b * s.q_batch + r0 * s.q_row + h * s.head_dim;
        const float* kb = k + b * s.kv_batch + h * s.head_dim;
        const float* vb = v + b * s.kv_batch + h * s.head_dim;
        float* ob = out + b * s.out_batch + r0 * s.out_row + h * s.head_dim;
        float* scores = scores_all + static_cast<std::size_t>(thread_index()) * per_thread;

        gemm_f32(Trans::no, Trans::yes, rows, s.kv_len, s.head_dim, scale, qb, s.q_row, kb, s.kv_row, 0.0f, scores,
                 s.kv_len);
        const std::uint32_t* mask = s.key_mask ? s.key_mask + b * s.kv_len : nullptr;
        for (std::size_t r = 0; r < rows; ++r) {
            float* row = scores + r * s.kv_len;
            const std::size_t visible = s.causal ? std::min(s.kv_len, r0 + r + shift + 1) : s.kv_len;
            for (std::size_t j = visible; j < s.kv_len; ++j) row[j] = -std::numeric_limits<float>::infinity();
            if (mask) {
                for (std::size_t j = 0; j < visible; ++j)
                    if (mask[j] == 0) row[j] = -std::numeric_limits<float>::infinity();
            }
            softmax_row(row, s.kv_len);
        }
        gemm_f32(Trans::no, Trans::no, rows, s.head_dim, s.kv_len, 1.0f, scores, s.kv_len, vb, s.kv_row, 0.0f, ob,
                 s.out_row);
    }
}

int threads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

void set_threads(int n) {
#ifdef _OPENMP
    omp_set_num_threads(n);
#endif
}

}  // namespace tensor
