// Products against packed weights on the matrix unit (AMX) of recent x86
// processors, to single precision. The unit multiplies bfloat16 values (8
// significant bits) and accumulates in f32. A float x is split into three
// bfloat16 parts, hi = bf16(x), mid = bf16(x - hi), lo = bf16(x - hi - mid),
// which together hold all its 24 significant bits, and a product sums the
// six products of parts that can reach 2^-24 of it (hi·hi, hi·mid, mid·hi,
// hi·lo, mid·mid, lo·hi) in f32: the dropped ones are below f32's own
// rounding.
//
// Weight layout ("split panels"): panels of 32 outputs as in PackedWeight;
// within a panel, each block of 32 inputs holds four 1 KiB tiles — hi of
// outputs 0-15, hi of outputs 16-31, mid of 0-15, mid of 16-31 — each tile 16
// rows of input pairs (2q, 2q+1), every row the 16 outputs' two values. A
// block is 32 × 32 × 4 bytes, the size of the same inputs as floats: a panel
// is rewritten in place. The lo parts (two tiles per block) lie apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor::amx {

// Inputs per block of a split panel; weights whose input width is not a
// multiple of it keep the f32 layout.
constexpr std::size_t depth_block = 32;

// Rows of A per task, and depth steps per packed block of them (a block of
// 128 rows stays in the core's L2 cache while the panels pass).
constexpr std::size_t row_block = 128;
constexpr std::size_t depth_blocking = 256;

// True when the processor has the matrix unit with bfloat16 products and the
// kernel lets this process use it (asked once, on the first call).
bool available();

// Writes rows [0, rows) of w (rows of `in` floats, in a multiple of
// depth_block, rows ≤ 32) as one split panel: hi and mid into out (in × 32
// floats of room), lo into lo (in × 32 values); outputs past rows are zero.
// Neither may overlap w.
void write_panel(const float* w, std::size_t in, std::size_t rows, float* out, std::uint16_t* lo);

// One task of C = A · wᵀ + bias for a weight of n outputs in split panels:
// rows [0, rows) of A and C (a and c point at the task's first row) against
// panels [s0, s1) (panels[s] and lo_panels[s] are panel s), on the calling
// thread. bias holds n values.
void split_task(std::size_t rows, const float* a, std::size_t lda, const float* const* panels,
                const std::uint16_t* const* lo_panels, std::size_t s0, std::size_t s1, std::size_t n, std::size_t in,
                const float* bias, float* c, std::size_t ldc);

}  // namespace tensor::amx
