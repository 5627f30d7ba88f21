// Update rules: version order, the build's keys, strict Base64, the refusal
// rules on an offered update, and the minisign check against fixtures signed
// by an independent implementation (tests/tools/minisign_sign.py).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/update_policy.h"
#include "app/updater.h"

namespace {

// Bytes come back unchanged because the stream is binary. A file that cannot be opened gives an
// empty string instead of an error, so a test that relies on a refusal has to check for emptiness
// first.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string b64(std::string_view in) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Without the cast, a byte such as 0xff would be sign-extended where char is signed. The
        // high bits of n would then be set and n >> 18 would index past the 64 characters. The
        // "\xff\xfe" case in PolicyRules depends on this.
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        // Each group of 24 bits gives four characters of 6 bits. For the single byte "a" (97), n
        // is 97 << 16: the first index is 97 >> 2 = 24 (Y), the second is (97 & 3) << 4 = 16 (Q),
        // and both missing bytes become padding, giving "YQ==".
        out += abc[n >> 18];
        out += abc[(n >> 12) & 63];
        out += i + 1 < in.size() ? abc[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? abc[n & 63] : '=';
    }
    return out;
}

// A signature file with the given trusted comment (the policy checks no keys).
std::string signature_file(const std::string& comment, std::string_view alg = "ED") {
    // Minisign's signature line holds a 2-byte algorithm, an 8-byte key id and a 64-byte
    // signature. The 72 filler bytes stand for the last two, so only the algorithm matters here.
    const std::string bin = std::string(alg) + std::string(72, 'x');
    // The comment goes in unchanged, so a tab within it separates fields. The last line has the
    // 64-byte length of minisign's global signature.
    return "untrusted comment: x\n" + b64(bin) + "\ntrusted comment: " + comment + "\n" + b64(std::string(64, 'g')) + "\n";
}

