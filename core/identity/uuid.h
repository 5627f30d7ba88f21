// Reading a UUID text: the hyphenated 36-character form or the 32-digit
// form, hexadecimal digits in any letter case. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quor_core::uuid {

inline std::optional<std::array<std::uint8_t, 16>> parse(std::string_view text) {
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::nullopt;
            continue;
        }
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return std::nullopt;
        out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] << 4 | v);
        ++nibble;
    }
    return out;
}

}  // namespace quor_core::uuid
