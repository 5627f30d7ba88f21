/*
 * Turns what a TPM says about a device key into a bundle, and refuses it unless the statement and
 * its signature hold together. build_v2 drives the flow: the attestation key (AIK) is parsed, the
 * TPM releases the secret and certifies the key, and the results pass through parse_certify_info,
 * check_certified_key, wrap_certify_sig and verify_certify before the secret is used for the HMAC.
 * The parsers share Rd, a bounds-checked big-endian cursor, and refuse leftover bytes, so a
 * structure is accepted only when its length fits exactly. OpenSSL objects are created and freed
 * inside the helpers, which keep no state between calls.
 */
#include "core/identity/attest.h"

#include <cstdio>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "core/identity/uuid.h"

namespace quor_core::identity::attest {

namespace {

// Text form for algorithm ids in errors: 0x23 gives "0x0023", six characters plus the terminating
// NUL, which fits the buffer of 8.
std::string hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

quor::Err<std::string> fail(std::string text) { return quor::Err(std::move(text)); }

// High byte first, the byte order Rd::u16 reads back: 0x0018 is written as 00 18.
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_tpm2b(Bytes& out, const Bytes& b) {
    put_u16(out, static_cast<std::uint16_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}

// Reads a TPMT_PUBLIC area to its end.
R<void> read_area(TpmPublic& p) {
    // The fields have no tags, so their positions depend on values read earlier. Each optional
    // part must be consumed exactly when its selector says it is there, or the fields after it are
    // read from the wrong offset.
    Rd rd(p.area);
    p.type = QUOR_TRY(rd.u16());
    if (p.type != alg_rsa && p.type != alg_ecc) return fail("unsupported TPM key type " + hex4(p.type));
    p.name_alg = QUOR_TRY(rd.u16());
    p.attributes = QUOR_TRY(rd.u32());
    std::ignore = QUOR_TRY(rd.tpm2b());  // authPolicy
    // A null symmetric algorithm is followed directly by the scheme; another value brings two more
    // u16 fields that have to be stepped over.
    if (QUOR_TRY(rd.u16()) != alg_null) {  // symmetric: keyBits and mode follow
        std::ignore = QUOR_TRY(rd.u16());
        std::ignore = QUOR_TRY(rd.u16());
    }
    p.scheme = QUOR_TRY(rd.u16());
    p.has_scheme = p.scheme != alg_null;
    // The scheme's hash is on the wire only for a non-null scheme; otherwise scheme_hash stays 0
    // and has_scheme tells wrap_certify_sig to choose a default.
    if (p.has_scheme) p.scheme_hash = QUOR_TRY(rd.u16());
    if (p.type == alg_rsa) {
        std::ignore = QUOR_TRY(rd.u16());  // keyBits
        p.exponent = QUOR_TRY(rd.u32());
        // TPM structures write 0 for the default exponent. It is replaced here because rsa_key
        // passes the number straight to OpenSSL.
        if (p.exponent == 0) p.exponent = 65537;
        p.modulus = QUOR_TRY(rd.tpm2b());
    } else {
        p.curve = QUOR_TRY(rd.u16());
        // The inner read runs only when the key derivation scheme is not null, as a null one
        // carries no hash.
        if (QUOR_TRY(rd.u16()) != alg_null) std::ignore = QUOR_TRY(rd.u16());  // kdf and its hash
        p.x = QUOR_TRY(rd.tpm2b());
        p.y = QUOR_TRY(rd.tpm2b());
    }
    if (rd.remaining() != 0) return fail("bytes after TPMT_PUBLIC");
    return {};
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An OpenSSL key from parameters ("RSA" or "EC").
R<Pkey> pkey_from(const char* type, OSSL_PARAM_BLD* bld) {
    // The builder keeps references to pushed numbers and buffers until this call copies them, so
    // callers must keep those alive until pkey_from returns. The builder itself stays theirs to
    // free.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    // Both free functions accept null, so one path cleans up whichever step failed.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    if (!ok) return fail(std::string("the key library refused the ") + (type[0] == 'R' ? "RSA" : "EC") + " key");
    return Pkey(key);
}

R<Pkey> rsa_key(const TpmPublic& aik) {
    // Bounds the cost of the public-key operation: 512 modulus bytes are the most that pass.
    if (aik.modulus.size() * 8 > 4096) return fail("RSA modulus of more than 4096 bits");
    BIGNUM* n = BN_bin2bn(aik.modulus.data(), static_cast<int>(aik.modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const bool ok = n && e && bld && BN_set_word(e, aik.exponent) == 1 &&
                    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
                    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1;
    // The builder must be complete before pkey_from runs. n and e are freed only afterwards, since
    // the builder refers to them rather than owning them.
    R<Pkey> key = ok ? pkey_from("RSA", bld) : R<Pkey>(fail("the key library refused the RSA key"));
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

R<Pkey> p256_key(const quor_proto::P256PublicKey& pub) {
    // The named local keeps the encoded point alive while the builder holds a pointer to it.
    const auto point = pub.sec1_uncompressed();
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
                    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
    R<Pkey> key = ok ? pkey_from("EC", bld) : R<Pkey>(fail("the key library refused the EC key"));
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// Verifies sig over a precomputed digest with the given padding set-up.
template <typename Setup>
R<void> verify_digest(EVP_PKEY* key, ByteView dgst, ByteView sig, Setup setup) {
    // Works on the digest itself, so the message is not hashed again. Padding and hash settings
    // must come after verify_init, which is why setup runs between it and the verification.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ready = ctx && EVP_PKEY_verify_init(ctx) == 1 && setup(ctx);
    // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error.
    // Only 1 is accepted, and a failed set-up counts as 0.
    const int v = ready ? EVP_PKEY_verify(ctx, sig.data(), sig.size(), dgst.data(), dgst.size()) : 0;
    EVP_PKEY_CTX_free(ctx);
    if (v != 1) return fail("certify_sig does not verify under aik_public");
    return {};
}

// Falls back to SHA-256 for anything but SHA-1, so the hash id must already have been accepted by
// digest, as verify_rsa does.
const EVP_MD* md_of(std::uint16_t hash) { return hash == alg_sha1 ? EVP_sha1() : EVP_sha256(); }

R<void> verify_rsa(const TpmPublic& aik, const TpmSignature& sig, ByteView info) {
    // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key. Checking first
    // gives a message with both sizes.
    if (sig.sig.size() != aik.modulus.size())
        return fail("RSA signature is " + std::to_string(sig.sig.size()) + " bytes, the AIK modulus " +
                    std::to_string(aik.modulus.size()));
    Pkey key = QUOR_TRY(rsa_key(aik));
    const Bytes dgst = QUOR_TRY(digest(sig.hash, info));
    const EVP_MD* md = md_of(sig.hash);
    if (sig.alg == alg_rsassa) {
        return verify_digest(key.get(), dgst, sig.sig, [md](EVP_PKEY_CTX* c) {
            // PKCS #1 v1.5 padding embeds the hash's identifier, so OpenSSL has to be told which
            // hash produced the digest.
            return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 && EVP_PKEY_CTX_set_signature_md(c, md) == 1;
        });
    }
    // PSS is accepted with SHA-256 only, using the same hash for the mask and a salt of 32 bytes,
    // the digest's length. PSS with SHA-1 ends in the error below.
    if (sig.alg == alg_rsapss && sig.hash == alg_sha256) {
        return verify_digest(key.get(), dgst, sig.sig, [](EVP_PKEY_CTX* c) {
            return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32) == 1;
        });
    }
    return fail("unsupported RSA signature scheme");
}

// r and s as a DER ECDSA-Sig-Value, each a valid non-zero scalar of P-256.
R<Bytes> ecdsa_der(const TpmSignature& sig) {
    // The TPM form carries r and s as plain big-endian numbers, while OpenSSL verifies the DER
    // form. Leading zeros may be missing, so shorter values are fine; 32 bytes is the width of a
    // P-256 scalar.
    if (sig.r.size() > 32 || sig.s.size() > 32) return fail("ECDSA r or s too long");
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig.r.data(), static_cast<int>(sig.r.size()), nullptr);
    BIGNUM* s = BN_bin2bn(sig.s.data(), static_cast<int>(sig.s.size()), nullptr);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    const BIGNUM* order = group ? EC_GROUP_get0_order(group) : nullptr;
    const bool in_range = r && s && order && !BN_is_zero(r) && !BN_is_zero(s) && BN_cmp(r, order) < 0 &&
                          BN_cmp(s, order) < 0;
    Bytes der;
    // set0 hands r and s to es only on success. Clearing the local pointers then keeps the BN_free
    // calls below from freeing them twice; on failure they are still freed there.
    if (in_range && es && ECDSA_SIG_set0(es, r, s) == 1) {
        r = s = nullptr;  // owned by es now
        unsigned char* p = nullptr;
        const int len = i2d_ECDSA_SIG(es, &p);
        if (len > 0) der.assign(p, p + len);
        OPENSSL_free(p);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    EC_GROUP_free(group);
    if (!in_range) return fail("ECDSA signature scalar out of range");
    if (der.empty()) return fail("ECDSA signature could not be encoded");
    return der;
}

R<void> verify_ecdsa(const TpmPublic& aik, const TpmSignature& sig, ByteView info) {
    // Requires a P-256 AIK; p256 refuses other curves before the signature is looked at.
    const auto pub = QUOR_TRY(aik.p256());
    const Bytes der = QUOR_TRY(ecdsa_der(sig));
    Pkey key = QUOR_TRY(p256_key(pub));
    const Bytes dgst = QUOR_TRY(digest(sig.hash, info));
    // ECDSA has no padding to configure, so the set-up step just agrees.
    return verify_digest(key.get(), dgst, der, [](EVP_PKEY_CTX*) { return true; });
}

}  // namespace

R<std::uint16_t> Rd::u16() {
    const Bytes b = QUOR_TRY(take(2));
    // The bytes 80 17 give 0x8017.
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

R<std::uint32_t> Rd::u32() {
    const Bytes b = QUOR_TRY(take(4));
    // Each byte is widened to 32 unsigned bits before shifting, so a first byte of 0x80 or more,
    // such as the FF of 0xFF544347, does not run into the sign bit of an int.
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

R<Bytes> Rd::take(std::size_t n) {
    // Must precede the bounds check, whose sum could otherwise wrap round and look small. On
    // either failure the position does not move; n of 0 gives an empty result.
    if (n > SIZE_MAX - pos_) return fail("length overflow");
    if (pos_ + n > b_.size()) return fail("truncated TPM structure");
    Bytes out(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

R<Bytes> Rd::tpm2b() {
    const std::uint16_t n = QUOR_TRY(u16());
    return take(n);
}

R<TpmPublic> TpmPublic::parse(ByteView tpm2b_public) {
    Rd rd(tpm2b_public);
    TpmPublic p;
    // The outer size has to cover the whole input: a prefix of 00 5A needs exactly 90 bytes after
    // it. The area is kept without that prefix because name hashes it in this form.
    p.area = QUOR_TRY(rd.tpm2b());
    if (rd.remaining() != 0) return fail("bytes after TPM2B_PUBLIC");
    // Type, name hash and attributes alone take 2 + 2 + 4 bytes.
    if (p.area.size() < 8) return fail("truncated TPM structure");
    if (auto r = read_area(p); !r) return quor::Err(std::move(r).error());
    return p;
}

R<Bytes> TpmPublic::name() const {
    // The name is 34 bytes with SHA-256 (2 + 32) and 22 with SHA-1. It covers the whole area, so a
    // changed attribute or coordinate gives a different name.
    if (name_alg != alg_sha1 && name_alg != alg_sha256) return fail("unsupported nameAlg " + hex4(name_alg));
    Bytes out;
    put_u16(out, name_alg);
    const Bytes h = QUOR_TRY(digest(name_alg, area));
    out.insert(out.end(), h.begin(), h.end());
    return out;
}

R<quor_proto::P256PublicKey> TpmPublic::p256() const {
    // Coordinates must be full width; one with its leading zero dropped is refused, not padded.
    // With the 0x04 marker for an uncompressed point the encoding is 65 bytes.
    if (type != alg_ecc || curve != curve_nist_p256 || x.size() != 32 || y.size() != 32)
        return fail("not an ECC NIST P-256 key");
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    auto pub = quor_proto::P256PublicKey::from_sec1(point);
    if (!pub) return fail("bad SEC1 point");
    return *pub;
}

R<TpmSignature> TpmSignature::parse(ByteView bytes) {
    if (bytes.size() < 4) return fail("truncated TPM structure");
    Rd rd(bytes);
    TpmSignature s;
    s.alg = QUOR_TRY(rd.u16());
    if (s.alg != alg_rsassa && s.alg != alg_rsapss && s.alg != alg_ecdsa)
        return fail("unsupported signature algorithm " + hex4(s.alg));
    // The hash id is taken as it comes; an unsupported one is refused later, when digest is called
    // during verification.
    s.hash = QUOR_TRY(rd.u16());
    if (s.alg == alg_ecdsa) {
        s.r = QUOR_TRY(rd.tpm2b());
        s.s = QUOR_TRY(rd.tpm2b());
    } else {
        s.sig = QUOR_TRY(rd.tpm2b());
    }
    if (rd.remaining() != 0) return fail("bytes after TPMT_SIGNATURE");
    return s;
}

Bytes TpmSignature::to_bytes() const {
    Bytes out;
    put_u16(out, alg);
    put_u16(out, hash);
    if (alg == alg_ecdsa) {
        put_tpm2b(out, r);
        put_tpm2b(out, s);
    } else {
        put_tpm2b(out, sig);
    }
    return out;
}

R<CertifyInfo> parse_certify_info(ByteView tpms_attest) {
    Rd rd(tpms_attest);
    // The TPM puts this value at the start of structures it generates, and a restricted key will
    // not sign outside data that begins with it. The check therefore ties the statement to the TPM
    // itself.
    if (QUOR_TRY(rd.u32()) != tpm_generated_value) return fail("TPMS_ATTEST magic is not TPM_GENERATED_VALUE");
    if (QUOR_TRY(rd.u16()) != st_attest_certify) return fail("TPMS_ATTEST is not a certify statement");
    std::ignore = QUOR_TRY(rd.tpm2b());  // qualifiedSigner
    CertifyInfo info;
    info.extra_data = QUOR_TRY(rd.tpm2b());
    // Clock (8), reset count (4), restart count (4) and the safe flag (1) make 17 bytes.
    std::ignore = QUOR_TRY(rd.take(17));  // clockInfo
    std::ignore = QUOR_TRY(rd.take(8));   // firmwareVersion
    info.name = QUOR_TRY(rd.tpm2b());
    std::ignore = QUOR_TRY(rd.tpm2b());  // qualifiedName
    if (rd.remaining() != 0) return fail("bytes after TPMS_ATTEST");
    return info;
}

R<Bytes> digest(std::uint16_t hash_alg, ByteView data) {
    if (hash_alg == alg_sha1) {
        Bytes out(SHA_DIGEST_LENGTH);
        SHA1(data.data(), data.size(), out.data());
        return out;
    }
    if (hash_alg == alg_sha256) {
        Bytes out(SHA256_DIGEST_LENGTH);
        SHA256(data.data(), data.size(), out.data());
        return out;
    }
    return fail("unsupported hash " + hex4(hash_alg));
}

R<void> check_certified_key(const CertifyInfo& info, const std::optional<Bytes>& key_public, ByteView device_spki) {
    // Success here means only that there was no public area to compare; the name in the statement
    // then stays unchecked.
    if (!key_public) return {};
    const TpmPublic area = QUOR_TRY(TpmPublic::parse(*key_public));
    // Comes first because it links the area to the signed statement. The point and attributes
    // checked below are covered by that name.
    if (QUOR_TRY(area.name()) != info.name) return fail("certified name is not the device key's name");
    auto enrolled = quor_proto::keys::parse_spki(device_spki);
    if (!enrolled) return fail(enrolled.error().text());
    const auto certified = QUOR_TRY(area.p256());
    const auto a = certified.sec1_uncompressed();
    const auto b = enrolled->sec1_uncompressed();
    if (CRYPTO_memcmp(a.data(), b.data(), a.size()) != 0) return fail("certified key is not the enrolled device key");
    // The mask is 0x22, and both bits must be set: the key cannot leave this TPM, and its secret
    // was generated inside it rather than imported.
    const std::uint32_t need = attr_fixed_tpm | attr_sensitive_data_origin;
    if ((area.attributes & need) != need) return fail("device key lacks fixedTPM / sensitiveDataOrigin");
    return {};
}

R<Bytes> wrap_certify_sig(const TpmPublic& aik, ByteView signature) {
    // Platforms may return a finished TPMT_SIGNATURE or bare signature bytes. For RSA-2048 the
    // first is 2 + 2 + 2 + 256 = 262 bytes and the second 256. A parse failure or a kind that does
    // not suit the key is no error yet: the bytes are then treated as bare.
    if (auto parsed = TpmSignature::parse(signature)) {
        const bool ecdsa = parsed->alg == alg_ecdsa;
        if (ecdsa == (aik.type == alg_ecc)) return parsed->to_bytes();
    }
    TpmSignature s;
    // Bare bytes do not name their algorithm, so it comes from the key's own scheme; a key without
    // one is taken as SHA-256, with RSASSA for RSA. A wrong assumption shows up when
    // verify_certify runs on the result.
    s.hash = aik.has_scheme ? aik.scheme_hash : alg_sha256;
    const std::string got = ", the platform returned " + std::to_string(signature.size());
    if (aik.type == alg_rsa) {
        if (signature.size() != aik.modulus.size())
            return fail("RSA-" + std::to_string(aik.modulus.size() * 8) + " AIK signature must be " +
                        std::to_string(aik.modulus.size()) + " bytes" + got);
        s.alg = aik.has_scheme ? aik.scheme : alg_rsassa;
        s.sig.assign(signature.begin(), signature.end());
        return s.to_bytes();
    }
    // The coordinate width gives the split point: with 32-byte coordinates, 64 bytes become r from
    // 0 to 31 and s from 32 to 63.
    const std::size_t half = aik.x.size();
    if (signature.size() != 2 * half)
        return fail("ECC AIK signature must be " + std::to_string(2 * half) + " bytes (r || s)" + got);
    s.alg = alg_ecdsa;
    s.r.assign(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(half));
    s.s.assign(signature.begin() + static_cast<std::ptrdiff_t>(half), signature.end());
    return s.to_bytes();
}

R<void> verify_certify(const TpmPublic& aik, ByteView certify_info, ByteView signature) {
    const TpmSignature sig = QUOR_TRY(TpmSignature::parse(signature));
    const bool ecdsa = sig.alg == alg_ecdsa;
    // Keeps an RSA signature from reaching the ECDSA path, or the reverse, where the fields it
    // needs would be empty.
    if (ecdsa != (aik.type == alg_ecc)) return fail("signature algorithm does not match the AIK key type");
    return ecdsa ? verify_ecdsa(aik, sig, certify_info) : verify_rsa(aik, sig, certify_info);
}

R<quor_proto::Hash32> activation_hmac(ByteView secret, std::string_view challenge_id) {
    const auto id = uuid::parse(challenge_id);
    if (!id) return fail("challenge_id is not a uuid");
    constexpr std::string_view label = "quor/tpm-activate/v1";
    // The HMAC input is the 20 label bytes followed by the 16 UUID bytes, 36 in all, with no
    // separator or terminator. The fixed label keeps this use of the secret apart from others, and
    // the receiver must build the same bytes.
    Bytes msg(label.begin(), label.end());
    msg.insert(msg.end(), id->begin(), id->end());
    quor_proto::Hash32 out{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg.data(), msg.size(), out.data(), &len) ||
        len != out.size())
        return fail("HMAC failed");
    return out;
}

Bytes Tpm2AttestationV2::to_cbor() const {
    quor_proto::MapBuilder m;
    m.uint("v", 2)
        .bytes("ek_public", ek_public)
        .bytes("aik_public", aik_public)
        .bytes("certify_info", certify_info)
        .bytes("certify_sig", certify_sig)
        .bytes("activation", Bytes(activation.begin(), activation.end()));
    // The map has six entries without a certificate and seven with one; absence is shown by the
    // missing key, not by a null.
    if (ek_cert) m.bytes("ek_cert", *ek_cert);
    return quor_proto::cbor::encode_canonical(std::move(m).build());
}

R<Tpm2AttestationV2> build_v2(const TpmHandle& tpm, const EndorsementMaterial& endorsement,
                              std::string_view challenge_id, const quor_proto::Hash32& nonce,
                              const Activation& activation, ByteView device_spki) {
    // Marks errors from the parsing and checking helpers; failures of the two TPM calls pass
    // through with their own text.
    const auto wrapped = [](std::string e) { return quor::Err("tpm2 attestation: " + std::move(e)); };
    auto aik = TpmPublic::parse(endorsement.aik_public);
    if (!aik) return wrapped(aik.error());
    // The mask is 0x50012 and all four bits are required. Restricted matters most: such a key
    // signs only digests the TPM made or vetted, which gives the certify statement its weight.
    // This is settled before the TPM is asked to do anything.
    const std::uint32_t need = attr_fixed_tpm | attr_fixed_parent | attr_restricted | attr_sign;
    if ((aik->attributes & need) != need) return fail("the AIK is not a restricted fixedTPM/fixedParent signing key");
    const Bytes secret = QUOR_TRY(tpm.activate_credential(activation.credential_blob, activation.encrypted_secret));
    const Certification cert = QUOR_TRY(tpm.certify(nonce));
    auto info = parse_certify_info(cert.attest);
    if (!info) return wrapped(info.error());
    // The statement carries the nonce's hash, not the nonce, so the comparison is with its 32-byte
    // SHA-256. A statement made for another nonce stops here.
    const auto expected = quor_proto::sha256(nonce);
    if (info->extra_data != Bytes(expected.begin(), expected.end()))
        return fail("TPMS_ATTEST.extraData is not SHA-256(nonce)");
    if (auto r = check_certified_key(*info, cert.key_public, device_spki); !r) return wrapped(r.error());
    auto sig = wrap_certify_sig(*aik, cert.signature);
    if (!sig) return wrapped(sig.error());
    // The signature is verified over the exact attest bytes that go into the bundle, so a bad one
    // fails locally instead of being returned to the caller.
    if (auto r = verify_certify(*aik, cert.attest, *sig); !r) return wrapped(r.error());
    auto hmac = activation_hmac(secret, challenge_id);
    if (!hmac) return wrapped(hmac.error());
    // The released secret itself is left out; the bundle shows possession of it only through the
    // HMAC.
    return Tpm2AttestationV2{endorsement.ek_public, endorsement.aik_public, cert.attest, std::move(*sig), *hmac,
                             endorsement.ek_cert};
}

}  // namespace quor_core::identity::attest
