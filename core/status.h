// The live status record of the agent (Status) and its mutex-guarded holder
// (StatusHub), the account notices, and the benchmark's measurement types
// (Meter, Measured, MeasuredPerformance) with the rule that keeps the stored
// performance list short. StatusHub is thread-safe; the rest are plain values.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/governor.h"
#include "proto/result.h"

namespace quor_core {

enum class ConnectionState : std::uint8_t {
    not_signed_in = 0,
    not_enrolled = 1,
    connecting = 2,
    connected = 3,
    offline = 4,
    auth_failed = 5,
    update_required = 6,
    revoked = 7,
};
const char* connection_name(ConnectionState c);  // "not_signed_in", ...

struct Notices {
    std::optional<std::string> paused_by;
    bool recovery_in_progress = false;
    bool reverify_required = false;

    // One account-notice kind: 1 paused by "user", 2 by "mardo", 3 not
    // paused, 4 recovery in progress, 5 re-verification required; others
    // change nothing.
    void apply(std::uint32_t code);
    friend bool operator==(const Notices&, const Notices&) = default;
};

struct Measured {
    std::string unit;
    double per_second = 0;
    std::uint64_t runs = 0;
    std::optional<std::string> backend;
    friend bool operator==(const Measured&, const Measured&) = default;
};

struct MeasuredPerformance {
    std::string model_id;
    std::string benchmark_id;
    Measured measured;
    std::uint64_t finished_ms = 0;
    bool received = false;
    friend bool operator==(const MeasuredPerformance&, const MeasuredPerformance&) = default;
};

struct BenchProgress {
    std::string benchmark_id;
    std::string state;  // "running", "sent", "stopped", "received"
    std::uint64_t started_ms = 0;
    std::uint64_t duration_s = 0;
    std::uint64_t segments = 0;
    std::string model_id;
    std::optional<Measured> measured;
};

// What one benchmark's counted runs add up to.
struct Meter {
    std::uint64_t units_milli = 0;  // saturating sum of the runs' unit counts
    std::uint64_t runs = 0;
    bool has_units = false;

    // One counted run, with its unit count when the runner reported one.
    void add_run(std::optional<std::uint64_t> units_milli);
    // Units per second over elapsed_ms; none without units, runs or time.
    std::optional<Measured> measured(std::string unit, std::uint64_t elapsed_ms,
                                     std::optional<std::string> backend) const;
};

struct Status {
    ConnectionState connection = ConnectionState::not_signed_in;
    Decision decision = Decision::paused(PauseReason::user_active);
    std::optional<std::pair<std::string, std::uint64_t>> job;  // model id, since (server ms)
    // Accepted offers wait for their lease grants until then (server ms; the
    // latest of their deadlines). Not shown in the status snapshot.
    std::optional<std::uint64_t> grant_awaited_until;
    // A benchmark that the session started, until it ended or the session
    // did (the benchmark record above shows only the measuring). Not shown.
    bool benchmark_taken = false;
    // Benchmark offers waiting in the session's queue: each is to be
    // answered, so they count as work. Not shown.
    std::size_t benchmarks_queued = 0;
    // quor-core is handing its place to a new program: the session takes no
    // work (offers and benchmark offers are declined as busy, a lease grant
    // is abandoned). Raised only in the change that finds no work holding
    // the agent. Not shown.
    bool handing_over = false;
    std::uint64_t jobs_completed = 0;
    std::uint64_t jobs_abandoned = 0;
    std::optional<BenchProgress> benchmark;
    std::optional<std::string> sandbox;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> reconnect_in_s;
    Notices notices;
    std::optional<std::int64_t> clock_offset_s;
    std::uint32_t reconnect_attempts = 0;
    std::optional<std::string> backend;

    // A session reached the connected state: connected, no failed attempts,
    // no last error, no reconnect wait, all notices clear.
    void mark_connected();
    // Whether work holds the agent at server time now: a job runs, an
    // accepted offer waits for its grant (until its deadline), or a
    // benchmark was started, runs or waits in the queue.
    bool working(std::uint64_t server_now) const;
};

class StatusHub {
public:
    explicit StatusHub(Status initial = {}) : status_(std::move(initial)) {}

    // A full copy, taken under the lock.
    Status get() const {
        std::lock_guard lock(mu_);
        return status_;
    }
    // Runs one short change under the lock and returns what it returns, so
    // that a decision and the change it leads to are one step. A change that
    // throws ends the process, so no half-made change is ever seen.
    template <typename F>
    auto update(F&& change) noexcept {
        std::lock_guard lock(mu_);
        return change(status_);
    }

private:
    mutable std::mutex mu_;
    Status status_;
};

namespace status {

inline constexpr std::size_t max_performance_entries = 8;

// Drops every entry of entry's model, puts entry first, keeps at most 8.
void record_performance(std::vector<MeasuredPerformance>& list, MeasuredPerformance entry);

nlohmann::ordered_json measured_to_json(const Measured& m);
nlohmann::ordered_json performance_to_json(const MeasuredPerformance& p);

// Readers: required keys must be present, backend may be absent or null,
// received may be absent (false); other keys are ignored.
quor::Result<Measured, std::string> measured_from_json(const nlohmann::json& v);
quor::Result<MeasuredPerformance, std::string> performance_from_json(const nlohmann::json& v);

}  // namespace status
}  // namespace quor_core
