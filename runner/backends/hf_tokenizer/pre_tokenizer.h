// Pre-tokenisers of a tokenizer definition ("pre_tokenizer"): each splits the
// pieces of a normalised segment into smaller pieces (words) that the model
// then tokenises one by one. Immutable after construction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace hf_tokenizer {

struct Piece {
    std::string text;
    bool at_start = false;  // begins at the very start of the input text
};

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Replaces `pieces` by their splits, in order; empty pieces are dropped.
    virtual quor::Result<void, std::string> split(std::vector<Piece>& pieces) const = 0;
};

// Builds the pre-tokeniser the object describes; null gives none. An unknown
// type or a malformed field is refused with its path.
quor::Result<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(const nlohmann::json& j,
                                                                             const std::string& where);

}  // namespace hf_tokenizer
