// The device view: the account server's record of this computer reduced to
// the members the window shows, with a checked reliability block. Pure
// functions; they never fail and are safe from any thread.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace quor_core::device_view {

// The allow-listed members of `record` copied unchanged, plus `reliability`
// when the record's block passes reliability_for_app; {} for a non-object.
nlohmann::json for_app(const nlohmann::json& record);
// {tier, since_day, benefits {queue_priority, bonus_pct}, improve} limited to
// known values; nothing when the tier is not one of the five known names.
std::optional<nlohmann::json> reliability_for_app(const nlohmann::json& reliability);

}  // namespace quor_core::device_view
