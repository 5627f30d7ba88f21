// Agent::snapshot: the status document of the desktop program, built fresh
// from copies of the agent's data for every request.
#include <nlohmann/json.hpp>

#include "core/agent.h"
#include "core/build_info.h"

namespace quor_core {

using Json = nlohmann::json;

namespace {

// An absent value becomes an explicit null, so its key still stands in the document. For
// std::optional<std::string> this plain function is chosen over the template below, since a
// non-template wins an equal match.
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <typename T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// measured_to_json gives an ordered_json; the conversion to Json sorts its keys, as Json does with
// all objects, so the order written here does not reach the output.
Json bench_json(const BenchProgress& b) {
    return Json{{"benchmark_id", b.benchmark_id},
                {"state", b.state},
                {"started_ms", b.started_ms},
                {"duration_s", b.duration_s},
                {"segments", b.segments},
                {"model_id", b.model_id},
                {"measured", b.measured ? Json(status::measured_to_json(*b.measured)) : Json(nullptr)}};
}

// Picks the fields by name: a field added to Status stays out of the document until it is listed
// here, as grant_awaited_until, benchmark_taken, benchmarks_queued and handing_over do.
Json status_json(const Status& s) {
    Json job = nullptr;
    if (s.job) job = Json{{"model_id", s.job->first}, {"since_ms", s.job->second}};
    return Json{{"connection", connection_name(s.connection)},
                {"decision", s.decision.to_json()},
                {"job", job},
                {"jobs_completed", s.jobs_completed},
                {"jobs_abandoned", s.jobs_abandoned},
                {"benchmark", s.benchmark ? bench_json(*s.benchmark) : Json(nullptr)},
                {"sandbox", or_null(s.sandbox)},
                {"last_error", or_null(s.last_error)},
                {"reconnect_in_s", or_null(s.reconnect_in_s)},
                {"reconnect_attempts", s.reconnect_attempts},
                {"notices",
                 Json{{"paused_by", or_null(s.notices.paused_by)},
                      {"recovery_in_progress", s.notices.recovery_in_progress},
                      {"reverify_required", s.notices.reverify_required}}},
                {"clock_offset_s", or_null(s.clock_offset_s)},
                {"backend", or_null(s.backend)}};
}

// The paths are appended to base as they stand, so a base that ends in a slash would give links
// with two in a row.
Json links_json(const std::string& base) {
    return Json{{"wallet", base + "/app/wallet"},
                {"verify", base + "/app/wallet"},
                {"dashboard", base + "/app"},
                {"devices", base + "/app/devices"},
                {"recover", base + "/recover"},
                {"earn", base + "/earn"},
                {"trust", base + "/trust"},
                {"contributor_agreement", base + "/legal/contributor-agreement"},
                {"acceptable_use", base + "/legal/acceptable-use"}};
}

}  // namespace

// The "hardware" object: driver and backend are not shown.
Json hw_claims_json(const quor_proto::HwClaims& hw) {
    return Json{{"os", hw.os},         {"arch", hw.arch}, {"cpu", hw.cpu}, {"ram_mb", hw.ram_mb},
                {"gpu", or_null(hw.gpu)}, {"vram_mb", or_null(hw.vram_mb)}};
}

Json Agent::snapshot() const {
    // The lambda holds state_mu_ just for the copy, so the lock is free again before the document
    // is built. The status is copied next under a lock of its own, so the two copies can stem from
    // slightly different moments.
    const State state = [this] {
        std::lock_guard lock(state_mu_);
        return state_;
    }();
    const Status status = status_->get();
    const SharedKey key = this->key();

    Json doc = Json::object();
    doc["version"] = build_info::agent_version;
    doc["build"] = Json{{"dev_build", false}, {"info", build_info::build_line}};
    doc["status"] = status_json(status);
    // Tells just whether a sealed token is stored; its text stays out of the document.
    doc["signed_in"] = state.refresh_token_sealed.has_value();
    doc["device_id"] = or_null(device_id());
    doc["trust_ceiling"] = or_null(state.trust_ceiling);
    doc["key_storage"] = key->storage() == KeyStorage::tpm ? "tpm" : "software_dev";
    doc["settings"] = settings::to_json(state.settings);
    doc["worked_today_s"] = state.worked_today_s;
    Json performance = Json::array();
    for (const auto& p : state.performance) performance.push_back(Json(status::performance_to_json(p)));
    doc["performance"] = std::move(performance);
    doc["signin"] = signin_json();
    // Three outcomes: null when no consent record is stored, else "accepted" or "refused", so a
    // refusal can be told from a missing answer.
    doc["hw_consent"] = !state.hw_consent ? Json(nullptr) : Json(state.hw_consent->accepted ? "accepted" : "refused");
    doc["links"] = links_json(config_.web_url);
    doc["hardware"] = hw_claims_json(platform_->hw_claims());
    return doc;
}

}  // namespace quor_core
