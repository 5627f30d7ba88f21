// The JSON side of the output documents: a strict streaming reader on top of
// nlohmann's SAX parser (which already refuses comments, trailing commas,
// NaN, numbers outside the double range, bad UTF-8 and trailing text) and the
// compact transcript writer.
#include "proto/outputs.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quor_proto::outputs {
namespace {

using nlohmann::json;

// Every place a value can go: the three records, their fields, and the items
// of the two lists and of a vector.
enum class Slot {
    transcript, segment, embed_result,
    t_model_id, t_language, t_text, t_segments,
    s_start, s_end, s_text,
    e_model_id, e_dim, e_embeddings,
    vector, element,
    none,  // nothing may go here
};

struct Field {
    std::string_view name;
    Slot slot;
    bool required;
};

// Fields in document order; the positional form uses the same order.
constexpr std::array<Field, 4> transcript_fields{{
    {"model_id", Slot::t_model_id, true},
    {"language", Slot::t_language, false},
    {"text", Slot::t_text, true},
    {"segments", Slot::t_segments, true},
}};
constexpr std::array<Field, 3> segment_fields{{
    {"start_s", Slot::s_start, true},
    {"end_s", Slot::s_end, true},
    {"text", Slot::s_text, true},
}};
constexpr std::array<Field, 3> embed_fields{{
    {"model_id", Slot::e_model_id, true},
    {"dim", Slot::e_dim, true},
    {"embeddings", Slot::e_embeddings, true},
}};

std::span<const Field> fields_of(Slot record) {
    switch (record) {
        case Slot::transcript: return transcript_fields;
        case Slot::segment: return segment_fields;
        case Slot::embed_result: return embed_fields;
        default: return {};
    }
}

bool is_record(Slot s) { return s == Slot::transcript || s == Slot::segment || s == Slot::embed_result; }
bool is_list(Slot s) { return s == Slot::t_segments || s == Slot::e_embeddings || s == Slot::vector; }
bool is_number(Slot s) { return s == Slot::s_start || s == Slot::s_end || s == Slot::element; }

// One open object or array. The documents nest at most three deep, so any
// deeper nesting fails as a value of the wrong type long before the
// 128-level limit.
struct Open {
    Slot slot;               // the record or list this container is
    bool positional = false; // a record written as an array
    std::size_t index = 0;   // next position of a positional record
    unsigned seen = 0;       // fields given so far (bit per field)
    Slot pending = Slot::none;  // slot of the value after the last key
};

// Streams the document straight into the records: no intermediate tree, so
// a large embedding list costs only its doubles.
class Reader {
public:
    Reader(Slot root, Transcript* t, EmbedResult* e) : root_(root), transcript_(t), embed_(e) {}

    bool null() { return next() == Slot::t_language; }  // language stays unknown
    bool boolean(bool) { return false; }
    bool number_integer(json::number_integer_t v) {
        const Slot s = next();
        if (s != Slot::e_dim) return store_number(s, static_cast<double>(v));
        if (v < 0) return false;  // a negative dim
        embed_->dim = static_cast<std::uint64_t>(v);
        return true;
    }
    bool number_unsigned(json::number_unsigned_t v) {
        const Slot s = next();
        if (s != Slot::e_dim) return store_number(s, static_cast<double>(v));
        embed_->dim = v;
        return true;
    }
    bool number_float(json::number_float_t v, const json::string_t&) { return store_number(next(), v); }
    bool string(json::string_t& v) { return store_text(next(), std::move(v)); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(next(), false); }
    bool key(json::string_t& k);
    bool end_object();
    bool start_array(std::size_t) { return open(next(), true); }
    bool end_array();
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    Slot next();
    bool open(Slot s, bool array);
    bool store_number(Slot s, double v);
    bool store_text(Slot s, std::string&& v);

    Slot root_;
    bool root_taken_ = false;
    Transcript* transcript_;
    EmbedResult* embed_;
    std::vector<Open> stack_;
};

// The slot of the value that arrives now.
Slot Reader::next() {
    if (stack_.empty()) {
        if (root_taken_) return Slot::none;  // unreachable: the parser refuses trailing text
        root_taken_ = true;
        return root_;
    }
    Open& top = stack_.back();
    switch (top.slot) {
        case Slot::t_segments: return Slot::segment;
        case Slot::e_embeddings: return Slot::vector;
        case Slot::vector: return Slot::element;
        default: break;
    }
    if (!top.positional) return top.pending;
    const auto fields = fields_of(top.slot);
    if (top.index >= fields.size()) return Slot::none;  // one element too many
    return fields[top.index++].slot;
}

bool Reader::open(Slot s, bool array) {
    // Only records (either form) and lists (arrays only) are containers.
    if (is_list(s) && !array) return false;
    if (!is_record(s) && !is_list(s)) return false;
    if (s == Slot::segment) transcript_->segments.emplace_back();
    if (s == Slot::vector) embed_->embeddings.emplace_back();
    stack_.push_back(Open{s, array && is_record(s)});
    return true;
}

bool Reader::key(json::string_t& k) {
    Open& top = stack_.back();
    const auto fields = fields_of(top.slot);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != k) continue;
        if (top.seen & (1u << i)) return false;  // a key given twice
        top.seen |= 1u << i;
        top.pending = fields[i].slot;
        return true;
    }
    return false;  // a key the record does not have
}

