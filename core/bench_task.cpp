/*
 * Takes one benchmark offer to the message that ends it, a signed report or a decline. start()
 * spawns task(), which calls work(): the workload is verified, the current decision consulted, the
 * model awaited, and the bundle fetched and checked, before an acceptance goes out and run_bench()
 * begins. There the end time, units and output hash of each successful run go to a Measure, which
 * cuts the elapsed time into the report's segments. A Preempt links the function start() returns
 * to the task, which looks at it between steps, and progress is shown through the status in Deps.
 */
#include "core/bench_task.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include <boost/asio/detached.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "proto/keys.h"
#include "proto/objects.h"
#include "quor_build_settings.h"
#include "runner/input.h"

namespace quor_core::bench {

namespace asio = boost::asio;
using quor_proto::Hash32;

namespace {

constexpr auto default_model_wait = std::chrono::seconds(120);
constexpr auto model_download_wait = std::chrono::hours(3);
constexpr auto model_wait_step = std::chrono::milliseconds(250);
constexpr auto fetch_retry_wait = std::chrono::milliseconds(500);

std::shared_ptr<spdlog::logger> logger() { return log::get("quor_core::bench"); }

// Adds without wrapping: the comparison with max - b cannot overflow itself, so with a = max - 1
// and b = 5 the result stays at max.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Hash32 digest(std::span<const std::uint8_t> bytes) { return quor_proto::sha256(bytes); }

// How long an absent model is awaited. The test-operator build takes a shorter
// wait from QUOR_TEST_BENCH_MODEL_WAIT_S (whole seconds), so its scenarios see
// the wait end without sitting through two minutes; a product build never
// reads it.
std::chrono::steady_clock::duration model_wait() {
    if (quor_build::test_operator) {
        if (const char* text = std::getenv("QUOR_TEST_BENCH_MODEL_WAIT_S")) {
            std::uint32_t s = 0;
            const char* end = text + std::strlen(text);
            const auto [p, ec] = std::from_chars(text, end, s);
            // The whole text has to be a number: "12s", "-1" or an empty value falls through to
            // the default. "0" is accepted, and then an absent model is given up at the first
            // look.
            if (ec == std::errc() && p == end) return std::chrono::seconds(s);
        }
    }
    return default_model_wait;
}

// What one benchmark needs, held by value in the coroutine frame of task(). The coroutines below
// take it by reference, which works because task() awaits them and so outlives them.
struct Task {
    pb::BenchmarkOffer offer;
    std::shared_ptr<const session::Deps> deps;
    std::shared_ptr<const RunnerClient> runner;
    std::shared_ptr<http::Transport> http;
    Preempt preempt;
    session::EventSender events;
};

// BenchmarkDecline carries both answers: false with a reason here, true with reason 0 for the
// acceptance in work().
pb::NodeBody decline(const std::string& id, std::int32_t reason) { return pb::BenchmarkDecline{id, false, reason}; }

// Without a decision source nothing holds the benchmark back.
Decision current_decision(const session::Deps& d) { return d.decision ? d.decision->borrow() : Decision::run(); }

// Step 4: the decision and benchmark_now let the benchmark in, or the reason.
std::optional<std::int32_t> admission_refusal(const session::Deps& d) {
    const Decision decision = current_decision(d);
    if (decision.runs()) return std::nullopt;
    const std::int32_t reason = reason_of(decision);
    const bool now_asked = d.settings && d.settings->borrow().benchmark_now;
    // benchmark_now overrides just the causes that reason_of() maps to reason_paused, such as the
    // schedule, an active user or the daily cap. Battery and heat still refuse.
    if (now_asked && reason == reason_paused) return std::nullopt;
    return reason;
}

// Step 5: the model in the cache, awaited while it may still come.
asio::awaitable<std::optional<registry::CachedModel>> wait_for_model(const Task& t, const Hash32& hash,
                                                                    std::uint64_t expires_at) {
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        // Looked up before the checks below, so a model that is already there is returned even
        // when the limit is zero.
        if (auto m = t.deps->registry->get(hash)) co_return m;
        if (t.preempt.fired() || clock::server_now_ms() >= expires_at) co_return std::nullopt;
        // Chosen anew at each step but measured from the same beginning. A download seen within
        // the first 120 s stretches the limit to 3 h; if it ends after 10 minutes without a model,
        // the short limit is already exceeded and the wait ends at that step.
        const std::chrono::steady_clock::duration limit =
            t.deps->registry->is_downloading(hash) ? model_download_wait : model_wait();
        if (std::chrono::steady_clock::now() - began >= limit) co_return std::nullopt;
        co_await rt::sleep_for(model_wait_step);
    }
}

// Step 6: a path is taken on the engine's own HTTPS origin.
std::string bundle_url(const session::Deps& d, const std::string& url) {
    // The empty test comes first because front() on an empty string is undefined. Anything that
    // does not begin with a slash is used as it stands.
    if (!url.empty() && url.front() == '/') return registry::http_base(d.config.engine_ws_url) + url;
    return url;
}

struct FetchFailure {
    std::string text;
    bool too_large = false;
};

// One GET of the bundle, never more than max_bundle_bytes kept.
asio::awaitable<quor::Result<std::vector<std::uint8_t>, FetchFailure>> fetch_once(http::Transport& http,
                                                                                  const std::string& url) {
    using Out = quor::Result<std::vector<std::uint8_t>, FetchFailure>;
    // Shared with the sink, which is moved away inside the request, so both the buffer and the
    // flag live as long as either side uses them.
    auto body = std::make_shared<std::vector<std::uint8_t>>();
    auto too_large = std::make_shared<bool>(false);
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.read_error_body = false;
    req.sink = [body, too_large](std::span<const std::byte> chunk) {
        // Tested before the copy, so a chunk that would cross the cap is dropped whole and the
        // buffer never exceeds it.
        if (body->size() + chunk.size() > max_bundle_bytes) {
            *too_large = true;
            return false;
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
        body->insert(body->end(), p, p + chunk.size());
        return true;
    };
    auto r = co_await http.send(std::move(req));
    // Asked before the transport's own result, so that a body over the cap is reported as such
    // however send() ended, and fetch_bundle() does not retry it.
    if (*too_large) co_return Out(quor::Err(FetchFailure{"bundle larger than 67108864 bytes", true}));
    if (!r) co_return Out(quor::Err(FetchFailure{r.error().text}));
    if (r->status < 200 || r->status > 299) co_return Out(quor::Err(FetchFailure{http::status_text(r->status)}));
    co_return Out(std::move(*body));
}

// Step 7: fetched with one retry; a body over the cap is not fetched again.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> fetch_bundle(const Task& t, const std::string& url) {
    auto first = co_await fetch_once(*t.http, url);
    if (first) co_return std::move(*first);
    if (first.error().too_large) {
        logger()->warn("benchmark bundle fetch failed ({}); declining", first.error().text);
        co_return std::nullopt;
    }
    logger()->warn("benchmark bundle fetch failed ({}); retrying once", first.error().text);
    co_await rt::sleep_for(fetch_retry_wait);
    auto second = co_await fetch_once(*t.http, url);
    if (second) co_return std::move(*second);
    logger()->warn("benchmark bundle fetch failed again ({}); declining", second.error().text);
    co_return std::nullopt;
}

// Does nothing when there is no status or no benchmark in it, so callers need not check either.
void set_progress(const session::Deps& d, const std::function<void(BenchProgress&)>& change) {
    if (!d.status) return;
    d.status->update([&](Status& s) {
        if (s.benchmark) change(*s.benchmark);
    });
}

std::string unit_of(const quor_proto::ModelManifest& m) {
    return m.input_format == input::flac_media_type ? "audio_second" : "token";
}

// The run: warm-up, then counted runs until 20 segments closed. The message
// that ends the benchmark.
asio::awaitable<pb::NodeBody> run_bench(const Task& t, const quor_proto::BenchmarkWorkload& w,
                                        const registry::CachedModel& model, const std::vector<std::uint8_t>& bundle) {
    const session::Deps& d = *t.deps;
    const std::string& id = t.offer.benchmark_id;
    const std::uint64_t duration_s = w.min_duration_s;
    if (d.status) {
        BenchProgress p{id, "running", clock::server_now_ms(), duration_s, 0, model.manifest.model_id, std::nullopt};
        d.status->update([&](Status& s) { s.benchmark = p; });
    }
    const std::string unit = unit_of(model.manifest);
    const std::vector<std::uint8_t> keyset = d.keyset ? d.keyset->raw : std::vector<std::uint8_t>{};
    Measure measure(duration_s);
    std::optional<std::string> backend;

    while (!t.preempt.fired()) {
        // Built again for each run because it is moved into the call.
        RunModel run_model{model.manifest_cose, model.dir, model.hash, model.manifest.runtime};
        auto run = co_await t.runner->run(keyset, std::move(run_model), model.manifest.input_format, bundle,
                                          std::nullopt, t.preempt);
        // One failed run ends the benchmark, with no second try. Preemption is an expected end and
        // is not logged.
        if (!run) {
            if (run.error().kind != RunError::Kind::Preempted)
                logger()->warn("benchmark run failed: {}", run.error().text());
            break;
        }
        measure.on_run(clock::server_now_ms(), run->units_device_milli, digest(run->output));
        // A run that names no backend keeps the one known from an earlier run.
        if (run->backend) backend = run->backend;
        std::optional<Measured> measured;
        // Empty after the warm-up, since counted_ms() needs a second run; the status then shows no
        // measurement yet.
        if (auto ms = measure.counted_ms()) measured = measure.meter().measured(unit, *ms, backend);
        const std::uint64_t closed = measure.segments().size();
        if (d.status) {
            d.status->update([&](Status& s) {
                if (s.benchmark) {
                    s.benchmark->segments = closed;
                    s.benchmark->measured = measured;
                }
                s.backend = backend;
            });
        }
        if (measure.complete()) break;
    }

    // Decided by the measure and not by how the loop ended, so a preemption that fires during the
    // last needed run does not discard a complete result.
    if (measure.complete()) {
        quor_proto::BenchmarkResult result;
        result.benchmark_id = id;
        result.device_key_id = d.device_key_id;
        result.nonce = w.nonce;
        // Hashes the workload bytes exactly as offered, not a re-encoding of the parsed form, so
        // the signed result is tied to what was received.
        result.workload_sha256 = digest(t.offer.workload);
        result.t_start = *measure.start();
        // Never before the end of the last segment, even if the server clock now reads earlier.
        // With a start of 1000 and 20 segments of 3000 ms, t_end is at least 61000.
        result.t_end = std::max(clock::server_now_ms(), *measure.start() + segment_count * measure.segment_ms());
        result.segments = measure.segments();
        if (d.hw_claims) result.hw_claims = d.hw_claims();
        auto signed_result = quor_proto::cose::sign1(result.to_value(), *d.device_key);
        if (signed_result) {
            if (auto ms = measure.counted_ms()) {
                // Reported locally once signing has succeeded; an incomplete or unsigned benchmark
                // leaves no performance record.
                if (auto m = measure.meter().measured(unit, *ms, backend); m && d.on_perf)
                    d.on_perf(MeasuredPerformance{model.manifest.model_id, id, *m, clock::server_now_ms(), false});
            }
            set_progress(d, [](BenchProgress& p) { p.state = "sent"; });
            co_return pb::BenchmarkReport{id, std::move(*signed_result)};
        }
        logger()->warn("benchmark result not signed: {}", signed_result.error().text());
    }
    set_progress(d, [](BenchProgress& p) { p.state = "stopped"; });
    // Reached after a preemption, a failed run or a failed signature. The engine has had an
    // acceptance by now, and this decline closes the benchmark in place of a report.
    co_return decline(id, t.preempt.fired() ? reason_paused : reason_invalid);
}

// Admission and preparation, then the run; the message that ends the task.
asio::awaitable<pb::NodeBody> work(const Task& t) {
    const session::Deps& d = *t.deps;
    const std::string& id = t.offer.benchmark_id;
    const std::uint64_t now = clock::server_now_ms();
    if (!d.keyset || !d.registry || !d.device_key) co_return decline(id, reason_invalid);
    // Nothing in the workload is acted on until this succeeds; the offer itself supplies just the
    // id and the bundle's address.
    auto verified = d.keyset->verify_benchmark_workload(t.offer.workload, now);
    if (!verified) {
        logger()->warn("benchmark workload refused: {}", verified.error().text());
        co_return decline(id, reason_invalid);
    }
    const quor_proto::BenchmarkWorkload w = std::move(*verified);
    // A workload that verifies may still belong to another offer, device or key, so each id is
    // compared before any waiting or download begins.
    if (w.benchmark_id != id || w.device_id != d.device_id || w.device_key_id != d.device_key_id ||
        now >= w.expires_at) {
        logger()->warn("benchmark workload {} is not for this device or has expired", id);
        co_return decline(id, reason_invalid);
    }
    if (w.min_duration_s < quor_proto::objects::min_benchmark_duration_s) co_return decline(id, reason_invalid);
    if (auto refusal = admission_refusal(d)) co_return decline(id, *refusal);

    auto model = co_await wait_for_model(t, w.model_hash, w.expires_at);
    if (!model) co_return decline(id, reason_model_missing);

    auto bundle = co_await fetch_bundle(t, bundle_url(d, t.offer.bundle_url));
    if (!bundle) co_return decline(id, reason_invalid);
    // The hash is compared before validate() parses the bytes, so the parser sees just the bundle
    // the workload names.
    if (digest(*bundle) != w.bundle_sha256) {
        logger()->warn("benchmark bundle refused: its SHA-256 differs from the workload");
        co_return decline(id, reason_invalid);
    }
    if (auto valid = input::validate(model->manifest.input_format, *bundle); !valid) {
        logger()->warn("benchmark bundle refused: {}", valid.error().reason);
        co_return decline(id, reason_invalid);
    }
    // The model wait and the fetch can take hours, so a preemption during them is answered here,
    // with the reason in force now and before anything is accepted.
    if (t.preempt.fired()) co_return decline(id, reason_of(current_decision(d)));

    // Sent once everything the run needs is at hand, so the failures above are answered with a
    // plain decline.
    session::Event accepted = session::SendEvent{pb::NodeBody(pb::BenchmarkDecline{id, true, 0})};
    // False means the session has ended, so no run is started for a result that could not be
    // delivered.
    if (!co_await t.events.send(accepted)) co_return decline(id, reason_paused);
    co_return co_await run_bench(t, w, *model, *bundle);
}

asio::awaitable<void> task(Task t) {
    // Set in advance so that an exception out of work() still leaves a message to send.
    pb::NodeBody message = decline(t.offer.benchmark_id, reason_invalid);
    try {
        message = co_await work(t);
    } catch (const std::exception& e) {
        logger()->warn("benchmark {} failed: {}", t.offer.benchmark_id, e.what());
        set_progress(*t.deps, [](BenchProgress& p) {
            // A benchmark already marked "sent" or "stopped" keeps that state.
            if (p.state == "running") p.state = "stopped";
        });
    }
    session::Event finished = session::BenchFinished{std::move(message)};
    std::ignore = co_await t.events.send(finished);  // false: the session has ended
}

}  // namespace

