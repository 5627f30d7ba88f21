/*
 * Provides the UTF-8 and Unicode primitives for tokenizing: decoding and encoding code points,
 * classifying them, and normalising or lowercasing whole strings through ICU. Decoding never
 * fails; a malformed byte reads as U+FFFD with length 1, so loops that step by len always advance.
 * The classifiers take code points, not bytes, so text goes through decode_at first. None of the
 * functions keeps state between calls.
 */
#include "runner/backends/hf_tokenizer/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "proto/check.h"

namespace hf_tokenizer::text {

// The index must be below s.size(). For é, bytes C3 A9, the lead byte gives length 2 and the bits
// 3, and (3 << 6) | 0x29 is U+00E9.
Decoded decode_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 1) return {c, 1};
    if (len == 0 || i + len > s.size()) return {0xfffd, 1};
    char32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) return {0xfffd, 1};
        cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, such as C0 80 for zero, along with surrogates and values past the
    // Unicode range. least is indexed by sequence length.
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1};
    return {cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        // U+20AC is written as E2 82 AC: the top 4 bits, then two groups of 6. cp is not checked
        // here, so it must be a valid code point.
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Malformed bytes count as one character each.
    for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
    return n;
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_punctuation(char32_t c) {
    // All ASCII symbols count, including $, + and ~, which Unicode classes as symbols and
    // u_ispunct would refuse.
    if (c < 0x80) return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
                         (c >= 0x7b && c <= 0x7e);
    return u_ispunct(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    // Covers more than decimal digits: letter numbers such as Ⅷ and other numbers such as ½ pass
    // too.
    return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_alphanumeric(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_other(char32_t c) {
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    // Tab and newline are control characters and so return true; a caller that treats them as
    // whitespace has to test for that first.
    return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK)) != 0;
}

bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_cjk_ideograph(char32_t c) {
    // Kana and Hangul lie outside these ranges: U+4E2D is accepted, U+3042 is not.
    return (c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x20000 && c <= 0x2a6df) ||
           (c >= 0x2a700 && c <= 0x2b73f) || (c >= 0x2b740 && c <= 0x2b81f) || (c >= 0x2b920 && c <= 0x2ceaf) ||
           (c >= 0xf900 && c <= 0xfaff) || (c >= 0x2f800 && c <= 0x2fa1f);
}

std::string normalize(Form form, std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (form) {
        // ICU owns these shared instances, so n must not be deleted.
        case Form::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
        case Form::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
        case Form::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
        case Form::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    QUOR_CHECK(U_SUCCESS(status) && n != nullptr);
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString out = n->normalize(in, status);
    QUOR_CHECK(U_SUCCESS(status));
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string lowercase(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the machine's language settings. Lengths can
    // change: İ becomes i plus a combining dot, so byte offsets do not carry over.
    u.toLower(icu::Locale::getRoot());
    std::string result;
    u.toUTF8String(result);
    return result;
}

}  // namespace hf_tokenizer::text
