// TPM 2.0 key attestation: a big-endian reader for TPM structures, the
// parsed forms of TPM2B_PUBLIC, TPMS_ATTEST (certify) and TPMT_SIGNATURE,
// the checks made on them, the credential-activation HMAC, and the version 2
// bundle (Tpm2AttestationV2) with its deterministic CBOR form, built through
// a key's TpmHandle. Pure functions apart from build_v2's TPM calls; any
// thread. Every failure is a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity/tpm.h"
#include "proto/cbor.h"
#include "proto/keys.h"
#include "proto/objects.h"
#include "proto/result.h"

namespace quor_core::identity::attest {

using quor_proto::ByteView;
using quor_proto::Bytes;
template <typename T>
using R = quor::Result<T, std::string>;

inline constexpr std::uint16_t alg_rsa = 0x0001;
inline constexpr std::uint16_t alg_sha1 = 0x0004;
inline constexpr std::uint16_t alg_sha256 = 0x000B;
inline constexpr std::uint16_t alg_null = 0x0010;
inline constexpr std::uint16_t alg_rsassa = 0x0014;
inline constexpr std::uint16_t alg_rsapss = 0x0016;
inline constexpr std::uint16_t alg_ecdsa = 0x0018;
inline constexpr std::uint16_t alg_ecc = 0x0023;
inline constexpr std::uint16_t curve_nist_p256 = 0x0003;
inline constexpr std::uint32_t attr_fixed_tpm = 0x00000002;
inline constexpr std::uint32_t attr_fixed_parent = 0x00000010;
inline constexpr std::uint32_t attr_sensitive_data_origin = 0x00000020;
inline constexpr std::uint32_t attr_restricted = 0x00010000;
inline constexpr std::uint32_t attr_sign = 0x00040000;
inline constexpr std::uint32_t tpm_generated_value = 0xFF544347;
inline constexpr std::uint16_t st_attest_certify = 0x8017;

// A reader over bytes with a position. Reading past the end fails with
// "truncated TPM structure"; a position plus length that overflows with
// "length overflow".
class Rd {
public:
    explicit Rd(ByteView bytes) : b_(bytes) {}
    R<std::uint16_t> u16();
    R<std::uint32_t> u32();
    R<Bytes> take(std::size_t n);
    R<Bytes> tpm2b();  // a u16 size, then that many bytes
    std::size_t remaining() const { return b_.size() - pos_; }

private:
    ByteView b_;
    std::size_t pos_ = 0;
};

// A TPMT_PUBLIC of an RSA or ECC key, read from its TPM2B_PUBLIC.
struct TpmPublic {
    Bytes area;  // the TPMT_PUBLIC bytes
    std::uint16_t type = 0;
    std::uint16_t name_alg = 0;
    std::uint32_t attributes = 0;
    bool has_scheme = false;
    std::uint16_t scheme = 0;
    std::uint16_t scheme_hash = 0;
    Bytes modulus;               // RSA
    std::uint32_t exponent = 0;  // RSA; 0 in the structure reads as 65537
    std::uint16_t curve = 0;     // ECC
    Bytes x, y;                  // ECC

    static R<TpmPublic> parse(ByteView tpm2b_public);
    // nameAlg (2 bytes) || its hash of the area.
    R<Bytes> name() const;
    R<quor_proto::P256PublicKey> p256() const;
};

// A TPMT_SIGNATURE: RSASSA/RSAPSS (sig) or ECDSA (r, s).
struct TpmSignature {
    std::uint16_t alg = 0;
    std::uint16_t hash = 0;
    Bytes sig;
    Bytes r, s;

    static R<TpmSignature> parse(ByteView bytes);
    Bytes to_bytes() const;
};

// What a certify statement says: the caller's data and the certified name.
struct CertifyInfo {
    Bytes extra_data;
    Bytes name;
};

R<CertifyInfo> parse_certify_info(ByteView tpms_attest);
// SHA-1 (0x0004) or SHA-256 (0x000B) of data.
R<Bytes> digest(std::uint16_t hash_alg, ByteView data);
// The certified object is the enrolled device key, kept in the TPM (when the
// TPM gave the key's public area; without it there is nothing to check).
R<void> check_certified_key(const CertifyInfo& info, const std::optional<Bytes>& key_public, ByteView device_spki);
// The attestation key's signature as a TPMT_SIGNATURE of its own kind.
R<Bytes> wrap_certify_sig(const TpmPublic& aik, ByteView signature);
// Whether signature (a TPMT_SIGNATURE) verifies over certify_info under aik.
R<void> verify_certify(const TpmPublic& aik, ByteView certify_info, ByteView signature);
// HMAC-SHA256 under secret of "quor/tpm-activate/v1" || the challenge UUID's 16 bytes.
R<quor_proto::Hash32> activation_hmac(ByteView secret, std::string_view challenge_id);

// The account server's credential challenge, decoded.
struct Activation {
    Bytes credential_blob;
    Bytes encrypted_secret;
};

struct Tpm2AttestationV2 {
    Bytes ek_public;
    Bytes aik_public;
    Bytes certify_info;
    Bytes certify_sig;
    quor_proto::Hash32 activation{};
    std::optional<Bytes> ek_cert;  // absent, never empty, when the TPM has none

    // Deterministic CBOR: {"v": 2, "ek_public", "aik_public", "certify_info",
    // "certify_sig", "activation", "ek_cert" only when present}.
    Bytes to_cbor() const;
};

// The bundle for a TPM-held device key: checks the AIK, has the TPM release
// the credential secret and certify the key over the nonce, checks the
// statement and its signature, and computes the activation HMAC.
R<Tpm2AttestationV2> build_v2(const TpmHandle& tpm, const EndorsementMaterial& endorsement,
                              std::string_view challenge_id, const quor_proto::Hash32& nonce,
                              const Activation& activation, ByteView device_spki);

}  // namespace quor_core::identity::attest
