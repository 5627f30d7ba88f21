// The engine session's messages (sub-protocol "quor.node.v1") as plain,
// copyable records, and their protobuf wire codec: NodeMessage is encoded,
// ServerMessage decoded. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/error.h"
#include "proto/result.h"

namespace quor_proto::pb {

using Bytes = std::vector<std::uint8_t>;

// Field numbers are the members' positions, counted from 1.
struct CachedModel {
    std::string model_id;
    Bytes model_hash;
    friend bool operator==(const CachedModel&, const CachedModel&) = default;
};

// --- engine to agent ---
struct Challenge {
    Bytes nonce;
    std::int64_t server_time_ms = 0;
    std::string protocol_version;
    friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Welcome {
    std::string session_id;
    std::int64_t session_expires_ms = 0;
    std::uint32_t heartbeat_interval_s = 0;
    std::int64_t server_time_ms = 0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Offer {
    std::string job_id;
    std::string model_id;
    Bytes model_hash;
    std::uint64_t est_units = 0;
    std::int64_t deadline_ms = 0;
    friend bool operator==(const Offer&, const Offer&) = default;
};
struct LeaseGrant {
    std::string job_id;
    std::string lease_id;
    Bytes lease_envelope;
    std::string input_url;
    std::string output_url;
    std::int64_t lease_deadline_ms = 0;
    friend bool operator==(const LeaseGrant&, const LeaseGrant&) = default;
};
struct LeaseRevoked {
    std::string job_id;
    std::string lease_id;
    std::int32_t reason = 0;
    friend bool operator==(const LeaseRevoked&, const LeaseRevoked&) = default;
};
struct ResultReceipt {
    std::string job_id;
    std::string lease_id;
    std::int32_t status = 0;
    friend bool operator==(const ResultReceipt&, const ResultReceipt&) = default;
};
struct BenchmarkOffer {
    std::string benchmark_id;
    Bytes workload;
    std::string bundle_url;
    std::uint32_t est_duration_s = 0;
    friend bool operator==(const BenchmarkOffer&, const BenchmarkOffer&) = default;
};
struct BenchmarkReceipt {
    std::string benchmark_id;
    std::int32_t status = 0;
    friend bool operator==(const BenchmarkReceipt&, const BenchmarkReceipt&) = default;
};
struct ModelHint {
    std::string model_id;
    std::string version;
    std::string manifest_url;
    friend bool operator==(const ModelHint&, const ModelHint&) = default;
};
struct ServerError {
    std::int32_t code = 0;
    std::string message;
    friend bool operator==(const ServerError&, const ServerError&) = default;
};
struct Goodbye {
    std::int32_t reason = 0;
    std::uint32_t reconnect_after_s = 0;
    friend bool operator==(const Goodbye&, const Goodbye&) = default;
};
struct AccountNotice {
    std::int32_t kind = 0;
    friend bool operator==(const AccountNotice&, const AccountNotice&) = default;
};

// Alternatives in field-number order: Challenge is field 10, AccountNotice 21.
using ServerBody = std::variant<Challenge, Welcome, Offer, LeaseGrant, LeaseRevoked, ResultReceipt, BenchmarkOffer,
                                BenchmarkReceipt, ModelHint, ServerError, Goodbye, AccountNotice>;

struct ServerMessage {
    std::uint64_t seq = 0;
    std::optional<ServerBody> body;  // absent: the session skips the message
    friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// --- agent to engine ---
struct Hello {
    std::string protocol;
    std::string device_id;
    std::string device_key_id;
    std::string agent_version;
    std::string os;
    std::string arch;
    std::vector<CachedModel> cached_models;
    Bytes signed_hello;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Accept {
    std::string job_id;
    friend bool operator==(const Accept&, const Accept&) = default;
};
struct Decline {
    std::string job_id;
    std::int32_t reason = 0;
    friend bool operator==(const Decline&, const Decline&) = default;
};
struct JobResult {
    std::string job_id;
    std::string lease_id;
    Bytes signed_result;
    friend bool operator==(const JobResult&, const JobResult&) = default;
};
struct Abandon {
    std::string job_id;
    std::string lease_id;  // empty when the job had no lease
    std::int32_t reason = 0;
    friend bool operator==(const Abandon&, const Abandon&) = default;
};
struct Heartbeat {
    float load = 0.0F;
    bool thermal_ok = false;
    bool on_ac = false;
    bool accepting = false;
    std::vector<CachedModel> cached_models;
    // Written whenever present, also when 0.
    std::optional<std::int32_t> temp_c;
    std::optional<std::uint32_t> gpu_util_pct;
    std::optional<std::uint32_t> power_pct;
    std::optional<std::int32_t> state;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct BenchmarkDecline {
    std::string benchmark_id;
    bool accepted = false;
    std::int32_t reason = 0;
    friend bool operator==(const BenchmarkDecline&, const BenchmarkDecline&) = default;
};
struct BenchmarkReport {
    std::string benchmark_id;
    Bytes signed_result;
    friend bool operator==(const BenchmarkReport&, const BenchmarkReport&) = default;
};

// Alternatives in field-number order: Hello is field 10, BenchmarkReport 17.
using NodeBody =
    std::variant<Hello, Accept, Decline, JobResult, Abandon, Heartbeat, BenchmarkDecline, BenchmarkReport>;

struct NodeMessage {
    std::uint64_t seq = 0;
    NodeBody body;
    friend bool operator==(const NodeMessage&, const NodeMessage&) = default;
};

// The exact number of bytes encode() writes.
std::size_t encoded_size(const NodeMessage& m);

// The message's wire bytes, in one allocation of exactly encoded_size(m):
// fields in ascending order, defaults left out, the body always written.
Bytes encode(const NodeMessage& m);

// Reads one ServerMessage. Fields may come in any order; unknown fields are
// skipped; a scalar given twice keeps the last value; a body given twice
// merges into the first when of the same kind and replaces it otherwise.
// Refuses (Error::malformed with a short reason) a known field of another
// wire type, field number 0, text that is not UTF-8 and any length that runs
// past its enclosing message.
quor::Result<ServerMessage, Error> decode(std::span<const std::uint8_t> bytes);

}  // namespace quor_proto::pb
