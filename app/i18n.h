// quor-app's message catalogue: the texts its native side shows (tray, agent
// errors, link refusals, update errors) in twelve languages, with English as
// the fallback and the key itself when even English lacks it. The tables are
// built once on first use and then read without a lock from any thread; the
// current language is one atomic word.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace i18n {

// The languages in table order; index 0 (English) is the fallback.
inline constexpr std::array<std::string_view, 12> LOCALE_TABLE = {
    "en", "tr", "es", "pt-BR", "fr", "de", "zh-CN", "ja", "ko", "hi", "id", "ar"};

using Table = std::unordered_map<std::string, std::string>;

// One map of message key to text per language, in LOCALE_TABLE order. A
// bundle that is not valid JSON gives an empty map (its keys show English).
const std::vector<Table>& tables();

// Parses the given bundle texts the same way tables() does (tests).
std::vector<Table> build_tables(const std::vector<std::string_view>& bundles);

// The native bundle text of a language (JSON), as compiled in.
std::string_view native_bundle(std::size_t index);

// Adds the string leaves of value to map under dotted keys ("error.link.invalid").
// Numbers, booleans, null and arrays add nothing; a later key replaces an earlier one.
void flatten(const std::string& prefix, const nlohmann::json& value, Table& map);

// The text for key in language index, else in English, else key itself.
std::string_view lookup(const std::vector<Table>& tables, std::size_t index, std::string_view key);

// The LOCALE_TABLE index for a language tag such as "pt_BR" or "zh-Hant-TW";
// 0 for anything unusable. Never fails.
std::size_t resolve(std::string_view tag);

// The current language (0 at start) and its change by the window.
std::size_t current();
void set_current(std::size_t index);

// The message for key in the current language.
std::string t(std::string_view key);

// The same, with every "{name}" marker replaced by value, pair by pair in
// order (a later pair also acts on text an earlier pair inserted). Each value
// is inserted between U+2068 and U+2069 (first strong isolate, pop directional
// isolate), so that it keeps its own direction in every language.
std::string tv(std::string_view key, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The replacement step of tv on a given text (tests).
std::string substitute(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// text without any U+2068 or U+2069, for standard error and logs: a terminal
// shows the line in its own order anyway, and a path copied from it must name
// the file without invisible characters. The window and the notifications
// keep tv's texts as they are.
std::string plain(std::string_view text);

}  // namespace i18n
