// The single-precision matrix products of the tensor library: a packed,
// cache-blocked product with micro-kernels for AVX-512F, AVX2 with FMA and
// plain C++, chosen once from the processor's feature bits; and a product
// with one row (a decoder step) that reads the other matrix once, unpacked.
// Scratch is per thread, allocated on first use and kept.
#include "runner/backends/gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "proto/check.h"

namespace tensor {
namespace {

// Depth of one packed block, and rows of A per packed block (a multiple of
// every kernel's row count). Columns of B per task: enough work to amortise
// packing A, small enough that the B strip stays in the core's L2 cache.
constexpr std::size_t kc_block = 256;
constexpr std::size_t mc_block = 96;
constexpr std::size_t nc_task = 384;
// Below this many multiply-adds a product runs on the calling thread.
constexpr std::size_t parallel_min_work = std::size_t{1} << 20;
// A one-row product reads each weight once: memory, not arithmetic, bounds
// it, and a few threads saturate the memory bandwidth. One thread per this
// many weights, so that small steps do not wait for every core.
constexpr std::size_t one_row_weights_per_thread = std::size_t{1} << 18;

int max_threads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// Threads for work split into `parts`, never more than there are parts.
int threads_for(std::size_t parts) {
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(parts, static_cast<std::size_t>(max_threads()))));
}

// Packs rows [i0, i0+rows) and depth [p0, p0+depth) of op(A) into strips of
// mr rows: strip s holds depth × mr values, the rows of one depth step
// together; rows past the end are zero.
void pack_a(const float* a, std::size_t lda, Trans ta, std::size_t i0, std::size_t rows, std::size_t p0,
            std::size_t depth, std::size_t mr, float* out) {
    for (std::size_t s = 0; s < rows; s += mr) {
        const std::size_t live = std::min(mr, rows - s);
        float* strip = out + s * depth;
        if (ta == Trans::no) {
            // Each row of A is read along its length; the writes stay in the strip.
            for (std::size_t r = 0; r < live; ++r) {
                const float* src = a + (i0 + s + r) * lda + p0;
                for (std::size_t p = 0; p < depth; ++p) strip[p * mr + r] = src[p];
            }
        } else {
            for (std::size_t p = 0; p < depth; ++p) {
                const float* src = a + (p0 + p) * lda + i0 + s;
                for (std::size_t r = 0; r < live; ++r) strip[p * mr + r] = src[r];
            }
        }
        for (std::size_t r = live; r < mr; ++r)
            for (std::size_t p = 0; p < depth; ++p) strip[p * mr + r] = 0.0f;
    }
}

// Packs depth [p0, p0+depth) and columns [j0, j0+cols) of op(B) into strips
// of nr columns: strip s holds depth × nr values; columns past the end are zero.
void pack_b(const float* b, std::size_t ldb, Trans tb, std::size_t p0, std::size_t depth, std::size_t j0,
            std::size_t cols, std::size_t nr, float* out) {
    for (std::size_t s = 0; s < cols; s += nr) {
        const std::size_t live = std::min(nr, cols - s);
        float* strip = out + s * depth;
        if (tb == Trans::no) {
            for (std::size_t p = 0; p < depth; ++p) {
                const float* src = b + (p0 + p) * ldb + j0 + s;
                float* dst = strip + p * nr;
                std::memcpy(dst, src, live * sizeof(float));
                for (std::size_t c = live; c < nr; ++c) dst[c] = 0.0f;
            }
        } else {
            // Each row of the stored B is read along its length.
            for (std::size_t c = 0; c < live; ++c) {
                const float* src = b + (j0 + s + c) * ldb + p0;
                for (std::size_t p = 0; p < depth; ++p) strip[p * nr + c] = src[p];
            }
            for (std::size_t c = live; c < nr; ++c)
                for (std::size_t p = 0; p < depth; ++p) strip[p * nr + c] = 0.0f;
        }
    }
}

// C[rows×cols] += alpha · tile, from a full mr × nr tile.
void add_tile(const float* tile, std::size_t nr, std::size_t rows, std::size_t cols, float alpha, float* c,
              std::size_t ldc) {
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < cols; ++j) c[r * ldc + j] += alpha * tile[r * nr + j];
}

// ---------------------------------------------------------------- micro-kernels
// Each computes the mr × nr tile of packed A strip × packed B strip over
// depth steps and adds alpha times it to C (rows × cols of it are real).

using MicroKernel = void (*)(std::size_t depth, const float* a, const float* b, float alpha, float* c,
                             std::size_t ldc, std::size_t rows, std::size_t cols);

