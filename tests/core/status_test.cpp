/*
 * Checks the status record and the values kept in it: its defaults, notice codes, meter rates, the
 * performance list and its JSON form, and the clock offset shown. StatusHub::update hands the
 * record to a function that edits it in place, and get returns the record that the assertions then
 * read. Notices, Meter and the performance list are also tested directly, without a hub. Each test
 * builds its own objects, so their order does not matter.
 */
#include "core/status.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace quor_core {
namespace {

// Only the model and the benchmark vary; the fixed rest lets tests tell entries apart by these two
// alone.
MeasuredPerformance entry(std::string model, std::string bench) {
    return {std::move(model), std::move(bench), {"u", 1, 1, {}}, 1, false};
}

TEST(Status, FreshRecord) {
    const Status s = StatusHub().get();
    EXPECT_STREQ(connection_name(s.connection), "not_signed_in");
    EXPECT_EQ(s.decision.debug_text(), "Pause(UserActive)");
    EXPECT_EQ(s.jobs_completed + s.jobs_abandoned + s.reconnect_attempts, 0u);
    EXPECT_FALSE(s.job || s.benchmark || s.sandbox || s.last_error || s.reconnect_in_s || s.clock_offset_s || s.backend);
}

TEST(Status, MarkConnectedClearsInOneChange) {
    StatusHub hub;
    hub.update([](Status& s) {
        s.connection = ConnectionState::offline;
        s.reconnect_attempts = 4;
        s.last_error = "connect: refused";
        s.reconnect_in_s = 8;
        // Codes 1, 4 and 5 together set all three members of Notices, so a member that
        // mark_connected forgot would show below.
        s.notices.apply(1);
        s.notices.apply(4);
        s.notices.apply(5);
    });
    hub.update([](Status& s) { s.mark_connected(); });
    const Status s = hub.get();
    EXPECT_EQ(s.connection, ConnectionState::connected);
    EXPECT_EQ(s.reconnect_attempts, 0u);
    EXPECT_FALSE(s.last_error || s.reconnect_in_s);
    EXPECT_EQ(s.notices, Notices{});
}

TEST(Status, Notices) {
    Notices n;
    n.apply(2);
    EXPECT_EQ(n.paused_by, "mardo");
    n.apply(3);
    EXPECT_FALSE(n.paused_by);
    // Code 9 is unknown and must change nothing; paused_by was cleared by code 3, so the default
    // is still expected.
    n.apply(9);
    EXPECT_EQ(n, Notices{});
    n.apply(1);
    n.apply(4);
    n.apply(5);
    EXPECT_EQ(n, (Notices{"user", true, true}));
}

TEST(Status, MeterMeasured) {
    Meter m;
    m.add_run(std::nullopt);
    m.add_run(std::nullopt);
    m.add_run(std::nullopt);
    EXPECT_FALSE(m.measured("u", 10'000, "b"));  // runs but no units
    // 30'000 thousandths are 30 units; over 10'000 ms that gives 3.0 per second.
    Meter units{30'000, 3, true};
    auto r = units.measured("tokens", 10'000, "quortensor-cpu");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Measured{"tokens", 3.0, 3, "quortensor-cpu"}));
    // No elapsed time means no rate, and so does a meter with units but no runs.
    EXPECT_FALSE(units.measured("tokens", 0, {}));
    EXPECT_FALSE((Meter{5, 0, true}).measured("u", 1, {}));
    Meter sat{~0ull - 1, 1, true};
    sat.add_run(5);
    EXPECT_EQ(sat.units_milli, ~0ull);  // saturates
}

TEST(Status, RecordPerformance) {
    std::vector<MeasuredPerformance> list;
    for (int i = 0; i < 8; ++i) list.push_back(entry("m" + std::to_string(i), "b"));
    // The list runs newest first and holds eight: "new" enters at the front and m7 falls off the
    // back.
    status::record_performance(list, entry("new", "b"));
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.front().model_id, "new");
    EXPECT_EQ(list.back().model_id, "m6");  // the oldest went

    std::vector<MeasuredPerformance> twice = {entry("a", "1"), entry("x", "2"), entry("a", "3")};
    // Both older entries for "a" go, not just the first, so three entries become two.
    status::record_performance(twice, entry("a", "4"));
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].benchmark_id, "4");
    EXPECT_EQ(twice[1].model_id, "x");
}

TEST(Status, PerformanceJson) {
    auto p = status::performance_from_json(nlohmann::json::parse(
        R"({"model_id":"m","benchmark_id":"b","measured":{"unit":"u","per_second":1.5,"runs":2,"backend":null},"finished_ms":3,"x":1})"));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->received);
    // The unknown `x` is dropped, the absent `received` is written as false, and a null backend
    // stays in the output.
    EXPECT_EQ(status::performance_to_json(*p).dump(),
              R"({"model_id":"m","benchmark_id":"b","measured":{"unit":"u","per_second":1.5,"runs":2,"backend":null},"finished_ms":3,"received":false})");
    auto missing = status::measured_from_json(nlohmann::json::parse(R"({"unit":"u","runs":2})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `per_second`");
}

TEST(Status, ClockOffsetShown) {
    // Milliseconds are cut toward zero, so -7'999 gives -7, not -8. Exactly 5'000 is still too
    // small to show.
    EXPECT_EQ(clock::status_offset_s(-7'999), -7);
    EXPECT_FALSE(clock::status_offset_s(4'999));
    EXPECT_FALSE(clock::status_offset_s(5'000));
    EXPECT_EQ(clock::status_offset_s(10'000), 10);
    EXPECT_FALSE(clock::status_offset_s(std::nullopt));
}

}  // namespace
}  // namespace quor_core
