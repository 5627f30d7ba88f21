// The trust chain: the two built-in root keys, key-set verification with its
// rollback rule, and the verified key set that chooses a working key by key
// id, purpose and time and verifies the operator's object kinds with it.
// Pure; a TrustedKeySet is read-only, so copies may be used on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/cose.h"
#include "proto/keys.h"
#include "proto/objects.h"

namespace quor_proto {

// A verified manifest and its model hash: SHA-256 of the COSE payload bytes.
struct VerifiedManifest {
    ModelManifest manifest;
    Hash32 model_hash{};
};

// A key set whose signature chain to a root has been verified.
struct TrustedKeySet {
    std::vector<KeySetEntry> keys;  // key-set order, duplicates and all
    std::uint64_t version = 0;
    std::uint64_t issued_at = 0;
    Bytes raw;           // the key-set COSE_Sign1 bytes exactly as verified
    P256PublicKey root;  // the root that verified them

    // The public key of the first entry with this kid and purpose. Refuses
    // with UnknownKey (no such entry, or it is not ES256), NotValidNow (t
    // outside its inclusive window) or malformed "not a P-256 SPKI key".
    Result<P256PublicKey> key(std::string_view kid, std::string_view purpose, std::uint64_t t) const;
    // Parses `bytes` as `type_tag`, picks the key by the object's kid, then
    // verifies the signature; returns the verified object.
    Result<Sign1> verify_obj(ByteView bytes, std::string_view type_tag, std::string_view purpose,
                             std::uint64_t t) const;
    // The typed verifiers: signed by a "registry", "dispatch" or "benchmark" key.
    Result<VerifiedManifest> verify_manifest(ByteView bytes, std::uint64_t t) const;
    Result<LeaseEnvelope> verify_lease_envelope(ByteView bytes, std::uint64_t t) const;
    Result<BenchmarkWorkload> verify_benchmark_workload(ByteView bytes, std::uint64_t t) const;
    // An independent deep copy.
    TrustedKeySet clone() const { return *this; }
};

namespace trust {

// The two built-in roots in table order, or the first decoding error
// ("bad base64", "not a P-256 SPKI key").
Result<std::vector<P256PublicKey>> trust_roots();

// Parses the key set (errors before any signature work), finds the first root
// in list order that verifies it (else BadSignature), reads its claims, and
// refuses a version below `min_version` with KeysetRollback. No clock.
Result<TrustedKeySet> verify_keyset(ByteView bytes, std::span<const P256PublicKey> roots, std::uint64_t min_version);

}  // namespace trust
}  // namespace quor_proto
