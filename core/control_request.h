// The request line of the control endpoint: one strict JSON object with an
// unsigned `id`, a `token` and a `method` text, and any `params` (moved out of
// the document, never copied). Unknown members are ignored; a member repeated
// in the request object makes a bad request, while a key repeated inside
// `params` is left for the method to judge. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/result.h"

namespace quor_core::control {

struct Request {
    std::uint64_t id = 0;
    std::string token;
    std::string method;
    // A member repeated directly in params is left out: it counts as absent.
    nlohmann::json params;
    // The first key repeated anywhere in params, described as the reader
    // describes it ("duplicate key \"mode\" at line 1, column 40"), for the
    // methods that refuse repeats.
    std::optional<std::string> params_repeat;
};

// The request, or the description of its fault with a line and column.
quor::Result<Request, std::string> read_request(std::string_view line);

}  // namespace quor_core::control
