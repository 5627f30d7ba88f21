/*
 * Takes one granted lease through input fetch, runner, output check, upload and signing, and turns
 * the outcome into one message. execute wraps work, which runs the steps in order and maps their
 * errors to Abandon reasons; for a failed run it asks run_failed. The order carries meaning: the
 * input is checked before the runner gets it, and the result is signed only after the upload went
 * through. The lease deadline is looked at before each transfer and all through the run, against
 * the server clock from JobDeps.
 */
#include "core/job_task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "proto/keys.h"
#include "proto/outputs.h"
#include "runner/input.h"

namespace quor_core::job {

namespace asio = boost::asio;
namespace pb = quor_proto::pb;
using namespace asio::experimental::awaitable_operators;
using quor_proto::Hash32;

namespace {

// Caps the memory set aside before the first byte arrives, not the input's size: a declared 100
// MiB reserves 64 MiB and the vector grows for the rest.
constexpr std::uint64_t input_reserve_cap = 67108864;  // 64 MiB
// At the 16 kHz that flac_seconds requires, this is 900 seconds of audio.
constexpr std::uint64_t max_flac_samples = 14400000;
// How often a run looks at the server clock for its lease's deadline.
constexpr std::chrono::milliseconds lease_look_period{1000};

std::shared_ptr<spdlog::logger> logger() { return log::get("quor_core::job"); }

LeaseError lease_error(LeaseError::Kind kind, std::string detail = {}) { return LeaseError{kind, std::move(detail)}; }

Hash32 digest(std::span<const std::uint8_t> bytes) { return quor_proto::sha256(bytes); }

// The length of a FLAC input in seconds, from an exact STREAMINFO block.
std::optional<double> flac_seconds(std::span<const std::uint8_t> in) {
    // 42 bytes are the 4-byte marker, the 4-byte block header and the 34 bytes of STREAMINFO, so
    // the fixed indexes below stay within the input.
    if (in.size() < 42 || in[0] != 'f' || in[1] != 'L' || in[2] != 'a' || in[3] != 'C') return std::nullopt;
    // The mask drops the flag of the last metadata block, which may be set or not. The type must
    // then be 0 (STREAMINFO) and the 24-bit length exactly 34.
    if ((in[4] & 0x7F) != 0 || in[5] != 0 || in[6] != 0 || in[7] != 34) return std::nullopt;
    const std::span<const std::uint8_t> si = in.subspan(8, 34);
    // The fields cross byte borders: 20 bits of rate, 3 of channels less one, 5 of bits less one,
    // 36 of samples. Bytes 03 E8 00 F0 read as (3 << 12) + (0xE8 << 4) + 0 = 16000 Hz, 0 + 1 = 1
    // channel and 15 + 1 = 16 bits.
    const std::uint32_t rate = std::uint32_t(si[10]) << 12 | std::uint32_t(si[11]) << 4 | si[12] >> 4;
    const unsigned channels = ((si[12] >> 1) & 7) + 1;
    const unsigned bits = (((si[12] & 1) << 4) | (si[13] >> 4)) + 1;
    const std::uint64_t samples = std::uint64_t(si[13] & 0x0F) << 32 | std::uint64_t(si[14]) << 24 |
                                  std::uint64_t(si[15]) << 16 | std::uint64_t(si[16]) << 8 | si[17];
    if (rate != 16000 || channels != 1 || (bits != 16 && bits != 24)) return std::nullopt;
    // A total of 0 means "unknown" in FLAC, so it gives no length.
    if (samples < 1 || samples > max_flac_samples) return std::nullopt;
    // The integer division cuts to whole milliseconds of 16 samples each: 16007 samples give 1000
    // ms, so 1.0 s.
    return static_cast<double>(samples / 16) / 1000.0;
}

pb::NodeBody abandon(const GrantedLease& l, std::int32_t reason) { return pb::Abandon{l.job_id, l.lease_id, reason}; }

// Steps 2 to 6: the input, fetched with a proof and checked against the envelope.
asio::awaitable<quor::Result<std::vector<std::uint8_t>, LeaseError>> fetch_input(const GrantedLease& l,
                                                                                const JobDeps& d) {
    using Out = quor::Result<std::vector<std::uint8_t>, LeaseError>;
    // The deadline instant itself counts as too late, as it does in upload and
    // end_at_lease_deadline.
    if (d.server_now() >= l.lease_deadline_ms) co_return Out(quor::Err(lease_error(LeaseError::Kind::LeaseExpired)));
    auto proof = d.make_proof(l.lease_id, "GET", l.input_url, std::nullopt);
    if (!proof) co_return Out(quor::Err(proof.error()));

    const std::uint64_t declared = l.envelope.input_bytes;
    // Shared, because the sink goes away with the moved request while this coroutine still reads
    // both objects after send.
    auto body = std::make_shared<std::vector<std::uint8_t>>();
    body->reserve(static_cast<std::size_t>(std::min(declared, input_reserve_cap)));
    auto too_large = std::make_shared<bool>(false);
    http::Request req;
    req.method = "GET";
    req.url = l.input_url;
    req.headers = {{"Quor-Lease-Proof", *proof}, {"Cache-Control", "no-store"}};
    req.follow_redirects = false;  // the proof never goes to another place
    req.read_error_body = false;
    // Stops the transfer at the first chunk that passes the declared size, so an endless reply
    // cannot fill memory. With 10 bytes declared, chunks of 6 and 6 stop it at 12.
    req.sink = [body, too_large, declared](std::span<const std::byte> chunk) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
        body->insert(body->end(), p, p + chunk.size());
        if (body->size() > declared) *too_large = true;
        return !*too_large;
    };
    auto r = co_await d.http->send(std::move(req));
    // Asked before the transport's own result: a transfer stopped by the sink may come back as an
    // error, and as Http it would be abandoned with reason_failure instead of reason_bad_input.
    if (*too_large)
        co_return Out(quor::Err(lease_error(LeaseError::Kind::InputRejected, "input larger than the envelope says")));
    if (!r) co_return Out(quor::Err(lease_error(LeaseError::Kind::Http, r.error().text)));
    if (r->status < 200 || r->status > 299)
        co_return Out(quor::Err(lease_error(LeaseError::Kind::Http, "input GET " + http::status_text(r->status))));
    // Only a short body can still differ here. The status was checked first, so an error reply
    // counts as Http and not as bad input.
    if (body->size() != declared)
        co_return Out(quor::Err(lease_error(LeaseError::Kind::InputRejected, "input size differs from the envelope")));
    if (digest(*body) != l.envelope.input_sha256)
        co_return Out(
            quor::Err(lease_error(LeaseError::Kind::InputRejected, "input SHA-256 differs from the envelope")));
    if (auto valid = input::validate(l.envelope.input_format, *body); !valid)
        co_return Out(quor::Err(lease_error(LeaseError::Kind::InputRejected, valid.error().reason)));
    co_return Out(std::move(*body));
}

// Steps 13 and 14: the output, uploaded with its own proof.
asio::awaitable<quor::Result<void, LeaseError>> upload(const GrantedLease& l, const JobDeps& d,
                                                       const RunOutput& run, const Hash32& output_sha) {
    using Out = quor::Result<void, LeaseError>;
    // Looked at again because the run may have used up the time that was left at the fetch.
    if (d.server_now() >= l.lease_deadline_ms) co_return Out(quor::Err(lease_error(LeaseError::Kind::LeaseExpired)));
    // Unlike the proof for the GET, this one carries the digest of the body and so is tied to
    // these output bytes.
    auto proof = d.make_proof(l.lease_id, "PUT", l.output_url, output_sha);
    if (!proof) co_return Out(quor::Err(proof.error()));
    http::Request req;
    req.method = "PUT";
    req.url = l.output_url;
    req.headers = {{"Quor-Lease-Proof", *proof}, {"Content-Type", run.output_format}};
    req.body = std::string(run.output.begin(), run.output.end());
    req.follow_redirects = false;
    req.read_error_body = false;
    auto r = co_await d.http->send(std::move(req));
    if (!r) co_return Out(quor::Err(lease_error(LeaseError::Kind::Http, r.error().text)));
    if (r->status < 200 || r->status > 299)
        co_return Out(quor::Err(lease_error(LeaseError::Kind::Http, "output PUT " + http::status_text(r->status))));
    co_return Out();
}

void set_last_error(const JobDeps& d, std::string text) {
    d.status->update([&](Status& s) { s.last_error = std::move(text); });
}

// Step 10's failures: the reason, after the log line and status effects.
asio::awaitable<std::int32_t> run_failed(const GrantedLease& l, const JobDeps& d, const RunError& e,
                                         const SendHeartbeat& send_heartbeat) {
    // Only a refused input is blamed on the input. A refused bundle and a plain failure both give
    // reason_failure and set last_error; a bad input or a pre-emption leaves last_error as it was.
    switch (e.kind) {
        case RunError::Kind::InputRejected:
            logger()->warn("runner rejected input: {}", e.message);
            co_return reason_bad_input;
        case RunError::Kind::BundleInvalid: {
            logger()->warn("model bundle refused by the runner: {}", e.message);
            set_last_error(d, "model bundle refused: " + e.message);
            co_await d.registry->evict(l.envelope.model_hash);  // the folder's deletion: this job's own wait
            // The engine learns the new list of cached models before the abandon
            // (named first: no temporary of ours lives in a co_await expression).
            pb::Heartbeat hb = d.busy_heartbeat();
            co_await send_heartbeat(std::move(hb));
            co_return reason_failure;
        }
        case RunError::Kind::Failed:
            logger()->warn("runner failed: {}", e.message);
            set_last_error(d, e.text());
            co_return reason_failure;
        case RunError::Kind::Preempted:
            co_return reason_preempted;
    }
    co_return reason_failure;
}

// Ends the run at the lease's deadline: past it the engine takes no result,
// and a runner that never answers would hold the device's one job slot.
// Looks at the server clock at least every second, so that a corrected
// clock counts. Marks the run as expired and fires its handle, which kills
// the runner; then waits until the race with the run is over.
asio::awaitable<void> end_at_lease_deadline(const GrantedLease& l, const JobDeps& d, Preempt preempt,
                                           std::atomic<bool>& expired) {
    for (;;) {
        const std::uint64_t now = d.server_now();
        if (now >= l.lease_deadline_ms) break;
        // Asks for no more than the time left: with 2500 ms to go the waits are 1000, 1000 and 500
        // ms. The subtraction cannot wrap, since the loop has already ended once now reaches the
        // deadline.
        co_await rt::sleep_for(std::min(std::chrono::milliseconds(l.lease_deadline_ms - now), lease_look_period));
    }
    // Set before the handle fires, so a run that ends because of the kill already finds the expiry
    // marked.
    expired = true;
    preempt.fire();
    // Nothing signals this object. Returning instead would win the race and cancel the run, while
    // waiting lets the run come to its own end after the kill.
    rt::Notify run_ended;  // the run's end cancels this wait
    co_await run_ended.wait();
}

// Step 10: the runner, bounded by the lease's deadline; none when the
// deadline ended it.
asio::awaitable<std::optional<quor::Result<RunOutput, RunError>>> run_within_lease(const GrantedLease& l,
                                                                                  const JobDeps& d,
                                                                                  const registry::CachedModel& model,
                                                                                  std::vector<std::uint8_t> input,
                                                                                  const Preempt& preempt) {
    RunModel run_model{model.manifest_cose, model.dir, model.hash, model.manifest.runtime};
    // Tells the deadline from a real pre-emption, as both fire the same handle. The reference
    // handed out stays valid because the || below resumes this frame only when both sides are
    // done.
    std::atomic<bool> expired{false};
    auto running = d.runner->run(d.keyset, std::move(run_model), l.envelope.input_format, std::move(input),
                                 l.envelope.language, preempt);
    auto deadline = end_at_lease_deadline(l, d, preempt, expired);
    auto raced = co_await (std::move(running) || std::move(deadline));
    // Asked before the run's own result, which after the kill may tell of the kill and not of its
    // cause. A run that finishes just as the deadline strikes is dropped too.
    if (expired) {
        logger()->warn("runner still running at the lease deadline, ended: {}",
                       lease_error(LeaseError::Kind::LeaseExpired).text());
        co_return std::nullopt;
    }
    // Without expiry the deadline side cannot have finished, so the variant holds the run's result
    // at index 0.
    co_return std::get<0>(std::move(raced));
}

// Steps 2 to 15; the message that ends the job.
asio::awaitable<pb::NodeBody> work(GrantedLease& l, const JobDeps& d, const Preempt& preempt,
                                   const SendHeartbeat& send_heartbeat) {
    auto fetched = co_await fetch_input(l, d);
    if (!fetched) {
        const auto& e = fetched.error();
        if (e.kind == LeaseError::Kind::InputRejected) {
            logger()->warn("input rejected: {}", e.detail);
            co_return abandon(l, reason_bad_input);
        }
        logger()->warn("input fetch failed: {}", e.text());
        co_return abandon(l, reason_failure);
    }
    std::vector<std::uint8_t> input = std::move(*fetched);
    auto model = d.registry->get(l.envelope.model_hash);
    if (!model) co_return abandon(l, reason_failure);
    // Digest and shape are taken now because the input is moved into the run below.
    const Hash32 input_sha = digest(input);
    const OutputShape shape = output_shape(l.envelope, input);

    quor_proto::ResultClaims claims;
    claims.t_start = d.server_now();
    auto ran = co_await run_within_lease(l, d, *model, std::move(input), preempt);
    if (!ran) co_return abandon(l, reason_failure);  // the lease expired
    // Two layers: the optional was empty on expiry, and the Result inside holds either the output
    // or the runner's error.
    auto& run = *ran;
    if (!run) co_return abandon(l, co_await run_failed(l, d, run.error(), send_heartbeat));
    d.status->update([&](Status& s) {
        s.sandbox = std::string(quor_sandbox::level_name(run->sandbox));
        s.backend = run->backend;
    });
    claims.t_end = d.server_now();
    // The last look at the handle: a run that succeeded in spite of a pre-emption is given up
    // before its output is sent. A handle fired during the upload no longer changes the message.
    if (preempt.fired()) co_return abandon(l, reason_preempted);

    if (auto ok = check_runner_output(shape, l.envelope.model_id, run->output_format, run->output); !ok) {
        logger()->warn("runner output does not conform: {}", ok.error());
        set_last_error(d, ok.error());
        co_return abandon(l, reason_failure);
    }
    // One digest serves both the upload proof and the signed claims, so the two name the same
    // bytes.
    const Hash32 output_sha = digest(run->output);
    if (auto up = co_await upload(l, d, *run, output_sha); !up) {
        logger()->warn("output PUT failed: {}", up.error().text());
        co_return abandon(l, reason_failure);
    }

    claims.job_id = l.job_id;
    claims.lease_id = l.lease_id;
    claims.model_hash = l.envelope.model_hash;
    claims.input_sha256 = input_sha;
    claims.output_sha256 = output_sha;
    claims.units_device = run->units_device_milli;
    auto signed_result = quor_proto::cose::sign1(claims.to_value(), *d.device_key);
    if (!signed_result) co_return abandon(l, reason_failure);
    co_return pb::JobResult{l.job_id, l.lease_id, std::move(*signed_result)};
}

}  // namespace

