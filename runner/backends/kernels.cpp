#include "runner/backends/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "proto/check.h"
#include "runner/backends/gemm.h"
#include "runner/backends/pool.h"
#include "runner/backends/vector_level.h"

namespace tensor {
namespace {

// Below this many elements an element-wise kernel is not worth waking threads for.
constexpr std::size_t parallel_min_elements = 1 << 16;
// Queries handled together by one attention task.
constexpr std::size_t attention_query_block = 64;
// Below this many multiply-adds an attention call runs on the calling thread.
constexpr std::size_t parallel_min_attention = 1 << 18;

// Element-wise loops are plain loops, compiled for the vector level of the
// product kernels in use where they are called (with_vector_level).

// Elements per task of a parallel element-wise loop.
constexpr std::size_t element_chunk = 1 << 14;

// e^x for x of any sign, within 2 ulp over the float range, in branch-free
// steps the compiler turns into vector code: x = n·ln2 + r, e^r by a
// polynomial, 2^n through the exponent bits. Below -87.3 (and for NaN) it
// gives 0.
inline float exp_poly(float x) {
    x = x > -87.33654f ? x : -87.33654f;  // NaN lands here too: no conversion of NaN below
    x = x < 88.72283f ? x : 88.72283f;
    const float n = std::nearbyint(x * 1.44269504088896341f);
    float r = x - n * 0.693145751953125f;
    r = r - n * 1.428606765330187045e-06f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const int e = static_cast<int>(n + 127.0f);  // exact: n is a whole number in [-127, 128]
    // n = -127 (x near the bottom clamp) would need a subnormal scale: flush to 0.
    const float scale = e > 0 ? std::bit_cast<float>(e << 23) : 0.0f;
    return p * scale;
}

// erf(x) with an absolute error below 1.5e-7 (the rational approximation of
// Abramowitz and Stegun, 7.1.26), odd in x.
inline float erf_poly(float x) {
    const float ax = std::fabs(x);
    const float t = 1.0f / (1.0f + 0.3275911f * ax);
    float y = 1.061405429f;
    y = y * t - 1.453152027f;
    y = y * t + 1.421413741f;
    y = y * t - 0.284496736f;
    y = y * t + 0.254829592f;
    y = 1.0f - y * t * exp_poly(-ax * ax);
    return std::copysign(y, x);
}

inline void gelu_erf_span(float* x, std::size_t n) {
    const float inv_sqrt2 = 0.70710678118654752f;
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + erf_poly(x[i] * inv_sqrt2));
}

inline void gelu_tanh_span(float* x, std::size_t n) {
    const float c = 0.79788456080286536f;  // sqrt(2 / pi)
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        // 1 + tanh(u) = 2 - 2 / (e^{2u} + 1), exact at both ends.
        const float u = c * (v + 0.044715f * v * v * v);
        x[i] = v * (1.0f - 1.0f / (exp_poly(2.0f * u) + 1.0f));
    }
}

// Reductions keep one partial result per vector lane and add them up at the
// end, so that they become vector code without letting the compiler reorder
// sums on its own (no fast-math): layer norm through `lanes` independent
// sums, softmax through GNU vector types of eight floats.
constexpr std::size_t lanes = 16;
// (Vectors are copied in with memcpy, not passed to functions: their calling
// convention differs between the instruction-set levels.)
using Floats8 = float __attribute__((vector_size(32)));
using Floats16 = float __attribute__((vector_size(64)));
using Floats4 = float __attribute__((vector_size(16)));

// Below this, a score's weight e^(score - max) is taken as 0: it is under
// 2^-64 of the largest weight (nothing beside the largest in an f32 sum, and
// seen in the output only if its value were 2^40 times the others'), and
// without the cut such weights end up as subnormal floats, which every
// product they meet later handles in microcode, many times slower.
constexpr float softmax_cutoff = -44.0f;

