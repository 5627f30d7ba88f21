/*
 * Keeps the rules of the live status: how notices and a new connection change it, when the agent
 * counts as busy, and how benchmark runs become a rate. A Meter gathers runs and yields a
 * Measured, which record_performance stores as part of a list entry. The JSON functions write
 * those entries and read them back, returning the first fault as text. Nothing here locks; a
 * shared Status is changed through StatusHub.
 */
#include "core/status.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/jobs.h"
#include "proto/strict_json.h"

namespace quor_core {

namespace sj = strict_json;
using Json = nlohmann::json;
using OJ = nlohmann::ordered_json;

// The switch has no default label, so a compiler can warn when a new enumerator lacks a case. The
// last return serves values outside the enumeration.
const char* connection_name(ConnectionState c) {
    switch (c) {
        case ConnectionState::not_signed_in: return "not_signed_in";
        case ConnectionState::not_enrolled: return "not_enrolled";
        case ConnectionState::connecting: return "connecting";
        case ConnectionState::connected: return "connected";
        case ConnectionState::offline: return "offline";
        case ConnectionState::auth_failed: return "auth_failed";
        case ConnectionState::update_required: return "update_required";
        case ConnectionState::revoked: return "revoked";
    }
    return "not_signed_in";
}

// Code 3 lifts just the pause. Codes 4 and 5 raise flags that no code lowers again; mark_connected
// clears them by resetting all notices.
void Notices::apply(std::uint32_t code) {
    switch (code) {
        case 1: paused_by = "user"; break;
        case 2: paused_by = "mardo"; break;
        case 3: paused_by.reset(); break;
        case 4: recovery_in_progress = true; break;
        case 5: reverify_required = true; break;
        default: break;
    }
}

// A run without a unit count still raises runs, but has_units stays false until some run reports
// one, so "nothing reported" differs from a reported zero.
void Meter::add_run(std::optional<std::uint64_t> units) {
    ++runs;
    if (!units) return;
    has_units = true;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Compares before adding, since the sum itself could wrap. With units_milli at max - 5 and 10
    // more units, max - 5 > max - 10 holds and the total stays at max.
    units_milli = units_milli > max - *units ? max : units_milli + *units;
}

// Both values are in thousandths and are scaled first: 90,000 milli-units in 30,000 ms are 90
// units in 30 s, so 3.0 per second. The check on elapsed_ms also prevents a division by zero.
std::optional<Measured> Meter::measured(std::string unit, std::uint64_t elapsed_ms,
                                        std::optional<std::string> backend) const {
    if (!has_units || elapsed_ms == 0 || runs == 0) return std::nullopt;
    const double per_second =
        (static_cast<double>(units_milli) / 1000.0) / (static_cast<double>(elapsed_ms) / 1000.0);
    if (!std::isfinite(per_second)) return std::nullopt;
    return Measured{std::move(unit), per_second, runs, std::move(backend)};
}

// Resets just what belongs to the connection; the job, the counters and the benchmark record stay
// as they are.
void Status::mark_connected() {
    connection = ConnectionState::connected;
    reconnect_attempts = 0;
    last_error.reset();
    reconnect_in_s.reset();
    notices = Notices{};
}

// A benchmark record holds the agent just in the state "running"; one that is "sent" or "received"
// does not, unless benchmark_taken is still set.
bool Status::working(std::uint64_t server_now) const {
    // An accepted offer counts: its grant would otherwise find the agent gone.
    const bool grant_awaited = grant_awaited_until && jobs::awaits_grant(*grant_awaited_until, server_now);
    return job || grant_awaited || benchmark_taken || benchmarks_queued > 0 ||
           (benchmark && benchmark->state == "running");
}

namespace status {

// entry is taken by value, so erasing from list cannot destroy it even if it was copied from
// there. With 8 other models stored, the insert makes 9 and the resize drops the last, which is
// the oldest.
void record_performance(std::vector<MeasuredPerformance>& list, MeasuredPerformance entry) {
    std::erase_if(list, [&](const MeasuredPerformance& p) { return p.model_id == entry.model_id; });
    list.insert(list.begin(), std::move(entry));
    if (list.size() > max_performance_entries) list.resize(max_performance_entries);
}

OJ measured_to_json(const Measured& m) {
    OJ out = OJ::object();
    out["unit"] = m.unit;
    out["per_second"] = m.per_second;
    out["runs"] = m.runs;
    out["backend"] = m.backend ? OJ(*m.backend) : OJ(nullptr);
    return out;
}

OJ performance_to_json(const MeasuredPerformance& p) {
    OJ out = OJ::object();
    out["model_id"] = p.model_id;
    out["benchmark_id"] = p.benchmark_id;
    out["measured"] = measured_to_json(p.measured);
    out["finished_ms"] = p.finished_ms;
    out["received"] = p.received;
    return out;
}

namespace {
// Writes fault just when the key is missing; a null value counts as present.
const Json* required(const Json& obj, const char* key, std::string& fault) {
    const Json* v = sj::member(obj, key);
    if (!v) fault = std::string("missing field `") + key + "`";
    return v;
}
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
}  // namespace

quor::Result<Measured, std::string> measured_from_json(const Json& v) {
    if (auto r = sj::expect_object(v, "measured"); !r) return quor::Err(std::move(r).error());
    std::string fault;
    const Json* unit = required(v, "unit", fault);
    // Each lookup runs just if the one before succeeded, so fault names the first missing key and
    // runs is non-null only when all three exist.
    const Json* per_second = unit ? required(v, "per_second", fault) : nullptr;
    const Json* runs = per_second ? required(v, "runs", fault) : nullptr;
    if (!runs) return quor::Err(fault);
    Measured m;
    auto u = sj::read_string(*unit, "unit");
    if (!u) return quor::Err(std::move(u).error());
    auto ps = sj::read_number(*per_second, "per_second");
    if (!ps) return quor::Err(std::move(ps).error());
    auto n = sj::read_unsigned(*runs, "runs", u64_max);
    if (!n) return quor::Err(std::move(n).error());
    m.unit = std::move(*u);
    m.per_second = *ps;
    m.runs = *n;
    if (const Json* b = sj::member(v, "backend"); b && !b->is_null()) {
        auto s = sj::read_string(*b, "backend");
        if (!s) return quor::Err(std::move(s).error());
        m.backend = std::move(*s);
    }
    return m;
}

quor::Result<MeasuredPerformance, std::string> performance_from_json(const Json& v) {
    if (auto r = sj::expect_object(v, "performance"); !r) return quor::Err(std::move(r).error());
    std::string fault;
    // Checked before the v["..."] lookups, which are undefined on a const Json when the key is
    // missing.
    for (const char* key : {"model_id", "benchmark_id", "measured", "finished_ms"})
        if (!required(v, key, fault)) return quor::Err(fault);
    MeasuredPerformance p;
    auto model = sj::read_string(v["model_id"], "model_id");
    if (!model) return quor::Err(std::move(model).error());
    auto bench = sj::read_string(v["benchmark_id"], "benchmark_id");
    if (!bench) return quor::Err(std::move(bench).error());
    auto measured = measured_from_json(v["measured"]);
    if (!measured) return quor::Err(std::move(measured).error());
    auto finished = sj::read_unsigned(v["finished_ms"], "finished_ms", u64_max);
    if (!finished) return quor::Err(std::move(finished).error());
    p.model_id = std::move(*model);
    p.benchmark_id = std::move(*bench);
    p.measured = std::move(*measured);
    p.finished_ms = *finished;
    // An absent key keeps the default false; a null is not skipped but goes to read_bool.
    if (const Json* r = sj::member(v, "received")) {
        auto b = sj::read_bool(*r, "received");
        if (!b) return quor::Err(std::move(b).error());
        p.received = *b;
    }
    return p;
}

}  // namespace status
}  // namespace quor_core
