/*
 * Checks how Governor::decide turns settings and one sample of inputs into a run or a pause with
 * its reason, and how schedule_match places a minute inside weekly windows. The only state carried
 * between calls is the governor's thermal latch, so the latch tests feed one governor an ordered
 * sequence, while the table of single decisions builds a new one for each case. Expected results
 * are mostly compared as debug text, whose form the last test pins together with the JSON.
 */
#include "core/governor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quor_core {
namespace {

constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
using R = PauseReason;

Settings always_on() {
    Settings s;
    s.mode = Mode::always_on;
    return s;
}

// Takes the governor by reference because decide may set or clear its latch, which the next call
// must see.
std::string decide_text(Governor& g, const Settings& s, const GovernorInputs& in) {
    return g.decide(s, in).debug_text();
}

// Rows depend on the ones before them: 80.0 sets the latch, 76.0 still pauses because it is above
// 75, and 75.0 clears it. Reordering or removing a row changes what later rows expect. The cap is
// the default of Settings.
TEST(Governor, TemperatureLatch) {
    // One governor through a sequence of samples; cap 80.
    struct Step { const char* name; std::optional<float> gpu, cpu; const char* want; bool latch; };
    const Step steps[] = {
        {"just below the cap", {}, 79.9f, "Run", false},
        {"at the cap", {}, 80.0f, "Pause(Thermal)", true},
        {"within 5 degrees", {}, 76.0f, "Pause(Thermal)", true},
        {"no temperature keeps the latch", {}, {}, "Pause(Thermal)", true},
        {"NaN alone keeps the latch", nan, {}, "Pause(Thermal)", true},
        {"5 degrees below clears", {}, 75.0f, "Run", false},
        {"no temperature with clear latch", {}, {}, "Run", false},
        {"the larger reading counts", 70.0f, 85.0f, "Pause(Thermal)", true},
        {"NaN GPU, CPU alone counts", nan, 60.0f, "Run", false},
    };
    Governor g;
    const Settings s = always_on();
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        // Fresh inputs for each step, so a reading left out is really absent and only the latch
        // carries over.
        GovernorInputs in;
        in.gpu_temp_c = st.gpu;
        in.cpu_temp_c = st.cpu;
        EXPECT_EQ(decide_text(g, s, in), st.want);
        EXPECT_EQ(g.thermal_latch, st.latch);
    }
}

TEST(Governor, CapNeverAbove90) {
    Governor g;
    Settings s = always_on();
    s.temp_cap_c = 95;  // from a hand-edited state file
    GovernorInputs in;
    in.cpu_temp_c = 89.9f;
    EXPECT_TRUE(g.decide(s, in).runs());
    in.cpu_temp_c = 90.0f;
    EXPECT_EQ(g.decide(s, in), Decision::paused(R::thermal));
}

TEST(Governor, OsThrottleLatch) {
    Governor g;
    const Settings s = always_on();
    GovernorInputs in;
    in.os_thermal = 2;
    EXPECT_EQ(g.decide(s, in), Decision::paused(R::thermal));
    // A missing level leaves the latch as it was: still paused here, still running after level 1
    // has cleared it below.
    in.os_thermal.reset();
    EXPECT_EQ(g.decide(s, in), Decision::paused(R::thermal));
    in.os_thermal = 1;
    EXPECT_TRUE(g.decide(s, in).runs());
    in.os_thermal.reset();
    EXPECT_TRUE(g.decide(s, in).runs());
}

