/*
 * Builds a JSON tree from text under rules stricter than the library's defaults, and reads typed
 * values out of such trees. parse_with screens the raw text, then runs the library's event parser:
 * Tracking feeds it bytes while TreeBuilder turns its events into the tree. Both share one
 * furthest-read pointer, which is how a fault gets its line and column. The public parse functions
 * wrap parse_with and differ in how they treat repeated keys and word a fault. The readers after
 * them test a value's type before getting it, so a mismatch comes back as a message.
 */
#include "proto/strict_json.h"

#include <iterator>
#include <vector>

namespace strict_json {
namespace {

// A character iterator that records how far the parser has read, so that
// faults found by the tree builder can be placed.
struct Tracking {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points at a mark owned by parse_with, so every copy of the iterator advances the same one.
    // Null in the end iterator, which is only compared against.
    const char** furthest = nullptr;

    reference operator*() const { return *p; }
    Tracking& operator++() {
        ++p;
        // The mark only moves forward: a copy that lags behind another must not pull it back.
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

void place(std::string_view text, std::size_t offset, ParseFault& f) {
    f.line = 1;
    f.column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++f.line;
            f.column = 0;
        } else {
            ++f.column;
        }
    }
}

// A fault found once `read` bytes were read: its column is that of the last
// byte read, counted from 1, as the parser's own faults are.
ParseFault fault_after(std::string_view text, std::size_t read, std::string_view what) {
    ParseFault f;
    place(text, read, f);
    f.text = "parse error at " + f.position() + ": " + std::string(what);
    return f;
}

// A fault at the byte that starts at `offset`.
ParseFault fault_at(std::string_view text, std::size_t offset, std::string_view what) {
    return fault_after(text, offset + 1, what);
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string without_tag(const char* what) {
    std::string_view s(what);
    if (s.starts_with("[json.exception.")) {
        // Skips the bracket and the space after it. A text whose tag never closes is kept whole.
        if (auto close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
    }
    return std::string(s);
}

// Builds the tree from the parser's events, each value moved into its place;
// returning false stops the parse with the fault recorded.
class TreeBuilder {
public:
    // The text and the pointer behind furthest must outlive the builder, which keeps only
    // references to them. With notes null, repeated keys are not recorded.
    TreeBuilder(std::string_view text, Keys keys, const char* const* furthest, std::vector<Repeat>* notes = nullptr)
        : text_(text), keys_(keys), furthest_(furthest), notes_(notes) {}
    // A tree left part-way (a refusal, or memory running out) is freed
    // without allocating; a taken one is already gone.
    ~TreeBuilder() { release(root_); }
    // stack_ and slot_ point into root_, so a copied builder would write into the original's tree.
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    // Meant for after a successful parse. It leaves root_ null, so the destructor finds nothing to
    // free.
    Json take() { return std::move(root_); }
    std::optional<ParseFault> fault;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    // The parser itself refuses a number past the double range.
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return fail("binary value"); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Chooses the slot that the next value goes into. The innermost open container is the object
    // this key belongs to, since keys occur only directly inside an object.
    bool key(Json::string_t& k) {
        Json& object = *stack_.back();
        const bool top = stack_.size() == 1 && root_.is_object();
        if (keys_ == Keys::unique && object.contains(k)) {
            // The fault carries the key and leaves its text empty; callers look at repeated_key
            // first and word the message themselves. For `{"a":1,"a":2}` the position is column
            // 10, the closing quote of the second key.
            ParseFault f;
            place(text_, read(), f);
            f.repeated_key = k;
            fault = std::move(f);
            return false;
        }
        // Must run before the slot is taken below: operator[] creates a missing member, after
        // which every key would look repeated.
        if (notes_ != nullptr && object.contains(k)) note(k, top);
        if (top) top_key_ = k;
        slot_ = &object[k];  // a repeated key's slot is overwritten: the last value stands
        return true;
    }
    // Called by the library for faults in the text itself. Its message is kept without the tag,
    // except for a number overflow, where the position the library passes replaces the one placed
    // first.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        ParseFault f;
        place(text_, read(), f);
        f.text = without_tag(e.what());
        if (e.id == number_overflow_id) {
            // The library's text has no position and repeats the digits,
            // which may run to the end of a long line.
            place(text_, position, f);
            f.text = "parse error at " + f.position() + ": number overflow";
        }
        fault = std::move(f);
        return false;
    }

private:
    std::size_t read() const { return static_cast<std::size_t>(*furthest_ - text_.data()); }
    // Records a repeated key with the top-level member it lies under, if any. Depth is the number
    // of open containers: in `{"a":{"b":1,"b":2}}` the second b gets under = a and depth 2.
    // Repeats at depth 1 or 2 are all recorded, but from depth 3 on only the first under each
    // top-level member is, which keeps the list short.
    void note(const std::string& k, bool top) {
        const bool in_member = !top && root_.is_object();
        Repeat r{k, in_member ? std::optional<std::string>(top_key_) : std::nullopt, stack_.size(), 1, 0};
        if (r.depth > 2) {
            for (const auto& seen : *notes_)
                if (seen.under == r.under && seen.depth > 2) return;  // the first deeper one is enough
        }
        ParseFault at;
        place(text_, read(), at);
        r.line = at.line;
        r.column = at.column;
        notes_->push_back(std::move(r));
    }
    bool fail(std::string_view what) {
        fault = fault_after(text_, read(), what);
        return false;
    }
    // The library's error number for a number past the double range.
    static constexpr int number_overflow_id = 406;
    // Moves a value into the tree and returns its final address, which open() needs to push. With
    // nothing open the value is the root.
    Json* put_at(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            // Growing the array may move its elements, but no pointer on the stack is affected:
            // the parent is the innermost open container, so its earlier elements are all closed.
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Json v) {
        put_at(std::move(v));
        return true;
    }
    bool open(Json container) {
        // Checked before the container is placed. With a limit of 2, `[[` would pass and a third
        // bracket would be refused.
        if (stack_.size() >= max_depth) return fail("nested deeper than " + std::to_string(max_depth) + " levels");
        stack_.push_back(put_at(std::move(container)));
        return true;
    }
    bool close() {
        // Only the pointer goes; the container has been in its place in the tree since it was
        // opened.
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    Keys keys_;
    const char* const* furthest_;
    std::vector<Repeat>* notes_;
    Json root_;
    // The open containers from the root to the innermost, as pointers into root_. Its size is the
    // current depth.
    std::vector<Json*> stack_;
    // Set by key() and used by the one value that follows it; stale after that until the next key.
    Json* slot_ = nullptr;
    std::string top_key_;  // the top-level member being read
};

}  // namespace

// Empties a tree without recursion, so deep nesting cannot exhaust the call stack. `[1,[2,3]]`
// becomes `[1,[2]]`, `[1,[]]`, `[1]` and then `[]`, one removal per pass. A scalar is left as it
// is, and a container ends up empty.
void release(Json& v) noexcept {
    // Each pass goes down the last members for as long as they are non-empty
    // containers and drops the last member where it stops, which is a scalar
    // or an empty container and frees without allocating: a pass costs the
    // tree's depth, and no stack is needed.
    for (;;) {
        Json* node = &v;
        for (;;) {
            if (!node->is_structured() || node->empty()) break;
            Json& last = node->is_array() ? node->get_ref<Json::array_t&>().back()
                                          : std::prev(node->get_ref<Json::object_t&>().end())->second;
            if (!last.is_structured() || last.empty()) break;
            node = &last;
        }
        if (!node->is_structured() || node->empty()) return;  // only v itself stops here
        if (node->is_array()) {
            node->get_ref<Json::array_t&>().pop_back();
        } else {
            auto& members = node->get_ref<Json::object_t&>();
            members.erase(std::prev(members.end()));
        }
    }
}

std::string ParseFault::position() const {
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string Repeat::position() const {
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

namespace {

quor::Result<Json, ParseFault> parse_with(std::string_view text, Keys keys, std::vector<Repeat>* notes) {
    // The JSON library would skip a byte-order mark, and end the text at a
    // NUL byte; a JSON text holds neither.
    if (text.starts_with("\xEF\xBB\xBF")) return quor::Err(fault_at(text, 0, "byte-order mark"));
    if (auto nul = text.find('\0'); nul != std::string_view::npos) return quor::Err(fault_at(text, nul, "NUL byte"));
    // Declared before the builder and the iterators because they all hold its address.
    const char* furthest = text.data();
    TreeBuilder builder(text, keys, &furthest, notes);
    Tracking first{text.data(), &furthest};
    Tracking last{text.data() + text.size(), nullptr};
    bool ok = false;
    try {
        ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        // A fault the builder has already recorded is more exact and is kept. Exceptions from
        // outside the library, such as a failed allocation, pass through to the caller.
        if (!builder.fault) builder.fault = fault_after(text, static_cast<std::size_t>(furthest - text.data()), without_tag(e.what()));
    }
    if (!ok) {
        // Guarantees that a fault exists before it is dereferenced below, even if the parser
        // stopped without reporting one.
        if (!builder.fault) builder.fault = fault_after(text, static_cast<std::size_t>(furthest - text.data()), "not JSON");
        return quor::Err(std::move(*builder.fault));
    }
    return builder.take();
}

}  // namespace

quor::Result<Json, ParseFault> parse(std::string_view text, Keys keys) { return parse_with(text, keys, nullptr); }

quor::Result<Noted, ParseFault> parse_noting_repeats(std::string_view text) {
    Noted out;
    // The repeats are written straight into out during the parse; on failure they are dropped
    // along with it.
    auto value = parse_with(text, Keys::last_wins, &out.repeats);
    if (!value) return quor::Err(std::move(value).error());
    out.value = std::move(*value);
    return out;
}

quor::Result<Json, ParseFault> parse(std::span<const std::uint8_t> text, Keys keys) {
    // Views the bytes as characters without copying them.
    return parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), keys);
}

// ---------------------------------------------------------------- the agent's readers

quor::Result<Json, Fault> parse(std::string_view text) {
    // Passing Keys selects the overload that returns a ParseFault; without it this function would
    // call itself.
    auto doc = parse(text, Keys::unique);
    if (doc) return std::move(*doc);
    const ParseFault& f = doc.error();
    if (f.repeated_key) return quor::Err("duplicate key \"" + *f.repeated_key + "\" at " + f.position());
    return quor::Err(f.text);
}

// Names a value for an error message. Strings, arrays and objects are named by kind only, so a
// message does not grow with their content.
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
    // The parser stores a non-negative integer as unsigned, so this test is enough for parsed
    // trees. A value built in code from a signed int is refused even when positive. The type is
    // tested first because get would convert -1 to a huge number.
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
    // Integers are accepted too; beyond 2^53 the conversion to double may round them.
    if (v.is_number()) return v.get<double>();
    return quor::Err(expected(name, "a number", v));
}

// Null means that obj is no object or lacks the name. A member whose value is JSON null still
// gives a pointer. The pointer leads into obj and is valid only while that member exists.
const Json* member(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

Json* member(Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

quor::Result<void, Fault> expect_object(const Json& v, std::string_view name) {
    if (v.is_object()) return {};
    return quor::Err(expected(name, "an object", v));
}

// ---------------------------------------------------------------- the bundle's readers

namespace {
// Unlike expected(), this does not say what was found.
std::string invalid_type(std::string_view key, std::string_view expected_kind) {
    return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected_kind);
}
}  // namespace

// The caller picks the rule for repeated keys here, and a refused one is reported by name without
// its position.
quor::Result<Json, std::string> parse_fields(std::span<const std::uint8_t> bytes, Keys keys) {
    auto doc = parse(bytes, keys);
    if (doc) return std::move(*doc);
    const ParseFault& f = doc.error();
    if (f.repeated_key) return quor::Err("duplicate field `" + *f.repeated_key + "`");
    return quor::Err(f.text);
}

// Tells an absent field from one of the wrong type; a field that is present but null counts as the
// wrong type.
quor::Result<std::uint64_t, std::string> required_uint(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return quor::Err("missing field `" + std::string(key) + "`");
    if (!v->is_number_unsigned()) return quor::Err(invalid_type(key, "an unsigned integer"));
    return v->get<std::uint64_t>();
}

quor::Result<double, std::string> required_number(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return quor::Err("missing field `" + std::string(key) + "`");
    if (!v->is_number()) return quor::Err(invalid_type(key, "a number"));
    return v->get<double>();
}

quor::Result<std::string, std::string> required_text(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return quor::Err("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return quor::Err(invalid_type(key, "a string"));
    return v->get<std::string>();
}

// An absent field is a success holding no value. There is no allowance for null, which is refused
// as a wrong type.
quor::Result<std::optional<bool>, std::string> optional_bool(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::optional<bool>();
    if (!v->is_boolean()) return quor::Err(invalid_type(key, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

quor::Result<std::optional<std::string>, std::string> optional_text(const Json& obj, std::string_view key,
                                                                    bool allow_null) {
    const Json* v = member(obj, key);
    // With allow_null, an explicit null reads the same as an absent field, and the caller cannot
    // tell them apart. Without it, null falls through to the type error.
    if (!v || (allow_null && v->is_null())) return std::optional<std::string>();
    if (!v->is_string()) return quor::Err(invalid_type(key, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

quor::Result<std::optional<double>, std::string> optional_number(const Json& obj, std::string_view key,
                                                                 bool allow_null) {
    const Json* v = member(obj, key);
    // The same rule for null as in optional_text; integers are accepted and converted to double.
    if (!v || (allow_null && v->is_null())) return std::optional<double>();
    if (!v->is_number()) return quor::Err(invalid_type(key, "a number"));
    return std::optional<double>(v->get<double>());
}

}  // namespace strict_json
