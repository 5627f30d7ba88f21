// Work settings: when the computer may work (mode, idle time, temperature
// cap, power share, battery and full-screen rules, schedule windows, daily
// cap, pause, benchmark switch), their two JSON forms, the strict reader, the
// clamps applied on every change and the four changes the control interface
// offers. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/result.h"

namespace quor_core {

enum class Mode : std::uint8_t { idle_only, scheduled, always_on };

// One schedule window: days is a weekday mask (bit 0 Monday ... bit 6
// Sunday); minutes after local midnight, end excluded. start > end runs over
// midnight and belongs to the day it starts on.
struct Window {
    std::uint8_t days = 0;
    std::uint16_t start_min = 0;
    std::uint16_t end_min = 0;
    friend bool operator==(const Window&, const Window&) = default;
};

struct Settings {
    Mode mode = Mode::idle_only;
    std::uint32_t idle_minutes = 10;  // kept in 1..240
    std::uint8_t temp_cap_c = 80;     // kept in 65..85
    std::uint8_t power_pct = 100;     // kept in 10..100
    bool never_on_battery = false;
    bool pause_in_fullscreen = true;
    std::vector<Window> schedule;
    std::optional<float> daily_cap_hours;          // kept in 0.5..24.0
    std::optional<std::uint64_t> paused_until_ms;  // local clock
    bool benchmark_now = true;
    friend bool operator==(const Settings&, const Settings&) = default;
};

namespace settings {

const char* mode_name(Mode m);  // "idle_only", "scheduled", "always_on"

// Reads either JSON form (or the parameters of "settings.set"): every key
// optional with its default, unknown keys ignored, no clamping. The error is
// the description of the first fault.
quor::Result<Settings, std::string> read(const nlohmann::json& v);

// The control and status form: daily_cap_hours widened to a 64-bit number
// (null when not finite); keys in ascending order.
nlohmann::json to_json(const Settings& s);

// The state-file form: keys in field order, daily_cap_hours in the shortest
// decimal form of the 32-bit value (null when not finite).
nlohmann::ordered_json to_state_json(const Settings& s);

// The clamps of every change; mode, the power and screen rules, the pause and
// the benchmark switch pass unchanged.
Settings clamped(Settings s);

// "pause": paused_until_ms = now_ms + min(minutes, 10080) minutes when the
// parameter minutes is an unsigned integer, else + one hour.
Settings paused(Settings stored, std::uint64_t now_ms, const nlohmann::json& params);
// "resume": no pause.
Settings resumed(Settings stored);
// "benchmark.now": the parameter enabled when it is a boolean, else true.
Settings with_benchmark_now(Settings stored, const nlohmann::json& params);

}  // namespace settings
}  // namespace quor_core
