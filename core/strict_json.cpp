/*
 * Parses JSON text with nlohmann's callback parser while a stack of key sets, one per open object,
 * catches a repeated key and ends the parse by throwing. parse() turns that throw and the
 * library's own exceptions into a Fault text. The typed readers work afterwards on single parsed
 * values: they test the stored type, never convert between types such as string and number, and
 * build their refusals through expected() and describe().
 */
#include "core/strict_json.h"

#include <iterator>
#include <set>
#include <vector>

namespace quor_core::strict_json {
namespace {

// A character iterator that records how far the parser has read, so that a
// repeated key can be reported with its position.
struct Tracking {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points at a variable outside the iterator, so the copies the parser makes all report to the
    // same place. It stays null in the end iterator, which is only compared.
    const char** furthest = nullptr;

    reference operator*() const { return *p; }
    Tracking& operator++() {
        ++p;
        // Moves forward only, so a copy that trails behind cannot pull the recorded position back.
        if (furthest != nullptr && p > *furthest) *furthest = p;
        return *this;
    }
    Tracking operator++(int) {
        Tracking t = *this;
        ++*this;
        return t;
    }
    bool operator==(const Tracking& o) const { return p == o.p; }
};

// Thrown out of the parser callback, because returning false there would merely drop the value and
// go on parsing. It does not derive from Json::exception, so parse() catches it by itself.
struct RepeatedKey {
    std::string key;
};

std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string without_tag(const char* what) {
    // Cuts through the first "] ", so only the message after the tag is left. A text without the
    // tag, or without its end, is returned whole.
    std::string_view s(what);
    if (s.starts_with("[json.exception.")) {
        if (auto close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
    }
    return std::string(s);
}

}  // namespace

quor::Result<Json, Fault> parse(std::string_view text) {
    const char* furthest = text.data();
    // One set of seen keys per open object; arrays hold a placeholder.
    std::vector<std::optional<std::set<std::string>>> open;
    // Starts and ends must stay balanced, which is why arrays push an entry too. In
    // {"a":{"a":1},"a":2} the inner key goes into its own set, object_end drops that set, and the
    // second outer key meets the outer set and is refused.
    auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
        switch (ev) {
            case Json::parse_event_t::object_start: open.emplace_back(std::set<std::string>{}); break;
            case Json::parse_event_t::array_start: open.emplace_back(std::nullopt); break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second)
                    throw RepeatedKey{parsed.get<std::string>()};
                break;
            case Json::parse_event_t::value: break;
        }
        // True keeps the value; false would make nlohmann discard it from the result.
        return true;
    };
    Tracking first{text.data(), &furthest};
    Tracking last{text.data() + text.size(), nullptr};
    try {
        return Json::parse(first, last, cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const RepeatedKey& k) {
        // The key event comes once the key's string has been read, so the position given is the
        // end of the repeated key, not its start.
        return quor::Err("duplicate key \"" + k.key + "\" at " +
                         position(text, static_cast<std::size_t>(furthest - text.data())));
    } catch (const Json::exception& e) {
        return quor::Err(without_tag(e.what()));
    }
}

// Strings, arrays and objects are named by kind alone, which keeps their contents and length out
// of the message; booleans and numbers show their value.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
        case Json::value_t::number_float: return "the number " + v.dump();
        default: return "an unknown value";
    }
}

namespace {
Fault expected(std::string_view name, std::string_view what, const Json& found) {
    return "`" + std::string(name) + "`: expected " + std::string(what) + ", found " + describe(found);
}
}  // namespace

quor::Result<std::uint64_t, Fault> read_unsigned(const Json& v, std::string_view name, std::uint64_t max) {
    // The parser stores an integer without a minus sign as unsigned, and as a float once it no
    // longer fits 64 bits, so the type test also refuses those. A Json made in code from a signed
    // int is refused too, even when positive.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    // A negative number, a fraction (5.0 included) or one past the range.
    return quor::Err(expected(name, "an unsigned integer of at most " + std::to_string(max), v));
}

quor::Result<bool, Fault> read_bool(const Json& v, std::string_view name) {
    if (v.is_boolean()) return v.get<bool>();
    return quor::Err(expected(name, "a boolean", v));
}

quor::Result<std::string, Fault> read_string(const Json& v, std::string_view name) {
    if (v.is_string()) return v.get<std::string>();
    return quor::Err(expected(name, "a string", v));
}

quor::Result<double, Fault> read_number(const Json& v, std::string_view name) {
    // Integers are converted, so one beyond 2^53 may be rounded.
    if (v.is_number()) return v.get<double>();
    return quor::Err(expected(name, "a number", v));
}

// A key whose value is null still gives a pointer, to a null value; nullptr means the key is
// absent or obj is no object. The pointer refers into obj and must not be used after obj is
// changed or destroyed.
const Json* member(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

quor::Result<void, Fault> expect_object(const Json& v, std::string_view name) {
    if (v.is_object()) return {};
    return quor::Err(expected(name, "an object", v));
}

}  // namespace quor_core::strict_json