// Softmax over one row of scores, in place; -inf entries become 0. A row with
// no finite score becomes all zeros.
inline void softmax_row_at_level(float* s, std::size_t n) {
    constexpr float none = -std::numeric_limits<float>::infinity();
    Floats8 maxes = Floats8{} + none;
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        Floats8 v;
        std::memcpy(&v, s + j, sizeof v);
        maxes = v > maxes ? v : maxes;
    }
    float max = none;
    for (; j < n; ++j) max = s[j] > max ? s[j] : max;
    for (int l = 0; l < 8; ++l) max = maxes[l] > max ? maxes[l] : max;
    if (max == none) {
        std::fill(s, s + n, 0.0f);
        return;
    }
    for (j = 0; j < n; ++j) {
        const float x = s[j] - max;
        s[j] = x > softmax_cutoff ? exp_poly(x) : 0.0f;
    }
    Floats8 sums{};
    for (j = 0; j + 8 <= n; j += 8) {
        Floats8 v;
        std::memcpy(&v, s + j, sizeof v);
        sums += v;
    }
    float sum = 0.0f;
    for (; j < n; ++j) sum += s[j];
    for (int l = 0; l < 8; ++l) sum += sums[l];
    const float inv = 1.0f / sum;
    for (j = 0; j < n; ++j) s[j] *= inv;
}

// On the narrowest level the sixteen lanes' sums in double precision fill
// half the registers: the row is then summed in two passes of eight lanes,
// which keeps each pass's sums in registers. Every lane adds the same values
// in the same order either way.
template <VectorLevel L>
inline void layer_norm_row(const float* xr, float* yr, std::size_t width, const float* gamma, const float* beta,
                           float eps) {
    constexpr std::size_t pass = L == VectorLevel::base ? lanes / 2 : lanes;
    const std::size_t whole = width / lanes * lanes;
    double sums[lanes] = {};
#pragma GCC unroll 2
    for (std::size_t l0 = 0; l0 < lanes; l0 += pass)
        for (std::size_t i = 0; i < whole; i += lanes)
            for (std::size_t l = l0; l < l0 + pass; ++l) sums[l] += xr[i + l];
    double sum = 0.0;
    for (std::size_t i = whole; i < width; ++i) sum += xr[i];
    for (double p : sums) sum += p;
    const double mean = sum / static_cast<double>(width);
    double squares[lanes] = {};
#pragma GCC unroll 2
    for (std::size_t l0 = 0; l0 < lanes; l0 += pass) {
        for (std::size_t i = 0; i < whole; i += lanes) {
            for (std::size_t l = l0; l < l0 + pass; ++l) {
                const double d = xr[i + l] - mean;
                squares[l] += d * d;
            }
        }
    }
    double sq = 0.0;
    for (std::size_t i = whole; i < width; ++i) {
        const double d = xr[i] - mean;
        sq += d * d;
    }
    for (double p : squares) sq += p;
    const double var = sq / static_cast<double>(width);
    const float inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps)));
    const float m = static_cast<float>(mean);
    for (std::size_t i = 0; i < width; ++i) yr[i] = (xr[i] - m) * inv * gamma[i] + beta[i];
}

