/*
 * Turns bytes into a JSON tree, then lets callers pull typed fields out of it, with failures
 * returned as text in the Result. The parse runs the library's reader with a callback that can
 * stop it on a repeated key, and turns the exceptions it catches into error text. The field
 * readers share one lookup, which yields a null pointer for an absent key; each then checks the
 * stored kind before converting, so a mismatch becomes an error text and not a library exception.
 */
#include "runner/backends/json_read.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace backends::json {
namespace {

// Thrown from inside the parser callback to abandon the parse. It is not a Json::exception, so it
// needs its own handler in parse.
struct DuplicateKey {
    std::string key;
};

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the
// rest is the reader's message.
std::string reader_message(const char* what) {
    std::string_view text(what);
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

std::string invalid_type(std::string_view key, std::string_view expected) {
    return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

// The pointer refers into obj and lasts only as long as that element. If obj is not an object, the
// key counts as missing, so the required readers then report a missing field.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

quor::Result<Json, std::string> parse(std::span<const std::uint8_t> bytes, Keys keys) {
    // One set per nesting level lets {"a":{"a":1}} pass, while {"a":1,"a":2} fails at the second
    // key.
    std::vector<std::set<std::string>> seen;  // keys of each open object
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
        if (keys != Keys::unique) return true;
        if (event == Json::parse_event_t::object_start) seen.emplace_back();
        if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
        if (event == Json::parse_event_t::key && !seen.empty()) {
            auto key = parsed.get<std::string>();
            // insert copies the key, so it is still intact to be moved into the exception.
            if (!seen.back().insert(key).second) throw DuplicateKey{std::move(key)};
        }
        return true;
    };
    try {
        // The last two arguments turn exceptions on, which the handlers below rely on, and keep
        // comments a syntax error.
        return Json::parse(bytes.begin(), bytes.end(), callback, true, false);
    } catch (const DuplicateKey& d) {
        return quor::Err("duplicate field `" + d.key + "`");
    } catch (const Json::exception& e) {
        return quor::Err(reader_message(e.what()));
    } catch (const std::bad_alloc&) {
        return quor::Err(std::string("out of memory"));
    }
}

quor::Result<std::uint64_t, std::string> required_uint(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return quor::Err("missing field `" + std::string(key) + "`");
    // The check goes by how the number was stored: 3 passes, while -3, 3.0 and integers above 2^64
    // - 1 are refused.
    if (!v->is_number_unsigned()) return quor::Err(invalid_type(key, "an unsigned integer"));
    return v->get<std::uint64_t>();
}

quor::Result<double, std::string> required_number(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return quor::Err("missing field `" + std::string(key) + "`");
    // Integers pass too and are converted; beyond 2^53 they may be rounded.
    if (!v->is_number()) return quor::Err(invalid_type(key, "a number"));
    return v->get<double>();
}

quor::Result<std::string, std::string> required_text(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return quor::Err("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return quor::Err(invalid_type(key, "a string"));
    return v->get<std::string>();
}

quor::Result<std::optional<bool>, std::string> optional_bool(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::optional<bool>();
    // There is no allow_null here, so an explicit null is a type error.
    if (!v->is_boolean()) return quor::Err(invalid_type(key, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

quor::Result<std::optional<std::string>, std::string> optional_text(const Json& obj, std::string_view key,
                                                                    bool allow_null) {
    const Json* v = member(obj, key);
    if (!v || (allow_null && v->is_null())) return std::optional<std::string>();
    if (!v->is_string()) return quor::Err(invalid_type(key, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

quor::Result<std::optional<double>, std::string> optional_number(const Json& obj, std::string_view key,
                                                                 bool allow_null) {
    const Json* v = member(obj, key);
    if (!v || (allow_null && v->is_null())) return std::optional<double>();
    if (!v->is_number()) return quor::Err(invalid_type(key, "a number"));
    return std::optional<double>(v->get<double>());
}

}  // namespace backends::json
