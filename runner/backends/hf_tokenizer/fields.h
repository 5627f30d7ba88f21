// Typed reads of the fields of one component object of a tokenizer
// definition, with the component's name in every refusal. Header-only helpers
// of the engine's modules.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A builder of one component kind from its object.
template <typename T>
using Builder = quor::Result<std::unique_ptr<T>, Fail> (*)(const json&, const std::string&);

// Builds the component an object describes with the builder its "type"
// names; null gives none. `kind` names the component kind in the refusal.
template <typename T>
quor::Result<std::unique_ptr<T>, Fail> build_component(const std::map<std::string, Builder<T>, std::less<>>& builders,
                                                       const json& j, const std::string& where, const char* kind) {
    if (j.is_null()) return std::unique_ptr<T>();
    auto type = QUOR_TRY(component_type(j, where));
    auto b = builders.find(type);
    if (b == builders.end()) return quor::Err(where + ": unsupported " + kind + " type \"" + type + "\"");
    return b->second(j, where);
}

// The components of a sequence, listed under `key`, in order (nulls skipped).
template <typename T>
quor::Result<std::vector<std::unique_ptr<T>>, Fail> build_list(const json& j, const std::string& where, const char* key,
                                                               Builder<T> make) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return quor::Err(field_error(where, key, "an array"));
    std::vector<std::unique_ptr<T>> parts;
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto part = QUOR_TRY(make((*it)[i], where + "." + key + "[" + std::to_string(i) + "]"));
        if (part) parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace hf_tokenizer
