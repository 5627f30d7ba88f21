// The single-precision matrix products of the tensor library: a packed,
// cache-blocked product with micro-kernels for AVX-512F, AVX2 with FMA and
// plain C++, chosen once from the processor's feature bits; and a product
// with one row (a decoder step) that reads the other matrix once, unpacked.
// Where the processor has a matrix unit, products against packed weights run
// there instead (gemm_amx.h). Scratch is per thread, allocated on first use
// and kept.
#include "runner/backends/gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "proto/check.h"
#include "runner/backends/gemm_amx.h"
#include "runner/backends/pool.h"
#include "runner/backends/vector_level.h"

namespace tensor {
namespace {

// Depth of one packed block, and rows of A per packed block (a multiple of
// every kernel's row count): a block of A stays in the core's L2 cache while
// the strips of B pass, each strip in L1 while it meets every strip of A.
constexpr std::size_t kc_block = 256;
constexpr std::size_t mc_block = 192;
// A product against packed weights walks C in chunks of about this many
// bytes of a row block (two strips of the AVX-512F kernel), each through the
// whole depth, so the chunk stays in the core's cache from one depth block
// to the next.
constexpr std::size_t c_chunk_bytes = std::size_t{48} << 10;
// Up to this depth such a product packs its rows of A once for every chunk
// (mc_block × depth floats per thread); deeper ones pack each depth block as
// they go and take the whole width as one chunk.
constexpr std::size_t pack_once_max_depth = 4096;
// Below this many multiply-adds a product runs on the calling thread.
constexpr std::size_t parallel_min_work = std::size_t{1} << 20;
// A one-row product reads each weight once: memory, not arithmetic, bounds
// it, and a few threads saturate the memory bandwidth. One thread per this
// many weights, so that small steps do not wait for every core.
constexpr std::size_t one_row_weights_per_thread = std::size_t{1} << 18;
// Weights per task of a one-row product.
constexpr std::size_t one_row_task_weights = std::size_t{1} << 16;

// The pool's thread count; 1 inside another region's task.
int max_threads() { return region_threads(static_cast<std::size_t>(threads()), threads()); }

// Threads for work split into `parts`, never more than there are parts.
int threads_for(std::size_t parts) {
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(parts, static_cast<std::size_t>(max_threads()))));
}

// Rows and columns of the AVX-512F and the AVX2 micro-kernels.
constexpr std::size_t avx512_mr = 12, avx512_nr = 32;
constexpr std::size_t avx2_mr = 6, avx2_nr = 16;

