/*
 * Copies the process's environment block into a map and answers lookups from that copy. Encoding
 * is checked when a value is asked for, not when it is stored, so a variable that is not UTF-8 is
 * kept but reads as unset.
 */
#include "core/env.h"

#include <cstdint>

extern char** environ;

namespace quor_core {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        // Continuation bytes (0x80 to 0xBF) cannot lead, and 0xC0 and 0xC1 could only start
        // overlong forms, so two-byte sequences need no check further down.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut off by the end is malformed; this also keeps s[i + k] in bounds.
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<std::uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

Env Env::from_process() {
    Env env;
    auto& vars = env.vars_;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // The first definition wins, as getenv(3) would see it.
        vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::optional<std::string> Env::utf8(std::string_view name) const {
    const auto it = vars_.find(name);
    if (it == vars_.end() || !valid_utf8(it->second)) return std::nullopt;
    return it->second;
}

}  // namespace quor_core
