// The work governor: may the computer work right now, and if not, why not.
// Governor::decide is a pure function of the settings, one platform sample
// and a few facts about the time, plus two latches that keep a heat pause
// from flickering. Decision and GovernorInputs are plain values; a Governor
// belongs to the one task that calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "core/settings.h"

namespace quor_core {

// Why work pauses, in the order of precedence of the engine's pre-emption:
// the first six stop running work, the last two let it finish.
enum class PauseReason : std::uint8_t {
    paused_by_user,
    user_active,
    fullscreen,
    on_battery,
    battery_low,
    thermal,
    outside_schedule,
    daily_cap_reached,
};

// Run, or a pause with one reason.
struct Decision {
    std::optional<PauseReason> pause;  // none: run

    static Decision run() { return {}; }
    static Decision paused(PauseReason r) { return {r}; }
    bool runs() const { return !pause.has_value(); }

    // {"state":"run"} or {"state":"pause","reason":"on_battery"}.
    nlohmann::json to_json() const;
    // "Run" or "Pause(OnBattery)".
    std::string debug_text() const;

    friend bool operator==(const Decision&, const Decision&) = default;
};

const char* reason_name(PauseReason r);        // "on_battery"
const char* reason_debug_name(PauseReason r);  // "OnBattery"

// What decide() reads besides the settings.
struct GovernorInputs {
    std::optional<std::uint64_t> idle_s;
    std::optional<float> gpu_temp_c;
    std::optional<float> cpu_temp_c;
    std::uint64_t now_ms = 0;          // local clock, not server-corrected
    std::uint64_t worked_today_s = 0;
    std::optional<std::uint8_t> battery_pct;
    std::uint16_t minute_of_day = 0;   // local hour * 60 + minute
    bool fullscreen = false;
    std::optional<bool> on_ac;
    std::optional<std::uint8_t> os_thermal;
    std::uint8_t weekday = 0;          // local, Monday 0 ... Sunday 6
};

// The inputs of one sample and the loop's time facts.
GovernorInputs inputs_from(const quor::platform::Readings& r, std::uint64_t now_ms, std::uint64_t worked_today_s,
                           std::uint16_t minute_of_day, std::uint8_t weekday);

struct Governor {
    bool thermal_latch = false;      // set at the cap, cleared 5 degrees below it
    bool os_throttle_latch = false;  // set at pressure 2 or more, cleared at 0 or 1

    // Tests in order: temperature, system thermal pressure, power, the
    // person's pause, full screen, daily cap, mode. Changes only the latches.
    Decision decide(const Settings& s, const GovernorInputs& in);
};

// Whether any window covers minute m of weekday d (a window over midnight
// counts on the next morning with the previous day's bit).
bool schedule_match(const std::vector<Window>& windows, std::uint16_t m, std::uint8_t d);

}  // namespace quor_core