// GCC 12's unpack and shuffle intrinsics start from an undefined vector and
// report it as uninitialised once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Packs 16 depth steps of 12 rows (lda apart) for the AVX-512F kernel:
// out[q · 12 + r] = a[r · lda + q], a 16 × 16 transpose with four empty rows.
__attribute__((target("avx512f"))) void pack_a_block_avx512(const float* a, std::size_t lda, float* out) {
    __m512 r[16], t[16];
    for (std::size_t i = 0; i < avx512_mr; ++i) r[i] = _mm512_loadu_ps(a + i * lda);
    for (std::size_t i = avx512_mr; i < 16; ++i) r[i] = _mm512_setzero_ps();
    for (std::size_t i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const __m512d a0 = _mm512_castps_pd(t[4 * i]), a1 = _mm512_castps_pd(t[4 * i + 1]);
        const __m512d a2 = _mm512_castps_pd(t[4 * i + 2]), a3 = _mm512_castps_pd(t[4 * i + 3]);
        r[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a0, a2));
        r[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a0, a2));
        r[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(a1, a3));
        r[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(a1, a3));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
        t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
        t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
        t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
    }
    // Step q's twelve values: the first twelve lanes of the q-th vector.
    for (std::size_t q = 0; q < 8; ++q) {
        _mm512_mask_storeu_ps(out + q * avx512_mr, 0x0fff, _mm512_shuffle_f32x4(t[q], t[q + 8], 0x88));
        _mm512_mask_storeu_ps(out + (q + 8) * avx512_mr, 0x0fff, _mm512_shuffle_f32x4(t[q], t[q + 8], 0xdd));
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Transposes 8 depth steps of `rows` rows (at most 8, ld apart; the rest
// count as zeros) into 8 vectors, step q's at dst + q · dst_step: all 8
// values of each, or its first 6 (the AVX2 kernel's strips of A).
__attribute__((target("avx2"))) void transpose8_avx2(const float* src, std::size_t ld, std::size_t rows, float* dst,
                                                     std::size_t dst_step, std::size_t width) {
    __m256 r[8];
    for (std::size_t i = 0; i < 8; ++i) r[i] = i < rows ? _mm256_loadu_ps(src + i * ld) : _mm256_setzero_ps();
    __m256 t[8], u[8];
    for (std::size_t i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (std::size_t i = 0; i < 2; ++i) {
        u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
        u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
    for (std::size_t q = 0; q < 8; ++q) {
        // Step q: lanes q % 4 of rows 0-3 and of rows 4-7, from the half q / 4.
        const __m256 v = _mm256_permute2f128_ps(u[q % 4], u[q % 4 + 4], q < 4 ? 0x20 : 0x31);
        float* at = dst + q * dst_step;
        if (width == 8) {
            _mm256_storeu_ps(at, v);
        } else {
            _mm_storeu_ps(at, _mm256_castps256_ps128(v));
            _mm_storel_pi(reinterpret_cast<__m64*>(at + 4), _mm256_extractf128_ps(v, 1));
        }
    }
}

// Packs rows [i0, i0+rows) and depth [p0, p0+depth) of op(A) into strips of
// mr rows: strip s holds depth × mr values, the rows of one depth step
// together. Rows past the end are left as they are: the kernels never read
// them.
// With avx2, full strips of the AVX2 kernel's six rows transpose eight depth
// steps at a time in vector registers.
void pack_a(const float* a, std::size_t lda, Trans ta, std::size_t i0, std::size_t rows, std::size_t p0,
            std::size_t depth, std::size_t mr, bool avx2, float* out) {
    for (std::size_t s = 0; s < rows; s += mr) {
        const std::size_t live = std::min(mr, rows - s);
        float* strip = out + s * depth;
        if (ta == Trans::yes) {
            for (std::size_t p = 0; p < depth; ++p) {
                const float* src = a + (p0 + p) * lda + i0 + s;
                for (std::size_t r = 0; r < live; ++r) strip[p * mr + r] = src[r];
            }
            continue;
        }
        // A transpose, in square blocks so that reads and writes stay in a
        // few cache lines.
        constexpr std::size_t block = 16;
        std::size_t p = 0;
        // The AVX-512F kernel's strips (the only ones twelve rows high) take
        // whole blocks in vector registers.
        if (mr == avx512_mr && live == mr)
            for (; p + block <= depth; p += block)
                pack_a_block_avx512(a + (i0 + s) * lda + p0 + p, lda, strip + p * mr);
        if (avx2 && mr == avx2_mr && live == mr)
            for (; p + 8 <= depth; p += 8) transpose8_avx2(a + (i0 + s) * lda + p0 + p, lda, mr, strip + p * mr, mr, mr);
        for (; p < depth; p += block) {
            const std::size_t steps = std::min(block, depth - p);
            for (std::size_t r = 0; r < live; ++r) {
                const float* src = a + (i0 + s + r) * lda + p0 + p;
                for (std::size_t q = 0; q < steps; ++q) strip[(p + q) * mr + r] = src[q];
            }
        }
    }
}

// Packs depth [p0, p0+depth) and columns [j0, j0+cols) of op(B) into strips
// of nr columns: strip s holds depth × nr values; columns past the end are zero.
// With avx2, a stored B given transposed is transposed eight columns by eight
// depth steps at a time in vector registers.
void pack_b(const float* b, std::size_t ldb, Trans tb, std::size_t p0, std::size_t depth, std::size_t j0,
            std::size_t cols, std::size_t nr, bool avx2, float* out) {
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
            continue;
        }
        // The stored B's rows are op(B)'s columns: a transpose, done in
        // square blocks so that both the reads and the writes stay in a few
        // cache lines.
        constexpr std::size_t block = 16;
        std::size_t p0_scalar = 0;
        if (avx2 && nr % 8 == 0) {
            for (; p0_scalar + 8 <= depth; p0_scalar += 8)
                for (std::size_t c = 0; c < nr; c += 8) {
                    const std::size_t rows = c < live ? std::min<std::size_t>(8, live - c) : 0;
                    transpose8_avx2(b + (j0 + s + c) * ldb + p0 + p0_scalar, ldb, rows, strip + p0_scalar * nr + c, nr,
                                    8);
                }
        }
        for (std::size_t p = p0_scalar; p < depth; p += block) {
            const std::size_t steps = std::min(block, depth - p);
            for (std::size_t c = 0; c < live; ++c) {
                const float* src = b + (j0 + s + c) * ldb + p0 + p;
                for (std::size_t q = 0; q < steps; ++q) strip[(p + q) * nr + c] = src[q];
            }
            for (std::size_t c = live; c < nr; ++c)
                for (std::size_t q = 0; q < steps; ++q) strip[(p + q) * nr + c] = 0.0f;
        }
    }
}

// C[rows×cols] += alpha · tile, from a full mr × nr tile; with base, C's
// rows are replaced by base (one row for all) + alpha · tile instead.
void add_tile(const float* tile, std::size_t nr, std::size_t rows, std::size_t cols, float alpha, float* c,
              std::size_t ldc, const float* base) {
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < cols; ++j)
            c[r * ldc + j] = (base ? base[j] : c[r * ldc + j]) + alpha * tile[r * nr + j];
}

// ---------------------------------------------------------------- micro-kernels
// Each adds alpha × (a packed strip of A: R of its mr rows, over depth steps)
// × (a strip of B: nr values per depth step, bstep apart) to R rows of C, of
// which cols columns are real; with base, the rows are replaced by base (a
// row of cols values, e.g. a bias) plus that product instead. One instance
// per row count: the last rows of a block cost no work.
//
// Every loop over a kernel's rows or vectors is unrolled whole, and the
// accumulators are read and written only with indices known at compile time,
// so that they live in registers: an accumulator the compiler keeps in
// memory costs a store beside every multiply-add, and the kernel then runs at
// a third of the hardware's speed. tests/tools/inner_loops.py checks the result.

using MicroKernel = void (*)(std::size_t depth, const float* a, const float* b, std::size_t bstep, float alpha,
                             float* c, std::size_t ldc, std::size_t cols, const float* base);

constexpr std::size_t portable_mr = 6, portable_nr = 8;

// Four-float vectors of the compiler's own (plain SSE on any x86-64).
typedef float float4 __attribute__((vector_size(16)));

// Six rows of two vectors: twelve accumulators, the two vectors of B, a
// broadcast and a product fill the sixteen SSE registers.
template <std::size_t R>
void kernel_portable(std::size_t depth, const float* a, const float* b, std::size_t bstep, float alpha, float* c,
                     std::size_t ldc, std::size_t cols, const float* base) {
    constexpr std::size_t vectors = portable_nr / 4;
    float4 acc[R][vectors] = {};
    for (std::size_t p = 0; p < depth; ++p) {
        float4 bp[vectors];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < vectors; ++j) std::memcpy(&bp[j], b + p * bstep + 4 * j, sizeof bp[j]);
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
            const float x = a[p * portable_mr + r];
#pragma GCC unroll 16
            for (std::size_t j = 0; j < vectors; ++j) acc[r][j] += x * bp[j];
        }
    }
    float tile[R * portable_nr];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (std::size_t j = 0; j < vectors; ++j) std::memcpy(tile + r * portable_nr + 4 * j, &acc[r][j], sizeof acc[r][j]);
    add_tile(tile, portable_nr, R, cols, alpha, c, ldc, base);
}