// Reduces the detailed pause cause to the few reasons a decline can carry. A decision without a
// pause gives reason_invalid.
std::int32_t reason_of(const Decision& d) {
    if (!d.pause) return reason_invalid;
    switch (*d.pause) {
        case PauseReason::on_battery:
        case PauseReason::battery_low: return reason_battery;
        case PauseReason::thermal: return reason_heat;
        case PauseReason::paused_by_user:
        case PauseReason::user_active:
        case PauseReason::fullscreen:
        case PauseReason::outside_schedule:
        case PauseReason::daily_cap_reached: return reason_paused;
    }
    // Reached for a value outside the enumerators listed above, which counts as an ordinary pause.
    return reason_paused;
}

// The segment length is rounded up and is at least 1 ms, so that on_run() always moves forward.
// With 20 segments, 60 s gives (60000 + 19) / 20 = 3000 ms.
Measure::Measure(std::uint64_t duration_s)
    : segment_ms_(std::max<std::uint64_t>(1, (duration_s * 1000 + segment_count - 1) / segment_count)) {}

// Called as a run ends, with now as its end time. The first call just fixes the start of the
// measured time and remembers the output.
void Measure::on_run(std::uint64_t now, std::optional<std::uint64_t> units_milli, const Hash32& output_sha) {
    if (!start_) {
        start_ = now;  // the warm-up counts nothing
    } else {
        // Closes each segment whose end has passed, possibly several at once. With start 1000 and
        // 3000 ms segments, a run ending at 8500 closes 1000 to 4000 and 4000 to 7000; the second
        // gets no units, because they were reset after the first.
        for (std::uint64_t i = segments_.size(); i < segment_count && *start_ + (i + 1) * segment_ms_ <= now; ++i) {
            segments_.push_back(quor_proto::BenchmarkSegment{i, *start_ + i * segment_ms_, *start_ + (i + 1) * segment_ms_,
                                                             last_output_, segment_units_});
            segment_units_.reset();
        }
        // Added after the closing loop, so a run's units all go to the segment in which it ended,
        // with no share for earlier ones it spanned. A run without units leaves the segment's
        // value unset rather than zero.
        if (units_milli) segment_units_ = add_sat(segment_units_.value_or(0), *units_milli);
        meter_.add_run(units_milli);
        last_counted_ = now;
    }
    // Updated last, so the segments closed above carry the hash of the previous run, not of the
    // one that has just crossed their end.
    last_output_ = output_sha;
}

// From the end of the warm-up to the end of the latest counted run; empty until a second run has
// ended.
std::optional<std::uint64_t> Measure::counted_ms() const {
    if (!start_ || !last_counted_) return std::nullopt;
    return *last_counted_ - *start_;
}

session::FireFn start(asio::any_io_executor ex, pb::BenchmarkOffer offer, std::shared_ptr<const session::Deps> deps,
                      std::shared_ptr<const RunnerClient> runner, std::shared_ptr<http::Transport> http,
                      session::EventSender events) {
    // One copy travels with the task and one stays in the returned function, through which the
    // caller stops the benchmark.
    Preempt preempt;
    Task t{std::move(offer), std::move(deps), std::move(runner), std::move(http), preempt, std::move(events)};
    rt::spawn(ex, task(std::move(t)), asio::detached);
    return [preempt]() mutable { preempt.fire(); };
}

}  // namespace quor_core::bench
