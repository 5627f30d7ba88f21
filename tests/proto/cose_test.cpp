/*
 * Tests signing, parsing and verifying of COSE_Sign1 objects, both with objects made by sign1()
 * and with ones assembled by hand. The path is claims to canonical payload, to a signature over
 * the protected header and payload, to tagged bytes, then back through parse_sign1() and verify().
 * Parsing checks form and claims type but not the signature, so a parsed object means nothing
 * until verify() is called with a key. The tests share one key pair, generated on first use.
 */
#include "proto/cose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/keys.h"
#include "tests/proto/hex.h"

namespace {

using quor_proto::Bytes;
using quor_proto::CborValue;
using quor_proto::Error;
using quor_proto::MapBuilder;
using quor_proto::SoftwareKey;
using quor_test::bytes_of;
using quor_test::from_hex;
using quor_test::to_hex;
namespace cbor = quor_proto::cbor;
namespace cose = quor_proto::cose;

constexpr const char* test_type = "quor/test/v1";
// Serves below both as the minuend in n - s and as the smallest scalar that is too large, since r
// and s must lie in 1 to n - 1.
const char* order_n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// The key differs from run to run, so the tests compare layouts and relations between objects
// instead of fixed signature bytes.
const SoftwareKey& signing_key() {
    static const SoftwareKey key = SoftwareKey::generate();
    return key;
}

// Entries are deliberately not in canonical order, which is n, s, type. Encoded, the map takes 1 +
// 3 + 4 + 5 + 13 = 26 bytes.
CborValue claims() { return MapBuilder().text("type", test_type).uint("n", 1).text("s", "x").build(); }

// A tagged four-element array from its parts, encoded canonically.
Bytes assemble(const CborValue& protected_header, const CborValue& unprotected, const CborValue& payload,
               const CborValue& signature, std::uint64_t tag = 18) {
    // Canonical encoding applies to this outer array. Whatever sits inside a byte string is copied
    // as it is, which is how the refusal table smuggles in badly encoded headers and payloads.
    return cbor::encode_canonical(
        CborValue::tag(tag, CborValue::array({protected_header, unprotected, payload, signature})));
}

CborValue bstr(const Bytes& b) { return CborValue::bytes(b); }
// Wraps raw bytes without encoding them again, so misordered or duplicate keys survive.
CborValue bstr_hex(const std::string& hex) { return CborValue::bytes(from_hex(hex)); }

// Protected header {1: -7, 4: "kid"} and variants, as canonical bytes.
Bytes header(CborValue::Map m) { return cbor::encode_canonical(CborValue::map(std::move(m))); }
// Encodes to a2 01 26 04 43 6b 69 64. The 26 is -7: a negative number is stored as -1 minus its
// value, here 6, on top of 0x20.
CborValue::Map good_header() {
    return {{CborValue::uint(1), CborValue::integer(-7)}, {CborValue::uint(4), CborValue::bytes(bytes_of("kid"))}};
}

TEST(Cose, SignedLayoutWithDeviceKeyId) {
    const auto& key = signing_key();
    const auto obj = cose::sign1(claims(), key).value();
    const auto payload = cbor::encode_canonical(claims());
    // From 24 bytes on, a length needs the two-byte form 58 xx, and from 256 a longer one. The
    // fixed offsets below hold only between those bounds.
    ASSERT_GE(payload.size(), 24u);
    ASSERT_LT(payload.size(), 256u);
    const std::string got = to_hex(obj);
    // Ten bytes: d2 is tag 18, 84 an array of four, 5834 a protected header of 52 bytes. In it, a2
    // 01 26 is a two-entry map beginning 1: -7, and 04 58 2e starts a key id of 46 bytes, hence
    // the 92 hex digits next.
    EXPECT_EQ(got.substr(0, 20), "d2845834a2012604582e");
    EXPECT_EQ(got.substr(20, 92), to_hex(bytes_of(key.device_key_id())));
    // a0 is the empty unprotected map, and 58 with one length byte opens the payload, 581a for 26
    // bytes.
    EXPECT_EQ(got.substr(112, 6), "a058" + to_hex(Bytes{static_cast<std::uint8_t>(payload.size())}));
    EXPECT_EQ(got.substr(118, payload.size() * 2), to_hex(payload));
    EXPECT_EQ(got.substr(118 + payload.size() * 2, 4), "5840");
    // 59 bytes come before the payload: 1 tag, 1 array, 2 + 52 protected header, 1 empty map, 2
    // payload length. The signature adds 2 + 64, so 26 bytes of payload make 151.
    EXPECT_EQ(obj.size(), 59 + payload.size() + 2 + 64);

    const auto parsed = cose::parse_sign1(obj, test_type).value();
    EXPECT_EQ(parsed.kid, key.device_key_id());
    EXPECT_EQ(parsed.payload, payload);
    // Parsed claims come back in encoded order, so the expected value has to be canonicalized
    // before comparing.
    EXPECT_EQ(parsed.claims, cbor::canonicalize(claims()));
    EXPECT_TRUE(parsed.verify(key.public_key()));
    EXPECT_EQ(parsed.verify(SoftwareKey::generate().public_key()).error(), Error::bad_signature());
}

TEST(Cose, EntryOrderDoesNotChangeTheBytes) {
    const auto a = MapBuilder().text("type", test_type).uint("n", 1).text("s", "x").build();
    const auto b = MapBuilder().text("s", "x").uint("n", 1).text("type", test_type).build();
    // Equal bytes need more than sorted keys: the signature itself must be deterministic, since a
    // random nonce would make two signatures over the same message differ.
    EXPECT_EQ(cose::sign1(a, signing_key()).value(), cose::sign1(b, signing_key()).value());
    // The signed message is an array of four: the text Signature1, the protected header (43
    // a10126), an empty byte string (40) for external data, and the payload (41 a0).
    EXPECT_EQ(to_hex(cose::sig_structure(from_hex("a10126"), from_hex("a0"))), "846a5369676e61747572653143a101264041a0");
}

TEST(Cose, ParseRefusals) {
    const auto payload = bstr(cbor::encode_canonical(claims()));
    const auto prot = bstr(header(good_header()));
    // Not a real signature. Parsing looks at its length alone, which is why the good object at the
    // end of this test still parses.
    const auto sig = bstr(Bytes(64, 1));
    const auto empty = CborValue::map({});
    auto hdr = [](std::initializer_list<std::pair<CborValue, CborValue>> entries) {
        return bstr(header(CborValue::Map(entries)));
    };
    const auto kid = CborValue::bytes(bytes_of("kid"));
    const auto malformed = [](const char* r) { return Error::malformed(r); };
    auto good = assemble(prot, empty, payload, sig);
    auto with_trailing = good;
    with_trailing.push_back(0);
    struct Case { const char* name; Bytes bytes; Error error; };
    // Entries differ from the good object in one place, except where the order of checks is the
    // point: the 63-byte signature comes with an empty protected header, and the length must be
    // reported first. Header and payload faults that the canonical encoder would repair are given
    // as raw hex; a2617402617301, for instance, is t before s.
    const Case cases[] = {
        {"trailing byte", with_trailing, malformed("trailing bytes after CBOR item")},
        {"untagged", cbor::encode_canonical(CborValue::array({prot, empty, payload, sig})),
         malformed("not a tagged COSE_Sign1")},
        {"tag 17", assemble(prot, empty, payload, sig, 17), malformed("not a tagged COSE_Sign1")},
        {"tag 98", assemble(prot, empty, payload, sig, 98), malformed("not a tagged COSE_Sign1")},
        {"three elements", cbor::encode_canonical(CborValue::tag(18, CborValue::array({prot, empty, payload}))),
         malformed("bad COSE_Sign1 structure")},
        {"protected as text", assemble(CborValue::text("x"), empty, payload, sig), malformed("bad COSE_Sign1 field types")},
        {"signature as array", assemble(prot, empty, payload, CborValue::array({})),
         malformed("bad COSE_Sign1 field types")},
        {"unprotected kid", assemble(prot, CborValue::map({{CborValue::uint(4), kid}}), payload, sig),
         malformed("unprotected header must be empty")},
        {"unprotected empty array", assemble(prot, CborValue::array({}), payload, sig),
         malformed("unprotected header must be empty")},
        {"63-byte signature before a broken header", assemble(bstr({}), empty, payload, bstr(Bytes(63, 1))),
         malformed("bad signature length")},
        {"65-byte signature", assemble(prot, empty, payload, bstr(Bytes(65, 1))), malformed("bad signature length")},
        {"empty protected header", assemble(bstr({}), empty, payload, sig), malformed("not CBOR")},
        {"protected header an array", assemble(bstr_hex("80"), empty, payload, sig),
         malformed("protected header must be a map")},
        {"alg alone", assemble(hdr({{CborValue::uint(1), CborValue::integer(-7)}}), empty, payload, sig),
         malformed("unexpected header parameters")},
        {"third parameter",
         assemble(hdr({{CborValue::uint(1), CborValue::integer(-7)}, {CborValue::uint(4), kid},
                       {CborValue::uint(5), kid}}),
                  empty, payload, sig),
         malformed("unexpected header parameters")},
        {"kid as text",
         assemble(hdr({{CborValue::uint(1), CborValue::integer(-7)}, {CborValue::uint(4), CborValue::text("kid")}}),
                  empty, payload, sig),
         malformed("unexpected header parameters")},
        {"label 4 as a text key",
         assemble(hdr({{CborValue::uint(1), CborValue::integer(-7)}, {CborValue::text("4"), kid}}), empty, payload,
                  sig),
         malformed("unexpected header parameters")},
        {"EdDSA", assemble(hdr({{CborValue::uint(1), CborValue::integer(-8)}, {CborValue::uint(4), kid}}), empty,
                           payload, sig),
         malformed("unsupported alg")},
        {"alg 7", assemble(hdr({{CborValue::uint(1), CborValue::uint(7)}, {CborValue::uint(4), kid}}), empty,
                           payload, sig),
         malformed("unsupported alg")},
        {"label 4 before label 1", assemble(bstr_hex("a204436b69640126"), empty, payload, sig),
         malformed("non-deterministic CBOR encoding")},
        {"duplicate label", assemble(bstr_hex("a201260126"), empty, payload, sig), malformed("duplicate map keys")},
        {"kid not UTF-8",
         assemble(hdr({{CborValue::uint(1), CborValue::integer(-7)}, {CborValue::uint(4), bstr_hex("c0af")}}), empty,
                  payload, sig),
         malformed("kid not UTF-8")},
        {"payload not a map", assemble(prot, empty, bstr_hex("80"), sig), malformed("claims must be a map")},
        {"payload out of order", assemble(prot, empty, bstr_hex("a2617402617301"), sig),
         malformed("non-deterministic CBOR encoding")},
        {"payload with a trailing byte", assemble(prot, empty, bstr_hex("a000"), sig),
         malformed("non-deterministic CBOR encoding")},
        {"another kind", assemble(prot, empty, bstr(cbor::encode_canonical(MapBuilder().text("type", "quor/x/v1").build())),
                                  sig),
         Error::wrong_type()},
        {"type an integer", assemble(prot, empty, bstr(cbor::encode_canonical(MapBuilder().uint("type", 1).build())), sig),
         Error::wrong_type()},
        {"no type", assemble(prot, empty, bstr_hex("a0"), sig), Error::wrong_type()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = cose::parse_sign1(c.bytes, test_type);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // The control: the object that the cases vary is accepted, so a refusal above is due to the
    // change and not to the shared parts.
    EXPECT_TRUE(cose::parse_sign1(good, test_type));
}

TEST(Cose, EveryFlippedByteIsCaught) {
    const auto obj = cose::sign1(claims(), signing_key()).value();
    for (std::size_t i = 0; i < obj.size(); ++i) {
        auto bad = obj;
        bad[i] ^= 0x01;
        const auto parsed = cose::parse_sign1(bad, test_type);
        // Many flips break the structure and are refused by the parser. Others still parse, such
        // as x becoming y in the payload, and those must fail at verification.
        if (!parsed) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(parsed->verify(signing_key().public_key()).error(), Error::bad_signature());
    }
}

// a - b for 32-byte big-endian numbers with a >= b.
Bytes sub32(const Bytes& a, const Bytes& b) {
    Bytes out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        // The bytes are widened to int, so v may go below zero. For 0x51 - 0x60 it is -15, stored
        // as 241 with a borrow of 1 for the next byte up. The lowest case, 0 - 255 - 1 = -256,
        // stores 0 and still borrows.
        int v = a[i] - b[i] - borrow;
        borrow = v < 0;
        out[i] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
    }
    return out;
}

TEST(Cose, SignatureScalarRanges) {
    const auto obj = cose::sign1(claims(), signing_key()).value();
    const auto parsed = cose::parse_sign1(obj, test_type).value();
    const Bytes r(parsed.signature.begin(), parsed.signature.begin() + 32);
    const Bytes s(parsed.signature.begin() + 32, parsed.signature.end());
    const Bytes n = from_hex(order_n);
    // Puts a chosen r and s into a copy of the parsed object and calls verify() directly, so the
    // parser's length check plays no part.
    auto with = [&](const Bytes& rr, const Bytes& ss) {
        auto copy = parsed;
        copy.signature = rr;
        copy.signature.insert(copy.signature.end(), ss.begin(), ss.end());
        return copy.verify(signing_key().public_key());
    };
    EXPECT_TRUE(with(r, s));
    // For a valid pair (r, s), the pair (r, n - s) satisfies the same ECDSA equation. A signature
    // is therefore not a unique name for an object.
    EXPECT_TRUE(with(r, sub32(n, s)));  // high s is accepted as it is
    EXPECT_EQ(with(Bytes(32, 0), s).error(), Error::bad_signature());
    EXPECT_EQ(with(r, n).error(), Error::bad_signature());
    EXPECT_EQ(with(n, s).error(), Error::bad_signature());
    EXPECT_EQ(with(r, Bytes(32, 0xff)).error(), Error::bad_signature());
    // The parser would refuse 63 bytes, but the member can be changed afterwards, so verify() has
    // to report a wrong length itself.
    auto short_sig = parsed;
    short_sig.signature.pop_back();
    EXPECT_EQ(short_sig.verify(signing_key().public_key()).error(), Error::bad_signature());
}

// Records the order of calls; fails signing on request.
class ScriptedSigner : public quor_proto::Es256Signer {
public:
    explicit ScriptedSigner(bool fail) : fail_(fail) {}
    std::string kid() const override {
        calls.push_back("kid");
        return "operator key 1";
    }
    quor_proto::Result<Bytes> sign_es256(quor_proto::ByteView message) const override {
        calls.push_back("sign");
        // The call is recorded before this point, so a failed attempt still shows up in calls.
        if (fail_) return Error::signer("key store locked");
        return signing_key().sign(message);
    }
    // Mutable because both overrides are const and still have to record.
    mutable std::vector<std::string> calls;

private:
    bool fail_;
};

TEST(Cose, SignerIsAskedForItsKidFirstAndFailuresPassThrough) {
    ScriptedSigner failing(true);
    EXPECT_EQ(cose::sign1(claims(), failing).error(), Error::signer("key store locked"));
    // The key id is part of the protected header, which the signature covers, so it must be known
    // before signing. The list also shows that a failure isn't retried.
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"kid", "sign"}));

    ScriptedSigner working(false);
    const auto obj = cose::sign1(claims(), working).value();
    const auto parsed = cose::parse_sign1(obj, test_type).value();
    EXPECT_EQ(parsed.kid, "operator key 1");
    // The key id names no known key, yet this succeeds: verify() uses the key it is handed and
    // leaves matching it to the kid to the caller.
    EXPECT_TRUE(parsed.verify(signing_key().public_key()));
}

}  // namespace