template <std::size_t R>
__attribute__((target("avx2,fma"))) void kernel_avx2(std::size_t depth, const float* a, const float* b,
                                                     std::size_t bstep, float alpha, float* c, std::size_t ldc,
                                                     std::size_t cols, const float* base) {
    for (std::size_t r = 0; r < R; ++r) _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T0);
    __m256 acc[R][2];
    for (auto& row : acc) row[0] = row[1] = _mm256_setzero_ps();
    for (std::size_t p = 0; p < depth; ++p) {
        const __m256 b0 = _mm256_loadu_ps(b + p * bstep);
        const __m256 b1 = _mm256_loadu_ps(b + p * bstep + 8);
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + p * avx2_mr + r);
            acc[r][0] = _mm256_fmadd_ps(x, b0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(x, b1, acc[r][1]);
        }
    }
    const __m256 va = _mm256_set1_ps(alpha);
    if (cols == avx2_nr) {
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
            float* cr = c + r * ldc;
            const float* from = base ? base : cr;
            _mm256_storeu_ps(cr, _mm256_fmadd_ps(va, acc[r][0], _mm256_loadu_ps(from)));
            _mm256_storeu_ps(cr + 8, _mm256_fmadd_ps(va, acc[r][1], _mm256_loadu_ps(from + 8)));
        }
        return;
    }
    alignas(32) float tile[R * avx2_nr];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
        _mm256_store_ps(tile + r * avx2_nr, acc[r][0]);
        _mm256_store_ps(tile + r * avx2_nr + 8, acc[r][1]);
    }
    add_tile(tile, avx2_nr, R, cols, alpha, c, ldc, base);
}

template <std::size_t R>
__attribute__((target("avx512f"))) void kernel_avx512(std::size_t depth, const float* a, const float* b,
                                                      std::size_t bstep, float alpha, float* c, std::size_t ldc,
                                                      std::size_t cols, const float* base) {
    // C's rows are read at the end; ask for them now, while the products run.
    for (std::size_t r = 0; r < R && base == nullptr; ++r) {
        _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc + 16), _MM_HINT_T0);
    }
    __m512 acc[R][2];
    for (auto& row : acc) row[0] = row[1] = _mm512_setzero_ps();
    for (std::size_t p = 0; p < depth; ++p) {
        const __m512 b0 = _mm512_loadu_ps(b + p * bstep);
        const __m512 b1 = _mm512_loadu_ps(b + p * bstep + 16);
        for (std::size_t r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[p * avx512_mr + r]);
            acc[r][0] = _mm512_fmadd_ps(x, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(x, b1, acc[r][1]);
        }
    }
    // The last strip of a row may be narrower than the kernel: masked stores.
    const __mmask16 m0 = static_cast<__mmask16>(cols >= 16 ? 0xffffu : (1u << cols) - 1);
    const __mmask16 m1 = static_cast<__mmask16>(cols >= 32 ? 0xffffu : cols <= 16 ? 0u : (1u << (cols - 16)) - 1);
    const __m512 va = _mm512_set1_ps(alpha);
    if (base != nullptr) {
        const __m512 base0 = _mm512_maskz_loadu_ps(m0, base), base1 = _mm512_maskz_loadu_ps(m1, base + 16);
        for (std::size_t r = 0; r < R; ++r) {
            float* cr = c + r * ldc;
            _mm512_mask_storeu_ps(cr, m0, _mm512_fmadd_ps(va, acc[r][0], base0));
            _mm512_mask_storeu_ps(cr + 16, m1, _mm512_fmadd_ps(va, acc[r][1], base1));
        }
        return;
    }
    for (std::size_t r = 0; r < R; ++r) {
        float* cr = c + r * ldc;
        _mm512_mask_storeu_ps(cr, m0, _mm512_fmadd_ps(va, acc[r][0], _mm512_maskz_loadu_ps(m0, cr)));
        _mm512_mask_storeu_ps(cr + 16, m1, _mm512_fmadd_ps(va, acc[r][1], _mm512_maskz_loadu_ps(m1, cr + 16)));
    }
}

// The instances of a kernel for 1..MR rows, indexed by rows - 1.
template <template <std::size_t> class K, std::size_t... R>
constexpr std::array<MicroKernel, sizeof...(R)> instances(std::index_sequence<R...>) {
    return {K<R + 1>::run...};
}
template <std::size_t R>
struct Portable {
    static constexpr MicroKernel run = kernel_portable<R>;
};
template <std::size_t R>
struct Avx2 {
    static constexpr MicroKernel run = kernel_avx2<R>;
};
template <std::size_t R>
struct Avx512 {
    static constexpr MicroKernel run = kernel_avx512<R>;
};
constexpr auto portable_kernels = instances<Portable>(std::make_index_sequence<portable_mr>());
constexpr auto avx2_kernels = instances<Avx2>(std::make_index_sequence<avx2_mr>());
constexpr auto avx512_kernels = instances<Avx512>(std::make_index_sequence<avx512_mr>());

// ---------------------------------------------------------------- one-row kernels
// dot: c[j] += alpha · dot(x, row j of B) for rows rows of length k, ldb
// apart (B given transposed). Eight rows run together against the same
// slices of x (eight independent chains of multiply-adds), and their eight
// sums are reduced together at the end, so the horizontal additions cost a
// few instructions per eight rows rather than a dozen per row; the next
// group's rows are asked for meanwhile. axpy: y += a · x (a plain B, a row
// at a time).

using DotKernel = void (*)(const float* x, const float* b, std::size_t ldb, std::size_t rows, std::size_t k,
                           float alpha, float* c);

constexpr std::size_t dot_group = 8;

