/*
 * Checks how settings are read from JSON, brought into range, written back out and changed by
 * pause and benchmark requests. Reading refuses wrong types and integers too large for their field
 * but keeps values outside the permitted range; a separate clamping step moves those to the
 * nearest limit, so a caller must read first and clamp the result. Two output forms exist, which
 * differ in how the daily cap is printed. The tests share no state: each builds its values from
 * literal JSON or from defaults.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "proto/strict_json.h"

namespace quor_core {
namespace {

using Json = nlohmann::json;

// A failed read is recorded with the reader's message, then defaults are returned, so the calling
// test goes on and may report further mismatches that follow from the first.
Settings read_ok(const char* text) {
    auto r = settings::read(Json::parse(text));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Settings{};
}

TEST(Settings, ClampsOnChange) {
    // All values fit their field types, so the reader accepts them; only clamping changes them.
    Settings s = read_ok(R"({"temp_cap_c":95,"idle_minutes":0,"power_pct":5,"daily_cap_hours":30,
        "schedule":[{"days":255,"start_min":1500,"end_min":2000}]})");
    s = settings::clamped(s);
    EXPECT_EQ(s.temp_cap_c, 85);
    EXPECT_EQ(s.idle_minutes, 1u);
    EXPECT_EQ(s.power_pct, 10);
    EXPECT_EQ(s.daily_cap_hours, 24.0f);
    // The two minute limits differ: a start stops at 1439, the last minute of a day, while an end
    // may be 1440, the end of that day.
    EXPECT_EQ(s.schedule.at(0), (Window{127, 1439, 1440}));
    EXPECT_EQ(settings::clamped(read_ok(R"({"daily_cap_hours":0.1})")).daily_cap_hours, 0.5f);
    // Beyond the float range: clamped, never converted out of range.
    EXPECT_EQ(settings::clamped(read_ok(R"({"daily_cap_hours":1e300})")).daily_cap_hours, 24.0f);
    EXPECT_EQ(settings::clamped(read_ok(R"({"daily_cap_hours":-1e300})")).daily_cap_hours, 0.5f);
    // Null means no cap at all, and clamping must not turn that into the lower limit of 0.5.
    EXPECT_FALSE(settings::clamped(read_ok(R"({"daily_cap_hours":null})")).daily_cap_hours);
}

TEST(Settings, PartialObjectResetsEverythingElse) {
    Settings stored;
    stored.paused_until_ms = 5;
    stored.schedule = {{1, 2, 3}};
    stored.power_pct = 50;
    // Fields missing from the object come out at their defaults, and the unknown key is ignored
    // rather than refused.
    Settings s = read_ok(R"({"mode":"always_on","unknown":1})");
    Settings want;
    want.mode = Mode::always_on;
    EXPECT_EQ(s, want);
}

TEST(Settings, ReaderRefuses) {
    struct Case { const char* name; const char* json; const char* fault; };
    const Case cases[] = {
        {"unknown mode", R"({"mode":"turbo"})", "unknown variant `turbo`, expected one of `idle_only`, `scheduled`, `always_on`"},
        {"mode not text", R"({"mode":1})", "`mode`"},
        {"u8 past its range", R"({"temp_cap_c":300})", "`temp_cap_c`: expected an unsigned integer of at most 255"},
        {"negative", R"({"idle_minutes":-1})", "`idle_minutes`"},
        {"fraction where an integer belongs", R"({"power_pct":50.0})", "`power_pct`"},
        {"boolean as text", R"({"never_on_battery":"yes"})", "`never_on_battery`: expected a boolean"},
        {"schedule not an array", R"({"schedule":{}})", "`schedule`: expected an array"},
        {"window without days", R"({"schedule":[{"start_min":1,"end_min":2}]})", "missing field `days`"},
        {"cap as text", R"({"daily_cap_hours":"2"})", "`daily_cap_hours`: expected a number"},
        {"not an object", R"([1])", "expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = settings::read(Json::parse(c.json));
        ASSERT_FALSE(r);
        // The fault need only occur somewhere in the message, so a row can give just the field
        // name where the exact wording does not matter.
        EXPECT_NE(r.error().find(c.fault), std::string::npos) << r.error();
    }
}

TEST(Settings, ReadingDoesNotClamp) {
    Settings s = read_ok(R"({"power_pct":0,"idle_minutes":0,"temp_cap_c":20})");
    EXPECT_EQ(s.power_pct, 0);
    EXPECT_EQ(s.idle_minutes, 0u);
    EXPECT_EQ(s.temp_cap_c, 20);
    EXPECT_EQ(settings::clamped(s).power_pct, 10);
}

TEST(Settings, DailyCapNumberForms) {
    Settings s;
    s.daily_cap_hours = 2.3f;
    // The float nearest 2.3 widened to a double prints its full error; the state form prints the
    // short decimal instead.
    EXPECT_EQ(settings::to_json(s)["daily_cap_hours"].dump(), "2.299999952316284");
    EXPECT_EQ(settings::to_state_json(s)["daily_cap_hours"].dump(), "2.3");
    // Integer and fraction both read; the state form reads back to the same value.
    EXPECT_EQ(read_ok(R"({"daily_cap_hours":3})").daily_cap_hours, 3.0f);
    EXPECT_EQ(settings::read(Json::parse(settings::to_state_json(s).dump()))->daily_cap_hours, 2.3f);
    s.daily_cap_hours = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(settings::to_json(s)["daily_cap_hours"].is_null());
}

TEST(Settings, StateFormKeyOrder) {
    Settings s;
    s.schedule = {{3, 60, 120}};
    EXPECT_EQ(settings::to_state_json(s).dump(),
              R"({"mode":"idle_only","idle_minutes":10,"temp_cap_c":80,"power_pct":100,"never_on_battery":false,)"
              R"("pause_in_fullscreen":true,"schedule":[{"days":3,"start_min":60,"end_min":120}],)"
              R"("daily_cap_hours":null,"paused_until_ms":null,"benchmark_now":true})");
}

TEST(Settings, PauseLength) {
    // Times are in milliseconds: 60 minutes add 3,600,000. 50,000 minutes would add 3,000,000,000,
    // so the cap of 604,800,000 applies. Unusable values fall back to 60 minutes, but zero is a
    // valid length.
    const std::uint64_t now = 1'000'000;
    struct Case { const char* name; const char* params; std::uint64_t until; };
    const Case cases[] = {
        {"60 minutes", R"({"minutes":60})", now + 3'600'000},
        {"capped at 7 days", R"({"minutes":50000})", now + 604'800'000},
        {"negative", R"({"minutes":-5})", now + 3'600'000},
        {"fraction", R"({"minutes":1.5})", now + 3'600'000},
        {"text", R"({"minutes":"60"})", now + 3'600'000},
        {"missing", R"({})", now + 3'600'000},
        {"params not an object", R"(null)", now + 3'600'000},
        {"zero is now", R"({"minutes":0})", now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settings::paused(Settings{}, now, Json::parse(c.params));
        EXPECT_EQ(s.paused_until_ms, c.until);
    }
    EXPECT_FALSE(settings::resumed(settings::paused(Settings{}, now, nullptr)).paused_until_ms);
}

TEST(Settings, BenchmarkNow) {
    Settings off;
    off.benchmark_now = false;
    // Each call starts from the opposite value, so one that changed nothing would fail. Only a
    // boolean false switches the flag off; null and the number 0 count as on.
    EXPECT_FALSE(settings::with_benchmark_now(Settings{}, Json::parse(R"({"enabled":false})")).benchmark_now);
    EXPECT_TRUE(settings::with_benchmark_now(off, nullptr).benchmark_now);
    EXPECT_TRUE(settings::with_benchmark_now(off, Json::parse(R"({"enabled":0})")).benchmark_now);
}

}  // namespace
}  // namespace quor_core
