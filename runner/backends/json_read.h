// Reading the JSON files of a model bundle (configurations, tokenizer files,
// the safetensors header): one strict parse and typed field readers whose
// failures are plain texts naming the field. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proto/result.h"

namespace backends::json {

using Json = nlohmann::json;

enum class Keys { unique, last_wins };

// Parses bytes as exactly one JSON value (text after it is refused). With
// Keys::unique an object key given twice, at any depth, is refused as
// "duplicate field `{}`"; with Keys::last_wins the later value replaces the
// earlier one. The text of a failure is the reader's own message.
quor::Result<Json, std::string> parse(std::span<const std::uint8_t> bytes, Keys keys);

// Typed reads of member key of object obj. The required forms fail with
// "missing field `{}`" or "invalid type for `{}`: expected {}"; the optional
// forms give nothing for a missing key (and for null when allow_null is set).
quor::Result<std::uint64_t, std::string> required_uint(const Json& obj, std::string_view key);
quor::Result<double, std::string> required_number(const Json& obj, std::string_view key);
quor::Result<std::string, std::string> required_text(const Json& obj, std::string_view key);
quor::Result<std::optional<bool>, std::string> optional_bool(const Json& obj, std::string_view key);
quor::Result<std::optional<std::string>, std::string> optional_text(const Json& obj, std::string_view key,
                                                                    bool allow_null);
quor::Result<std::optional<double>, std::string> optional_number(const Json& obj, std::string_view key,
                                                                 bool allow_null);

}  // namespace backends::json
