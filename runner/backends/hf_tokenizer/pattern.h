// A split or replace pattern of a tokenizer definition: a literal text or a
// regular expression (PCRE2 in UTF mode with Unicode character classes).
// Immutable after construction; matching is safe from one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace hf_tokenizer {

using Range = std::pair<std::size_t, std::size_t>;  // byte offsets [first, second)

class Pattern {
public:
    // {"String": text} or {"Regex": expression}.
    static quor::Result<Pattern, std::string> from_json(const nlohmann::json& j);
    static quor::Result<Pattern, std::string> literal(std::string text);
    static quor::Result<Pattern, std::string> regex(const std::string& expression);

    // The non-empty, non-overlapping matches, left to right; fails when the
    // regex engine gives up (its match limit), never silently.
    quor::Result<std::vector<Range>, std::string> find_all(std::string_view s) const;

private:
    struct Code;
    std::string literal_;
    std::shared_ptr<Code> code_;  // set for a regular expression
};

}  // namespace hf_tokenizer
