// Test tool for the cross-check against Python's protobuf: reads one JSON
// command per line on stdin and answers one JSON line on stdout.
//   {"op":"encode","seq":N,"body":{"accept":{"job_id":"j1"}}}  -> {"hex":"..."}
//   {"op":"decode","seq":N,"hex":"..."}  -> {"seq":N,"body":{...}} or {"error":"..."}
// Fields go by their names; byte strings are lists of numbers; an absent
// optional field is null. The names below are listed independently of the
// codec's own field tables, so that a field written under the wrong number
// shows up as a mismatch.
#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/frame.h"
#include "tests/proto/hex.h"

namespace nlohmann {
// Lets the macros below handle optional members. Null and zero stay distinct in both directions,
// which matters because a present zero is written to the wire and an absent value is not.
template <class T>
struct adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& v) {
        if (v) j = *v;
        else j = nullptr;
    }
    static void from_json(const json& j, std::optional<T>& v) {
        if (j.is_null()) v.reset();
        else v = j.get<T>();
    }
};
}  // namespace nlohmann

namespace quor_proto::pb {
// The JSON keys are the member names themselves. On reading, a key missing from the input takes
// its value from a default-constructed object, so commands need to list just the fields they set;
// on writing, the listed members all appear.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CachedModel, model_id, model_hash)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Challenge, nonce, server_time_ms, protocol_version)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Welcome, session_id, session_expires_ms, heartbeat_interval_s,
                                                server_time_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Offer, job_id, model_id, model_hash, est_units, deadline_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LeaseGrant, job_id, lease_id, lease_envelope, input_url, output_url,
                                                lease_deadline_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LeaseRevoked, job_id, lease_id, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ResultReceipt, job_id, lease_id, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BenchmarkOffer, benchmark_id, workload, bundle_url, est_duration_s)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BenchmarkReceipt, benchmark_id, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ModelHint, model_id, version, manifest_url)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ServerError, code, message)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Goodbye, reason, reconnect_after_s)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AccountNotice, kind)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Hello, protocol, device_id, device_key_id, agent_version, os, arch,
                                                cached_models, signed_hello)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Accept, job_id)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Decline, job_id, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(JobResult, job_id, lease_id, signed_result)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Abandon, job_id, lease_id, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Heartbeat, load, thermal_ok, on_ac, accepting, cached_models, temp_c,
                                                gpu_util_pct, power_pct, state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BenchmarkDecline, benchmark_id, accepted, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BenchmarkReport, benchmark_id, signed_result)
}  // namespace quor_proto::pb

namespace {

using nlohmann::json;
namespace pb = quor_proto::pb;

// Body names in the variants' order.
constexpr std::array<std::string_view, 12> server_body_names{
    "challenge",       "welcome",           "offer",      "lease_grant",  "lease_revoked", "result_receipt",
    "benchmark_offer", "benchmark_receipt", "model_hint", "server_error", "goodbye",       "account_notice"};
// The position in this list picks the variant alternative, so a new body must be inserted at the
// same index in both.
constexpr std::array<std::string_view, 8> node_body_names{
    "hello", "accept", "decline", "job_result", "abandon", "heartbeat", "benchmark_decline", "benchmark_report"};
// These compare the number of names with the number of alternatives. Two names swapped by mistake
// would still compile.
static_assert(server_body_names.size() == std::variant_size_v<pb::ServerBody>);
static_assert(node_body_names.size() == std::variant_size_v<pb::NodeBody>);

pb::NodeBody node_body_from_json(const json& j) {
    // Takes the first member as the body and ignores others, so the object must have at least one.
    const auto first = j.begin();
    const std::string name = first.key();
    const json& fields = first.value();
    std::optional<pb::NodeBody> body;
    // Expands to one comparison per alternative. With the name accept, index 1 matches, and the
    // fields are converted to the type at index 1 and built in place; the other indices do
    // nothing.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((name == node_body_names[I]
              ? void(body.emplace(std::in_place_index<I>, fields.get<std::variant_alternative_t<I, pb::NodeBody>>()))
              : void()),
         ...);
    }(std::make_index_sequence<node_body_names.size()>{});
    // Thrown when no index matched. Nothing in main() catches it, so a misspelt body name ends the
    // tool instead of producing an error line.
    if (!body) throw std::runtime_error("unknown body " + name);
    return std::move(*body);
}

json server_message_to_json(const pb::ServerMessage& m) {
    json out = {{"seq", m.seq}};
    // The body key is left out when the message has none, which keeps that case apart from a body
    // whose fields are all at their defaults.
    if (m.body) {
        // The active index selects the name and the visitor supplies the value, giving one object
        // keyed by name, the same shape that the encode command takes.
        std::visit([&](const auto& b) { out["body"] = {{std::string(server_body_names[m.body->index()]), b}}; },
                   *m.body);
    }
    return out;
}

using quor_test::from_hex;
using quor_test::to_hex;

// Commands are independent: a new Outbound or Inbound is made for each, starting at the given seq,
// so no counter carries over from line to line. An op other than encode is treated as decode.
json run(const json& cmd) {
    const auto seq = cmd.at("seq").get<std::uint64_t>();
    if (cmd.at("op") == "encode") {
        quor_proto::frame::Outbound out(seq);
        return {{"hex", to_hex(out.encode(node_body_from_json(cmd.at("body"))))}};
    }
    // The frame must carry exactly this seq; a lower or higher one comes back as a repeat or gap
    // error.
    quor_proto::frame::Inbound in(seq);
    auto m = in.decode(from_hex(cmd.at("hex").get<std::string>()));
    // Refusals by the decoder are a normal answer, so the other side can compare them too.
    if (!m) return {{"error", m.error().text()}};
    return server_message_to_json(*m);
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        // dump() without an indent writes no line breaks, which keeps to one answer per line.
        // Flushing each time matters when the other side waits for an answer before sending its
        // next command; otherwise both could block.
        std::cout << run(json::parse(line)).dump() << '\n' << std::flush;
    }
    return 0;
}
