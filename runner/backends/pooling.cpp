/*
 * Turns the bytes of pooling.json into a Pooling, then applies it to token vectors held in flat
 * float arrays. Parsing starts from the struct's defaults and overwrites just the fields present,
 * so both accepted layouts, array and object, go through the same per-field type check. Pooling
 * and normalizing are separate passes: pool_rows reads the mode alone, and the caller decides from
 * the normalize flag whether to run normalize_rows on the result.
 */
#include "runner/backends/pooling.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "proto/strict_json.h"

namespace backends {
namespace {

namespace json = ::strict_json;

// Bounds the array form and the key table in parse_pooling; it must match the cases of set_field,
// whose default case takes the last index.
constexpr std::size_t pooling_fields = 4;

std::string kind_of(const nlohmann::json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "boolean";
    if (v.is_null()) return "null";
    if (v.is_number()) return "number";
    if (v.is_array()) return "sequence";
    return "map";
}

std::string invalid(const nlohmann::json& v, std::string_view expected) {
    return "pooling.json: invalid type: " + kind_of(v) + ", expected " + std::string(expected);
}

// Sets field i (in declaration order) of p from v.
quor::Result<void, std::string> set_field(Pooling& p, std::size_t i, const nlohmann::json& v) {
    switch (i) {
        case 0:
            if (!v.is_string()) return quor::Err(invalid(v, "a string"));
            p.mode = v.get<std::string>();
            return {};
        case 1:
        case 2:
            if (!v.is_boolean()) return quor::Err(invalid(v, "a boolean"));
            (i == 1 ? p.normalize : p.lowercase) = v.get<bool>();
            return {};
        default:
            // A value such as -1 or 256.0 is refused here, since the JSON library does not store
            // it as an unsigned integer.
            if (!v.is_number_unsigned()) return quor::Err(invalid(v, "an unsigned integer"));
            p.max_len = static_cast<std::size_t>(v.get<std::uint64_t>());
            return {};
    }
}

}  // namespace

quor::Result<Pooling, std::string> parse_pooling(std::span<const std::uint8_t> bytes) {
    auto doc = json::parse_fields(bytes, json::Keys::unique);
    if (!doc) return quor::Err("pooling.json: " + doc.error());
    Pooling p;
    if (doc->is_array()) {
        if (doc->size() > pooling_fields)
            return quor::Err("pooling.json: invalid length " + std::to_string(doc->size()) +
                             ", expected struct Pooling with at most 4 elements");
        // A short array keeps the defaults for the rest: ["cls", false] leaves lowercase true and
        // max_len 256.
        for (std::size_t i = 0; i < doc->size(); ++i) QUOR_TRY(set_field(p, i, (*doc)[i]));
        return p;
    }
    if (!doc->is_object()) return quor::Err(invalid(*doc, "struct Pooling"));
    const char* keys[pooling_fields] = {"mode", "normalize", "lowercase", "max_len"};
    for (std::size_t i = 0; i < pooling_fields; ++i) {
        const auto it = doc->find(keys[i]);
        // A key that is present with null is a type error, not a missing key.
        if (it != doc->end()) QUOR_TRY(set_field(p, i, *it));
    }
    return p;
}

void pool_rows(const Pooling& pooling, const float* hidden, const std::uint32_t* mask, std::size_t rows,
               std::size_t len, std::size_t width, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* h = hidden + r * len * width;
        float* o = out + r * width;
        if (pooling.mode == "cls") {
            std::copy_n(h, width, o);
            continue;
        }
        std::fill_n(o, width, 0.0f);
        float count = 0.0f;
        for (std::size_t p = 0; p < len; ++p) {
            if (mask[r * len + p] == 0) continue;
            count += 1.0f;
            for (std::size_t i = 0; i < width; ++i) o[i] += h[p * width + i];
        }
        // The floor of 1 turns a row whose mask is all zero into zeros instead of 0/0.
        for (std::size_t i = 0; i < width; ++i) o[i] /= std::max(count, 1.0f);
    }
}

void normalize_rows(float* v, std::size_t rows, std::size_t width) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = v + r * width;
        float sq = 0.0f;
        for (std::size_t i = 0; i < width; ++i) sq += row[i] * row[i];
        const float norm = std::max(std::sqrt(sq), 1e-12f);
        for (std::size_t i = 0; i < width; ++i) row[i] /= norm;
    }
}

}  // namespace backends
