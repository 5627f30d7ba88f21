#include "runner/backends/gemm_amx.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tensor::amx {
namespace {

#define QUOR_AMX_TARGET __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bf16")))

// bfloat16 values of one tile: 16 rows of 32.
constexpr std::size_t tile_values = 16 * 32;
// A block of 32 depth steps: of a panel, two tiles (outputs 0-15, 16-31) per
// part, hi and mid in the panel, lo apart; of 32 rows of A, two tiles (rows
// 0-15, 16-31) per part, hi, mid and lo together.
constexpr std::size_t panel_block = 4 * tile_values, lo_block = 2 * tile_values, a_block = 6 * tile_values;

// The nearest bfloat16 (ties to even); NaN stays NaN.
std::uint16_t bf16(float x) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    if (std::isnan(x)) return static_cast<std::uint16_t>((bits >> 16) | 0x40);
    return static_cast<std::uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
}

float widen(std::uint16_t h) { return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16); }

bool processor_and_kernel_allow() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool avx512f = (b >> 16) & 1, amx_bf16 = (d >> 22) & 1, amx_tile = (d >> 24) & 1;
    if (!avx512f || !amx_bf16 || !amx_tile) return false;
    if (__get_cpuid_count(7, 1, &a, &b, &c, &d) == 0 || ((a >> 5) & 1) == 0) return false;  // AVX512_BF16
    // The tile registers' state is off until the process asks for it.
    constexpr int req_xcomp_perm = 0x1023, xfeature_xtiledata = 18;
    return syscall(SYS_arch_prctl, req_xcomp_perm, xfeature_xtiledata) == 0;
}

struct TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytes_per_row[16] = {};
    std::uint8_t rows[16] = {};
};

// Every tile 16 rows of 64 bytes: C's four 16 × 16 f32 tiles (0-3), two of
// A (4, 5: rows 0-15 and 16-31) and two of B (6, 7: outputs 0-15 and 16-31).
QUOR_AMX_TARGET void configure_tiles() {
    thread_local bool configured = false;
    if (configured) return;
    TileConfig cfg;
    for (int t = 0; t < 8; ++t) {
        cfg.rows[t] = 16;
        cfg.bytes_per_row[t] = 64;
    }
    // In assembly: GCC 12 does not see the intrinsic read the configuration
    // and drops the stores that fill it in.
    __asm__ volatile("ldtilecfg %0" : : "m"(cfg));
    configured = true;
}

// bfloat16 bits to the float they stand for.
QUOR_AMX_TARGET inline __m512 widen16(__m256i bits) {
    // (The zero-masked forms: the plain ones start from an undefined vector
    // that GCC 12 then reports as uninitialised.)
    const __mmask16 all = 0xffff;
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(all, _mm512_maskz_cvtepu16_epi32(all, bits), 16));
}

QUOR_AMX_TARGET inline __m256i narrow16(__m512 v) {
    const __m256bh h = _mm512_cvtneps_pbh(v);
    __m256i bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

// Sixteen floats as three bfloat16 parts. A part that is not finite leaves
// nothing for the next ones.
QUOR_AMX_TARGET inline void split16(const float* x, std::uint16_t* hi, std::uint16_t* mid, std::uint16_t* lo) {
    const __m512 v = _mm512_loadu_ps(x);
    const __m512 inf = _mm512_set1_ps(std::numeric_limits<float>::infinity());
    const __m256i h = narrow16(v);
    const __m512 hv = widen16(h);
    const __m512 r1 = _mm512_maskz_sub_ps(_mm512_cmp_ps_mask(_mm512_abs_ps(hv), inf, _CMP_LT_OQ), v, hv);
    const __m256i m = narrow16(r1);
    const __m512 mv = widen16(m);
    const __m256i l = narrow16(_mm512_sub_ps(r1, mv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi), h);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid), m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo), l);
}

