// Hex helpers for the frame tests and tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor_test {

// Lowercase hex of the bytes.
inline std::string to_hex(const std::vector<std::uint8_t>& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto x : b) {
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

// Bytes of a hex text; spaces between digits are allowed ("08 01 5a00").
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::string digits;
    for (const char c : hex) {
        if (c != ' ') digits += c;
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace quor_test
