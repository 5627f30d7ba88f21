// Normalisers of a tokenizer definition ("normalizer"): each rewrites the
// text of one input segment before it is split into words. Immutable after
// construction.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace hf_tokenizer {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    // The rewritten text, or why it could not be rewritten (a regex engine limit).
    virtual quor::Result<std::string, std::string> normalize(std::string s) const = 0;
};

// Builds the normaliser the object describes; null gives none (a null
// pointer). An unknown type or a malformed field is refused with its path.
quor::Result<std::unique_ptr<Normalizer>, std::string> make_normalizer(const nlohmann::json& j,
                                                                        const std::string& where);

}  // namespace hf_tokenizer
