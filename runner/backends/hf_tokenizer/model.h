// Models of a tokenizer definition ("model"): each turns one word into token
// ids from its vocabulary (WordPiece, BPE, Unigram, WordLevel). Immutable
// after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace hf_tokenizer {

class Model {
public:
    virtual ~Model() = default;
    // Appends the ids of one word.
    virtual quor::Result<void, std::string> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
    // The vocabulary's id for a token text.
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

// Builds the model the object describes; a missing model, an unknown type or
// a malformed field is refused with its path.
quor::Result<std::unique_ptr<Model>, std::string> make_model(const nlohmann::json& j, const std::string& where);

}  // namespace hf_tokenizer
