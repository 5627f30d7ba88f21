// Pooling: how an embedding backend reduces a text's token vectors to one
// vector ("cls": the first position; anything else: the mean over the text's
// own tokens) and whether it scales the result to unit length. Shared by the
// embedding backends. Plain functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "proto/result.h"

namespace backends {

struct Pooling {
    std::string mode = "mean";  // exactly "cls" takes position 0; any other text takes the mean
    bool normalize = true;      // divide each vector by its Euclidean norm
    bool lowercase = true;      // passed to the tokenizer
    std::size_t max_len = 256;  // tokenizer limit in ids per text
};

// Reads pooling.json: an object (unknown keys ignored, missing keys default)
// or an array of at most four values in the field order above. A top-level
// value of another kind fails naming "struct Pooling" as the kind expected.
quor::Result<Pooling, std::string> parse_pooling(std::span<const std::uint8_t> bytes);

// Reduces hidden states [rows × len × width] with an attention mask
// [rows × len] (1 for a text's own tokens, 0 for filling) to rows × width in
// out: position 0 for "cls", else the mean over the masked-in positions,
// summed in position order in 32-bit floats.
void pool_rows(const Pooling& pooling, const float* hidden, const std::uint32_t* mask, std::size_t rows,
               std::size_t len, std::size_t width, float* out);

// Divides each row by max(its Euclidean norm, 1e-12), computed in 32-bit floats
// in element order; a row of zeros stays zeros.
void normalize_rows(float* v, std::size_t rows, std::size_t width);

}  // namespace backends
