// Post-processors of a tokenizer definition ("post_processor"): they frame
// the ids of one encoded sequence with special tokens. Immutable after
// construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace hf_tokenizer {

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // How many ids framing one sequence adds.
    virtual std::size_t added() const = 0;
    // The framed ids of one sequence.
    virtual std::vector<std::uint32_t> frame(const std::vector<std::uint32_t>& ids) const = 0;
};

// Builds the post-processor the object describes; null gives none.
quor::Result<std::unique_ptr<PostProcessor>, std::string> make_post_processor(const nlohmann::json& j,
                                                                               const std::string& where);

}  // namespace hf_tokenizer
