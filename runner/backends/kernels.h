// The tensor library's compute kernels over row-major 32-bit floats: matrix
// products through one gemm_f32 (gemm.cpp), linear layers, layer norm, the
// activations and masked softmax attention. Products, element-wise work and
// attention are spread over the library's worker threads (pool.h), which
// start at the first parallel kernel, never before. Each call is
// synchronous; a kernel called inside another's task runs on its thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/backends/pool.h"
#include "runner/backends/tensor.h"

namespace tensor {

enum class Trans { no, yes };

// C[m×n] = alpha · op(A)[m×k] · op(B)[k×n] + beta · C, all row-major with the
// given leading dimensions.
void gemm_f32(Trans ta, Trans tb, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
              std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);

// y[rows×out] = x[rows×in] · wᵀ + bias, with w of shape [out, in] (a linear
// layer's weight as checkpoints store it) and bias of shape [out] or empty.
// One row is a matrix-vector product.
void linear(const float* x, std::size_t rows, const Tensor& w, const Tensor& bias, float* y);

// An element-wise function applied in place to n finished outputs at x
// (e.g. gelu_erf below).
using Epilogue = void (*)(float* x, std::size_t n);

// The same with a weight packed for the products (gemm.h); a bias of shape
// [out] or empty. With `then`, each block of outputs goes through it as soon
// as its product is complete, while the block is still in the core's cache:
// the same values as calling it on all of y afterwards, without a pass of its own.
class PackedWeight;
void linear(const float* x, std::size_t rows, const PackedWeight& w, const Tensor& bias, float* y,
            Epilogue then = nullptr);

// y[i] += x[i].
void add_inplace(float* y, const float* x, std::size_t n);

// Normalises each of rows rows of width values to mean 0 and variance 1 (with
// eps added to the variance), then scales by gamma and shifts by beta.
// x and y may be the same array.
void layer_norm(const float* x, float* y, std::size_t rows, std::size_t width, const float* gamma,
                const float* beta, float eps);

// x += residual, then y = layer_norm(x) as above, row by row while the row
// is in cache (one pass instead of two). y may be residual.
void add_layer_norm(float* x, const float* residual, float* y, std::size_t rows, std::size_t width,
                    const float* gamma, const float* beta, float eps);

// The activations, in place: GELU with the exact error function, GELU with the
// tanh approximation, and ReLU.
void gelu_erf(float* x, std::size_t n);
void gelu_tanh(float* x, std::size_t n);
void relu(float* x, std::size_t n);

// Scaled dot-product attention of batch × heads independent heads. Row r of a
// head's queries is at q + b·q_batch + r·q_row + h·head_dim (likewise for keys,
// values and the output). A key whose key_mask entry (batch × kv_len, may be
// null) is 0 takes no part; with causal set, query r sees only the keys up to
// r + kv_len − q_len. A query that sees no key gets zeros.
struct AttentionShape {
    std::size_t batch = 1;
    std::size_t heads = 1;
    std::size_t head_dim = 0;
    std::size_t q_len = 0;
    std::size_t kv_len = 0;
    std::size_t q_row = 0, q_batch = 0;
    std::size_t kv_row = 0, kv_batch = 0;
    std::size_t out_row = 0, out_batch = 0;
    const std::uint32_t* key_mask = nullptr;
    bool causal = false;
};
void attention(const AttentionShape& s, const float* q, const float* k, const float* v, float* out,
               Buffer& scratch);
// The floats of scratch attention needs for shape s at the present thread
// count (a model prepares its buffers for its largest shape with it).
std::size_t attention_scratch(const AttentionShape& s);

// One query of one head against kv_len keys and values (rows kv_row apart):
// out[0, head_dim) = Σ_j softmax_j(scale · q·k_j) · v_j, on the calling
// thread. A key whose key_mask entry (kv_len entries, may be null) is 0 takes
// no part; with none left, out is zeros. scores holds kv_len floats of scratch.
void attend_one(const float* q, const float* k, const float* v, std::size_t kv_len, std::size_t head_dim,
                std::size_t kv_row, float scale, const std::uint32_t* key_mask, float* out, float* scores);

}  // namespace tensor
