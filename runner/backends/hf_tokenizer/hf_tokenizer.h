// HfTokenizer: turns texts into token ids with a tokenizer.json definition
// (added tokens, normaliser, pre-tokeniser, model, post-processor), cut to a
// token limit and never padded; the padding id is for the caller's tensors.
// Built once per job; encode may be called from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace hf_tokenizer {
class Engine;
}

class HfTokenizer {
public:
    // Reads tokenizer_config.json (when given; an empty file is given) and then
    // tokenizer.json. Fails with "tokenizer_config.json: " or "tokenizer.json: "
    // followed by what is wrong. The token limit is the configuration's
    // model_max_length (2 to 8,192) or 512; the padding token is its
    // pad_token or "<pad>", whose id is 0 when the tokenizer does not know it.
    static quor::Result<HfTokenizer, std::string> from_bytes(
        std::span<const std::uint8_t> tokenizer_json,
        std::optional<std::span<const std::uint8_t>> tokenizer_config = std::nullopt);

    HfTokenizer(HfTokenizer&&) noexcept;
    HfTokenizer& operator=(HfTokenizer&&) noexcept;
    ~HfTokenizer();

    // The ids of one text with the post-processor's special tokens, at most
    // limit() of them (the text's last tokens are dropped first).
    quor::Result<std::vector<std::uint32_t>, std::string> encode(std::string_view text) const;

    std::uint64_t limit() const { return limit_; }
    std::uint32_t pad_id() const { return pad_id_; }

private:
    HfTokenizer() = default;
    std::unique_ptr<hf_tokenizer::Engine> engine_;
    std::uint64_t limit_ = 512;
    std::uint32_t pad_id_ = 0;
};
