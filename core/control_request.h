// The request line of the control endpoint: one strict JSON object with an
// unsigned `id`, a `token` and a `method` text, and any `params` (moved out of
// the document, never copied). Unknown members are ignored. Stateless;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/result.h"

namespace quor_core::control {

struct Request {
    std::uint64_t id = 0;
    std::string token;
    std::string method;
    nlohmann::json params;
};

// The request, or the description of its fault with a line and column.
quor::Result<Request, std::string> read_request(std::string_view line);

}  // namespace quor_core::control