TEST(UpdatePolicy, IsNewer) {
    struct Case { const char* current; const char* candidate; bool newer; };
    // Build metadata takes part in the order expected here, although SemVer precedence ignores it:
    // 1.2.3 comes before 1.2.3+b. A malformed version on either side gives false, as does a number
    // of 2^64, one above the largest that fits in 64 bits.
    const Case cases[] = {
        {"1.2.3", "1.2.4", true},        {"1.2.3", "1.2.3", false},       {"1.2.4", "1.2.3", false},
        {" v1.2.3 ", "vv1.2.4", true},   {"1.2.3", "V1.2.4", false},      {"1.2.3", "v 1.2.4", false},
        {"1.2.3", "1.3", false},         {"1.2.3-rc.1", "1.2.3", true},   {"1.2.3-alpha", "1.2.3-alpha.1", true},
        {"1.2.3-2", "1.2.3-10", true},   {"1.2.3-beta", "1.2.3-alpha", false}, {"1.2.3-1", "1.2.3-a", true},
        {"1.2.3+a", "1.2.3+b", true},    {"1.2.3", "1.2.3+b", true},      {"1.2.3+b", "1.2.3", false},
        {"1.2.3+01", "1.2.3+1", false},  {"1.2.3+1", "1.2.3+01", true},   {"1.2.3+2", "1.2.3+10", true},
        {"1.2.3+a", "1.2.3+a.b", true},  {"01.2.3", "1.2.4", false},      {"1.2.3", "18446744073709551616.0.0", false},
        {"1.2.3", "18446744073709551615.0.0", true}, {"1.2.3", "1.2.4-01", false}, {"0.2.1", "0.2.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.candidate);
        EXPECT_EQ(update_policy::is_newer(c.current, c.candidate), c.newer);
    }
}

TEST(Updater, ChannelKeysAndInfo) {
    // Entries that are empty after trimming are dropped, so a list of separators alone gives no
    // keys.
    EXPECT_EQ(updater::channel_pubkeys(" , ,,"), std::vector<std::string>{});
    EXPECT_EQ(updater::channel_pubkeys("  k1 ,\tk2  "), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(updater::channel_pubkeys().size(), 1u);
    // The exact text ties this test to a release-channel build that is not a dev build.
    EXPECT_EQ(updater::info().dump(), R"({"channel":"release","dev_build":false})");
}

TEST(Updater, StrictBase64) {
    struct Case { const char* text; const char* want; };  // want null: refused
    // Leftover bits must be zero, so each value has one spelling. In "YR==" the R is 17 (010001);
    // its low four bits belong to no byte and are not zero, so the text is refused although "YQ=="
    // is accepted.
    const Case cases[] = {
        {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"},
        {"YQ", nullptr}, {"YR==", nullptr}, {"YWJ=", nullptr}, {"Y===", nullptr}, {"YQ=a", nullptr},
        {"YW Jj", nullptr}, {"YWJj\n", nullptr}, {"YW-j", nullptr}, {"=YWJ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = updater::b64_decode_strict(c.text);
        // This has to be an assertion that stops the test, since *r is read below.
        ASSERT_EQ(r.has_value(), c.want != nullptr);
        if (c.want) {
            EXPECT_EQ(*r, c.want);
        }
    }
}

TEST(Updater, PolicyRules) {
    // A signature's timestamp must be later than this value: 1800000001 passes and 1800000000
    // itself is refused.
    constexpr std::uint64_t build = 1800000000;
    const std::string ok_comment = "timestamp:1800000001\tfile:x.tar\tversion:0.2.2";
    // An empty detail means that the update is accepted; otherwise the whole message must match.
    struct Case { const char* name; std::string announced; std::string signature; std::optional<std::string> detail; };
    // The order of the rules shows in the messages: "not newer, broken signature" gets the version
    // refusal, so that check comes before the signature is decoded. Repeated fields differ: a
    // later good version replaces an earlier one, while a bad timestamp after a good one refuses
    // the update.
    const Case cases[] = {
        {"passes", "0.2.2", b64(signature_file(ok_comment)), std::nullopt},
        {"Ed form passes", "0.2.2", b64(signature_file(ok_comment, "Ed")), std::nullopt},
        {"blanks around the Base64", "0.2.2", " " + b64(signature_file(ok_comment)) + "\n", std::nullopt},
        {"not newer, broken signature", "0.2.1", "!!", "update 0.2.1 is not newer than 0.2.1: refused (no downgrades)"},
        {"not base64", "0.2.2", "!!", "signature is not base64"},
        {"not UTF-8", "0.2.2", b64("\xff\xfe"), "signature is not UTF-8"},
        {"three lines", "0.2.2", b64("a\nb\nc\n"), "signature: Invalid encoding in minisign data"},
        {"other algorithm", "0.2.2", b64(signature_file(ok_comment, "EX")),
         "signature: This signature algorithm is not supported by this implementation"},
        {"no version", "0.2.2", b64(signature_file("timestamp:1800000001\tfile:x")),
         "the update's signature does not name its version: refused"},
        {"blank separated", "0.2.2", b64(signature_file("timestamp:1800000001 version:0.2.2")),
         "the update's signature does not name its version: refused"},
        {"other version", "0.2.2", b64(signature_file("timestamp:1800000001\tversion:0.2.3")),
         "the endpoint announces 0.2.2 but the signature is for 0.2.3: refused (rollback)"},
        {"build metadata added", "0.2.2", b64(signature_file("timestamp:1800000001\tversion:0.2.2+b")),
         "the endpoint announces 0.2.2 but the signature is for 0.2.2+b: refused (rollback)"},
        {"v and blanks", "0.2.2", b64(signature_file("timestamp:1800000001\tversion: v0.2.2")), std::nullopt},
        {"last version wins", "0.2.2", b64(signature_file("version:0.2.3\ttimestamp:1800000001\tversion:0.2.2")),
         std::nullopt},
        {"no timestamp", "0.2.2", b64(signature_file("version:0.2.2")), "the update's signature has no timestamp: refused"},
        {"bad timestamp after good", "0.2.2", b64(signature_file("timestamp:1800000001\ttimestamp:-5\tversion:0.2.2")),
         "the update's signature has no timestamp: refused"},
        {"timestamp overflow", "0.2.2", b64(signature_file("timestamp:18446744073709551616\tversion:0.2.2")),
         "the update's signature has no timestamp: refused"},
        {"timestamp with plus and blanks", "0.2.2", b64(signature_file("timestamp: +1800000001 \tversion:0.2.2")),
         std::nullopt},
        {"signed at build time", "0.2.2", b64(signature_file("timestamp:1800000000\tversion:0.2.2")),
         "the update was signed at 1800000000, before this build (1800000000): refused (rollback)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const updater::OfferedUpdate u{"0.2.1", c.announced, c.signature, std::nullopt, ""};
        EXPECT_EQ(updater::policy_detail(u, build), c.detail);
    }
    // The empty signature does not matter, because the version rule refuses first.
    const updater::OfferedUpdate old{"0.2.1", "0.2.1", "", std::nullopt, ""};
    // U+2068 and U+2069 isolate the inserted detail, so its text direction cannot disturb the
    // sentence around it.
    EXPECT_EQ(updater::policy(old),
              "The update was refused: \u2068update 0.2.1 is not newer than 0.2.1: refused (no downgrades)\u2069");
}

TEST(Updater, MinisignVerification) {
    const std::string key = fixture("tests/fixtures/test-operator/app-update.pub.b64");
    const std::string data = fixture("tests/app/fixtures/update/package.bin");
    // The span only views the string's memory, so data must outlive it and stay unmodified.
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    struct Case { const char* file; const char* announced; bool ok; };
    const Case cases[] = {
        {"good-ED", "0.2.2", true},          {"good-Ed", "0.2.2", true},       {"good-ED", "v0.2.2", true},
        {"v-version", "0.2.2", true},        {"good-ED", "0.2.3", false},      {"other-key", "0.2.2", false},
        {"other-key-same-id", "0.2.2", false}, {"tampered-comment", "0.2.2", false},
        {"blank-version", "0.2.2", false},   {"two-versions", "0.2.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string sig = fixture("tests/app/fixtures/update/" + std::string(c.file) + ".minisig");
        // A missing fixture reads as empty and would be refused, letting the cases that expect a
        // refusal pass without testing anything.
        ASSERT_FALSE(sig.empty());
        auto r = updater::verify(key, sig, bytes, c.announced);
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    }
    // One byte of the package changed.
    std::string tampered = data;
    // Flipping one bit changes the byte whatever its value was, and the length stays the same.
    tampered[5] ^= 1;
    const auto tb = std::span(reinterpret_cast<const unsigned char*>(tampered.data()), tampered.size());
    // Both forms are tried because they sign different input: ED signs a BLAKE2b hash of the
    // package, Ed the package itself.
    EXPECT_FALSE(updater::verify(key, fixture("tests/app/fixtures/update/good-ED.minisig"), tb, "0.2.2").ok());
    EXPECT_FALSE(updater::verify(key, fixture("tests/app/fixtures/update/good-Ed.minisig"), tb, "0.2.2").ok());
}

}  // namespace