// Packs rows [0, rows) (rows ≤ 32, lda apart) and `blocks` blocks of 32
// depth steps of A: block q holds hi of rows 0-15, hi of 16-31, then mid and
// lo likewise, each a tile of 16 rows × 32 values; missing rows are zero.
QUOR_AMX_TARGET void pack_rows(const float* a, std::size_t lda, std::size_t rows, std::size_t blocks,
                               std::uint16_t* out) {
    for (std::size_t q = 0; q < blocks; ++q) {
        std::uint16_t* block = out + q * a_block;
        for (std::size_t r = 0; r < 32; ++r) {
            std::uint16_t* hi = block + (r / 16) * tile_values + (r % 16) * 32;
            std::uint16_t* mid = hi + 2 * tile_values;
            std::uint16_t* lo = hi + 4 * tile_values;
            if (r >= rows) {
                for (std::uint16_t* part : {hi, mid, lo}) std::memset(part, 0, 64);
                continue;
            }
            const float* src = a + r * lda + q * depth_block;
            split16(src, hi, mid, lo);
            split16(src + 16, hi + 16, mid + 16, lo + 16);
        }
    }
}

// C[32×32] (ldc apart) = base (a row for all rows, when given) or C, plus
// the product of a packed block of A rows and a panel's blocks (b: hi and
// mid, lo: lo). Of the nine products of the parts, the six whose size can
// reach 2^-24 of the whole are summed: hi·hi, mid·hi, lo·hi, mid·mid,
// hi·mid, hi·lo.
QUOR_AMX_TARGET void block_product(std::size_t blocks, const std::uint16_t* a, const std::uint16_t* b,
                                   const std::uint16_t* lo, float* c, std::size_t ldc, const float* base) {
    const std::size_t stride = ldc * sizeof(float);
    if (base != nullptr) {
        _tile_loadd(0, base, 0);  // every row the same: the bias
        _tile_loadd(1, base + 16, 0);
        _tile_loadd(2, base, 0);
        _tile_loadd(3, base + 16, 0);
    } else {
        _tile_loadd(0, c, stride);
        _tile_loadd(1, c + 16, stride);
        _tile_loadd(2, c + 16 * ldc, stride);
        _tile_loadd(3, c + 16 * ldc + 16, stride);
    }
#define QUOR_AMX_A(part)                                     \
    _tile_loadd(4, aq + (part) * 2 * tile_values, 64);        \
    _tile_loadd(5, aq + ((part) * 2 + 1) * tile_values, 64)
#define QUOR_AMX_B(from)                        \
    _tile_loadd(6, (from), 64);                 \
    _tile_loadd(7, (from) + tile_values, 64)
#define QUOR_AMX_PRODUCT      \
    _tile_dpbf16ps(0, 4, 6); \
    _tile_dpbf16ps(1, 4, 7); \
    _tile_dpbf16ps(2, 5, 6); \
    _tile_dpbf16ps(3, 5, 7)
    for (std::size_t q = 0; q < blocks; ++q) {
        const std::uint16_t* aq = a + q * a_block;
        const std::uint16_t* bq = b + q * panel_block;
        QUOR_AMX_B(bq);  // B's hi
        QUOR_AMX_A(2);
        QUOR_AMX_PRODUCT;
        QUOR_AMX_A(1);
        QUOR_AMX_PRODUCT;
        QUOR_AMX_A(0);
        QUOR_AMX_PRODUCT;
        QUOR_AMX_B(bq + 2 * tile_values);  // B's mid
        QUOR_AMX_PRODUCT;
        QUOR_AMX_A(1);
        QUOR_AMX_PRODUCT;
        QUOR_AMX_A(0);
        QUOR_AMX_B(lo + q * lo_block);  // B's lo
        QUOR_AMX_PRODUCT;
    }
#undef QUOR_AMX_A
#undef QUOR_AMX_B
#undef QUOR_AMX_PRODUCT
    _tile_stored(0, c, stride);
    _tile_stored(1, c + 16, stride);
    _tile_stored(2, c + 16 * ldc, stride);
    _tile_stored(3, c + 16 * ldc + 16, stride);
}