inline void relu_span(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

inline void add_span(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
}

// The widest vectors of a level.
template <VectorLevel L>
struct Vectors;
template <>
struct Vectors<VectorLevel::avx512> {
    using type = Floats16;
};
template <>
struct Vectors<VectorLevel::avx2> {
    using type = Floats8;
};
template <>
struct Vectors<VectorLevel::base> {
    using type = Floats4;
};
// The vectors of sums a pass over rows keeps: with a row's weight, a slice of
// the row and a product they fill no more than the sixteen registers of the
// narrower levels.
constexpr std::size_t weighted_sums = 8;

// weighted_rows for C vectors of V: the sums stay in registers for the whole
// pass over the rows instead of going through memory at every row. Each
// output still adds the rows in order, so the result is the same.
template <typename V, std::size_t C>
[[gnu::always_inline]] inline void weighted_rows_blocked(const float* w, const float* v, std::size_t v_row,
                                                         std::size_t n, float* out) {
    constexpr std::size_t lanes_of_v = sizeof(V) / sizeof(float);
    V acc[C] = {};
    for (std::size_t j = 0; j < n; ++j) {
        const V wj = V{} + w[j];
        const float* vj = v + j * v_row;
#pragma GCC unroll 16
        for (std::size_t c = 0; c < C; ++c) {
            V x;
            std::memcpy(&x, vj + lanes_of_v * c, sizeof x);
            acc[c] += wj * x;
        }
    }
#pragma GCC unroll 16
    for (std::size_t c = 0; c < C; ++c) std::memcpy(out + lanes_of_v * c, &acc[c], sizeof acc[c]);
}

// out[0, width) = Σ_j w[j] · (row j of v, rows v_row apart), for n rows: in
// blocks of columns whose sums fit the level's registers.
template <VectorLevel L>
[[gnu::always_inline]] inline void weighted_rows_at(const float* w, const float* v, std::size_t v_row,
                                                    std::size_t n, std::size_t width, float* out) {
    using V = typename Vectors<L>::type;
    constexpr std::size_t lanes_of_v = sizeof(V) / sizeof(float), most = weighted_sums;
    if (width % lanes_of_v == 0) {
        for (std::size_t c0 = 0; c0 < width; c0 += most * lanes_of_v) {
            const float* vc = v + c0;
            float* oc = out + c0;
            switch (std::min(most, (width - c0) / lanes_of_v)) {
            case 1: weighted_rows_blocked<V, 1>(w, vc, v_row, n, oc); break;
            case 2: weighted_rows_blocked<V, 2>(w, vc, v_row, n, oc); break;
            case 3: weighted_rows_blocked<V, 3>(w, vc, v_row, n, oc); break;
            case 4: weighted_rows_blocked<V, 4>(w, vc, v_row, n, oc); break;
            case 5: weighted_rows_blocked<V, 5>(w, vc, v_row, n, oc); break;
            case 6: weighted_rows_blocked<V, 6>(w, vc, v_row, n, oc); break;
            case 7: weighted_rows_blocked<V, 7>(w, vc, v_row, n, oc); break;
            default: weighted_rows_blocked<V, 8>(w, vc, v_row, n, oc); break;
            }
        }
        return;
    }
    std::fill(out, out + width, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
        const float wj = w[j];
        const float* vj = v + j * v_row;
        for (std::size_t i = 0; i < width; ++i) out[i] += wj * vj[i];
    }
}

void weighted_rows(const float* w, const float* v, std::size_t v_row, std::size_t n, std::size_t width,
                   float* out) {
    with_vector_level([&](auto level) { weighted_rows_at<decltype(level)::value>(w, v, v_row, n, width, out); });
}

void softmax_row(float* s, std::size_t n) {
    with_vector_level([&](auto) { softmax_row_at_level(s, n); });
}

// Runs f over [0, n) in chunks, on the worker threads when n is large.
template <typename F>
void chunked(std::size_t n, F f) {
    const std::size_t chunks = (n + element_chunk - 1) / element_chunk;
    parallel_for(chunks, n >= parallel_min_elements ? threads() : 1, [&](std::size_t c) {
        const std::size_t i = c * element_chunk;
        f(i, std::min(element_chunk, n - i));
    });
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

void linear(const float* x, std::size_t rows, const PackedWeight& w, const Tensor& bias, float* y, Epilogue then) {
    QUOR_CHECK(bias.empty() || bias.size() == w.out());
    gemm_packed(rows, x, w.in(), w, bias.empty() ? nullptr : bias.data(), y, w.out(), then);
}

void add_inplace(float* y, const float* x, std::size_t n) {
    chunked(n, [&](std::size_t i, std::size_t len) { with_vector_level([&](auto) { add_span(y + i, x + i, len); }); });
}

void layer_norm(const float* x, float* y, std::size_t rows, std::size_t width, const float* gamma,
                const float* beta, float eps) {
    parallel_for(rows, rows * width >= parallel_min_elements ? threads() : 1, [&](std::size_t r) {
        with_vector_level([&](auto level) {
            layer_norm_row<decltype(level)::value>(x + r * width, y + r * width, width, gamma, beta, eps);
        });
    });
}

void add_layer_norm(float* x, const float* residual, float* y, std::size_t rows, std::size_t width,
                    const float* gamma, const float* beta, float eps) {
    parallel_for(rows, rows * width >= parallel_min_elements ? threads() : 1, [&](std::size_t r) {
        with_vector_level([&](auto level) {
            add_span(x + r * width, residual + r * width, width);
            layer_norm_row<decltype(level)::value>(x + r * width, y + r * width, width, gamma, beta, eps);
        });
    });
}

void gelu_erf(float* x, std::size_t n) {
    chunked(n, [&](std::size_t i, std::size_t len) { with_vector_level([&](auto) { gelu_erf_span(x + i, len); }); });
}

void gelu_tanh(float* x, std::size_t n) {
    chunked(n, [&](std::size_t i, std::size_t len) { with_vector_level([&](auto) { gelu_tanh_span(x + i, len); }); });
}

void relu(float* x, std::size_t n) {
    chunked(n, [&](std::size_t i, std::size_t len) { with_vector_level([&](auto) { relu_span(x + i, len); }); });
}

void attend_one(const float* q, const float* k, const float* v, std::size_t kv_len, std::size_t head_dim,
                std::size_t kv_row, float scale, const std::uint32_t* key_mask, float* out, float* scores) {
    std::fill(scores, scores + kv_len, 0.0f);
    dot_rows(q, k, kv_row, kv_len, head_dim, scale, scores);
    if (key_mask) {
        for (std::size_t j = 0; j < kv_len; ++j)
            if (key_mask[j] == 0) scores[j] = -std::numeric_limits<float>::infinity();
    }
    softmax_row(scores, kv_len);
    weighted_rows(scores, v, kv_row, kv_len, head_dim, out);
}

std::size_t attention_scratch(const AttentionShape& s) {
    if (s.q_len <= 1) return s.batch * s.heads * s.kv_len;
    const std::size_t blocks = (s.q_len + attention_query_block - 1) / attention_query_block;
    return static_cast<std::size_t>(region_threads(s.batch * s.heads * blocks, threads())) * attention_query_block *
           s.kv_len;
}

void attention(const AttentionShape& s, const float* q, const float* k, const float* v, float* out,
               Buffer& scratch) {
    if (s.q_len == 0) return;
    if (s.q_len == 1) {
        // One query (a decoder step): each head is a pass over its keys and
        // one over its values; it sees every key (causal or not).
        const std::size_t tasks = s.batch * s.heads;
        float* scores_all = scratch.reserve(tasks * s.kv_len);  // a row of scores per task
        const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
        const std::size_t work = tasks * s.kv_len * s.head_dim;
        parallel_for(tasks, work >= parallel_min_attention ? threads() : 1, [&](std::size_t t) {
            const std::size_t b = t / s.heads, h = t % s.heads;
            attend_one(q + b * s.q_batch + h * s.head_dim, k + b * s.kv_batch + h * s.head_dim,
                       v + b * s.kv_batch + h * s.head_dim, s.kv_len, s.head_dim, s.kv_row, scale,
                       s.key_mask ? s.key_mask + b * s.kv_len : nullptr, out + b * s.out_batch + h * s.head_dim,
                       scores_all + t * s.kv_len);
        });
        return;
    }
    const std::size_t blocks = (s.q_len + attention_query_block - 1) / attention_query_block;
    const std::size_t tasks = s.batch * s.heads * blocks;
    const std::size_t per_thread = attention_query_block * s.kv_len;
    const std::size_t work = s.batch * s.heads * s.q_len * s.kv_len * s.head_dim;
    const int max_threads = work >= parallel_min_attention ? threads() : 1;
    // One block of scores per thread the region can use.
    float* scores_all =
        scratch.reserve(static_cast<std::size_t>(region_threads(tasks, max_threads)) * per_thread);
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
    const std::size_t shift = s.kv_len - std::min(s.kv_len, s.q_len);

    parallel_for(tasks, max_threads, [&](std::size_t t) {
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
    });
}

}  // namespace tensor
