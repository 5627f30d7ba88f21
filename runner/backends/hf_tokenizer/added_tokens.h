// The added tokens of a tokenizer definition ("added_tokens"): texts with
// fixed ids that are cut out of an input before the rest is tokenised, either
// from the raw text or from the normalised text. Immutable after construction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace hf_tokenizer {

class Normalizer;

struct AddedToken {
    std::uint32_t id = 0;
    std::string content;
    std::string match;         // the text looked for: content, normalised when `normalized`
    bool single_word = false;  // only as a whole word
    bool lstrip = false;       // takes the whitespace before it
    bool rstrip = false;       // takes the whitespace after it
    bool normalized = false;   // matched in the normalised text
};

// A stretch of text: an added token's id, or plain text to tokenise.
struct Segment {
    std::string_view text;
    std::optional<std::uint32_t> id;
};

class AddedTokens {
public:
    // Tokens matched in the normalised text are looked for in their normalised
    // form (`normalizer` may be null).
    static quor::Result<AddedTokens, std::string> from_json(const nlohmann::json& list, const std::string& where,
                                                            const Normalizer* normalizer);

    // The id of an added token with exactly this content.
    std::optional<std::uint32_t> id_of(std::string_view content) const;

    // Cuts the tokens matched in the raw text (normalized == false) or in the
    // normalised text (normalized == true) out of s, leftmost and longest first.
    std::vector<Segment> split(std::string_view s, bool normalized) const;

private:
    std::optional<std::size_t> longest_at(std::string_view s, std::size_t at, bool normalized) const;
    std::vector<AddedToken> tokens_;
    std::array<std::vector<std::size_t>, 256> by_first_byte_;  // longest first
};

}  // namespace hf_tokenizer