// Cases that meet two conditions at once show which reason wins. Others sit on either side of a
// limit: 0.5 h is 1800 s, so 1799 runs and 1800 pauses. The huge idle limit is 240,000,000,000 s;
// multiplied in 32 bits it would wrap to 3,776,798,720 and wrongly let the case run.
TEST(Governor, OrderOfTests) {
    struct Case {
        const char* name;
        // A plain function pointer, so the setup lambdas cannot capture anything.
        void (*setup)(Settings&, GovernorInputs&);
        const char* want;
    };
    const Case cases[] = {
        {"battery 29 %", [](Settings&, GovernorInputs& in) { in.on_ac = false; in.battery_pct = 29; }, "Pause(BatteryLow)"},
        {"battery 30 %, allowed", [](Settings&, GovernorInputs& in) { in.on_ac = false; in.battery_pct = 30; }, "Run"},
        {"battery level unknown, never on battery",
         [](Settings& s, GovernorInputs& in) { in.on_ac = false; s.never_on_battery = true; }, "Pause(OnBattery)"},
        {"mains unknown counts as mains",
         [](Settings& s, GovernorInputs& in) { in.battery_pct = 5; s.never_on_battery = true; }, "Run"},
        {"battery low before the person's pause",
         [](Settings& s, GovernorInputs& in) { in.on_ac = false; in.battery_pct = 10; s.paused_until_ms = 2000; in.now_ms = 1000; },
         "Pause(BatteryLow)"},
        {"hot before battery",
         [](Settings&, GovernorInputs& in) { in.on_ac = false; in.battery_pct = 10; in.cpu_temp_c = 99; }, "Pause(Thermal)"},
        {"paused until later", [](Settings& s, GovernorInputs& in) { s.paused_until_ms = 1001; in.now_ms = 1000; }, "Pause(PausedByUser)"},
        {"paused until now is not paused", [](Settings& s, GovernorInputs& in) { s.paused_until_ms = 1000; in.now_ms = 1000; }, "Run"},
        {"full screen", [](Settings&, GovernorInputs& in) { in.fullscreen = true; }, "Pause(Fullscreen)"},
        {"full screen allowed", [](Settings& s, GovernorInputs& in) { in.fullscreen = true; s.pause_in_fullscreen = false; }, "Run"},
        {"cap 0.5 h, 1799 s", [](Settings& s, GovernorInputs& in) { s.daily_cap_hours = 0.5f; in.worked_today_s = 1799; }, "Run"},
        {"cap 0.5 h, 1800 s", [](Settings& s, GovernorInputs& in) { s.daily_cap_hours = 0.5f; in.worked_today_s = 1800; }, "Pause(DailyCapReached)"},
        {"idle 599 s of 10 min", [](Settings& s, GovernorInputs& in) { s.mode = Mode::idle_only; in.idle_s = 599; }, "Pause(UserActive)"},
        {"idle 600 s of 10 min", [](Settings& s, GovernorInputs& in) { s.mode = Mode::idle_only; in.idle_s = 600; }, "Run"},
        {"idle unknown", [](Settings& s, GovernorInputs&) { s.mode = Mode::idle_only; }, "Pause(UserActive)"},
        {"huge unclamped idle minutes", [](Settings& s, GovernorInputs& in) { s.mode = Mode::idle_only; s.idle_minutes = 4'000'000'000u; in.idle_s = 240'000'000'000ull - 1; }, "Pause(UserActive)"},
        {"scheduled, empty schedule", [](Settings& s, GovernorInputs&) { s.mode = Mode::scheduled; }, "Pause(OutsideSchedule)"},
        {"scheduled, all week", [](Settings& s, GovernorInputs&) { s.mode = Mode::scheduled; s.schedule = {{127, 0, 1440}}; }, "Run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A shared governor would carry the latch of the hot case into later ones, which give no
        // temperature to clear it.
        Governor g;
        Settings s = always_on();
        GovernorInputs in;
        c.setup(s, in);
        EXPECT_EQ(decide_text(g, s, in), c.want);
    }
}

// Days count from Monday as 0 and the mask holds bit 1 << day, so 16 is Friday. An end before the
// start runs into the next day, which is matched through the previous day's bit: Saturday 05:00 is
// minute 300, below 360, and Friday's bit is set.
TEST(Governor, ScheduleAcrossMidnight) {
    const std::vector<Window> friday_night = {{16, 1320, 360}};  // Friday 22:00 to Saturday 06:00
    struct Case { const char* name; std::uint8_t day; std::uint16_t minute; bool want; };
    const Case cases[] = {
        {"Friday 23:00", 4, 23 * 60, true},
        {"Saturday 05:00", 5, 5 * 60, true},
        {"Saturday 06:00 (end excluded)", 5, 6 * 60, false},
        {"Friday 05:00", 4, 5 * 60, false},
        {"Saturday 23:00", 5, 23 * 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The minute goes before the day here, the reverse of the order in Case.
        EXPECT_EQ(schedule_match(friday_night, c.minute, c.day), c.want);
    }
    // Monday's yesterday is Sunday.
    EXPECT_TRUE(schedule_match({{64, 1380, 60}}, 30, 0));
    // Mask 127 has all seven day bits, so only the equal bounds can make this false.
    EXPECT_FALSE(schedule_match({{127, 600, 600}}, 600, 2));  // start == end covers nothing
}

TEST(Governor, DecisionForms) {
    EXPECT_EQ(Decision::run().to_json().dump(), R"({"state":"run"})");
    // The text is compared exactly, so key order counts as well as the values.
    EXPECT_EQ(Decision::paused(R::on_battery).to_json().dump(), R"({"reason":"on_battery","state":"pause"})");
    EXPECT_EQ(Decision::paused(R::on_battery).debug_text(), "Pause(OnBattery)");
    EXPECT_NE(Decision::paused(R::thermal), Decision::paused(R::fullscreen));
}

}  // namespace
}  // namespace quor_core
