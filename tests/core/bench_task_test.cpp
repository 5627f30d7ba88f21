// The timed segments of a benchmark: what each closed segment carries, and
// how the warm-up and a long run are counted.
#include <gtest/gtest.h>

#include "core/bench_task.h"

namespace quor_core::bench {
namespace {

using quor_proto::Hash32;

// Fills the whole hash with one byte, so a segment's output hash tells which run it was taken
// from.
Hash32 h(std::uint8_t b) {
    Hash32 out{};
    out.fill(b);
    return out;
}

// The arguments of one on_run call. Units of nullopt mean the run reported no count, which is kept
// apart from a count of 0.
struct RunStep {
    std::uint64_t now;
    std::optional<std::uint64_t> units;
    std::uint8_t hash;
};

struct SegmentWant {
    std::uint64_t t_start;
    std::uint64_t t_end;
    std::uint8_t hash;
    std::optional<std::uint64_t> units;
};

struct Case {
    const char* name;
    std::uint64_t duration_s;
    std::vector<RunStep> runs;
    std::vector<SegmentWant> segments;
    // Leaves out the warm-up: the second case makes four runs and counts three.
    std::uint64_t counted_runs;
    std::uint64_t units_milli;
    // Stays nullopt, not 0, when nothing ran after the warm-up.
    std::optional<std::uint64_t> counted_ms;
};

// In the second case the run at 11,000 closes the segment. The segment carries 100 + 200 = 300
// units and hash 3, while the closing run's own 300 units reach only the total of 600. In the
// third case the run at 13,200 passes three boundaries, and its last 200 ms count in the 3,200 ms
// but close no segment.
TEST(BenchMeasure, SegmentsFromRuns) {
    // duration 20 s: 1,000 ms segments. Start = the warm-up's end (10,000).
    const std::vector<Case> cases = {
        {"warm-up alone counts nothing", 20, {{10000, 7000, 1}}, {}, 0, 0, std::nullopt},
        {"a segment closes with the previous output and the units before the closing run",
         20,
         {{10000, 7000, 1}, {10400, 100, 2}, {10800, 200, 3}, {11000, 300, 4}},
         {{10000, 11000, 3, 300}},
         3,
         600,
         1000},
        {"a long run closes three segments: units in the first, the same hash in all",
         20,
         {{10000, std::nullopt, 1}, {10500, 50, 2}, {13200, 70, 3}},
         {{10000, 11000, 2, 50}, {11000, 12000, 2, std::nullopt}, {12000, 13000, 2, std::nullopt}},
         2,
         120,
         3200},
        {"runs without units give segments without units",
         20,
         {{10000, std::nullopt, 1}, {11000, std::nullopt, 2}},
         {{10000, 11000, 1, std::nullopt}},
         1,
         0,
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Measure m(c.duration_s);
        for (const auto& r : c.runs) m.on_run(r.now, r.units, h(r.hash));
        // Must stop the test on a mismatch, since the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(m.segments().size(), c.segments.size());
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            const auto& got = m.segments()[i];
            EXPECT_EQ(got.seq, i);
            EXPECT_EQ(got.t_start, c.segments[i].t_start);
            EXPECT_EQ(got.t_end, c.segments[i].t_end);
            EXPECT_EQ(got.output_sha256, h(c.segments[i].hash));
            EXPECT_EQ(got.units_device, c.segments[i].units);
        }
        EXPECT_EQ(m.meter().runs, c.counted_runs);
        EXPECT_EQ(m.meter().units_milli, c.units_milli);
        EXPECT_EQ(m.counted_ms(), c.counted_ms);
    }
}

// A segment is a twentieth of the duration: 1,200 s gives 60,000 ms and 1 s gives 50 ms. A
// duration of 0 still gives 1 ms, so the length is never zero.
TEST(BenchMeasure, SegmentLengthAndCompletion) {
    EXPECT_EQ(Measure(1200).segment_ms(), 60000u);
    EXPECT_EQ(Measure(1).segment_ms(), 50u);
    EXPECT_EQ(Measure(0).segment_ms(), 1u);
    Measure m(20);
    // The warm-up ends at 0, so the twentieth segment ends at 20 x 1,000 = 20,000 although the
    // next run ends at 50,000.
    m.on_run(0, 1, h(1));
    m.on_run(50000, 1, h(2));  // far past the end: exactly 20 segments
    EXPECT_TRUE(m.complete());
    EXPECT_EQ(m.segments().size(), 20u);
    EXPECT_EQ(m.segments().back().t_end, 20000u);
}

// Several pause reasons share a code: both battery reasons give 5, and a user's pause and the
// daily cap both give 4.
TEST(BenchReason, OfDecision) {
    EXPECT_EQ(reason_of(Decision::run()), 6);
    EXPECT_EQ(reason_of(Decision::paused(PauseReason::on_battery)), 5);
    EXPECT_EQ(reason_of(Decision::paused(PauseReason::battery_low)), 5);
    EXPECT_EQ(reason_of(Decision::paused(PauseReason::thermal)), 3);
    EXPECT_EQ(reason_of(Decision::paused(PauseReason::paused_by_user)), 4);
    EXPECT_EQ(reason_of(Decision::paused(PauseReason::daily_cap_reached)), 4);
}

}  // namespace
}  // namespace quor_core::bench