constexpr std::size_t portable_mr = 4, portable_nr = 16;

// Four-float vectors of the compiler's own (plain SSE on any x86-64).
typedef float float4 __attribute__((vector_size(16)));

void kernel_portable(std::size_t depth, const float* a, const float* b, float alpha, float* c, std::size_t ldc,
                     std::size_t rows, std::size_t cols) {
    float4 acc[portable_mr][portable_nr / 4] = {};
    for (std::size_t p = 0; p < depth; ++p) {
        float4 bp[portable_nr / 4];
        std::memcpy(bp, b + p * portable_nr, sizeof bp);
        const float* ap = a + p * portable_mr;
        for (std::size_t r = 0; r < portable_mr; ++r) {
            const float x = ap[r];
            for (std::size_t j = 0; j < portable_nr / 4; ++j) acc[r][j] += x * bp[j];
        }
    }
    float tile[portable_mr * portable_nr];
    std::memcpy(tile, acc, sizeof tile);
    add_tile(tile, portable_nr, rows, cols, alpha, c, ldc);
}

constexpr std::size_t avx2_mr = 6, avx2_nr = 16;

__attribute__((target("avx2,fma"))) void kernel_avx2(std::size_t depth, const float* a, const float* b,
                                                     float alpha, float* c, std::size_t ldc, std::size_t rows,
                                                     std::size_t cols) {
    __m256 acc[avx2_mr][2];
    for (auto& row : acc) row[0] = row[1] = _mm256_setzero_ps();
    for (std::size_t p = 0; p < depth; ++p) {
        const __m256 b0 = _mm256_loadu_ps(b + p * avx2_nr);
        const __m256 b1 = _mm256_loadu_ps(b + p * avx2_nr + 8);
        const float* ap = a + p * avx2_mr;
        for (std::size_t r = 0; r < avx2_mr; ++r) {
            const __m256 x = _mm256_broadcast_ss(ap + r);
            acc[r][0] = _mm256_fmadd_ps(x, b0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(x, b1, acc[r][1]);
        }
    }
    const __m256 va = _mm256_set1_ps(alpha);
    if (rows == avx2_mr && cols == avx2_nr) {
        for (std::size_t r = 0; r < avx2_mr; ++r) {
            float* cr = c + r * ldc;
            _mm256_storeu_ps(cr, _mm256_fmadd_ps(va, acc[r][0], _mm256_loadu_ps(cr)));
            _mm256_storeu_ps(cr + 8, _mm256_fmadd_ps(va, acc[r][1], _mm256_loadu_ps(cr + 8)));
        }
        return;
    }
    alignas(32) float tile[avx2_mr * avx2_nr];
    for (std::size_t r = 0; r < avx2_mr; ++r) {
        _mm256_store_ps(tile + r * avx2_nr, acc[r][0]);
        _mm256_store_ps(tile + r * avx2_nr + 8, acc[r][1]);
    }
    add_tile(tile, avx2_nr, rows, cols, alpha, c, ldc);
}

constexpr std::size_t avx512_mr = 12, avx512_nr = 32;

__attribute__((target("avx512f"))) void kernel_avx512(std::size_t depth, const float* a, const float* b,
                                                      float alpha, float* c, std::size_t ldc, std::size_t rows,
                                                      std::size_t cols) {
    __m512 acc[avx512_mr][2];
    for (auto& row : acc) row[0] = row[1] = _mm512_setzero_ps();
    for (std::size_t p = 0; p < depth; ++p) {
        const __m512 b0 = _mm512_loadu_ps(b + p * avx512_nr);
        const __m512 b1 = _mm512_loadu_ps(b + p * avx512_nr + 16);
        const float* ap = a + p * avx512_mr;
        for (std::size_t r = 0; r < avx512_mr; ++r) {
            const __m512 x = _mm512_set1_ps(ap[r]);
            acc[r][0] = _mm512_fmadd_ps(x, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(x, b1, acc[r][1]);
        }
    }
    const __m512 va = _mm512_set1_ps(alpha);
    if (rows == avx512_mr && cols == avx512_nr) {
        for (std::size_t r = 0; r < avx512_mr; ++r) {
            float* cr = c + r * ldc;
            _mm512_storeu_ps(cr, _mm512_fmadd_ps(va, acc[r][0], _mm512_loadu_ps(cr)));
            _mm512_storeu_ps(cr + 16, _mm512_fmadd_ps(va, acc[r][1], _mm512_loadu_ps(cr + 16)));
        }
        return;
    }
    alignas(64) float tile[avx512_mr * avx512_nr];
    for (std::size_t r = 0; r < avx512_mr; ++r) {
        _mm512_store_ps(tile + r * avx512_nr, acc[r][0]);
        _mm512_store_ps(tile + r * avx512_nr + 16, acc[r][1]);
    }
    add_tile(tile, avx512_nr, rows, cols, alpha, c, ldc);
}

// ---------------------------------------------------------------- one-row kernels
// y[j] = alpha · dot(x, rows_[j]) + beta · y[j] for n rows of length k (the
// rows are op(B)ᵀ's, i.e. B given transposed); and y += alpha · x · B for a
// plain B.

using DotKernel = float (*)(const float* x, const float* y, std::size_t k);

float dot_portable(const float* x, const float* y, std::size_t k) {
    float s[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8)
        for (std::size_t l = 0; l < 8; ++l) s[l] += x[i + l] * y[i + l];
    float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    for (; i < k; ++i) sum += x[i] * y[i];
    return sum;
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* x, const float* y, std::size_t k) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= k; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), s1);
    }
    for (; i + 8 <= k; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), s0);
    const __m256 s = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    float sum = _mm_cvtss_f32(h);
    for (; i < k; ++i) sum += x[i] * y[i];
    return sum;
}

