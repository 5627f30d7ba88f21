// COSE_Sign1 with one fixed profile: ES256, the key id in the protected
// header, an empty unprotected header, an attached canonical CBOR claims map,
// no external data. Writes, profile-checks and verifies such objects.
// Pure functions; a signer shared between threads serialises itself.
#pragma once

#include <string>
#include <string_view>

#include "proto/cbor.h"

namespace quor_proto {

class P256PublicKey;

// Anything that can sign for the device. `sign1` calls kid() first, then
// sign_es256() once. Neither changes the signer as seen from outside.
class Es256Signer {
public:
    virtual ~Es256Signer() = default;
    // The key id written into the protected header.
    virtual std::string kid() const = 0;
    // The 64-byte r||s over SHA-256 of `message`, or the signer's own failure
    // (reported as Error::signer).
    virtual Result<Bytes> sign_es256(ByteView message) const = 0;
};

// A received COSE_Sign1 that passed every profile check. Its claims may be
// trusted only after verify() succeeded with the right key.
struct Sign1 {
    CborValue claims;        // the decoded payload, a map whose "type" is the expected tag
    std::string kid;         // protected header label 4, valid UTF-8
    Bytes protected_header;  // the protected header bytes exactly as received
    Bytes payload;           // the payload bytes exactly as received
    Bytes signature;         // 64 bytes, r then s

    // Success when the signature verifies under `key`; every failure is
    // BadSignature.
    Result<void> verify(const P256PublicKey& key) const;
};

namespace cose {

// Signs `claims` (a map) into COSE_Sign1 bytes. A signer failure is returned
// unchanged and nothing is written.
Result<Bytes> sign1(const CborValue& claims, const Es256Signer& signer);

// The bytes that are signed: ["Signature1", protected, h'', payload].
Bytes sig_structure(ByteView protected_header, ByteView payload);

// Profile checks in a fixed order, the first failure deciding; the signature
// is not verified here.
Result<Sign1> parse_sign1(ByteView bytes, std::string_view expected_type);

}  // namespace cose
}  // namespace quor_proto
