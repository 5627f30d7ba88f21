// The operator's signed object kinds read from their claims maps: key sets,
// model manifests, lease envelopes and benchmark workloads, with the field
// validators they share. Readers are strict and ordered: the first failing
// rule decides and nothing of a refused map is used. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bundle.h"
#include "proto/cbor.h"

namespace quor_proto {

using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view tag_keyset = "quor/keyset/v1";
inline constexpr std::string_view tag_model_manifest = "quor/model-manifest/v1";
inline constexpr std::string_view tag_lease_envelope = "quor/lease-envelope/v1";
inline constexpr std::string_view tag_benchmark_workload = "quor/benchmark-workload/v1";

// The canonical job input media types, matched byte for byte.
inline constexpr std::string_view input_format_flac = "audio/flac;rate=16000;channels=1";
inline constexpr std::string_view input_format_embed_batch = "application/vnd.quor.embed-batch.v1+json";
inline constexpr std::string_view input_formats[] = {input_format_flac, input_format_embed_batch};
inline constexpr std::string_view unit_types[] = {"audio_sec", "token", "image"};
inline constexpr std::string_view model_formats[] = {"safetensors", "gguf", "onnx", "ct2"};
inline constexpr std::string_view key_purposes[] = {"meter", "updater", "dispatch", "registry", "benchmark"};

// One working key of a key set. Its public key is parsed only when used.
struct KeySetEntry {
    std::string kid;
    std::string purpose;
    Bytes public_key;  // SubjectPublicKeyInfo DER, any length here
    std::int64_t alg = 0;  // -7 ES256, -8 EdDSA (listed, never verifies)
    std::uint64_t not_before = 0;  // ms, inclusive
    std::uint64_t not_after = 0;   // ms, inclusive
    friend bool operator==(const KeySetEntry&, const KeySetEntry&) = default;
};

struct KeySet {
    std::vector<KeySetEntry> keys;  // in received order, duplicates and all
    std::uint64_t version = 0;
    std::uint64_t issued_at = 0;
    static Result<KeySet> from_value(const CborValue& claims);
};

struct ModelManifest {
    std::string model_id;
    std::string version;
    std::string source_repo;
    std::string source_commit;
    std::string license;
    std::string format;
    std::string runtime;
    std::string quantization;
    std::vector<ManifestFile> files;
    std::uint64_t min_vram_mb = 0;
    std::uint64_t min_ram_mb = 0;
    std::string tolerance_class;
    std::vector<std::string> tiers;
    std::string input_format;
    std::uint64_t issued_at = 0;
    std::vector<std::string> approvals;
    std::optional<std::string> approval_mode;
    static Result<ModelManifest> from_value(const CborValue& claims);
};

struct LeaseEnvelope {
    std::string job_id;
    std::string lease_id;
    std::string device_id;
    std::string device_key_id;
    std::string model_id;
    Hash32 model_hash{};
    Hash32 input_sha256{};
    std::string input_format;
    std::uint64_t input_bytes = 0;
    std::string unit_type;
    std::uint64_t issued_at = 0;
    std::uint64_t deadline = 0;
    std::optional<std::string> language;
    static Result<LeaseEnvelope> from_value(const CborValue& claims);
};

struct BenchmarkWorkload {
    std::string benchmark_id;
    std::string device_id;
    std::string device_key_id;
    std::string model_id;
    Hash32 model_hash{};
    Hash32 bundle_sha256{};
    Hash32 nonce{};
    std::uint64_t min_duration_s = 0;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    static Result<BenchmarkWorkload> from_value(const CborValue& claims);
};

namespace objects {

inline constexpr std::uint64_t min_benchmark_duration_s = 1200;

// `key` as a lowercase 8-4-4-4-12 UUID text: "missing required key",
// "expected text" or "bad uuid".
Result<std::string> uuid(const MapReader& map, std::string_view key);
// "device_key_id" in the shape of a device key id: "missing required key",
// "expected text" or "bad device_key_id".
Result<std::string> dkid(const MapReader& map);
// `value` when it equals one of `allowed` byte for byte, else malformed `reason`.
Result<std::string> one_of(std::string value, std::span<const std::string_view> allowed, std::string_view reason);
// The approval rules over the approval texts and the optional mode.
Result<void> check_approvals(std::span<const std::string> approvals, const std::optional<std::string>& approval_mode);
// `key` as exactly 32 bytes.
Result<Hash32> bytes32(const MapReader& map, std::string_view key);
// `key` as an array whose every element is a text, in order.
Result<std::vector<std::string>> text_array(const MapReader& map, std::string_view key);

}  // namespace objects
}  // namespace quor_proto