std::string LeaseError::text() const {
    switch (kind) {
        case Kind::InputRejected: return "input rejected: " + detail;
        case Kind::Http: return "http: " + detail;
        case Kind::LeaseExpired: return "lease expired";
        case Kind::Signing: return "signing: " + detail;
    }
    return detail;
}

OutputShape output_shape(const quor_proto::LeaseEnvelope& envelope, std::span<const std::uint8_t> input) {
    OutputShape shape;
    if (envelope.input_format == input::flac_media_type) {
        shape.content_type = std::string(transcript_type);
        // Stays empty when the header does not fit; the transcript type is still required then.
        shape.max_seconds = flac_seconds(input);
        return shape;
    }
    shape.content_type = std::string(embed_result_type);
    // A batch that does not parse leaves the count empty and raises no error here.
    if (auto batch = input::parse_embed_batch(input)) shape.expected_count = batch->size();
    return shape;
}

quor::Result<void, std::string> check_runner_output(const OutputShape& shape, std::string_view model_id,
                                                    std::string_view media_type, std::span<const std::uint8_t> output) {
    // Compared as exact text, so the right type with an added parameter, such as a charset, is
    // refused as well.
    if (media_type != shape.content_type)
        return quor::Err("runner produced " + std::string(media_type) + ", the lease needs " + shape.content_type);
    quor_proto::outputs::OutputExpectation expect;
    expect.model_id = model_id;
    expect.expected_items = shape.expected_count;
    expect.max_seconds = shape.max_seconds;
    if (auto checked = quor_proto::outputs::check_output(media_type, output, expect); !checked)
        return quor::Err(checked.error().text());
    return {};
}

// lease and deps are taken by value: this frame keeps them alive for the inner coroutines, which
// hold only references.
asio::awaitable<JobReport> execute(GrantedLease lease, std::shared_ptr<const JobDeps> deps, Preempt preempt,
                                   SendHeartbeat send_heartbeat) {
    const std::uint64_t started = deps->server_now();
    // Starts as a failure abandon, so an exception out of work still leaves a message to send.
    JobReport report{lease.job_id, abandon(lease, reason_failure), 0};
    try {
        report.message = co_await work(lease, *deps, preempt, send_heartbeat);
    } catch (const std::exception& e) {
        logger()->warn("job {} failed: {}", lease.job_id, e.what());
    }
    // Placed after the catch, so the nonces are released whether work returned or threw. No proof
    // for this lease is made past this point.
    deps->forget(lease.lease_id);
    const std::uint64_t now = deps->server_now();
    // A clock set back during the job gives 0 instead of a huge wrapped number.
    report.elapsed_ms = now > started ? now - started : 0;
    co_return report;
}

}  // namespace quor_core::job