template <std::size_t R>
void dot_rows_portable(const float* x, const float* b, std::size_t ldb, std::size_t k, float alpha, float* c) {
    float4 acc[R] = {};
    std::size_t i = 0;
    for (; i + 4 <= k; i += 4) {
        float4 xv;
        std::memcpy(&xv, x + i, sizeof xv);
        for (std::size_t r = 0; r < R; ++r) {
            float4 bv;
            std::memcpy(&bv, b + r * ldb + i, sizeof bv);
            acc[r] += xv * bv;
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        float sum = (acc[r][0] + acc[r][1]) + (acc[r][2] + acc[r][3]);
        for (std::size_t p = i; p < k; ++p) sum += x[p] * b[r * ldb + p];
        c[r] += alpha * sum;
    }
}

void dot_portable(const float* x, const float* b, std::size_t ldb, std::size_t rows, std::size_t k, float alpha,
                  float* c) {
    std::size_t j = 0;
    for (; j + dot_group <= rows; j += dot_group) dot_rows_portable<dot_group>(x, b + j * ldb, ldb, k, alpha, c + j);
    for (; j < rows; ++j) dot_rows_portable<1>(x, b + j * ldb, ldb, k, alpha, c + j);
}

// The eight sums of eight vectors, in order: three rounds of pairwise
// horizontal additions, then the two halves added.
__attribute__((target("avx2,fma"))) inline __m256 sum8_avx2(const __m256* v) {
    const __m256 a = _mm256_hadd_ps(v[0], v[1]), b = _mm256_hadd_ps(v[2], v[3]);
    const __m256 c = _mm256_hadd_ps(v[4], v[5]), d = _mm256_hadd_ps(v[6], v[7]);
    const __m256 ab = _mm256_hadd_ps(a, b), cd = _mm256_hadd_ps(c, d);
    // ab = [s0 s1 s2 s3 | s0' s1' s2' s3'] (the two 128-bit halves of rows 0..3), cd likewise for 4..7.
    return _mm256_add_ps(_mm256_permute2f128_ps(ab, cd, 0x20), _mm256_permute2f128_ps(ab, cd, 0x31));
}

// The eight rows of a group, row r at row + r · ldb: seven strides in
// registers reach them all through the processor's base + index addressing,
// so that the loop keeps its pointers and sums in registers.
struct GroupRows {
    explicit GroupRows(std::size_t ldb) {
        for (std::size_t r = 1; r < dot_group; ++r) at[r] = static_cast<std::ptrdiff_t>(r * ldb);
    }
    std::ptrdiff_t at[dot_group] = {};
};

// c[8g, 8g + 8) += alpha · the sums of group g's eight rows, for `groups`
// groups from b. A function of its own, so that its inner loop has the
// registers to itself.
__attribute__((target("avx2,fma"), noinline)) void dot_groups_avx2(const float* x, const float* b, std::size_t ldb,
                                                                  std::size_t groups, std::size_t k, float alpha,
                                                                  float* c) {
    const std::size_t k8 = k / 8 * 8;
    const __m256 va = _mm256_set1_ps(alpha);
    const std::size_t ahead = dot_group * ldb;  // the next group's rows, asked for early
    const GroupRows g(ldb);
    for (std::size_t group = 0; group < groups; ++group) {
        const float* bj = b + group * dot_group * ldb;
        __m256 acc[dot_group];
#pragma GCC unroll 8
        for (auto& a : acc) a = _mm256_setzero_ps();
        // Four rows at a time (each row's sum is the same either way): pointers
        // stepping together, the rows' with the same three strides, x, four
        // rows of this group and the same of the next one, all in registers.
#pragma GCC unroll 2
        for (std::size_t half = 0; half < dot_group; half += 4) {
            const float* xp = x;
            const float* row = bj + g.at[half];
            const float* next = row + ahead;
            for (const float* end = x + k8 / 16 * 16; xp != end; xp += 16, row += 16, next += 16) {
                const __m256 x0 = _mm256_loadu_ps(xp), x1 = _mm256_loadu_ps(xp + 8);
#pragma GCC unroll 4
                for (std::size_t r = 0; r < 4; ++r) {
                    _mm_prefetch(reinterpret_cast<const char*>(next + g.at[r]), _MM_HINT_T0);
                    acc[half + r] = _mm256_fmadd_ps(_mm256_loadu_ps(row + g.at[r]), x0, acc[half + r]);
                    acc[half + r] = _mm256_fmadd_ps(_mm256_loadu_ps(row + g.at[r] + 8), x1, acc[half + r]);
                }
            }
        }
        const std::size_t i = k8 / 16 * 16;
        if (i < k8) {
            const __m256 xv = _mm256_loadu_ps(x + i);
#pragma GCC unroll 8
            for (std::size_t r = 0; r < dot_group; ++r)
                acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(bj + g.at[r] + i), xv, acc[r]);
        }
        __m256 sums = sum8_avx2(acc);
        if (k8 < k) {
            alignas(32) float tail[dot_group] = {};
            for (std::size_t r = 0; r < dot_group; ++r)
                for (std::size_t p = k8; p < k; ++p) tail[r] += x[p] * bj[r * ldb + p];
            sums = _mm256_add_ps(sums, _mm256_load_ps(tail));
        }
        float* cj = c + group * dot_group;
        _mm256_storeu_ps(cj, _mm256_fmadd_ps(va, sums, _mm256_loadu_ps(cj)));
    }
}

__attribute__((target("avx2,fma"))) void dot_avx2(const float* x, const float* b, std::size_t ldb,
                                                  std::size_t rows, std::size_t k, float alpha, float* c) {
    const std::size_t k8 = k / 8 * 8;
    dot_groups_avx2(x, b, ldb, rows / dot_group, k, alpha, c);
    std::size_t j = rows / dot_group * dot_group;
    for (; j < rows; ++j) {
        const float* bj = b + j * ldb;
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t i = 0; i < k8; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(bj + i), _mm256_loadu_ps(x + i), acc);
        __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
        float sum = _mm_cvtss_f32(h);
        for (std::size_t p = k8; p < k; ++p) sum += x[p] * bj[p];
        c[j] += alpha * sum;
    }
}

