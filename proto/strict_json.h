// The one strict JSON reader of both programs: one JSON text (RFC 8259) into
// a document tree, with typed field readers. Refused: a byte-order mark, any
// raw NUL byte, nothing but white space after the value, invalid UTF-8, a
// number outside the double range, more than max_depth nested arrays and
// objects, and (unless the caller asks for the last value to stand) a key
// repeated within one object. The tree is built in place, never copied.
// Stateless; thread-safe. Running out of memory is not a fault of the text:
// std::bad_alloc reaches the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/result.h"

namespace strict_json {

using Json = nlohmann::json;

enum class Keys {
    unique,     // a repeated key refuses the whole text
    last_wins,  // the last value stands
};

inline constexpr std::size_t max_depth = 127;

// Why a text was refused. `text` is the reader's description with its
// position ("parse error at line 1, column 4: ..."); for a repeated key it is
// empty and `repeated_key` names the key, `line` and `column` where it ended.
struct ParseFault {
    std::string text;
    std::optional<std::string> repeated_key;
    std::size_t line = 1;
    std::size_t column = 0;

    std::string position() const;  // "line 3, column 7"
};

quor::Result<Json, ParseFault> parse(std::span<const std::uint8_t> text, Keys keys);
quor::Result<Json, ParseFault> parse(std::string_view text, Keys keys);

// Frees the members of v from the leaves up, without allocating, and leaves v
// empty (null, an empty container or a scalar). The JSON library's own
// destructor first moves a container's members onto a heap stack, which needs
// memory in proportion to the members: where memory has run out, that
// allocation fails inside a destructor and ends the process. A tree the reader
// gives up on part-way (running out of memory, say) is released this way.
void release(Json& v) noexcept;

// Releases doc (see release) when the scope that holds both ends, also while
// an exception unwinds that scope. Declared after the document it releases.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(Json& doc) noexcept : doc_(doc) {}
    ~ReleaseOnExit() { release(doc_); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    Json& doc_;
};

// A key repeated within one object, as parse_noting_repeats finds it.
struct Repeat {
    std::string key;
    // The member of the top-level object whose value holds the repeat; none
    // when the key is repeated in the top-level object itself, or when the
    // top-level value is not an object.
    std::optional<std::string> under;
    // 1: in the top-level value; 2: in a value directly inside it (a
    // member's object); more: deeper.
    std::size_t depth = 1;
    std::size_t line = 1;
    std::size_t column = 0;

    std::string position() const;  // "line 3, column 7"
};
struct Noted {
    Json value;  // where a key repeats, its last value stands
    // In text order: every repeat at depth 1 and 2, and the first deeper
    // one inside each member.
    std::vector<Repeat> repeats;
};

// As parse with Keys::last_wins, noting repeated keys instead of refusing
// them: for readers whose parts judge a repeat each in their own words.
quor::Result<Noted, ParseFault> parse_noting_repeats(std::string_view text);

// ---- Typed readers of the agent's files and requests. Refusals describe the
// fault ("`idle_minutes`: expected an unsigned integer of at most 4294967295,
// found -1").

using Fault = std::string;

// One document with unique keys; a repeated key is described as
// `duplicate key "k" at line L, column C`.
quor::Result<Json, Fault> parse(std::string_view text);

// What kind of value v is, for descriptions ("a string", "the number -1").
std::string describe(const Json& v);

// name is the key the value came from, used in the text.
quor::Result<std::uint64_t, Fault> read_unsigned(const Json& v, std::string_view name, std::uint64_t max);
quor::Result<bool, Fault> read_bool(const Json& v, std::string_view name);
quor::Result<std::string, Fault> read_string(const Json& v, std::string_view name);
// Any JSON number, integer or fraction.
quor::Result<double, Fault> read_number(const Json& v, std::string_view name);

// The member name of obj, or nullptr when obj has no such member.
const Json* member(const Json& obj, std::string_view name);
Json* member(Json& obj, std::string_view name);

// Refusal unless v is an object.
quor::Result<void, Fault> expect_object(const Json& v, std::string_view name);

// ---- Typed reads of the model bundle's files (configurations, tokenizer
// files, the safetensors header), whose texts follow the field:
// "missing field `{}`", "invalid type for `{}`: expected {}",
// "duplicate field `{}`".

// The whole text as one value; a repeated key is "duplicate field `k`".
quor::Result<Json, std::string> parse_fields(std::span<const std::uint8_t> bytes, Keys keys);

// The required forms fail when the key is missing or of another type; the
// optional forms give nothing for a missing key (and for null when allow_null
// is set).
quor::Result<std::uint64_t, std::string> required_uint(const Json& obj, std::string_view key);
quor::Result<double, std::string> required_number(const Json& obj, std::string_view key);
quor::Result<std::string, std::string> required_text(const Json& obj, std::string_view key);
quor::Result<std::optional<bool>, std::string> optional_bool(const Json& obj, std::string_view key);
quor::Result<std::optional<std::string>, std::string> optional_text(const Json& obj, std::string_view key,
                                                                    bool allow_null);
quor::Result<std::optional<double>, std::string> optional_number(const Json& obj, std::string_view key,
                                                                 bool allow_null);

}  // namespace strict_json
