/*
 * Builds a document tree from the JSON library's parse events without recursion. A stack holds
 * pointers to the open containers, and each new value goes into the innermost one, or becomes the
 * root when none is open. Any handler that returns false ends the parse, and the partial tree is
 * then dropped.
 */
#include "runner/strict_json.h"

#include <cmath>
#include <string>
#include <vector>

namespace strict_json {
namespace {

using Json = nlohmann::json;

// Builds the tree from the parser's events; returning false stops the parse.
class TreeBuilder {
public:
    explicit TreeBuilder(RepeatedKeys repeated) : repeated_(repeated) {}

    Json take() { return std::move(root_); }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    // An integer too large for 64 bits also arrives here, as a double.
    bool number_float(Json::number_float_t v, const Json::string_t&) { return std::isfinite(v) && put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        Json& object = *stack_.back();
        if (repeated_ == RepeatedKeys::refuse && object.contains(k)) return false;
        // The pointer stays good until place() uses it, since the next event is this key's value.
        slot_ = &object[k];  // a repeated key's slot is overwritten: the last value stands
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Returns where the value now lives, which open() needs. Growing an array may move its
    // elements, but by then no child of it is on the stack.
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    bool open(Json container) {
        // Checked before the push: with 127 containers open, the 128th is refused. Scalars don't
        // count.
        if (stack_.size() >= max_depth) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    RepeatedKeys repeated_;
    Json root_;
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
};

}  // namespace

std::optional<nlohmann::json> parse(std::span<const std::uint8_t> text, RepeatedKeys repeated) {
    // The JSON library would skip a byte-order mark; a JSON text has none.
    if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) return std::nullopt;
    TreeBuilder builder(repeated);
    bool ok = false;
    try {
        // The true demands the end of input after the value, so "{} 1" fails; the false makes
        // comments an error.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        ok = false;  // the library reports some failures by exception
    }
    if (!ok) return std::nullopt;
    return builder.take();
}

}  // namespace strict_json
