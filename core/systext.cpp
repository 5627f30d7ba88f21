/*
 * Reads small files and folders and handles their text through one UTF-8 scanner. sequence_at()
 * measures the sequence at an offset, and utf8_lossy() and valid_utf8() walk the text by what it
 * returns. decode_at() and trim() rely on valid input instead of checking it, so read_trimmed()
 * validates before it trims. Failures and refusals come back as empty optionals, without a reason.
 */
#include "core/systext.h"

#include <algorithm>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "proto/sys.h"

namespace quor::systext {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are invalid; `consumed` is then the length of the maximal invalid
// prefix to replace with one U+FFFD.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto b = static_cast<unsigned char>(s[i]);
    consumed = 1;
    if (b < 0x80) return 1;
    std::size_t len = 0;
    // The allowed range of the second byte, narrowed below for four lead bytes: E0 and F0 would
    // otherwise admit overlong forms, ED the surrogates, and F4 values above U+10FFFF. Leads C0,
    // C1 and F5 upwards match no branch and are invalid by themselves.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const auto c = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return 0;
        // Remembers the good part of a sequence that may still break off. For E2 82 41 the second
        // byte fits and consumed becomes 2, then 41 fails: one replacement covers E2 82, and the
        // 41 is read next as an ordinary A.
        consumed = k + 1;
    }
    return len;
}

// Decodes one code point of valid UTF-8 starting at s[i].
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Keeps the payload bits of the lead byte; each following byte adds six. E2 82 AC gives 2,
    // then 0x82, then 0x20AC.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Right only for the lead byte of valid UTF-8; a continuation byte would count as 2.
std::size_t length_from_lead(unsigned char b) {
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path) {
    auto bytes = read_file(path, max_file_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::filesystem::path> out;
    // The error-code forms keep a failure from throwing. Only a failed open gives none; a failure
    // midway keeps the entries gathered so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // Must come before trim(), which decodes without checking. An empty file passes and gives an
    // empty string, not none.
    if (!valid_utf8(text)) return std::nullopt;
    return std::string(trim(text));
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // Only a first estimate: a single bad byte grows to the three bytes of the replacement.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t consumed = 0;
        const std::size_t len = sequence_at(s, i, consumed);
        if (len == 0) {
            out += replacement;
            // consumed is at least 1, so the loop moves on even at a byte that starts nothing.
            i += consumed;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t consumed = 0;
        const std::size_t len = sequence_at(s, i, consumed);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const std::size_t len = length_from_lead(static_cast<unsigned char>(s.front()));
        if (len > s.size() || !is_white_space(decode_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // For text ending in C2 A0, start moves from A0 back to C2, the pair decodes to U+00A0,
        // and both bytes are removed together.
        std::size_t start = s.size() - 1;  // step back over continuation bytes
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(s, start, s.size() - start))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string lower(std::string_view s) {
    // Pure ASCII text needs no ICU and keeps its length.
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Keeps max - digit in the next test from wrapping below zero when max is under 9.
        if (digit > max) return std::nullopt;
        // Tests before multiplying, so value never overflows or passes max. With max 255, "256"
        // reaches value 25 and digit 6, where (255 - 6) / 10 is 24, and is refused; "255" gets 25
        // and passes.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace quor::systext
