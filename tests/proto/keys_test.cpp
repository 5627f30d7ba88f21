/*
 * Checks P-256 key reading, writing and signing against fixed vectors, freshly generated keys and
 * keys written by OpenSSL, along with the base64, hash and time helpers. Many tests start from one
 * fixed key, which rfc_key parses anew on each call, and compare its forms as hex text. For the
 * parsing rules, der and pkcs8 assemble DER as hex, and from_hex turns it into bytes just before
 * the parser sees it, so a case can change one field while the enclosing lengths are worked out
 * again. Refusals are compared with a whole Error value, which makes the message part of the
 * contract.
 */
#include "proto/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "tests/proto/hex.h"

namespace {

using quor_proto::Bytes;
using quor_proto::Error;
using quor_proto::P256PublicKey;
using quor_proto::SoftwareKey;
using quor_test::bytes_of;
using quor_test::from_hex;
using quor_test::to_hex;
namespace keys = quor_proto::keys;

// The P-256 key of RFC 6979 A.2.5, as PKCS#8 written by an independent library.
const char* rfc6979_pkcs8 =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420"
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"
    "a1440342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
const char* rfc6979_spki =
    "3059301306072a8648ce3d020106082a8648ce3d0301070342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e"
    "60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
const char* rfc6979_spki_b64 =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8maQa6elWKLxk8vGyDC1+"
    "n1F3o8KU1EYimQ==";
const char* rfc6979_compressed = "0360fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const char* rfc6979_scalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char* order_n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char* alg_id = "301306072a8648ce3d020106082a8648ce3d030107";

// Minimal DER writing for hand-made test keys (lengths below 128 or 256).
std::string der(const std::string& tag, const std::string& content_hex) {
    // The content is hex text with two digits per byte, so the DER length is half the string's
    // size.
    const std::size_t n = content_hex.size() / 2;
    char len[24];
    // Lengths below 128 fit in one byte; above that, 81 announces one length byte. A content of
    // 135 bytes gives 8187, as at the start of the fixed PKCS#8 key.
    if (n < 128) std::snprintf(len, sizeof len, "%02zx", n);
    else std::snprintf(len, sizeof len, "81%02zx", n);
    return tag + len + content_hex;
}

// A PrivateKeyInfo around an ECPrivateKey with the given pieces.
std::string pkcs8(const std::string& scalar_hex, const std::string& ec_extra = "", const std::string& version = "00",
                  const std::string& alg = alg_id, const std::string& outer_extra = "") {
    // The leading 020101 is the inner structure's own version, the integer 1, and is separate from
    // the version parameter, which goes in the outer sequence. ec_extra and outer_extra are pasted
    // in as complete DER elements, so callers must supply their tags and lengths.
    const auto ec = der("30", "020101" + der("04", scalar_hex) + ec_extra);
    return der("30", der("02", version) + alg + der("04", ec) + outer_extra);
}

SoftwareKey rfc_key() { return std::move(SoftwareKey::from_pkcs8_der(from_hex(rfc6979_pkcs8)).value()); }

TEST(Keys, Rfc6979DeterministicSignatures) {
    const auto key = rfc_key();
    // Comparing with a fixed signature works because the nonce is derived from the key and the
    // message; a random nonce would give new bytes on each run. The result is r followed by s, 32
    // bytes each, with no DER around them.
    EXPECT_EQ(to_hex(key.sign(bytes_of("sample"))),
              "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
              "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    EXPECT_EQ(to_hex(key.sign(bytes_of("test"))),
              "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
              "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
    EXPECT_EQ(to_hex(key.public_key().x()), "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
    EXPECT_EQ(to_hex(key.public_key().y()), "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    EXPECT_TRUE(keys::verify_es256(key.public_key(), bytes_of("sample"), key.sign(bytes_of("sample"))));
    // The message differs from the signed one in its last letter alone, so this fails if
    // verification ignores the message.
    EXPECT_FALSE(keys::verify_es256(key.public_key(), bytes_of("samplf"), key.sign(bytes_of("sample"))));
}

TEST(Keys, FixedLayoutsAndDeviceKeyId) {
    const auto key = rfc_key();
    // The writer must reproduce the vector byte for byte: version 0, the public key included, and
    // no curve parameters in the inner structure.
    EXPECT_EQ(to_hex(key.to_pkcs8_der()), rfc6979_pkcs8);
    EXPECT_EQ(to_hex(keys::spki_der(key.public_key())), rfc6979_spki);
    EXPECT_EQ(keys::b64_decode(rfc6979_spki_b64).value(), from_hex(rfc6979_spki));
    EXPECT_EQ(key.device_key_id(), "dk_Wnp4zKSg9CDZvGK7Zpw8J1njn3I9OuENy-DwgVoH7NQ");
    EXPECT_EQ(key.kid(), key.device_key_id());
}

TEST(Keys, GeneratedKeysRoundTrip) {
    for (int i = 0; i < 4; ++i) {
        const auto key = SoftwareKey::generate();
        const auto der_bytes = key.to_pkcs8_der();
        // 138 is three header bytes (30 81 87) plus 0x87 = 135 bytes of content. Generated keys
        // keep this size because the scalar takes 32 bytes even when its leading bytes are zero.
        ASSERT_EQ(der_bytes.size(), 138u);
        EXPECT_EQ(to_hex(Bytes(der_bytes.begin(), der_bytes.begin() + 8)), "3081870201003013");
        const auto spki = keys::spki_der(key.public_key());
        // 91 is two header bytes plus 0x59 = 89 bytes of content, the size for an uncompressed
        // point.
        ASSERT_EQ(spki.size(), 91u);
        EXPECT_EQ(to_hex(Bytes(spki.begin(), spki.begin() + 4)), "30593013");
        const auto back = SoftwareKey::from_pkcs8_der(der_bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->device_key_id(), key.device_key_id());
        // Signing is deterministic, so equal signatures show that the private scalar survived the
        // trip through DER.
        EXPECT_EQ(back->sign(bytes_of("m")), key.sign(bytes_of("m")));
        const auto& id = key.device_key_id();
        // 46 is the prefix dk_ plus 43 characters, the length of 32 bytes in base64 without
        // padding. The alphabet below has - and _ where standard base64 has + and /.
        ASSERT_EQ(id.size(), 46u);
        EXPECT_EQ(id.substr(0, 3), "dk_");
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
                  std::string::npos);
    }
    // Two fresh keys must differ; a generator with a fixed seed would pass the loop above but fail
    // here.
    EXPECT_NE(SoftwareKey::generate().device_key_id(), SoftwareKey::generate().device_key_id());
}

TEST(Keys, ReadsPkcs8FromOpenSsl) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(pkey, nullptr);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
    unsigned char* der_bytes = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so der_bytes must start as
    // null and be released with OPENSSL_free. The bytes are copied into p8 before that happens.
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der_bytes);
    ASSERT_GT(len, 0);
    const Bytes p8(der_bytes, der_bytes + len);
    unsigned char* spki_bytes = nullptr;
    const int spki_len = i2d_PUBKEY(pkey, &spki_bytes);
    const Bytes spki(spki_bytes, spki_bytes + spki_len);
    OPENSSL_free(der_bytes);
    OPENSSL_free(spki_bytes);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(pkey);

    const auto key = SoftwareKey::from_pkcs8_der(p8);
    ASSERT_TRUE(key);
    EXPECT_EQ(keys::spki_der(key->public_key()), spki);
    // Byte equality means that to_pkcs8_der makes the same choice of optional fields as OpenSSL,
    // not merely that each side can read the other's keys.
    EXPECT_EQ(key->to_pkcs8_der(), p8);
}

TEST(Keys, Pkcs8Rules) {
    const std::string d = rfc6979_scalar;
    // A whole BIT STRING: tag 03, length 0x42 = 66, a zero count of unused bits, then the 65-byte
    // point. Cases that need the outer public key drop the first four digits, tag and length, and
    // wrap the rest under tag 81 instead.
    const std::string pub = "0342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
    const auto other = SoftwareKey::generate();
    // The same BIT STRING layout around a valid point that belongs to a different scalar, so a
    // refusal must come from comparing the point with the private key.
    const std::string other_bits = "034200" + to_hex(other.public_key().sec1_uncompressed());
    const std::string params = der("a0", "06082a8648ce3d030107");
    const std::string p384_alg = "301006072a8648ce3d020106052b81040022";
    // The scalar 1 as 32 bytes. Cutting 16 digits leaves 24 bytes and cutting 18 leaves 23, both
    // still with the value 1, so those two cases differ in length alone and fix the shortest
    // accepted scalar at 24 bytes.
    const std::string one = std::string(62, '0') + "01";
    struct Case { const char* name; std::string hex; bool accepted; };
    const Case cases[] = {
        {"scalar only", pkcs8(d), true},
        {"with parameters and public key", pkcs8(d, params + der("a1", pub)), true},
        {"with compressed public key", pkcs8(d, der("a1", der("03", std::string("00") + rfc6979_compressed))), true},
        {"version 1 with the outer public key", pkcs8(d, "", "01", alg_id, der("81", pub.substr(4))), true},
        {"attributes", pkcs8(d, "", "00", alg_id, der("a0", "")), true},
        {"24-byte scalar", pkcs8(one.substr(16)), true},
        {"23-byte scalar", pkcs8(one.substr(18)), false},
        {"33-byte scalar", pkcs8("00" + d), false},
        {"public key of another scalar", pkcs8(d, der("a1", other_bits)), false},
        {"outer public key of another scalar", pkcs8(d, "", "01", alg_id, der("81", other_bits.substr(4))), false},
        {"outer public key under version 0", pkcs8(d, "", "00", alg_id, der("81", pub.substr(4))), false},
        {"another curve", pkcs8(d, "", "00", p384_alg), false},
        {"parameters of another curve", pkcs8(d, der("a0", "06052b81040022")), false},
        {"version 2", pkcs8(d, "", "02"), false},
        {"scalar zero", pkcs8(std::string(64, '0')), false},
        {"scalar n", pkcs8(order_n), false},
        {"trailing byte", std::string(rfc6979_pkcs8) + "00", false},
        {"trailing byte inside", pkcs8(d, "00"), false},
        {"long-form length that fits the short form", "30813f" + pkcs8(d).substr(4), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = SoftwareKey::from_pkcs8_der(from_hex(c.hex));
        if (c.accepted) {
            ASSERT_TRUE(r) << r.error().text();
            // Cases that hold the fixed scalar must lead to the fixed key's id, whichever optional
            // fields surround it. The 24-byte case holds the scalar 1, so there acceptance alone
            // is checked.
            if (c.hex.find(d) != std::string::npos) {
                EXPECT_EQ(r->device_key_id(), rfc_key().device_key_id());
            }
        } else {
            ASSERT_FALSE(r);
            // Refusals share one message whatever rule was broken, so the trace name is what tells
            // a failing case apart.
            EXPECT_EQ(r.error(), Error::malformed("bad PKCS#8 key"));
        }
    }
}

TEST(Keys, SpkiRules) {
    const std::string spki = rfc6979_spki;
    const auto expected = rfc_key().public_key();
    // A compressed point carries x and the parity of y. The parser must work out y and yield a key
    // equal to the one read from the uncompressed form, with the same id.
    auto compressed = der("30", alg_id + der("03", std::string("00") + rfc6979_compressed));
    const auto c = keys::parse_spki(from_hex(compressed));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, expected);
    EXPECT_EQ(keys::device_key_id(*c), "dk_Wnp4zKSg9CDZvGK7Zpw8J1njn3I9OuENy-DwgVoH7NQ");
    EXPECT_EQ(keys::parse_spki(from_hex(spki)).value(), expected);

    std::string off_curve = spki;
    // Turning the last digit from 9 to 8 lowers y by one while x stays, which moves the point off
    // the curve without touching the DER.
    off_curve[off_curve.size() - 1] = '8';
    std::string hybrid = spki;
    // Digits 52 and 53 are the byte that states the point's form. y ends in 0x99 and is odd, so 07
    // is the matching hybrid form and 06 would not be.
    hybrid.replace(52, 2, "07");  // a valid hybrid point, a form no key of ours uses
    // The compressed point cut to 64 digits has 32 of its 33 bytes, yet der works out matching
    // lengths, so the refusal must come from the point's size and not from broken DER.
    const std::string not_spki[] = {
        spki + "00",
        "3076301006072a8648ce3d020106052b81040022" + spki.substr(42),  // P-384 curve OID
        spki.substr(0, 50) + "01" + spki.substr(52),                  // one unused bit
        off_curve,
        hybrid,
        der("30", alg_id + der("03", "0000")),  // the point at infinity
        der("30", alg_id + der("03", "00" + std::string(rfc6979_compressed).substr(0, 64))),
        "",
        spki.substr(0, spki.size() - 2),
    };
    for (const auto& bad : not_spki) {
        SCOPED_TRACE(bad);
        const auto r = keys::parse_spki(from_hex(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::malformed("not a P-256 SPKI key"));
    }
}

TEST(Keys, Base64) {
    struct Case { const char* text; const char* hex; };
    // White space is trimmed at both ends, and that includes Unicode spaces in UTF-8, such as the
    // no-break space c2 a0 and the line separator e2 80 a8. Text that trims to nothing decodes to
    // no bytes.
    const Case good[] = {
        {"QUJD", "414243"}, {"  QUJD\n", "414243"}, {"QUI=", "4142"}, {"QQ==", "41"}, {"", ""}, {" \t\r\n", ""},
        {"\xc2\xa0QUJD\xe3\x80\x80", "414243"}, {"\xe2\x80\xa8QUJD\xc2\x85", "414243"}, {"+/+/", "fbffbf"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto r = keys::b64_decode(c.text);
        ASSERT_TRUE(r);
        EXPECT_EQ(to_hex(*r), c.hex);
    }
    // Decoding is strict: padding must be present and exact, inner spaces and the - and _ alphabet
    // are refused, and the bits left over before the padding must be zero. QQ== leaves 0000 and
    // gives 0x41, while QR== leaves 0001 and is refused. The zero-width space e2 80 8b does not
    // count as white space.
    const char* bad[] = {"QUJ D", "QUJ", "QUJD=", "QUJ=", "QR==", "Q===", "-_-_", "QU=D", "QQ==QUJD", "QUJD\xe2\x80\x8b",
                         "\xc3\xa9QUJD"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(keys::b64_decode(b).error(), Error::malformed("bad base64"));
    }
    // RFC 4648 section 10, and a round trip over every byte value.
    const Case vectors[] = {{"", ""}, {"Zg==", "66"}, {"Zm8=", "666f"}, {"Zm9v", "666f6f"}, {"Zm9vYg==", "666f6f62"},
                            {"Zm9vYmE=", "666f6f6261"}, {"Zm9vYmFy", "666f6f626172"}};
    for (const auto& c : vectors) {
        const auto bytes = keys::b64_decode(c.text);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(keys::b64_encode(*bytes), c.text);
    }
    Bytes all(256);
    // 256 is 85 groups of three plus one byte, so the round trip also passes through a padded last
    // group.
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(*keys::b64_decode(keys::b64_encode(all)), all);
}

TEST(Keys, UnixMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(quor_proto::unix_ms(epoch), 0u);
    // The result is unsigned, so times before the epoch must become 0; a plain conversion of -1
    // would wrap to a huge number.
    EXPECT_EQ(quor_proto::unix_ms(epoch - milliseconds(1)), 0u);
    EXPECT_EQ(quor_proto::unix_ms(epoch - microseconds(1)), 0u);
    // 1,500,999 microseconds are 1500.999 milliseconds, and the fraction is dropped, not rounded.
    EXPECT_EQ(quor_proto::unix_ms(epoch + microseconds(1'500'999)), 1500u);
    // This depends on the machine's clock being roughly right. It also shows the unit, since a
    // count in seconds would be a thousand times too small.
    EXPECT_GT(quor_proto::now_ms(), 1'700'000'000'000u);
}

TEST(Keys, Sha256) {
    EXPECT_EQ(to_hex(quor_proto::sha256(bytes_of("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
