// The benchmark task inside an engine session: admission of one benchmark
// offer, the wait for its model, the bundle fetch and check, the acceptance,
// then the model run over and over for the workload's duration in 20 timed
// segments after one warm-up run, and finally a signed BenchmarkReport or a
// BenchmarkDecline. It reports only through the session's event channel (at
// most one acceptance, then exactly one BenchFinished); what it sends after
// the session ended is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/http.h"
#include "core/runner_client.h"
#include "core/session.h"
#include "core/status.h"
#include "proto/claims.h"

namespace quor_core::bench {

namespace pb = quor_proto::pb;

inline constexpr std::uint64_t segment_count = 20;
// The runner's input limit: a bigger bundle could never run.
inline constexpr std::uint64_t max_bundle_bytes = 67108864;  // 64 MiB

// BenchmarkDecline reasons sent by this task.
inline constexpr std::int32_t reason_model_missing = 2;
inline constexpr std::int32_t reason_heat = 3;
inline constexpr std::int32_t reason_paused = 4;
inline constexpr std::int32_t reason_battery = 5;
inline constexpr std::int32_t reason_invalid = 6;

// The decline reason of a decision: run 6, battery 5, heat 3, other pauses 4.
std::int32_t reason_of(const Decision& d);

// The timed segments of one run of a workload of duration_s seconds.
class Measure {
public:
    explicit Measure(std::uint64_t duration_s);

    // One successful runner run that ended at server time now. The first is
    // the warm-up: it sets the start and counts nothing. Later runs close every
    // segment whose end is at or before now (each with the previous run's
    // output hash and the units gathered since the last close), then count
    // their own units. The output hash is remembered for the next closes.
    void on_run(std::uint64_t now, std::optional<std::uint64_t> units_milli, const quor_proto::Hash32& output_sha);

    std::uint64_t segment_ms() const { return segment_ms_; }
    std::optional<std::uint64_t> start() const { return start_; }
    bool complete() const { return segments_.size() == segment_count; }
    const std::vector<quor_proto::BenchmarkSegment>& segments() const { return segments_; }
    const Meter& meter() const { return meter_; }
    // From the start to the latest counted run; none before a counted run.
    std::optional<std::uint64_t> counted_ms() const;

private:
    std::uint64_t segment_ms_;
    std::optional<std::uint64_t> start_;
    std::vector<quor_proto::BenchmarkSegment> segments_;
    std::optional<std::uint64_t> segment_units_;
    quor_proto::Hash32 last_output_{};
    Meter meter_;
    std::optional<std::uint64_t> last_counted_;
};

// Starts the task for offer on ex; the returned function fires the
// benchmark's pre-emption (the session keeps it).
session::FireFn start(boost::asio::any_io_executor ex, pb::BenchmarkOffer offer,
                      std::shared_ptr<const session::Deps> deps, std::shared_ptr<const RunnerClient> runner,
                      std::shared_ptr<http::Transport> http, session::EventSender events);

}  // namespace quor_core::bench
