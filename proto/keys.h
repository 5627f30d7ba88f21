// P-256 key material: the software signing key (generation, PKCS#8 form,
// deterministic ES256 signing), SubjectPublicKeyInfo writing and strict
// reading, the device key id "dk_...", strict Base64, SHA-256 and the wall
// clock in milliseconds. Everything is pure except SoftwareKey::generate (OS
// random source) and now_ms (wall clock). A SoftwareKey is immutable; callers
// sharing one across threads guard it themselves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/cbor.h"
#include "proto/cose.h"

namespace quor_proto {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes`.
Digest sha256(ByteView bytes);

// Milliseconds since the Unix epoch, rounded down; 0 for instants before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);
// unix_ms of the system wall clock now.
std::uint64_t now_ms();

// A point of P-256 in affine coordinates: on the curve, never infinity.
class P256PublicKey {
public:
    // A SEC1 point: 04||X||Y (65 bytes) or 02/03||X (33 bytes) on the curve;
    // nothing else.
    static std::optional<P256PublicKey> from_sec1(ByteView point);

    const std::array<std::uint8_t, 32>& x() const { return x_; }
    const std::array<std::uint8_t, 32>& y() const { return y_; }
    // 04 || X || Y.
    std::array<std::uint8_t, 65> sec1_uncompressed() const;

    friend bool operator==(const P256PublicKey&, const P256PublicKey&) = default;

private:
    P256PublicKey() = default;
    std::array<std::uint8_t, 32> x_{};
    std::array<std::uint8_t, 32> y_{};
};

// A P-256 signing key held in memory. Move-only; the secret is wiped when the
// key is dropped and is never shown except through to_pkcs8_der().
class SoftwareKey final : public Es256Signer {
public:
    // A new key from the OS random source. If that source fails, the process
    // ends with "Error: {}": there is no partial key and no fallback.
    static SoftwareKey generate();
    // One DER PrivateKeyInfo holding a P-256 ECPrivateKey; every defect,
    // trailing bytes included, is malformed "bad PKCS#8 key".
    static Result<SoftwareKey> from_pkcs8_der(ByteView der);

    SoftwareKey(SoftwareKey&& other) noexcept;
    SoftwareKey& operator=(SoftwareKey&& other) noexcept;
    SoftwareKey(const SoftwareKey&) = delete;
    SoftwareKey& operator=(const SoftwareKey&) = delete;
    ~SoftwareKey() override;

    // The 138-byte PKCS#8 form. It holds the secret: wipe it after use.
    Bytes to_pkcs8_der() const;
    // ECDSA P-256 over SHA-256(message) with a deterministic nonce: the same
    // key and message always give the same 64-byte r||s (s not normalised).
    Bytes sign(ByteView message) const;

    // Es256Signer: the device key id, and sign() (which never fails).
    std::string kid() const override { return device_key_id_; }
    Result<Bytes> sign_es256(ByteView message) const override { return sign(message); }

    const P256PublicKey& public_key() const { return public_; }
    const std::string& device_key_id() const { return device_key_id_; }

private:
    SoftwareKey(const std::array<std::uint8_t, 32>& secret, const P256PublicKey& pub);
    std::array<std::uint8_t, 32> secret_{};
    P256PublicKey public_;
    std::string device_key_id_;
};

namespace keys {

// The 91-byte DER SubjectPublicKeyInfo, always with the uncompressed point.
Bytes spki_der(const P256PublicKey& key);
// One DER SubjectPublicKeyInfo of a P-256 key (uncompressed or compressed
// point), nothing before or after; else malformed "not a P-256 SPKI key".
Result<P256PublicKey> parse_spki(ByteView der);
// "dk_" + unpadded URL-safe Base64 of SHA-256(spki_der(key)): 46 characters.
std::string device_key_id(const P256PublicKey& key);
// Standard Base64 with canonical padding and zero spare bits; Unicode white
// space is trimmed at both ends only. Else malformed "bad base64".
Result<Bytes> b64_decode(std::string_view text);
// Standard Base64 with padding.
std::string b64_encode(ByteView bytes);
// Whether `signature` (64 bytes r||s, each in 1..n-1) is a valid ES256
// signature of `message` under `key`.
bool verify_es256(const P256PublicKey& key, ByteView message, ByteView signature);

}  // namespace keys
}  // namespace quor_proto
