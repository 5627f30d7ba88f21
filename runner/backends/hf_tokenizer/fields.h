// Typed reads of the fields of one component object of a tokenizer
// definition, with the component's name in every refusal. Header-only helpers
// of the engine's modules.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "proto/result.h"

namespace hf_tokenizer {

using nlohmann::json;
using Fail = std::string;

inline Fail field_error(const std::string& where, const char* key, const char* expected) {
    return where + "." + key + ": expected " + expected;
}

// A boolean field; `fallback` when absent or null.
inline quor::Result<bool, Fail> bool_field(const json& j, const std::string& where, const char* key, bool fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return quor::Err(field_error(where, key, "a boolean"));
    return it->get<bool>();
}

// A text field; `fallback` when absent or null (nothing when no fallback).
inline quor::Result<std::optional<std::string>, Fail> text_field(const json& j, const std::string& where,
                                                                 const char* key,
                                                                 std::optional<std::string> fallback = std::nullopt) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_string()) return quor::Err(field_error(where, key, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

// A text field that must be present.
inline quor::Result<std::string, Fail> required_text(const json& j, const std::string& where, const char* key) {
    auto v = QUOR_TRY(text_field(j, where, key));
    if (!v) return quor::Err(where + "." + key + ": missing");
    return std::move(*v);
}

// The "type" of a component object.
inline quor::Result<std::string, Fail> component_type(const json& j, const std::string& where) {
    if (!j.is_object()) return quor::Err(where + ": expected an object");
    return required_text(j, where, "type");
}

}  // namespace hf_tokenizer
