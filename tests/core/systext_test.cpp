/*
 * Checks the text helpers on raw bytes: lossy UTF-8 decoding, trimming, lower-casing and reading
 * unsigned decimals. Inputs are written as byte escapes, so the result does not depend on the
 * encoding of the source.
 */
#include "core/systext.h"

#include <gtest/gtest.h>

namespace {

namespace systext = quor::systext;

// A cut but well-begun sequence such as E2 82 gives one replacement character. In ED A0 80 the
// second byte can't follow the first, so each of the three bytes is replaced by itself.
TEST(SysText, LossyDecodingReplacesEachMaximalInvalidPart) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"valid mixed", "eth0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "eth0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a\xEF\xBF\xBDz"},
        {"truncated three-byte sequence", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
        {"overlong two-byte", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut at the end", "ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(systext::utf8_lossy(c.in), c.out);
        // Text is valid exactly when lossy decoding leaves it unchanged, so one table serves both
        // functions.
        EXPECT_EQ(systext::valid_utf8(c.in), c.in == c.out);
    }
}

TEST(SysText, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(systext::trim(" \t\n\r\v\fABC123 \n"), "ABC123");
    EXPECT_EQ(systext::trim("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");  // U+00A0, U+3000, U+2028
    EXPECT_EQ(systext::trim("\xE2\x80\x8Bz"), "\xE2\x80\x8Bz");  // U+200B is not white space
    // The explicit length keeps the NUL bytes, which are not white space and must survive.
    EXPECT_EQ(systext::trim(std::string("\0a\0", 3)), std::string("\0a\0", 3));
    EXPECT_EQ(systext::trim("   "), "");
}

TEST(SysText, LowerCase) {
    EXPECT_EQ(systext::lower("VMware Virtual Platform"), "vmware virtual platform");
    // Sigma at the end of a word becomes CF 82, not the usual CF 83, so lower must look at
    // neighbouring letters.
    EXPECT_EQ(systext::lower("\xC3\x84RGER \xCE\x91\xCE\xA3"), "\xC3\xA4rger \xCE\xB1\xCF\x82");  // final sigma
    EXPECT_EQ(systext::lower("\xE2\x84\xAA"), "k");                                // Kelvin sign
}

TEST(SysText, UnsignedDecimal) {
    struct Case {
        const char* in;
        std::uint64_t max;
        std::optional<std::uint64_t> out;
    };
    // The limit is inclusive, and one leading plus and leading zeros are accepted. The last row is
    // 2^64, which must be refused rather than wrap to 0.
    const Case cases[] = {
        {"0", 255, 0},       {"255", 255, 255},   {"256", 255, std::nullopt}, {"+7", 255, 7},
        {"+", 255, std::nullopt}, {"", 255, std::nullopt}, {"-1", 255, std::nullopt}, {"1 ", 255, std::nullopt},
        {"0x10", 255, std::nullopt}, {"0007", 255, 7},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(systext::parse_unsigned(c.in, c.max), c.out);
    }
}

}  // namespace