__attribute__((target("avx512f"))) float dot_avx512(const float* x, const float* y, std::size_t k) {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= k; i += 32) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i + 16), _mm512_loadu_ps(y + i + 16), s1);
    }
    for (; i + 16 <= k; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i), s0);
    if (i < k) {
        const __mmask16 m = static_cast<__mmask16>((1u << (k - i)) - 1);
        s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i), s1);
    }
    // Summed by hand: the compiler's reduction helper trips its own warnings.
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_add_ps(s0, s1));
    float sum = 0.0f;
    for (float l : lanes) sum += l;
    return sum;
}

using AxpyKernel = void (*)(float a, const float* x, float* y, std::size_t n);

void axpy_portable(float a, const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

__attribute__((target("avx2,fma"))) void axpy_avx2(float a, const float* x, float* y, std::size_t n) {
    const __m256 va = _mm256_set1_ps(a);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

__attribute__((target("avx512f"))) void axpy_avx512(float a, const float* x, float* y, std::size_t n) {
    const __m512 va = _mm512_set1_ps(a);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(va, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(y + i, m, _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i)));
    }
}

// ---------------------------------------------------------------- selection

struct Kernels {
    const char* name;
    MicroKernel micro;
    std::size_t mr, nr;
    DotKernel dot;
    AxpyKernel axpy;
};

constexpr Kernels portable{"portable", kernel_portable, portable_mr, portable_nr, dot_portable, axpy_portable};
constexpr Kernels avx2{"avx2+fma", kernel_avx2, avx2_mr, avx2_nr, dot_avx2, axpy_avx2};
constexpr Kernels avx512{"avx512f", kernel_avx512, avx512_mr, avx512_nr, dot_avx512, axpy_avx512};

bool supports(const Kernels& k) {
    if (&k == &avx512) return __builtin_cpu_supports("avx512f");
    if (&k == &avx2) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return true;
}

const Kernels* best() {
    for (const Kernels* k : {&avx512, &avx2}) {
        if (supports(*k)) return k;
    }
    return &portable;
}

// Chosen at the first product (never before main), or by tests.
std::atomic<const Kernels*> chosen{nullptr};

const Kernels& kernels() {
    const Kernels* k = chosen.load(std::memory_order_acquire);
    if (k == nullptr) {
        k = best();
        chosen.store(k, std::memory_order_release);
    }
    return *k;
}

// Per-thread packing buffers, grown on demand and kept for the next product.
float* scratch(std::vector<float>& buffer, std::size_t floats) {
    if (buffer.size() < floats) buffer.resize(floats);
    return buffer.data();
}
thread_local std::vector<float> packed_a_buffer;
thread_local std::vector<float> packed_b_buffer;

void scale_c(std::size_t m, std::size_t n, float beta, float* c, std::size_t ldc) {
    if (beta == 1.0f) return;
    for (std::size_t i = 0; i < m; ++i) {
        float* row = c + i * ldc;
        if (beta == 0.0f) std::fill(row, row + n, 0.0f);  // whatever C held, NaN included, is dropped
        else
            for (std::size_t j = 0; j < n; ++j) row[j] *= beta;
    }
}

