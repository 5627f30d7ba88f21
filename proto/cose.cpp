/*
 * Builds, takes apart and verifies signed CBOR messages. sign1 encodes header and claims once,
 * signs those exact bytes through sig_structure and wraps them with the signature. parse_sign1
 * goes the other way: envelope, then header, then claims and their type. It keeps the received
 * bytes in Sign1, so verify can rebuild the signed structure without re-encoding header or claims.
 * Parsing comes first because it yields the kid by which a caller can pick the key.
 */
#include "proto/cose.h"

#include "proto/keys.h"

namespace quor_proto {
namespace {

// Format constants of the profile.
constexpr std::uint64_t tag_cose_sign1 = 18;
constexpr std::uint64_t label_alg = 1;
constexpr std::uint64_t label_kid = 4;
constexpr std::uint64_t alg_es256_arg = 6;  // -7 is stored as -1 - 6
// r and s take 32 bytes each.
constexpr std::size_t signature_bytes = 64;
constexpr std::string_view sig_context = "Signature1";

// The sign must be tested too, since a negative number is stored as -1 - arg: -2 has arg 1 and
// would otherwise pass for label 1.
bool is_uint(const CborValue& v, std::uint64_t n) {
    return v.is(CborValue::Kind::integer) && !v.as_integer().negative && v.as_integer().arg == n;
}

// Steps 8 to 11: the protected header map {1: -7, 4: kid bytes}; returns the kid.
Result<std::string> check_protected(const CborValue& header) {
    if (!header.is(CborValue::Kind::map)) return Error::malformed("protected header must be a map");
    const auto& m = header.as_map();
    if (m.size() != 2) return Error::malformed("unexpected header parameters");
    const CborValue* alg = nullptr;
    const CborValue* kid = nullptr;
    // A repeated label cannot slip through: with two entries for alg the size is still 2, but kid
    // stays null and the test after the loop refuses the map.
    for (const auto& [k, v] : m) {
        if (is_uint(k, label_alg) && v.is(CborValue::Kind::integer)) alg = &v;
        else if (is_uint(k, label_kid) && v.is(CborValue::Kind::bytes)) kid = &v;
        else return Error::malformed("unexpected header parameters");
    }
    if (!alg || !kid) return Error::malformed("unexpected header parameters");
    if (!(alg->as_integer().negative && alg->as_integer().arg == alg_es256_arg))
        return Error::malformed("unsupported alg");
    if (!cbor::is_utf8(kid->as_bytes())) return Error::malformed("kid not UTF-8");
    return std::string(kid->as_bytes().begin(), kid->as_bytes().end());
}

// Needs claims to be a map. A missing "type" or one that is not text counts as a mismatch.
bool type_matches(const CborValue& claims, std::string_view expected) {
    for (const auto& [k, v] : claims.as_map()) {
        if (k.is(CborValue::Kind::text) && k.as_text() == "type")
            return v.is(CborValue::Kind::text) && v.as_text() == expected;
    }
    return false;
}

}  // namespace

namespace cose {

Bytes sig_structure(ByteView protected_header, ByteView payload) {
    CborValue::Array a;
    a.push_back(CborValue::text(std::string(sig_context)));
    a.push_back(CborValue::bytes(Bytes(protected_header.begin(), protected_header.end())));
    // The slot for external data stays in place as an empty byte string; dropping it would change
    // the signed bytes.
    a.push_back(CborValue::bytes({}));
    a.push_back(CborValue::bytes(Bytes(payload.begin(), payload.end())));
    return cbor::encode_canonical(CborValue::array(std::move(a)));
}

Result<Bytes> sign1(const CborValue& claims, const Es256Signer& signer) {
    const std::string kid = signer.kid();
    CborValue::Map header;
    header.emplace_back(CborValue::uint(label_alg), CborValue::negative(alg_es256_arg));
    header.emplace_back(CborValue::uint(label_kid), CborValue::bytes(Bytes(kid.begin(), kid.end())));
    Bytes protected_bytes = cbor::encode_canonical(CborValue::map(std::move(header)));
    Bytes payload = cbor::encode_canonical(claims);
    // Signing comes before the moves below, which empty both buffers. A signer failure returns
    // here, before any envelope exists.
    Bytes signature = QUOR_TRY(signer.sign_es256(sig_structure(protected_bytes, payload)));

    CborValue::Array parts;
    parts.push_back(CborValue::bytes(std::move(protected_bytes)));
    parts.push_back(CborValue::map({}));
    parts.push_back(CborValue::bytes(std::move(payload)));
    parts.push_back(CborValue::bytes(std::move(signature)));
    return cbor::encode_canonical(CborValue::tag(tag_cose_sign1, CborValue::array(std::move(parts))));
}

Result<Sign1> parse_sign1(ByteView bytes, std::string_view expected_type) {
    CborValue outer = QUOR_TRY(cbor::decode_any(bytes));
    if (!outer.is(CborValue::Kind::tag) || outer.tag_number() != tag_cose_sign1)
        return Error::malformed("not a tagged COSE_Sign1");
    const CborValue& body = outer.tag_inner();
    if (!body.is(CborValue::Kind::array) || body.as_array().size() != 4)
        return Error::malformed("bad COSE_Sign1 structure");
    const auto& f = body.as_array();
    if (!f[0].is(CborValue::Kind::bytes) || !f[2].is(CborValue::Kind::bytes) || !f[3].is(CborValue::Kind::bytes))
        return Error::malformed("bad COSE_Sign1 field types");
    // The signature does not cover this header, so nothing may be carried in it. The comparison
    // also refuses values that are not maps.
    if (!(f[1] == CborValue::map({}))) return Error::malformed("unprotected header must be empty");
    if (f[3].as_bytes().size() != signature_bytes) return Error::malformed("bad signature length");

    const CborValue header = QUOR_TRY(cbor::decode_deterministic(f[0].as_bytes()));
    std::string kid = QUOR_TRY(check_protected(header));

    CborValue claims = QUOR_TRY(cbor::decode_deterministic(f[2].as_bytes()));
    // type_matches relies on this check, as it calls as_map() directly.
    if (!claims.is(CborValue::Kind::map)) return Error::malformed("claims must be a map");
    if (!type_matches(claims, expected_type)) return Error::wrong_type();

    // The byte fields are copied because outer, which f refers to, ends with this call.
    return Sign1{std::move(claims), std::move(kid), f[0].as_bytes(), f[2].as_bytes(), f[3].as_bytes()};
}

}  // namespace cose

Result<void> Sign1::verify(const P256PublicKey& key) const {
    // Uses the stored bytes, not the decoded claims, so changing claims after parsing does not
    // affect the outcome.
    if (!keys::verify_es256(key, cose::sig_structure(protected_header, payload), signature)) return Error::bad_signature();
    return {};
}

}  // namespace quor_proto
