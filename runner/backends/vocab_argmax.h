// The best row of a large one-row product, such as a decoder's output
// projection over its whole vocabulary, without reading all of the weights
// in single precision. A first pass over a bfloat16 copy of the weights gives
// every row's score together with a proven bound on its distance from the
// single-precision score; only the rows that could still be the best are
// scored again exactly, as linear() scores them. The answer is therefore the
// row that linear()'s scores make best, read from half the bytes. Read-only
// once built: safe to share between threads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runner/backends/tensor.h"

namespace tensor {

// A key that orders floats as the IEEE 754 total order does (-0 before +0,
// NaNs at the ends by sign).
inline std::int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

class VocabArgmax {
public:
    VocabArgmax() = default;
    // The bfloat16 copy (rounded to nearest) of w [rows, width]; w must stay
    // alive and unchanged while this is used.
    static VocabArgmax of(const Tensor& w);

    // Among the rows not in `banned`, the one whose score x · row (as
    // linear(x, 1, w) computes it) is greatest, ties going to the higher
    // row. None when the first pass cannot settle it: every row banned, or a
    // score or bound that is not finite (the caller then scores every row).
    // x holds width floats.
    // scratch: the call's working space, kept by the caller between calls.
    std::optional<std::size_t> best(const float* x, std::span<const std::uint32_t> banned, Buffer& scratch) const;

    bool empty() const { return rows_ == 0; }

private:
    const float* w_ = nullptr;
    std::size_t rows_ = 0, width_ = 0;
    std::vector<std::uint16_t> half_;  // rows × width bfloat16 values
};

}  // namespace tensor
