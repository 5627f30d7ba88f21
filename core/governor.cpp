/*
 * Turns one sample of the machine's state and the stored settings into a decision to run or pause.
 * inputs_from gathers the sample, decide tests it rule by rule and returns at the first that
 * settles the matter, and the Decision can then be written as JSON or debug text. The two latches
 * carry over from one call to the next, so the same Governor has to be kept between samples.
 */
#include "core/governor.h"

#include <algorithm>
#include <cmath>

namespace quor_core {

namespace {

// Upper bound on the configured cap: a temp_cap_c of 95 acts as 90.
constexpr float max_cap_c = 90.0f;
constexpr float latch_margin_c = 5.0f;
constexpr std::uint8_t battery_low_pct = 30;

// The larger of the usable (present and finite) temperatures.
std::optional<float> hottest(const GovernorInputs& in) {
    std::optional<float> out;
    for (const auto& t : {in.gpu_temp_c, in.cpu_temp_c}) {
        // A NaN compares false with everything and would pass as below the cap, so it is skipped
        // as if the sensor were absent.
        if (!t || !std::isfinite(*t)) continue;
        out = out ? std::max(*out, *t) : *t;
    }
    return out;
}

}  // namespace

const char* reason_name(PauseReason r) {
    switch (r) {
        case PauseReason::paused_by_user: return "paused_by_user";
        case PauseReason::user_active: return "user_active";
        case PauseReason::fullscreen: return "fullscreen";
        case PauseReason::on_battery: return "on_battery";
        case PauseReason::battery_low: return "battery_low";
        case PauseReason::thermal: return "thermal";
        case PauseReason::outside_schedule: return "outside_schedule";
        case PauseReason::daily_cap_reached: return "daily_cap_reached";
    }
    return "";
}

const char* reason_debug_name(PauseReason r) {
    switch (r) {
        case PauseReason::paused_by_user: return "PausedByUser";
        case PauseReason::user_active: return "UserActive";
        case PauseReason::fullscreen: return "Fullscreen";
        case PauseReason::on_battery: return "OnBattery";
        case PauseReason::battery_low: return "BatteryLow";
        case PauseReason::thermal: return "Thermal";
        case PauseReason::outside_schedule: return "OutsideSchedule";
        case PauseReason::daily_cap_reached: return "DailyCapReached";
    }
    return "";
}

nlohmann::json Decision::to_json() const {
    if (!pause) return {{"state", "run"}};
    return {{"state", "pause"}, {"reason", reason_name(*pause)}};
}

std::string Decision::debug_text() const {
    if (!pause) return "Run";
    return std::string("Pause(") + reason_debug_name(*pause) + ")";
}

GovernorInputs inputs_from(const quor::platform::Readings& r, std::uint64_t now_ms, std::uint64_t worked_today_s,
                           std::uint16_t minute_of_day, std::uint8_t weekday) {
    GovernorInputs in;
    in.idle_s = r.idle_s;
    in.gpu_temp_c = r.gpu_temp_c;
    in.cpu_temp_c = r.cpu_temp_c;
    in.now_ms = now_ms;
    in.worked_today_s = worked_today_s;
    in.battery_pct = r.battery_pct;
    in.minute_of_day = minute_of_day;
    in.fullscreen = r.fullscreen;
    in.on_ac = r.on_ac;
    in.os_thermal = r.os_thermal;
    in.weekday = weekday;
    return in;
}

// The heat rules come first, so the latches go on being updated while a later rule, such as the
// person's pause, holds work back. It also means that a hot machine reports thermal even when the
// person has paused it. A return in step 1 leaves os_throttle_latch as it was.
Decision Governor::decide(const Settings& s, const GovernorInputs& in) {
    const auto pause = [](PauseReason r) { return Decision::paused(r); };

    // 1. Temperature, with a latch so a heat pause holds until 5 degrees below the cap.
    if (const auto t = hottest(in)) {
        const float cap = std::min(static_cast<float>(s.temp_cap_c), max_cap_c);
        if (*t >= cap) {
            thermal_latch = true;
            return pause(PauseReason::thermal);
        }
        // With a cap of 80, a reading of 80 sets the latch, 76 still pauses, and 75 falls through
        // to clear it.
        if (thermal_latch && *t > cap - latch_margin_c) return pause(PauseReason::thermal);
        thermal_latch = false;
    } else if (thermal_latch) {
        // Losing both readings does not end a heat pause; it takes a usable one that is low
        // enough.
        return pause(PauseReason::thermal);
    }
    // 2. The system's thermal pressure; an unknown level keeps the latch.
    if (!in.os_thermal) {
        if (os_throttle_latch) return pause(PauseReason::thermal);
    } else if (*in.os_thermal >= 2) {
        os_throttle_latch = true;
        return pause(PauseReason::thermal);
    } else {
        os_throttle_latch = false;
    }
    // 3. Power, only when known to be on battery.
    if (in.on_ac == false) {
        // Tested before never_on_battery, so at 29 percent the reason is battery_low even with
        // that setting on. At 30 percent, or with the charge unknown, only the setting decides.
        if (in.battery_pct && *in.battery_pct < battery_low_pct) return pause(PauseReason::battery_low);
        if (s.never_on_battery) return pause(PauseReason::on_battery);
    }
    // 4. The person's pause.
    if (s.paused_until_ms && *s.paused_until_ms > in.now_ms) return pause(PauseReason::paused_by_user);
    // 5. Full screen.
    if (s.pause_in_fullscreen && in.fullscreen) return pause(PauseReason::fullscreen);
    // 6. Daily cap, in 32-bit float arithmetic.
    if (s.daily_cap_hours && static_cast<float>(in.worked_today_s) >= *s.daily_cap_hours * 3600.0f)
        return pause(PauseReason::daily_cap_reached);
    // 7. Mode. Stored settings may be unclamped: 64 bits for the product.
    switch (s.mode) {
        case Mode::idle_only:
            // An unknown idle time counts as activity. With idle_minutes at 5, 299 seconds still
            // pauses and 300 runs.
            if (!in.idle_s || *in.idle_s < static_cast<std::uint64_t>(s.idle_minutes) * 60)
                return pause(PauseReason::user_active);
            return Decision::run();
        case Mode::scheduled:
            if (schedule_match(s.schedule, in.minute_of_day, in.weekday)) return Decision::run();
            return pause(PauseReason::outside_schedule);
        case Mode::always_on: return Decision::run();
    }
    // Reached only when mode holds none of the values above; work then runs.
    return Decision::run();
}

// Bit 0 of days is Monday, and the end minute is exclusive. A window from 1320 to 360 with only
// Monday's bit covers Monday from 22:00 and Tuesday up to 05:59. With no windows nothing matches,
// so scheduled mode stays paused.
bool schedule_match(const std::vector<Window>& windows, std::uint16_t m, std::uint8_t d) {
    const unsigned today = 1u << (d % 7);
    // Adding 6 instead of subtracting 1 keeps the shift from going negative: Monday (0) gives 6,
    // Sunday.
    const unsigned yesterday = 1u << ((d + 6) % 7);
    for (const auto& w : windows) {
        // Equal start and end land here and cover no minute, rather than the whole day.
        if (w.start_min <= w.end_min) {
            if ((w.days & today) && w.start_min <= m && m < w.end_min) return true;
        } else if (((w.days & today) && m >= w.start_min) || ((w.days & yesterday) && m < w.end_min)) {
            return true;
        }
    }
    return false;
}

}  // namespace quor_core