// The sums of eight sixteen-lane vectors, in lanes 0..7 in order: halves,
// then quarters of pairs added, then the four lanes left of each. (The
// zero-masked forms of the shuffles: the plain ones start from an undefined
// vector that the compiler then warns about.)
__attribute__((target("avx512f"))) inline __m512 sum8_avx512(const __m512* v) {
    const __mmask16 all = 0xffff;
    __m512 p[4];
    for (int i = 0; i < 4; ++i)  // vector 2i in quarters 0-1, 2i+1 in quarters 2-3
        p[i] = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(all, v[2 * i], v[2 * i + 1], 0x44),
                             _mm512_maskz_shuffle_f32x4(all, v[2 * i], v[2 * i + 1], 0xEE));
    // Quarters of r0: vectors 0, 1, 4, 5; of r1: 2, 3, 6, 7; four lanes each.
    const __m512 r0 = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(all, p[0], p[2], 0x88),
                                    _mm512_maskz_shuffle_f32x4(all, p[0], p[2], 0xDD));
    const __m512 r1 = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(all, p[1], p[3], 0x88),
                                    _mm512_maskz_shuffle_f32x4(all, p[1], p[3], 0xDD));
    const __m512 s = _mm512_add_ps(_mm512_maskz_unpacklo_ps(all, r0, r1), _mm512_maskz_unpackhi_ps(all, r0, r1));
    const __m512 t = _mm512_add_ps(s, _mm512_maskz_permute_ps(all, s, 0x4E));
    // Quarter q of t is [r0's vector, r1's vector] twice.
    return _mm512_maskz_permutexvar_ps(0xff, _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 13, 9, 12, 8, 5, 1, 4, 0), t);
}

// c[8g, 8g + 8) += alpha · the sums of group g's eight rows, for `groups`
// groups from b. A function of its own, so that its inner loop has the
// registers to itself.
__attribute__((target("avx512f"), noinline)) void dot_groups_avx512(const float* x, const float* b, std::size_t ldb,
                                                                   std::size_t groups, std::size_t k, float alpha,
                                                                   float* c) {
    const std::size_t k16 = k / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (k - k16)) - 1);
    const __m512 xt = _mm512_maskz_loadu_ps(tail, x + k16);
    const __m512 va = _mm512_set1_ps(alpha);
    const std::size_t ahead = dot_group * ldb;  // the next group's rows, asked for early
    const GroupRows g(ldb);
    for (std::size_t group = 0; group < groups; ++group) {
        const float* bj = b + group * dot_group * ldb;
        __m512 acc[dot_group];
#pragma GCC unroll 8
        for (auto& a : acc) a = _mm512_setzero_ps();
        // Two pointers stepping together, each with the same strides: rows of
        // this group, and of the next one.
        const float* row = bj;
        const float* next = bj + ahead;
        for (std::size_t i = 0; i < k16; i += 16, row += 16, next += 16) {
            const __m512 xv = _mm512_loadu_ps(x + i);
#pragma GCC unroll 8
            for (std::size_t r = 0; r < dot_group; ++r) {
                _mm_prefetch(reinterpret_cast<const char*>(next + g.at[r]), _MM_HINT_T0);
                acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps(row + g.at[r]), xv, acc[r]);
            }
        }
        if (tail != 0) {
#pragma GCC unroll 8
            for (std::size_t r = 0; r < dot_group; ++r)
                acc[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, bj + g.at[r] + k16), xt, acc[r]);
        }
        const __mmask16 eight = 0xff;
        float* cj = c + group * dot_group;
        _mm512_mask_storeu_ps(cj, eight, _mm512_fmadd_ps(va, sum8_avx512(acc), _mm512_maskz_loadu_ps(eight, cj)));
    }
}

__attribute__((target("avx512f"))) void dot_avx512(const float* x, const float* b, std::size_t ldb,
                                                   std::size_t rows, std::size_t k, float alpha, float* c) {
    const std::size_t k16 = k / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (k - k16)) - 1);
    const __m512 xt = _mm512_maskz_loadu_ps(tail, x + k16);
    dot_groups_avx512(x, b, ldb, rows / dot_group, k, alpha, c);
    std::size_t j = rows / dot_group * dot_group;
    for (; j < rows; ++j) {
        const float* bj = b + j * ldb;
        __m512 acc = _mm512_setzero_ps();
        for (std::size_t i = 0; i < k16; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(bj + i), _mm512_loadu_ps(x + i), acc);
        if (tail != 0) acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, bj + k16), xt, acc);
        // Summed by hand: the compiler's reduction helper trips its own warnings.
        alignas(64) float lanes[16];
        _mm512_store_ps(lanes, acc);
        float sum = 0.0f;
        for (float l : lanes) sum += l;
        c[j] += alpha * sum;
    }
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
    const MicroKernel* micro;  // by rows - 1, for 1..mr rows
    std::size_t mr, nr;
    DotKernel dot;
    AxpyKernel axpy;
    bool avx2_packing;           // packing transposes in AVX2 registers
    bool split_weights = false;  // packed weights in split panels, multiplied on the matrix unit
};

constexpr Kernels portable{"portable", portable_kernels.data(), portable_mr, portable_nr, dot_portable, axpy_portable,
                           false};
constexpr Kernels avx2{"avx2+fma", avx2_kernels.data(), avx2_mr, avx2_nr, dot_avx2, axpy_avx2, true};
// Every processor with AVX-512F has AVX2.
constexpr Kernels avx512{"avx512f", avx512_kernels.data(), avx512_mr, avx512_nr, dot_avx512, axpy_avx512, true};
// Products against packed weights on the matrix unit, everything else as avx512f.
constexpr Kernels amx_bf16{"amx-bf16x6", avx512_kernels.data(), avx512_mr, avx512_nr, dot_avx512, axpy_avx512,
                           true, true};

bool supports(const Kernels& k) {
    if (&k == &amx_bf16) return amx::available();
    if (&k == &avx512) return __builtin_cpu_supports("avx512f");
    if (&k == &avx2) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return true;
}

