/*
 * Turns signed bytes into typed values in two stages. verify_keyset checks a key set against the
 * root keys and yields a TrustedKeySet, whose typed verifiers then go through verify_obj to parse
 * an object, find its key and check the signature. Claims are decoded into their types only after
 * that check. The caller supplies the time and the lowest accepted version.
 */
#include "proto/trust.h"

#include <algorithm>
#include <optional>

#include "quor_build_settings.h"

namespace quor_proto {
namespace {

constexpr std::int64_t alg_es256 = -7;
// Compared exactly with an entry's purpose, so a key listed only for "registry" cannot vouch for a
// lease envelope.
constexpr std::string_view purpose_registry = "registry";
constexpr std::string_view purpose_dispatch = "dispatch";
constexpr std::string_view purpose_benchmark = "benchmark";

}  // namespace

Result<P256PublicKey> TrustedKeySet::key(std::string_view kid, std::string_view purpose, std::uint64_t t) const {
    const auto it = std::find_if(keys.begin(), keys.end(),
                                 [&](const KeySetEntry& e) { return e.kid == kid && e.purpose == purpose; });
    // Only the first matching entry counts, even when it cannot verify.
    if (it == keys.end() || it->alg != alg_es256) return Error::unknown_key();
    // Both ends count as valid: for a window of 100 to 200, t = 100 and t = 200 pass while 99 and
    // 201 are refused.
    if (t < it->not_before || t > it->not_after) return Error::not_valid_now();
    return keys::parse_spki(it->public_key);
}

Result<Sign1> TrustedKeySet::verify_obj(ByteView bytes, std::string_view type_tag, std::string_view purpose,
                                        std::uint64_t t) const {
    Sign1 obj = QUOR_TRY(cose::parse_sign1(bytes, type_tag));
    // The kid is still unverified here; it only selects an entry, and the signature check below
    // decides.
    const P256PublicKey k = QUOR_TRY(key(obj.kid, purpose, t));
    QUOR_TRY(obj.verify(k));
    return obj;
}

Result<VerifiedManifest> TrustedKeySet::verify_manifest(ByteView bytes, std::uint64_t t) const {
    const Sign1 obj = QUOR_TRY(verify_obj(bytes, tag_model_manifest, purpose_registry, t));
    // The hash covers the payload bytes as received, not a re-encoding of the decoded manifest.
    VerifiedManifest out{QUOR_TRY(ModelManifest::from_value(obj.claims)), sha256(obj.payload)};
    return out;
}

Result<LeaseEnvelope> TrustedKeySet::verify_lease_envelope(ByteView bytes, std::uint64_t t) const {
    const Sign1 obj = QUOR_TRY(verify_obj(bytes, tag_lease_envelope, purpose_dispatch, t));
    return LeaseEnvelope::from_value(obj.claims);
}

Result<BenchmarkWorkload> TrustedKeySet::verify_benchmark_workload(ByteView bytes, std::uint64_t t) const {
    const Sign1 obj = QUOR_TRY(verify_obj(bytes, tag_benchmark_workload, purpose_benchmark, t));
    return BenchmarkWorkload::from_value(obj.claims);
}

namespace trust {

Result<std::vector<P256PublicKey>> trust_roots() {
    std::vector<P256PublicKey> roots;
    for (std::string_view b64 : quor_build::TRUST_ROOTS_B64) {
        // One entry that fails to decode fails the whole call; no partial list is returned.
        const Bytes spki = QUOR_TRY(keys::b64_decode(b64));
        roots.push_back(QUOR_TRY(keys::parse_spki(spki)));
    }
    return roots;
}

Result<TrustedKeySet> verify_keyset(ByteView bytes, std::span<const P256PublicKey> roots, std::uint64_t min_version) {
    const Sign1 obj = QUOR_TRY(cose::parse_sign1(bytes, tag_keyset));
    // The key set's own kid does not choose the root: each is tried in order.
    const auto root = std::find_if(roots.begin(), roots.end(), [&](const P256PublicKey& r) { return obj.verify(r).ok(); });
    if (root == roots.end()) return Error::bad_signature();
    KeySet ks = QUOR_TRY(KeySet::from_value(obj.claims));
    // An equal version passes: with min_version 5, version 5 is accepted and 4 refused.
    if (ks.version < min_version) return Error::keyset_rollback();
    // raw gets its own copy because bytes is only a view of the caller's memory.
    return TrustedKeySet{std::move(ks.keys), ks.version, ks.issued_at, Bytes(bytes.begin(), bytes.end()), *root};
}

}  // namespace trust
}  // namespace quor_proto