bool Reader::end_object() {
    const Open top = stack_.back();
    stack_.pop_back();
    const auto fields = fields_of(top.slot);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !(top.seen & (1u << i))) return false;
    }
    return true;
}

bool Reader::end_array() {
    const Open top = stack_.back();
    stack_.pop_back();
    return !top.positional || top.index == fields_of(top.slot).size();
}

bool Reader::store_number(Slot s, double v) {
    if (!is_number(s)) return false;
    if (s == Slot::element) embed_->embeddings.back().push_back(v);
    if (s == Slot::s_start) transcript_->segments.back().start_s = v;
    if (s == Slot::s_end) transcript_->segments.back().end_s = v;
    return true;
}

bool Reader::store_text(Slot s, std::string&& v) {
    switch (s) {
        case Slot::t_model_id: transcript_->model_id = std::move(v); return true;
        case Slot::t_language: transcript_->language = std::move(v); return true;
        case Slot::t_text: transcript_->text = std::move(v); return true;
        case Slot::s_text: transcript_->segments.back().text = std::move(v); return true;
        case Slot::e_model_id: embed_->model_id = std::move(v); return true;
        default: return false;
    }
}

// One strict JSON value, then only JSON whitespace.
bool read_document(std::span<const std::uint8_t> bytes, Reader& reader) {
    // nlohmann skips a leading byte-order mark; the documents may not carry one.
    static constexpr std::uint8_t bom[] = {0xEF, 0xBB, 0xBF};
    if (bytes.size() >= 3 && std::equal(bom, bom + 3, bytes.begin())) return false;
    const auto* first = reinterpret_cast<const char*>(bytes.data());
    try {
        return json::sax_parse(first, first + bytes.size(), &reader, json::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return false;  // out of memory on a huge document: refused like any bad one
    }
}

// --- writer ---

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Shortest round-trip digits; plain notation (with a fractional part) for
// decimal exponents -5..15, otherwise 1e-6 / 1.5e16 style; non-finite as null.
void write_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.2345e+02"
    const std::size_t e_at = sci.find('e');
    std::string_view mant = sci.substr(0, e_at);
    if (!mant.empty() && mant.front() == '-') {
        out += '-';
        mant.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mant) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    const std::string_view exp_text = sci.substr(e_at + 1);
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp);
    const auto n = static_cast<int>(digits.size());
    if (exp >= -5 && exp <= 15) {
        if (exp < 0) {
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else if (n <= exp + 1) {
            out += digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + '.' +
                   digits.substr(static_cast<std::size_t>(exp + 1));
        }
        return;
    }
    out += digits.front();
    if (n > 1) out += '.' + digits.substr(1);
    out += 'e' + std::to_string(exp);
}

}  // namespace

quor::Result<Transcript, OutputError> Transcript::read(std::span<const std::uint8_t> bytes) {
    Transcript t;
    Reader reader(Slot::transcript, &t, nullptr);
    if (!read_document(bytes, reader)) return OutputError(OutputError::Code::transcript_schema);
    return t;
}

quor::Result<EmbedResult, OutputError> EmbedResult::read(std::span<const std::uint8_t> bytes) {
    EmbedResult e;
    Reader reader(Slot::embed_result, nullptr, &e);
    if (!read_document(bytes, reader)) return OutputError(OutputError::Code::embed_schema);
    return e;
}

std::string Transcript::to_json() const {
    std::string out = "{\"model_id\":";
    write_string(out, model_id);
    if (language) {
        out += ",\"language\":";
        write_string(out, *language);
    }
    out += ",\"text\":";
    write_string(out, text);
    out += ",\"segments\":[";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"start_s\":";
        write_number(out, segments[i].start_s);
        out += ",\"end_s\":";
        write_number(out, segments[i].end_s);
        out += ",\"text\":";
        write_string(out, segments[i].text);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace quor_proto::outputs