// The same for the last rows or columns of C: through a full 32 × 32 block.
void edge_product(std::size_t blocks, const std::uint16_t* a, const std::uint16_t* b, const std::uint16_t* lo,
                  float* c, std::size_t ldc, const float* base, std::size_t rows, std::size_t cols) {
    alignas(64) float tile[32 * 32] = {};
    for (std::size_t r = 0; r < rows; ++r) std::copy_n(base != nullptr ? base : c + r * ldc, cols, tile + r * 32);
    block_product(blocks, a, b, lo, tile, 32, nullptr);
    for (std::size_t r = 0; r < rows; ++r) std::copy_n(tile + r * 32, cols, c + r * ldc);
}

std::uint16_t* scratch(std::size_t values) {
    thread_local std::vector<std::uint16_t> buffer;
    constexpr std::size_t line = 64 / sizeof(std::uint16_t);
    if (buffer.size() < values + line) buffer.resize(values + line);
    const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
    return buffer.data() + (line - at / sizeof(std::uint16_t) % line) % line;
}

}  // namespace

bool available() {
    static const bool usable = processor_and_kernel_allow();
    return usable;
}

void write_panel(const float* w, std::size_t in, std::size_t rows, float* out, std::uint16_t* lo_out) {
    auto* dst = reinterpret_cast<std::uint16_t*>(out);
    for (std::size_t q = 0; q < in / depth_block; ++q) {
        std::uint16_t* block = dst + q * panel_block;
        for (std::size_t col = 0; col < 32; ++col) {
            const std::size_t at_col = (col / 16) * tile_values + (col % 16) * 2;
            std::uint16_t* hi = block + at_col;
            std::uint16_t* mid = hi + 2 * tile_values;
            std::uint16_t* lo = lo_out + q * lo_block + at_col;
            for (std::size_t p = 0; p < depth_block; ++p) {
                const float v = col < rows ? w[col * in + q * depth_block + p] : 0.0f;
                const std::uint16_t h = bf16(v);
                const float r1 = std::isfinite(widen(h)) ? v - widen(h) : 0.0f;
                const std::uint16_t m = bf16(r1);
                const std::size_t at = (p / 2) * 32 + p % 2;
                hi[at] = h;
                mid[at] = m;
                lo[at] = bf16(r1 - widen(m));
            }
        }
    }
}

void split_task(std::size_t rows, const float* a, std::size_t lda, const float* const* panels,
                const std::uint16_t* const* lo_panels, std::size_t s0, std::size_t s1, std::size_t n, std::size_t in,
                const float* bias, float* c, std::size_t ldc) {
    configure_tiles();
    const std::size_t groups = (rows + 31) / 32;
    const std::size_t depth_max = std::min(depth_blocking, in);
    std::uint16_t* packed = scratch(groups * (depth_max / depth_block) * a_block);
    for (std::size_t p0 = 0; p0 < in; p0 += depth_blocking) {
        const std::size_t blocks = std::min(depth_blocking, in - p0) / depth_block;
        for (std::size_t g = 0; g < groups; ++g)
            pack_rows(a + g * 32 * lda + p0, lda, std::min<std::size_t>(32, rows - g * 32), blocks,
                      packed + g * blocks * a_block);
        for (std::size_t s = s0; s < s1; ++s) {
            const auto* b = reinterpret_cast<const std::uint16_t*>(panels[s]) + (p0 / depth_block) * panel_block;
            const std::uint16_t* lo = lo_panels[s] + (p0 / depth_block) * lo_block;
            const std::size_t j = s * 32, cols = std::min<std::size_t>(32, n - j);
            const float* base = p0 == 0 ? bias + j : nullptr;
            for (std::size_t g = 0; g < groups; ++g) {
                const std::size_t live = std::min<std::size_t>(32, rows - g * 32);
                float* cg = c + g * 32 * ldc + j;
                const std::uint16_t* ag = packed + g * blocks * a_block;
                if (live == 32 && cols == 32) block_product(blocks, ag, b, lo, cg, ldc, base);
                else edge_product(blocks, ag, b, lo, cg, ldc, base, live, cols);
            }
        }
    }
}

}  // namespace tensor::amx
