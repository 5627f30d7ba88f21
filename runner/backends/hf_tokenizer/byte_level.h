// The byte-level alphabet: every byte of a text stands for one printable
// character, so that any text splits into known symbols. Stateless.
#pragma once

#include <string>
#include <string_view>

namespace hf_tokenizer::byte_level {

// Each byte of s replaced by its alphabet character (UTF-8).
std::string encode(std::string_view s);

// The word split used by byte-level pre-tokenisation: contractions, letters,
// digits, other symbols, each optionally led by one space, and space runs.
inline constexpr const char* split_regex =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace hf_tokenizer::byte_level
