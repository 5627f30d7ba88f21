// Strict JSON reading on top of nlohmann-json: one document, nothing but
// white space after it, no key twice in an object; and typed field readers
// whose refusals describe the fault ("`idle_minutes`: expected an unsigned
// integer of at most 4294967295, found -1"). Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/result.h"

namespace quor_core::strict_json {

using Json = nlohmann::json;

// The description of a refusal (for a syntax fault or a repeated key it
// names the line and column).
using Fault = std::string;

// Parses one JSON document. Refuses a syntax error, anything but white
// space after the document, invalid UTF-8 in a string and a key repeated
// within one object.
quor::Result<Json, Fault> parse(std::string_view text);

// What kind of value v is, for descriptions ("a string", "the number -1").
std::string describe(const Json& v);

// Typed readers. name is the key the value came from, used in the text.
quor::Result<std::uint64_t, Fault> read_unsigned(const Json& v, std::string_view name, std::uint64_t max);
quor::Result<bool, Fault> read_bool(const Json& v, std::string_view name);
quor::Result<std::string, Fault> read_string(const Json& v, std::string_view name);
// Any JSON number, integer or fraction.
quor::Result<double, Fault> read_number(const Json& v, std::string_view name);

// The member name of obj, or nullptr when obj has no such member.
const Json* member(const Json& obj, std::string_view name);

// Refusal unless v is an object.
quor::Result<void, Fault> expect_object(const Json& v, std::string_view name);

}  // namespace quor_core::strict_json
