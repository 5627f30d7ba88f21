/*
 * Converts work settings between JSON and a plain struct, and applies limits and small changes to
 * them. read starts from the struct's defaults, overwrites what the JSON holds and stops at the
 * first fault; its result can be outside the working ranges until clamped has run. The two writers
 * produce the same keys but differ in key order and in the digits of the daily cap. The change
 * functions take a copy and return it with one field altered, so storing the result is up to the
 * caller.
 */
#include "core/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "proto/strict_json.h"

namespace quor_core::settings {

namespace sj = strict_json;
using Json = nlohmann::json;

namespace {

constexpr std::uint64_t max_pause_minutes = 10'080;  // one week
constexpr std::uint64_t minute_ms = 60'000;
constexpr std::uint64_t default_pause_ms = 3'600'000;

// A missing key leaves out as it was, so the default stands. The limit given to the reader is the
// largest value T can hold, 255 for an 8-bit field, because the cast would otherwise wrap 300 to
// 44.
template <typename T>
quor::Result<void, std::string> read_uint(const Json& obj, const char* key, T& out) {
    const Json* v = sj::member(obj, key);
    if (!v) return {};
    auto n = sj::read_unsigned(*v, key, std::numeric_limits<T>::max());
    if (!n) return quor::Err(std::move(n).error());
    out = static_cast<T>(*n);
    return {};
}

// A missing key keeps the value in out, which matters for the flags that default to true.
quor::Result<void, std::string> read_flag(const Json& obj, const char* key, bool& out) {
    const Json* v = sj::member(obj, key);
    if (!v) return {};
    auto b = sj::read_bool(*v, key);
    if (!b) return quor::Err(std::move(b).error());
    out = *b;
    return {};
}

quor::Result<Mode, std::string> read_mode(const Json& v) {
    if (!v.is_string())
        return quor::Err("`mode`: expected one of `idle_only`, `scheduled`, `always_on`, found " + sj::describe(v));
    const auto s = v.get<std::string>();
    // Comparing with mode_name keeps reading and writing on the same spellings; the match is
    // exact, including case. A new mode must be added to this list and to both error texts.
    for (Mode m : {Mode::idle_only, Mode::scheduled, Mode::always_on})
        if (s == mode_name(m)) return m;
    return quor::Err("`mode`: unknown variant `" + s + "`, expected one of `idle_only`, `scheduled`, `always_on`");
}

quor::Result<Window, std::string> read_window(const Json& v) {
    if (!v.is_object()) return quor::Err("`schedule`: expected a window object, found " + sj::describe(v));
    // Window fields have no optional form. This check must come before read_uint, which accepts a
    // missing key silently: a window with only days would otherwise run from minute 0 to minute 0.
    for (const char* key : {"days", "start_min", "end_min"})
        if (!sj::member(v, key)) return quor::Err(std::string("`schedule`: missing field `") + key + "`");
    Window w;
    if (auto r = read_uint(v, "days", w.days); !r) return quor::Err(std::move(r).error());
    if (auto r = read_uint(v, "start_min", w.start_min); !r) return quor::Err(std::move(r).error());
    if (auto r = read_uint(v, "end_min", w.end_min); !r) return quor::Err(std::move(r).error());
    return w;
}

// The shortest decimal that reads back as the same 32-bit value, as a double
// that prints with those digits.
Json shortest_f32(float f) {
    if (!std::isfinite(f)) return nullptr;
    char buf[64];
    // Plain widening would turn 0.1f into 0.10000000149011612; the shortest text is "0.1", and
    // parsing that gives the double that prints the same way. to_chars writes no terminator, so
    // one is added for strtod.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::ignore = ec;  // 64 bytes always suffice for a float
    *end = '\0';
    return std::strtod(buf, nullptr);
}

}  // namespace

const char* mode_name(Mode m) {
    switch (m) {
        case Mode::idle_only: return "idle_only";
        case Mode::scheduled: return "scheduled";
        case Mode::always_on: return "always_on";
    }
    // Reached only by a value outside the enum. Without a default label, a compiler can warn when
    // a new mode has no case.
    return "idle_only";
}

quor::Result<Settings, std::string> read(const Json& v) {
    if (auto r = sj::expect_object(v, "settings"); !r) return quor::Err(std::move(r).error());
    Settings s;
    if (const Json* m = sj::member(v, "mode")) {
        auto mode = read_mode(*m);
        if (!mode) return quor::Err(std::move(mode).error());
        s.mode = *mode;
    }
    if (auto r = read_uint(v, "idle_minutes", s.idle_minutes); !r) return quor::Err(std::move(r).error());
    if (auto r = read_uint(v, "temp_cap_c", s.temp_cap_c); !r) return quor::Err(std::move(r).error());
    if (auto r = read_uint(v, "power_pct", s.power_pct); !r) return quor::Err(std::move(r).error());
    if (auto r = read_flag(v, "never_on_battery", s.never_on_battery); !r) return quor::Err(std::move(r).error());
    if (auto r = read_flag(v, "pause_in_fullscreen", s.pause_in_fullscreen); !r)
        return quor::Err(std::move(r).error());
    if (auto r = read_flag(v, "benchmark_now", s.benchmark_now); !r) return quor::Err(std::move(r).error());
    if (const Json* sched = sj::member(v, "schedule")) {
        if (!sched->is_array()) return quor::Err("`schedule`: expected an array, found " + sj::describe(*sched));
        // One bad window fails the whole read, so a caller never gets a partly read schedule.
        for (const auto& w : *sched) {
            auto win = read_window(w);
            if (!win) return quor::Err(std::move(win).error());
            s.schedule.push_back(*win);
        }
    }
    // null counts as unset here and for paused_until_ms, because both writers use it for that and
    // their output must read back.
    if (const Json* cap = sj::member(v, "daily_cap_hours"); cap && !cap->is_null()) {
        auto n = sj::read_number(*cap, "daily_cap_hours");
        if (!n) return quor::Err(std::move(n).error());
        // Into float range first: converting a double beyond it is undefined.
        const double limit = std::numeric_limits<float>::max();
        // 1e300 becomes the largest float here, and clamped later brings it down to 24.
        s.daily_cap_hours = static_cast<float>(std::clamp(*n, -limit, limit));
    }
    if (const Json* p = sj::member(v, "paused_until_ms"); p && !p->is_null()) {
        auto n = sj::read_unsigned(*p, "paused_until_ms", std::numeric_limits<std::uint64_t>::max());
        if (!n) return quor::Err(std::move(n).error());
        s.paused_until_ms = *n;
    }
    return s;
}

Json to_json(const Settings& s) {
    // Created as an array so that an empty schedule is written as [] and not as null, which read
    // refuses.
    Json schedule = Json::array();
    for (const auto& w : s.schedule) schedule.push_back({{"days", w.days}, {"start_min", w.start_min}, {"end_min", w.end_min}});
    Json cap = nullptr;
    if (s.daily_cap_hours && std::isfinite(*s.daily_cap_hours)) cap = static_cast<double>(*s.daily_cap_hours);
    return Json{
        {"mode", mode_name(s.mode)},
        {"idle_minutes", s.idle_minutes},
        {"temp_cap_c", s.temp_cap_c},
        {"power_pct", s.power_pct},
        {"never_on_battery", s.never_on_battery},
        {"pause_in_fullscreen", s.pause_in_fullscreen},
        {"schedule", schedule},
        {"daily_cap_hours", cap},
        {"paused_until_ms", s.paused_until_ms ? Json(*s.paused_until_ms) : Json(nullptr)},
        {"benchmark_now", s.benchmark_now},
    };
}

// ordered_json keeps insertion order, so the order of the assignments below is the key order in
// the output.
nlohmann::ordered_json to_state_json(const Settings& s) {
    using OJ = nlohmann::ordered_json;
    OJ schedule = OJ::array();
    for (const auto& w : s.schedule) {
        OJ win = OJ::object();
        win["days"] = w.days;
        win["start_min"] = w.start_min;
        win["end_min"] = w.end_min;
        schedule.push_back(std::move(win));
    }
    OJ out = OJ::object();
    out["mode"] = mode_name(s.mode);
    out["idle_minutes"] = s.idle_minutes;
    out["temp_cap_c"] = s.temp_cap_c;
    out["power_pct"] = s.power_pct;
    out["never_on_battery"] = s.never_on_battery;
    out["pause_in_fullscreen"] = s.pause_in_fullscreen;
    out["schedule"] = std::move(schedule);
    out["daily_cap_hours"] = s.daily_cap_hours ? OJ(shortest_f32(*s.daily_cap_hours)) : OJ(nullptr);
    out["paused_until_ms"] = s.paused_until_ms ? OJ(*s.paused_until_ms) : OJ(nullptr);
    out["benchmark_now"] = s.benchmark_now;
    return out;
}

Settings clamped(Settings s) {
    // Values out of range move to the nearest bound and are not refused: a cap of 90 degrees
    // becomes 85, and 0 idle minutes become 1.
    s.temp_cap_c = std::clamp<std::uint8_t>(s.temp_cap_c, 65, 85);
    s.idle_minutes = std::clamp<std::uint32_t>(s.idle_minutes, 1, 240);
    s.power_pct = std::clamp<std::uint8_t>(s.power_pct, 10, 100);
    // An unset cap stays unset, while a cap of 0 becomes half an hour.
    if (s.daily_cap_hours) s.daily_cap_hours = std::clamp(*s.daily_cap_hours, 0.5f, 24.0f);
    for (auto& w : s.schedule) {
        // The start can be at most the last minute of the day, 1439. The end is excluded, so it
        // may be 1440, and 0 to 1440 covers a whole day.
        w.start_min = std::min<std::uint16_t>(w.start_min, 1439);
        w.end_min = std::min<std::uint16_t>(w.end_min, 1440);
        w.days &= 0x7F;
    }
    return s;
}

Settings paused(Settings stored, std::uint64_t now_ms, const Json& params) {
    std::uint64_t length = default_pause_ms;
    // A negative, fractional or text value keeps the default length. The limit applies before the
    // multiplication, so the product is at most 604,800,000 ms and cannot overflow.
    if (const Json* m = sj::member(params, "minutes"); m && m->is_number_unsigned())
        length = std::min(m->get<std::uint64_t>(), max_pause_minutes) * minute_ms;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The new end counts from now_ms and replaces an earlier pause instead of extending it. The
    // comparison comes before the addition, because a wrapped sum would give an end in the past.
    stored.paused_until_ms = now_ms > max - length ? max : now_ms + length;
    return stored;
}

Settings resumed(Settings stored) {
    stored.paused_until_ms.reset();
    return stored;
}

Settings with_benchmark_now(Settings stored, const Json& params) {
    const Json* e = sj::member(params, "enabled");
    // Only a real boolean can switch it off: false does, while 0 or a missing key switches it on.
    stored.benchmark_now = (e && e->is_boolean()) ? e->get<bool>() : true;
    return stored;
}

}  // namespace quor_core::settings
