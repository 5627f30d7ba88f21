// Hex helpers for the protocol library's tests and tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/check.h"

namespace quor_test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        const int v = nibble(c);
        QUOR_CHECK(v >= 0);
        // hi holds the waiting high nibble, and -1, which no digit can give, means none is
        // waiting. Spaces are skipped even inside a pair, so "4 1" gives the single byte 0x41.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // An odd number of digits leaves a nibble waiting, so "abc" fails here.
    QUOR_CHECK(hi < 0);
    return out;
}

template <typename Bytes>
std::string to_hex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        // The cast comes before the shift: a negative char would otherwise give a negative index
        // into digits.
        out.push_back(digits[static_cast<std::uint8_t>(c) >> 4]);
        out.push_back(digits[static_cast<std::uint8_t>(c) & 15]);
    }
    return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace quor_test
