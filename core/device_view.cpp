/*
 * Builds a reduced copy of a device record and leaves the record itself untouched. Plain members
 * pass through an allow-list by name alone, while the reliability block is rebuilt member by
 * member from known values. In that block only a bad tier rejects the whole; any other bad value
 * becomes null or is dropped, so the reader finds the same keys each time.
 */
#include "core/device_view.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

namespace quor_core::device_view {

namespace {

using Json = nlohmann::json;

// The values keep whatever type they have, JSON null included. A record member not named here
// stays out of the view, apart from reliability, which goes through its own checks.
constexpr std::array<std::string_view, 14> copied{
    "device_id", "name",            "os",            "arch",           "hw_summary", "status",   "tier",
    "benchmark_date", "eligible_models", "last_seen_day", "trust_ceiling", "connection", "activity", "paused_by"};
constexpr std::array<std::string_view, 5> tiers{"stable", "premium", "probation", "less_stable", "unpredictable"};
constexpr std::array<std::string_view, 3> priorities{"standard", "higher", "highest"};
constexpr std::array<std::string_view, 6> hints{"keep_regular_hours",   "avoid_disconnects", "finish_accepted_jobs",
                                                "build_tenure",         "verify_identity",   "use_hardware_key"};
constexpr std::size_t day_bytes = 10;
constexpr double max_bonus_pct = 20.0;

template <std::size_t N>
bool one_of(const Json& v, const std::array<std::string_view, N>& names) {
    // get_ref throws when the value has another type, so this test has to come first.
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    for (auto n : names)
        if (s == n) return true;
    return false;
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

Json bonus(const Json* benefits) {
    const Json* b = benefits != nullptr ? member(*benefits, "bonus_pct") : nullptr;
    if (b == nullptr || !b->is_number()) return nullptr;
    const double pct = b->get<double>();
    // NaN makes both comparisons false and would pass without the isfinite test. 0 and 20 are
    // accepted; 20.5 gives null and is not cut down to 20.
    if (!std::isfinite(pct) || pct < 0.0 || pct > max_bonus_pct) return nullptr;
    return pct;
}

}  // namespace

std::optional<Json> reliability_for_app(const Json& r) {
    const Json* tier = member(r, "tier");
    if (tier == nullptr || !one_of(*tier, tiers)) return std::nullopt;
    const Json* since = member(r, "since_day");
    const Json* benefits = member(r, "benefits");
    const Json* priority = benefits != nullptr ? member(*benefits, "queue_priority") : nullptr;
    Json improve = Json::array();
    // Hints are judged one at a time and keep their order: ["build_tenure", 3, "x"] becomes
    // ["build_tenure"]. A missing list gives an empty array.
    if (const Json* list = member(r, "improve"); list != nullptr && list->is_array())
        for (const auto& hint : *list)
            if (one_of(hint, hints)) improve.push_back(hint);
    Json block = Json::object();
    block["tier"] = *tier;
    // Only the type and the length in bytes are checked here, not the characters.
    block["since_day"] = since != nullptr && since->is_string() && since->get_ref<const std::string&>().size() == day_bytes
                             ? *since
                             : Json(nullptr);
    block["benefits"] = Json{{"bonus_pct", bonus(benefits)},
                             {"queue_priority", priority != nullptr && one_of(*priority, priorities) ? *priority : Json(nullptr)}};
    block["improve"] = std::move(improve);
    return block;
}

Json for_app(const Json& record) {
    Json view = Json::object();
    if (!record.is_object()) return view;
    for (auto name : copied)
        if (const Json* v = member(record, name)) view[std::string(name)] = *v;
    // With an unknown tier the view has no reliability member at all, not a null one.
    if (const Json* r = member(record, "reliability"))
        if (auto block = reliability_for_app(*r)) view["reliability"] = std::move(*block);
    return view;
}

}  // namespace quor_core::device_view
