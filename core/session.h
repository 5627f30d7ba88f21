// One engine session: the handshake (challenge, signed hello bound to the
// connection, welcome), the keep-alive (heartbeats, pings, dead-link
// watchdog, session expiry) and the dispatch of every engine message until
// the session ends with a `SessionEnd`.
//
// Jobs and benchmarks are reached through `Work` (the job tracker and the
// tasks that run jobs and benchmarks); the session only decides, answers and
// forwards. Tasks talk back through `EventSender`. A session is one task; it
// alone writes to the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "core/engine_conn.h"
#include "core/governor.h"
#include "core/platform.h"
#include "core/registry.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/status.h"
#include "proto/claims.h"
#include "proto/cose.h"
#include "proto/pb.h"
#include "proto/trust.h"

namespace quor_core::session {

namespace pb = quor_proto::pb;

inline constexpr std::string_view agent_version = "0.2.1";

// How a session ended.
struct SessionEnd {
    enum class Kind { reconnect, do_not_reconnect, auth_failed, update_required, revoked, protocol_error, stopped };
    Kind kind = Kind::reconnect;
    std::optional<std::uint32_t> delay_s;  // reconnect only
    std::string text;                      // protocol_error only

    static SessionEnd reconnect(std::optional<std::uint32_t> delay = std::nullopt) {
        return {Kind::reconnect, delay, {}};
    }
    static SessionEnd of(Kind k) { return {k, std::nullopt, {}}; }
    static SessionEnd protocol_error(std::string text) { return {Kind::protocol_error, std::nullopt, std::move(text)}; }
    // "Reconnect(None)", "Reconnect(Some(45s))", "ProtocolError(\"text frame\")", "Stopped", ...
    std::string debug_text() const;
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// The last 4,096 challenge nonces accepted by any session of this process.
class ChallengeNonces {
public:
    static constexpr std::size_t capacity = 4096;
    // "challenge nonce must be 32 bytes", "challenge nonce reused (replay)";
    // otherwise records the nonce.
    quor::Result<void, std::string> check(quor_proto::ByteView nonce);

private:
    std::mutex mu_;
    std::deque<pb::Bytes> ring_;
};

// What the session's tasks hand back.
struct SendEvent {
    pb::NodeBody message;
};
struct JobFinished {
    std::string job_id;
    pb::NodeBody message;  // JobResult or Abandon
    std::uint64_t elapsed_ms = 0;
};
struct BenchFinished {
    std::optional<pb::NodeBody> message;  // BenchmarkReport or BenchmarkDecline
};
using Event = std::variant<SendEvent, JobFinished, BenchFinished>;

class Inbox;
// The sending side of a session's event channel (64 events). Cheap to copy;
// outlives the session: events sent after its end are dropped.
class EventSender {
public:
    explicit EventSender(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
    // Waits while the channel is full; false when the session has ended.
    // Takes the event from `e` (a named local: no temporaries in a co_await).
    asio::awaitable<bool> send(Event& e) const;

private:
    std::shared_ptr<Inbox> inbox_;
};

// Fires a run's pre-emption (the runner child is killed; the task reports).
using FireFn = std::function<void()>;

// The job tracker and the job and benchmark tasks of one session.
class Work {
public:
    virtual ~Work() = default;
    // Tracker: an offer arrives (error text: malformed or duplicate).
    virtual quor::Result<void, std::string> on_offer(const pb::Offer& offer, std::uint64_t server_now) = 0;
    virtual quor::Result<void, std::string> accept(const std::string& job_id, std::uint64_t server_now) = 0;
    virtual quor::Result<void, std::string> decline(const std::string& job_id, std::int32_t reason) = 0;
    struct GrantRefused {
        bool lease_invalid = false;  // the envelope was refused (answered with Abandon 5)
        std::string text;            // for a refused envelope, the reason alone
    };
    struct GrantAccepted {
        std::string model_id;  // of the lease envelope
    };
    virtual quor::Result<GrantAccepted, GrantRefused> on_lease_grant(const pb::LeaseGrant& grant,
                                                                     std::uint64_t server_now) = 0;
    // True when the revocation changed a tracked job.
    virtual bool on_revoked(const pb::LeaseRevoked& revoked) = 0;
    virtual void on_receipt(const pb::ResultReceipt& receipt) = 0;
    virtual void on_result_sent(const std::string& job_id) = 0;
    virtual void on_abandon(const std::string& job_id) = 0;
    virtual void sweep(std::uint64_t server_now) = 0;
    // Tasks, started detached; each reports once through `events`.
    virtual FireFn start_job(const std::string& job_id, EventSender events) = 0;
    virtual FireFn start_bench(const pb::BenchmarkOffer& offer, EventSender events) = 0;
};

// What a session needs of the agent. Shared by the session and its tasks.
struct Deps {
    Config config;
    std::shared_ptr<const quor_proto::Es256Signer> device_key;
    std::string device_id;
    std::string device_key_id;
    std::optional<quor_proto::TrustedKeySet> keyset;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<registry::Fetcher> fetcher;  // the agent's HTTP client for downloads
    std::shared_ptr<StatusHub> status;
    std::optional<rt::Watch<Decision>::Receiver> decision;
    std::optional<rt::Watch<Settings>::Receiver> settings;
    std::optional<rt::Watch<std::uint64_t>::Receiver> session_stop;
    std::shared_ptr<ChallengeNonces> challenge_nonces;
    std::function<quor::platform::Readings()> platform;
    std::shared_ptr<std::atomic<std::uint64_t>> worked_ms;
    // The engine confirmed receipt of this benchmark's result.
    std::function<void(const std::string& benchmark_id)> on_bench_received;
    // A completed benchmark's measurement, to be stored.
    std::function<void(const MeasuredPerformance&)> on_perf;
    // The hardware summary a benchmark result claims.
    std::function<quor_proto::HwClaims()> hw_claims;
    // A fresh job tracker and task starter for each session.
    std::function<std::unique_ptr<Work>(std::shared_ptr<const Deps>)> make_work;
    // The length of one protocol second (tests shorten it).
    std::chrono::milliseconds second{1000};
};

// The hello for this nonce and channel binding ("nonce size", or the signer's error).
quor::Result<pb::Hello, std::string> build_hello(const Deps& deps, quor_proto::ByteView nonce, const Binding& binding);
// The heartbeat body; never fails.
pb::Heartbeat heartbeat(const Deps& deps, bool busy);
// Heartbeat availability code of a decision (1 run ... 6 paused by the user).
std::int32_t availability(const Decision& d);
// Session-expiry delay in ms for a welcome's expiry at server time now.
std::uint64_t expiry_delay_ms(std::int64_t session_expires_ms, std::uint64_t server_now);

// Runs one session over a connected stream until it ends.
asio::awaitable<SessionEnd> run(std::shared_ptr<EngineStream> ws, std::shared_ptr<const Deps> deps,
                                std::optional<EdgeBinding> edge);

// The model-hint task: downloads the model, then hands the session a
// heartbeat; a failure is logged "model {} not cached: {}".
asio::awaitable<void> model_hint_task(pb::ModelHint hint, std::shared_ptr<const Deps> deps, EventSender events);

}  // namespace quor_core::session