// One row of A: each output reads its column of op(B) once, without packing.
void one_row(const Kernels& kr, Trans ta, Trans tb, std::size_t n, std::size_t k, float alpha, const float* a,
             std::size_t lda, const float* b, std::size_t ldb, float* c) {
    // op(A) is one row; transposed, its values are lda apart.
    std::vector<float> gathered;
    const float* x = a;
    if (ta == Trans::yes && lda != 1 && k > 1) {
        gathered.resize(k);
        for (std::size_t p = 0; p < k; ++p) gathered[p] = a[p * lda];
        x = gathered.data();
    }
    const int threads = threads_for(n * k / one_row_weights_per_thread);
    if (tb == Trans::yes) {
        // c[j] += alpha · dot(x, row j of B).
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
        for (std::size_t j = 0; j < n; ++j) c[j] += alpha * kr.dot(x, b + j * ldb, k);
        return;
    }
    // c += alpha · Σ_p x[p] · row p of B, split over column ranges.
    const std::size_t chunk = 256;
    const std::size_t chunks = (n + chunk - 1) / chunk;
    const int chunk_threads = std::min(threads, threads_for(chunks));
#pragma omp parallel for schedule(static) num_threads(chunk_threads) if (chunk_threads > 1)
    for (std::size_t t = 0; t < chunks; ++t) {
        const std::size_t j0 = t * chunk, cols = std::min(chunk, n - j0);
        for (std::size_t p = 0; p < k; ++p) kr.axpy(alpha * x[p], b + p * ldb + j0, c + j0, cols);
    }
}

}  // namespace

void gemm_f32(Trans ta, Trans tb, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
              std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    scale_c(m, n, beta, c, ldc);
    if (k == 0 || alpha == 0.0f) return;
    const Kernels& kr = kernels();
    if (m == 1) {
        one_row(kr, ta, tb, n, k, alpha, a, lda, b, ldb, c);
        return;
    }
    const std::size_t mr = kr.mr, nr = kr.nr;
    const std::size_t m_blocks = (m + mc_block - 1) / mc_block;
    const std::size_t n_tasks = (n + nc_task - 1) / nc_task;
    const std::size_t n_padded = (n + nr - 1) / nr * nr;
    const int threads = m * n * k >= parallel_min_work ? threads_for(m_blocks * n_tasks) : 1;
    const bool parallel = threads > 1;
    float* packed_b = scratch(packed_b_buffer, kc_block * n_padded);
    for (std::size_t p0 = 0; p0 < k; p0 += kc_block) {
        const std::size_t depth = std::min(kc_block, k - p0);
        // op(B)'s block, packed once for all row blocks, strips shared out.
        const std::size_t strips = n_padded / nr;
#pragma omp parallel for schedule(static) num_threads(threads) if (parallel)
        for (std::size_t s = 0; s < strips; ++s)
            pack_b(b, ldb, tb, p0, depth, s * nr, std::min(nr, n - s * nr), nr, packed_b + s * nr * depth);
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (parallel)
        for (std::size_t t = 0; t < m_blocks * n_tasks; ++t) {
            const std::size_t i0 = (t / n_tasks) * mc_block, rows = std::min(mc_block, m - i0);
            const std::size_t j0 = (t % n_tasks) * nc_task, cols = std::min(nc_task, n - j0);
            const std::size_t rows_padded = (rows + mr - 1) / mr * mr;
            float* packed_a = scratch(packed_a_buffer, rows_padded * depth);
            pack_a(a, lda, ta, i0, rows, p0, depth, mr, packed_a);
            for (std::size_t j = 0; j < cols; j += nr) {
                const float* bs = packed_b + (j0 + j) * depth;
                const std::size_t live_cols = std::min(nr, cols - j);
                for (std::size_t i = 0; i < rows; i += mr) {
                    kr.micro(depth, packed_a + i * depth, bs, alpha, c + (i0 + i) * ldc + j0 + j, ldc,
                             std::min(mr, rows - i), live_cols);
                }
            }
        }
    }
}

const char* gemm_kernel() { return kernels().name; }

std::vector<std::string> gemm_kernels_available() {
    std::vector<std::string> out;
    for (const Kernels* k : {&avx512, &avx2, &portable})
        if (supports(*k)) out.emplace_back(k->name);
    return out;
}

bool use_gemm_kernel(std::string_view name) {
    for (const Kernels* k : {&avx512, &avx2, &portable}) {
        if (name == k->name && supports(*k)) {
            chosen.store(k, std::memory_order_release);
            return true;
        }
    }
    return false;
}

}  // namespace tensor
