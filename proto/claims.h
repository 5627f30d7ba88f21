// The claims the device signs: one plain record per kind, each with a
// to_value() that lays its map out (keys in a fixed order, optional keys left
// out when absent, never null) and cannot fail; and readers for the three
// kinds that are checked before signing. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/cbor.h"
#include "proto/objects.h"

namespace quor_proto {

using Nonce16 = std::array<std::uint8_t, 16>;
using Mac6 = std::array<std::uint8_t, 6>;

inline constexpr std::string_view tag_hello = "quor/hello/v1";
inline constexpr std::string_view tag_lease_proof = "quor/lease-proof/v1";
inline constexpr std::string_view tag_enroll = "quor/enroll/v1";
inline constexpr std::string_view tag_benchmark_result = "quor/benchmark-result/v1";
inline constexpr std::string_view tag_hw_ids = "quor/hw-ids/v1";
inline constexpr std::string_view tag_result = "quor/result/v1";
inline constexpr std::string_view tag_device_control = "quor/device-control/v1";
inline constexpr std::string_view tag_recovery = "quor/recovery/v1";
inline constexpr std::string_view tag_key_rotation = "quor/key-rotation/v1";
inline constexpr std::string_view device_actions[] = {"pause", "resume", "self_revoke"};

struct HelloClaims {
    std::string device_id;
    std::string device_key_id;
    Hash32 nonce{};
    Hash32 tls_exporter{};
    std::uint64_t ts = 0;
    CborValue to_value() const;
};

struct LeaseProof {
    std::string lease_id;
    std::string method;
    std::string path;
    std::optional<Hash32> body_sha256;  // only for requests with a body digest
    std::uint64_t ts = 0;
    Nonce16 nonce{};
    CborValue to_value() const;
};

struct EnrollClaims {
    std::string challenge_id;
    Hash32 nonce{};
    CborValue to_value() const;
    static Result<EnrollClaims> from_value(const CborValue& claims);
};

struct HwClaims {
    std::string os;
    std::string arch;
    std::string cpu;
    std::uint64_t ram_mb = 0;
    std::optional<std::string> gpu;
    std::optional<std::uint64_t> vram_mb;
    std::optional<std::string> driver;
    std::optional<std::string> backend;
    CborValue to_value() const;
};

struct BenchmarkSegment {
    std::uint64_t seq = 0;
    std::uint64_t t_start = 0;
    std::uint64_t t_end = 0;
    Hash32 output_sha256{};
    std::optional<std::uint64_t> units_device;
    CborValue to_value() const;
};

struct BenchmarkResult {
    std::string benchmark_id;
    std::string device_key_id;
    Hash32 nonce{};
    Hash32 workload_sha256{};
    std::uint64_t t_start = 0;
    std::uint64_t t_end = 0;
    std::vector<BenchmarkSegment> segments;  // written even when empty
    HwClaims hw_claims;
    CborValue to_value() const;
};

struct HwNic {
    Mac6 mac{};
    std::string kind;
    bool permanent = false;
    std::string mac_display;
    CborValue to_value() const;
};

struct HwIdentifiers {
    std::string device_id;
    std::uint64_t ts = 0;
    std::optional<Hash32> ek_pub_sha256;
    std::vector<std::string> gpu_uuid;  // written even when empty
    std::optional<std::string> smbios_uuid;
    std::optional<std::string> board_serial;
    std::optional<std::string> disk_serial;
    std::optional<std::string> os_install_id;
    std::vector<HwNic> nics;                 // written even when empty
    std::vector<std::string> vm_indicators;  // written even when empty
    CborValue to_value() const;
};

struct ResultClaims {
    std::string job_id;
    std::string lease_id;
    Hash32 model_hash{};
    Hash32 input_sha256{};
    Hash32 output_sha256{};
    std::uint64_t t_start = 0;
    std::uint64_t t_end = 0;
    std::optional<std::uint64_t> units_device;
    CborValue to_value() const;
};

struct DeviceControl {
    std::string device_id;
    std::string action;  // "pause", "resume" or "self_revoke"
    std::uint64_t ts = 0;
    Nonce16 nonce{};
    CborValue to_value() const;
    static Result<DeviceControl> from_value(const CborValue& claims);
};

struct RecoveryProof {
    std::string case_id;
    std::string account_id;
    Hash32 challenge{};
    std::uint64_t ts = 0;
    CborValue to_value() const;
    static Result<RecoveryProof> from_value(const CborValue& claims);
};

struct KeyRotationClaims {
    std::string device_id;
    std::string old_device_key_id;
    std::string new_device_key_id;
    CborValue to_value() const;
};

}  // namespace quor_proto
