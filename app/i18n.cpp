/*
 * Finds the text for a message key and fills in its values. On first use tables() parses the
 * embedded JSON bundles into one flat map per language; t looks a key up there under the current
 * index, and tv passes that text through substitute. resolve turns a language tag into an index of
 * LOCALE_TABLE, so the order of that table and of the maps must agree. The current index is the
 * only state that changes once the maps are built.
 */
#include "app/i18n.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/embedded.h"

namespace i18n {
namespace {

// Relaxed order is enough: the index guards no other data, and the tables are published by the
// thread-safe initialisation of a static local.
std::atomic<std::size_t> CURRENT{0};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// 2-3 letters, then subtags of 1-8 letters or digits, split at '-' and '_'.
bool well_formed(std::string_view tag) {
    std::size_t index = 0;
    // "zh-Hant-TW" is checked as zh, Hant and TW; "en-" fails because an empty subtag follows the
    // hyphen.
    for (;;) {
        const auto end = tag.find_first_of("-_");
        const auto sub = tag.substr(0, end);
        const bool first = index++ == 0;
        if (first && (sub.size() < 2 || sub.size() > 3 || !std::all_of(sub.begin(), sub.end(), is_alpha))) return false;
        if (!first && (sub.empty() || sub.size() > 8 || !std::all_of(sub.begin(), sub.end(), is_alnum))) return false;
        if (end == std::string_view::npos) return true;
        tag.remove_prefix(end + 1);
    }
}

std::string normalise(std::string_view tag) {
    std::string out(tag);
    for (auto& c : out) c = c == '_' ? '-' : lower(c);
    return out;
}

// Expects a normalised tag, since only '-' ends the language: "pt-br" gives "pt", while "pt_BR"
// would come back whole.
std::string_view language_of(std::string_view tag) { return tag.substr(0, tag.find('-')); }

}  // namespace

std::string_view native_bundle(std::size_t index) {
    if (index >= LOCALE_TABLE.size()) return {};
    for (const auto& f : embedded::native_bundles()) {
        if (f.path == LOCALE_TABLE[index])
            return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
    }
    return {};
}

void flatten(const std::string& prefix, const nlohmann::json& value, Table& map) {
    if (value.is_string()) {
        map[prefix] = value.get<std::string>();
        return;
    }
    if (!value.is_object()) return;
    // Members in ascending byte order of their names.
    std::map<std::string, const nlohmann::json*> members;
    for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = &it.value();
    // The sorted order settles clashes: in {"a":{"b":"1"},"a.b":"2"} both members lead to the key
    // a.b, "a" is visited first, and "2" stays.
    for (const auto& [name, member] : members) flatten(prefix.empty() ? name : prefix + "." + name, *member, map);
}

std::vector<Table> build_tables(const std::vector<std::string_view>& bundles) {
    std::vector<Table> out;
    for (auto text : bundles) {
        Table map;
        auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_discarded()) flatten("", doc, map);
        // Added even when parsing failed, as an empty map, so that the languages after it keep
        // their index.
        out.push_back(std::move(map));
    }
    return out;
}

const std::vector<Table>& tables() {
    static const std::vector<Table> built = [] {
        std::vector<std::string_view> texts;
        for (std::size_t i = 0; i < LOCALE_TABLE.size(); ++i) texts.push_back(native_bundle(i));
        return build_tables(texts);
    }();
    return built;
}

// The returned view points into tables or is key itself, so it is valid only as long as they are;
// t returns a copy instead.
std::string_view lookup(const std::vector<Table>& tables, std::size_t index, std::string_view key) {
    const std::string k(key);
    if (index < tables.size()) {
        if (auto it = tables[index].find(k); it != tables[index].end()) return it->second;
    }
    if (!tables.empty()) {
        if (auto it = tables[0].find(k); it != tables[0].end()) return it->second;
    }
    return key;
}

std::size_t resolve(std::string_view tag) {
    tag = trim(tag);
    if (tag.size() < 2 || tag.size() > 35 || !well_formed(tag)) return 0;
    const std::string norm = normalise(tag);
    for (std::size_t i = 0; i < LOCALE_TABLE.size(); ++i) {
        if (normalise(LOCALE_TABLE[i]) == norm) return i;
    }
    // Without a full match the first entry of the same language wins: "zh-TW" gives zh-CN at index
    // 6, and "pt" gives pt-BR at 3.
    const auto lang = language_of(norm);
    for (std::size_t i = 0; i < LOCALE_TABLE.size(); ++i) {
        if (language_of(normalise(LOCALE_TABLE[i])) == lang) return i;
    }
    return 0;
}

std::size_t current() { return CURRENT.load(std::memory_order_relaxed); }
void set_current(std::size_t index) { CURRENT.store(index, std::memory_order_relaxed); }

std::string t(std::string_view key) { return std::string(lookup(tables(), current(), key)); }

// A value goes in as a unit of its own direction, between U+2068 FIRST STRONG
// ISOLATE and U+2069 POP DIRECTIONAL ISOLATE: a path or an English system
// error keeps its order inside an Arabic text, and the text around it keeps
// its own, whatever characters the value begins or ends with.
constexpr std::string_view first_strong_isolate = "\xE2\x81\xA8";
constexpr std::string_view pop_directional_isolate = "\xE2\x81\xA9";

std::string substitute(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    for (const auto& [name, value] : pairs) {
        const std::string marker = "{" + std::string(name) + "}";
        std::string out;
        std::size_t from = 0;
        // The search goes on behind the marker in the old text, not in what was inserted, so a
        // value that contains its own marker cannot make this loop endless.
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
            out.append(text, from, at - from).append(first_strong_isolate).append(value).append(pop_directional_isolate);
            from = at + marker.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

std::string tv(std::string_view key, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    return substitute(t(key), pairs);
}

std::string plain(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // npos is the largest size_t, so min picks the nearer mark and yields npos only when
        // neither is left; substr then takes the whole rest.
        const auto at = std::min(text.find(first_strong_isolate), text.find(pop_directional_isolate));
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + first_strong_isolate.size());  // both marks are three bytes
    }
    return out;
}

}  // namespace i18n
