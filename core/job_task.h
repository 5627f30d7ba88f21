// The job task: one leased job from its input to its signed result. It
// fetches the input with a lease proof and checks it against the signed
// envelope, finds the model in the cache, runs quor-runner through the runner
// client, checks the output, uploads it with a second lease proof and only
// then signs the result. Every path ends in exactly one message for the
// engine: a JobResult or an Abandon with its reason. One task per lease; it
// shares only thread-safe objects (cache, status, runner client, HTTP client).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http.h"
#include "core/registry.h"
#include "core/runner_client.h"
#include "core/status.h"
#include "proto/claims.h"
#include "proto/cose.h"
#include "proto/objects.h"
#include "proto/pb.h"
#include "proto/result.h"

namespace quor_core::job {

// The task's work order, made from a lease grant and its verified envelope.
struct GrantedLease {
    std::string job_id;
    std::string lease_id;
    std::string input_url;
    std::string output_url;
    quor_proto::LeaseEnvelope envelope;
    std::uint64_t lease_deadline_ms = 0;  // server time
};

// Failure of a lease-bound transfer; text() is "input rejected: {}",
// "http: {}", "lease expired" or "signing: {}".
struct LeaseError {
    enum class Kind { InputRejected, Http, LeaseExpired, Signing };
    Kind kind = Kind::Http;
    std::string detail;
    std::string text() const;
};

// The reasons of an Abandon sent by this task.
inline constexpr std::int32_t reason_preempted = 1;
inline constexpr std::int32_t reason_failure = 3;
inline constexpr std::int32_t reason_bad_input = 4;

inline constexpr std::string_view transcript_type = "application/vnd.quor.transcript.v1+json";
inline constexpr std::string_view embed_result_type = "application/vnd.quor.embed-result.v1+json";

// What the lease lets the task expect of the output.
struct OutputShape {
    std::optional<double> max_seconds;            // FLAC input: its length in seconds
    std::optional<std::uint64_t> expected_count;  // embedding batch: number of inputs
    std::string content_type;                     // the one output media type allowed
    bool operator==(const OutputShape&) const = default;
};

// Pure: FLAC input gives the transcript type and, for a well-formed
// STREAMINFO (16 kHz, mono, 16 or 24 bits, 1 to 14,400,000 samples),
// floor(samples / 16) / 1000 seconds; anything else the embed-result type and
// the batch's input count when the batch reads.
OutputShape output_shape(const quor_proto::LeaseEnvelope& envelope, std::span<const std::uint8_t> input);

// The runner's media type must be the shape's, then the output must pass the
// output check. Errors: "runner produced {}, the lease needs {}" or
// "output object invalid: {code}".
quor::Result<void, std::string> check_runner_output(const OutputShape& shape, std::string_view model_id,
                                                    std::string_view media_type, std::span<const std::uint8_t> output);

// What the task uses of its session. The session fills it once and shares it.
struct JobDeps {
    std::shared_ptr<const quor_proto::Es256Signer> device_key;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<const RunnerClient> runner;
    std::vector<std::uint8_t> keyset;  // the raw bytes of the session's verified key set
    std::shared_ptr<http::Transport> http;
    std::shared_ptr<StatusHub> status;
    // The lease proof header value for (lease id, method, URL, body digest).
    std::function<quor::Result<std::string, LeaseError>(const std::string& lease_id, std::string_view method,
                                                        const std::string& url,
                                                        std::optional<quor_proto::Hash32> body_sha256)>
        make_proof;
    // Releases the proof nonces of a lease.
    std::function<void(const std::string& lease_id)> forget;
    // The heartbeat the engine gets at once after a refused bundle (busy).
    std::function<quor_proto::pb::Heartbeat()> busy_heartbeat;
    // Server time in milliseconds.
    std::function<std::uint64_t()> server_now;
};

// What the task hands back to its session.
struct JobReport {
    std::string job_id;
    quor_proto::pb::NodeBody message;  // JobResult or Abandon
    std::uint64_t elapsed_ms = 0;
};

// Sends one heartbeat ahead of the report (after a refused bundle).
using SendHeartbeat = std::function<boost::asio::awaitable<void>(quor_proto::pb::Heartbeat)>;

// Runs the job to its one message. Never throws out; pre-emption reaches it
// only through preempt (the run, and one look after a successful run).
boost::asio::awaitable<JobReport> execute(GrantedLease lease, std::shared_ptr<const JobDeps> deps, Preempt preempt,
                                          SendHeartbeat send_heartbeat);

}  // namespace quor_core::job
