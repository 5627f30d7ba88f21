// Access to the TPM 2.0 that holds a device key: the three operations the key
// attestation needs. quor-core creates only software keys on this platform,
// so no implementation ships; the interface is what a TPM-held key offers
// and what the attestation code and its tests (with a fake) are written to.
// Implementations must be thread-safe.
#pragma once

#include <optional>
#include <string>

#include "proto/cbor.h"
#include "proto/objects.h"
#include "proto/result.h"

namespace quor_core::identity {

// The TPM's endorsement material, as the TPM gives it.
struct EndorsementMaterial {
    quor_proto::Bytes ek_public;                // the EK's TPM2B_PUBLIC
    quor_proto::Bytes aik_public;               // the attestation key's TPM2B_PUBLIC
    std::optional<quor_proto::Bytes> ek_cert;   // the EK certificate, when the TPM holds one
};

// A certification of the device key by the attestation key.
struct Certification {
    quor_proto::Bytes attest;                      // TPMS_ATTEST; extraData is SHA-256 of the nonce
    quor_proto::Bytes signature;                   // TPMT_SIGNATURE, a raw RSA signature, or r || s
    std::optional<quor_proto::Bytes> key_public;   // the device key's TPM2B_PUBLIC, when given
};

class TpmHandle {
public:
    virtual ~TpmHandle() = default;
    virtual quor::Result<EndorsementMaterial, std::string> endorsement() const = 0;
    // The secret the TPM releases for the account server's credential challenge.
    virtual quor::Result<quor_proto::Bytes, std::string> activate_credential(
        quor_proto::ByteView credential_blob, quor_proto::ByteView encrypted_secret) const = 0;
    virtual quor::Result<Certification, std::string> certify(const quor_proto::Hash32& nonce) const = 0;
};

}  // namespace quor_core::identity
