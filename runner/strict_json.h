// A strict reader of one JSON text (RFC 8259) into a document tree: no
// byte-order mark, nothing but white space after the value, no number outside
// the double range, at most 127 nested arrays and objects. What a repeated
// key in an object does is the caller's choice. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

namespace strict_json {

enum class RepeatedKeys {
    refuse,     // the whole text is refused
    keep_last,  // the last value stands
};

inline constexpr std::size_t max_depth = 127;

// The document, or none when the text is not such a JSON text.
std::optional<nlohmann::json> parse(std::span<const std::uint8_t> text, RepeatedKeys repeated);

}  // namespace strict_json