const Kernels* best() {
    for (const Kernels* k : {&amx_bf16, &avx512, &avx2}) {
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
// Starts on a cache line: a vector load across two lines costs two.
float* scratch(std::vector<float>& buffer, std::size_t floats) {
    constexpr std::size_t line_floats = 64 / sizeof(float);
    if (buffer.size() < floats + line_floats) buffer.resize(floats + line_floats);
    const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
    return buffer.data() + (line_floats - at / sizeof(float) % line_floats) % line_floats;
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

// How a product is cut into tasks: blocks of rows, each against a share of
// the column strips. Each task packs its rows of A once per depth block and
// runs them against its share of the columns: all of them, unless there are
// too few row blocks to give every thread two tasks.
struct TaskGrid {
    TaskGrid(std::size_t m, std::size_t row_block, std::size_t strips, std::size_t work) {
        const std::size_t m_blocks = (m + row_block - 1) / row_block;
        threads = work >= parallel_min_work ? threads_for(m_blocks * strips) : 1;
        const std::size_t want = 2 * static_cast<std::size_t>(threads);
        n_split = std::min(strips, std::max<std::size_t>(1, (want + m_blocks - 1) / m_blocks));
        strips_per_task = (strips + n_split - 1) / n_split;
        tasks = m_blocks * n_split;
    }
    int threads;
    std::size_t n_split, strips_per_task, tasks;
};

// C += alpha · op(A) · op(B), blocked over depth. The caller says where op(B)
// lies packed: ready(p0, depth, threads) readies the block of depth steps
// [p0, p0+depth) (packing it), unless ready.whole() says all of it is packed
// already; strip(s, p0, depth) points at strip s (nr columns) of that block,
// whose depth steps are bstep apart. With first_base (n values), the first
// depth block replaces C's rows by first_base plus its product. With then
// (only when all of op(B) is packed), each task's block of C goes through it
// once its last depth block is done.
template <typename Ready, typename Strip>
void multi_row(const Kernels& kr, Trans ta, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
               std::size_t lda, float* c, std::size_t ldc, std::size_t bstep, Ready ready, Strip strip,
               const float* first_base = nullptr, Epilogue then = nullptr) {
    const std::size_t mr = kr.mr, nr = kr.nr;
    const std::size_t strips = (n + nr - 1) / nr;
    const TaskGrid grid(m, mc_block, strips, m * n * k);
    const int threads = grid.threads;
    const std::size_t n_split = grid.n_split, strips_per_task = grid.strips_per_task, tasks = grid.tasks;
    // Runs strips [s_from, s_to) of depth block p0 against rows [i0, i0+rows)
    // of A, packed at packed_a.
    auto run = [&](const float* packed_a, std::size_t i0, std::size_t rows, std::size_t p0, std::size_t s_from,
                   std::size_t s_to) {
        const std::size_t depth = std::min(kc_block, k - p0);
        for (std::size_t s = s_from; s < s_to; ++s) {
            const float* bs = strip(s, p0, depth);
            const std::size_t j = s * nr, live_cols = std::min(nr, n - j);
            const float* base = p0 == 0 && first_base != nullptr ? first_base + j : nullptr;
            for (std::size_t i = 0; i < rows; i += mr) {
                const std::size_t live_rows = std::min(mr, rows - i);
                kr.micro[live_rows - 1](depth, packed_a + i * depth, bs, bstep, alpha, c + (i0 + i) * ldc + j, ldc,
                                        live_cols, base);
            }
        }
    };
    // Packs depth block p0 of rows [i0, i0+rows) of A at out.
    auto pack = [&](std::size_t i0, std::size_t rows, std::size_t p0, float* out) {
        pack_a(a, lda, ta, i0, rows, p0, std::min(kc_block, k - p0), mr, kr.avx2_packing, out);
    };
    auto rows_of = [&](std::size_t t) {
        const std::size_t i0 = (t / n_split) * mc_block;
        return std::pair{i0, std::min(mc_block, m - i0)};
    };
    auto strips_of = [&](std::size_t t) {
        const std::size_t s0 = (t % n_split) * strips_per_task;
        return std::pair{s0, std::min(strips, s0 + strips_per_task)};
    };
    if (ready.whole()) {
        // All of op(B) is packed already: each task walks the depth itself,
        // its columns in chunks, each chunk through the whole depth, so that
        // the chunk's block of C stays in the core's cache from one depth
        // block to the next. The task's rows of A are packed at every depth
        // first, once for all chunks.
        const bool pack_once = k <= pack_once_max_depth;
        const std::size_t chunk =
            pack_once ? std::max<std::size_t>(1, c_chunk_bytes / (mc_block * nr * sizeof(float))) : strips;
        parallel_for(tasks, threads, [&](std::size_t t) {
            const auto [i0, rows] = rows_of(t);
            const auto [s0, s1] = strips_of(t);
            const std::size_t rows_padded = (rows + mr - 1) / mr * mr;
            float* packed_a = scratch(packed_a_buffer, rows_padded * (pack_once ? k : kc_block));
            if (pack_once)
                for (std::size_t p0 = 0; p0 < k; p0 += kc_block) pack(i0, rows, p0, packed_a + rows_padded * p0);
            for (std::size_t c0 = s0; c0 < s1; c0 += chunk) {
                const std::size_t c1 = std::min(s1, c0 + chunk);
                for (std::size_t p0 = 0; p0 < k; p0 += kc_block) {
                    float* at = pack_once ? packed_a + rows_padded * p0 : packed_a;
                    if (!pack_once) pack(i0, rows, p0, at);
                    run(at, i0, rows, p0, c0, c1);
                }
                if (then != nullptr) {
                    const std::size_t j0 = c0 * nr, j1 = std::min(n, c1 * nr);
                    for (std::size_t i = i0; i < i0 + rows; ++i) then(c + i * ldc + j0, j1 - j0);
                }
            }
        });
        return;
    }
    QUOR_CHECK(then == nullptr);
    for (std::size_t p0 = 0; p0 < k; p0 += kc_block) {
        ready(p0, std::min(kc_block, k - p0), threads);
        parallel_for(tasks, threads, [&](std::size_t t) {
            const auto [i0, rows] = rows_of(t);
            const auto [s0, s1] = strips_of(t);
            float* packed_a = scratch(packed_a_buffer, (rows + mr - 1) / mr * mr * std::min(kc_block, k - p0));
            pack(i0, rows, p0, packed_a);
            run(packed_a, i0, rows, p0, s0, s1);
        });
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
        // c[j] += alpha · dot(x, row j of B), in tasks of whole groups of rows
        // taken as threads come free, so that a thread the system delays
        // holds up little.
        const std::size_t span = std::max(dot_group, one_row_task_weights / k / dot_group * dot_group);
        const std::size_t tasks = (n + span - 1) / span;
        parallel_for(tasks, threads, [&](std::size_t t) {
            const std::size_t j0 = t * span;
            kr.dot(x, b + j0 * ldb, ldb, std::min(span, n - j0), k, alpha, c + j0);
        });
        return;
    }
    // c += alpha · Σ_p x[p] · row p of B, split over column ranges.
    const std::size_t chunk = 256;
    const std::size_t chunks = (n + chunk - 1) / chunk;
    const int chunk_threads = std::min(threads, threads_for(chunks));
    parallel_for(chunks, chunk_threads, [&](std::size_t t) {
        const std::size_t j0 = t * chunk, cols = std::min(chunk, n - j0);
        for (std::size_t p = 0; p < k; ++p) kr.axpy(alpha * x[p], b + p * ldb + j0, c + j0, cols);
    });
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
    // op(B)'s depth block is packed once for all row blocks, its strips shared out.
    const std::size_t nr = kr.nr, strips = (n + nr - 1) / nr;
    float* packed_b = scratch(packed_b_buffer, kc_block * strips * nr);
    struct {
        const float* b;
        std::size_t ldb, n, nr, strips;
        Trans tb;
        bool avx2;
        float* packed_b;
        bool whole() const { return false; }
        void operator()(std::size_t p0, std::size_t depth, int threads) const {
            parallel_for(strips, threads, [&](std::size_t s) {
                pack_b(b, ldb, tb, p0, depth, s * nr, std::min(nr, n - s * nr), nr, avx2, packed_b + s * nr * depth);
            });
        }
    } ready{b, ldb, n, nr, strips, tb, kr.avx2_packing, packed_b};
    auto strip = [&](std::size_t s, std::size_t, std::size_t depth) -> const float* {
        return packed_b + s * nr * depth;
    };
    multi_row(kr, ta, m, n, k, alpha, a, lda, c, ldc, nr, ready, strip);
}

void gemm_packed(std::size_t m, const float* a, std::size_t lda, const PackedWeight& w, const float* bias, float* c,
                 std::size_t ldc, Epilogue then) {
    const std::size_t n = w.out();
    if (m == 0 || n == 0) return;
    // The first depth block writes C's rows from the bias (or zeros): no pass of its own.
    thread_local std::vector<float> zeros;
    if (bias == nullptr) {
        if (zeros.size() < n) zeros.assign(n, 0.0f);
        bias = zeros.data();
    }
    if (w.in() == 0) {
        for (std::size_t i = 0; i < m; ++i) {
            std::copy_n(bias, n, c + i * ldc);
            if (then != nullptr) then(c + i * ldc, n);
        }
        return;
    }
    if (w.split()) {
        const std::size_t in = w.in(), strips = (n + PackedWeight::panel - 1) / PackedWeight::panel;
        const TaskGrid grid(m, amx::row_block, strips, m * n * in);
        const float* const* panels = w.panels();
        parallel_for(grid.tasks, grid.threads, [&](std::size_t t) {
            const std::size_t i0 = (t / grid.n_split) * amx::row_block, rows = std::min(amx::row_block, m - i0);
            const std::size_t s0 = (t % grid.n_split) * grid.strips_per_task;
            const std::size_t s1 = std::min(strips, s0 + grid.strips_per_task);
            amx::split_task(rows, a + i0 * lda, lda, panels, w.lo_panels(), s0, s1, n, in, bias, c + i0 * ldc,
                            ldc);
            const std::size_t j0 = s0 * PackedWeight::panel, j1 = std::min(n, s1 * PackedWeight::panel);
            if (then != nullptr)
                for (std::size_t i = i0; i < i0 + rows && j0 < j1; ++i) then(c + i * ldc + j0, j1 - j0);
        });
        return;
    }
    const Kernels& kr = kernels();
    // A panel is one strip of the widest kernel or several of a narrower one.
    const std::size_t per_panel = PackedWeight::panel / kr.nr;
    struct {
        bool whole() const { return true; }
        void operator()(std::size_t, std::size_t, int) const {}
    } ready;
    auto strip = [&](std::size_t s, std::size_t p0, std::size_t) -> const float* {
        return w.panel_data(s / per_panel) + p0 * PackedWeight::panel + (s % per_panel) * kr.nr;
    };
    multi_row(kr, Trans::no, m, n, w.in(), 1.0f, a, lda, c, ldc, PackedWeight::panel, ready, strip, bias, then);
}

void dot_rows(const float* x, const float* b, std::size_t ldb, std::size_t rows, std::size_t k, float alpha,
              float* c) {
    if (rows == 0 || k == 0) return;
    kernels().dot(x, b, ldb, rows, k, alpha, c);
}

float one_row_score(const float* x, const float* b, std::size_t ldb, std::size_t rows, std::size_t k, std::size_t j) {
    QUOR_CHECK(j < rows);
    // one_row gives each task whole groups of dot_group rows from a multiple
    // of dot_group; only the rows after the last whole group are summed alone.
    const std::size_t g = j / dot_group * dot_group;
    std::array<float, dot_group> c{};  // gemm_f32 zeroes C first (beta 0)
    if (k == 0) return 0.0f;
    if (g + dot_group <= rows) {
        kernels().dot(x, b + g * ldb, ldb, dot_group, k, 1.0f, c.data());
        return c[j - g];
    }
    kernels().dot(x, b + j * ldb, ldb, 1, k, 1.0f, c.data());
    return c[0];
}

const char* gemm_kernel() { return kernels().name; }

VectorLevel vector_level() {
#if defined(__GNUC__) && !defined(__clang__)
    const Kernels& k = kernels();
    if ((&k == &avx512 || &k == &amx_bf16) && __builtin_cpu_supports("x86-64-v4")) return VectorLevel::avx512;
    if (&k != &portable && __builtin_cpu_supports("x86-64-v3")) return VectorLevel::avx2;
#endif
    return VectorLevel::base;
}

std::vector<std::string> gemm_kernels_available() {
    std::vector<std::string> out;
    for (const Kernels* k : {&amx_bf16, &avx512, &avx2, &portable})
        if (supports(*k)) out.emplace_back(k->name);
    return out;
}

bool use_gemm_kernel(std::string_view name) {
    for (const Kernels* k : {&amx_bf16, &avx512, &avx2, &portable}) {
        if (name == k->name && supports(*k)) {
            chosen.store(k, std::memory_order_release);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- packed weights

namespace {

// Whether weights packed now take split panels: when the products run on
// the matrix unit and the input width fills its blocks.
bool split_layout(std::size_t in) { return kernels().split_weights && in % amx::depth_block == 0; }

// Writes the first rows rows of w (row length in) as one panel; outputs past
// rows are zero. In f32, input p's outputs are at out[p · panel + r]: op(B)'s
// packing for B given transposed, one strip wide. Split, the lo parts go to lo.
void write_panel(const float* w, std::size_t in, std::size_t rows, bool split, float* out, std::uint16_t* lo) {
    if (split) amx::write_panel(w, in, rows, out, lo);
    else pack_b(w, in, Trans::yes, 0, in, 0, rows, PackedWeight::panel, kernels().avx2_packing, out);
}

// Memory for packed panels, starting on a cache line: the kernels load each
// depth step of a strip as whole vectors, and a vector load that spans two
// lines costs two.
std::shared_ptr<float> panel_memory(std::size_t floats) {
    constexpr std::size_t line = 64;
    std::size_t bytes = 0;
    QUOR_CHECK(!__builtin_mul_overflow(floats, sizeof(float), &bytes));
    bytes = (bytes + line - 1) / line * line;
    auto* p = static_cast<float*>(std::aligned_alloc(line, std::max(bytes, line)));
    if (p == nullptr) throw std::bad_alloc();
    return std::shared_ptr<float>(p, std::free);
}

// The lo parts of `panels` split panels of `in` inputs, when split.
std::shared_ptr<std::vector<std::uint16_t>> lo_buffer(bool split, std::size_t panels, std::size_t in) {
    if (!split) return nullptr;
    return std::make_shared<std::vector<std::uint16_t>>(panels * PackedWeight::panel * in);
}

}  // namespace

PackedWeight PackedWeight::copy_of(const float* w, std::size_t out, std::size_t in) {
    const std::size_t panels = (out + panel - 1) / panel;
    auto buffer = panel_memory(panels * panel * in);
    PackedWeight pw;
    pw.out_ = out;
    pw.in_ = in;
    pw.split_ = split_layout(in);
    auto lo = lo_buffer(pw.split_, panels, in);
    for (std::size_t j = 0; j < panels; ++j) {
        float* dst = buffer.get() + j * panel * in;
        std::uint16_t* lo_dst = lo ? lo->data() + j * panel * in : nullptr;
        write_panel(w + j * panel * in, in, std::min(panel, out - j * panel), pw.split_, dst, lo_dst);
        pw.panels_.push_back(dst);
        if (lo) pw.lo_panels_.push_back(lo_dst);
    }
    pw.owners_.push_back(std::move(buffer));
    if (lo) pw.owners_.push_back(std::move(lo));
    return pw;
}

PackedWeight PackedWeight::in_place(float* w, std::size_t out, std::size_t in, std::shared_ptr<const void> owner) {
    const std::size_t full = out / panel;
    PackedWeight pw;
    if (out % panel != 0) pw = copy_of(w + full * panel * in, out % panel, in);
    const bool split = split_layout(in);
    auto lo = lo_buffer(split, full, in);
    std::vector<const float*> panels;
    std::vector<const std::uint16_t*> lo_panels;
    std::vector<float> rows(panel * in);
    for (std::size_t j = 0; j < full; ++j) {
        float* at = w + j * panel * in;
        std::copy_n(at, panel * in, rows.data());
        std::uint16_t* lo_at = lo ? lo->data() + j * panel * in : nullptr;
        write_panel(rows.data(), in, panel, split, at, lo_at);
        panels.push_back(at);
        if (lo) lo_panels.push_back(lo_at);
    }
    panels.insert(panels.end(), pw.panels_.begin(), pw.panels_.end());
    lo_panels.insert(lo_panels.end(), pw.lo_panels_.begin(), pw.lo_panels_.end());
    pw.panels_ = std::move(panels);
    pw.lo_panels_ = std::move(lo_panels);
    pw.owners_.push_back(std::move(owner));
    if (lo) pw.owners_.push_back(std::move(lo));
    pw.out_ = out;
    pw.in_ = in;
    pw.split_ = split;
    return pw;
}

PackedWeight PackedWeight::concat(const std::vector<PackedWeight>& parts) {
    PackedWeight pw;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PackedWeight& part = parts[i];
        QUOR_CHECK(i == 0 || (part.in_ == pw.in_ && part.split_ == pw.split_));
        QUOR_CHECK(i + 1 == parts.size() || part.out_ % panel == 0);
        pw.in_ = part.in_;
        pw.split_ = part.split_;
        pw.out_ += part.out_;
        pw.panels_.insert(pw.panels_.end(), part.panels_.begin(), part.panels_.end());
        pw.lo_panels_.insert(pw.lo_panels_.end(), part.lo_panels_.begin(), part.lo_panels_.end());
        pw.owners_.insert(pw.owners_.end(), part.owners_.begin(), part.owners_.end());
    }
    return pw;
}

}  // namespace tensor
