/*
 * Checks how a server time becomes the process-wide clock offset and how an offset is added to a
 * local time. observe_at stores and returns the signed difference when it accepts the server time,
 * and otherwise leaves the stored offset alone. That offset outlives a call, so the table resets
 * it before each case and once more at the end.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <limits>

#include "log_capture.h"

namespace quor_core {
namespace {

TEST(Clock, ObserveRules) {
    const std::uint64_t local = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::int64_t server;
        std::optional<std::int64_t> applied;
        const char* warning;  // nullptr: nothing logged
    };
    // Signed, so that the rows can subtract from it and hold negative offsets.
    const std::int64_t l = static_cast<std::int64_t>(local);
    const Case cases[] = {
        {"10 s behind", l + 10'000, 10'000, "local clock is 10000 ms off the server clock; using server time for signed timestamps"},
        {"3 s behind", l + 3'000, 3'000, nullptr},
        {"exactly 5 s", l - 5'000, -5'000, nullptr},
        {"just past 5 s", l - 5'001, -5'001, "local clock is -5001 ms off"},
        {"exactly 24 h", l + 86'400'000, 86'400'000, "ms off"},
        {"25 h ahead", l + 90'000'000, std::nullopt, "more than 24 h from the local clock; not applied"},
        {"zero", 0, std::nullopt, nullptr},
        {"negative", -5, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock::reset_for_tests();
        // A starting offset no row produces, so a refused time that overwrote it would show.
        clock::OFFSET_MS.store(123);
        LogCapture logs;
        EXPECT_EQ(clock::observe_at(c.server, local), c.applied);
        EXPECT_EQ(clock::OFFSET_MS.load(), c.applied.value_or(123));  // refused times keep the offset
        if (c.warning) {
            EXPECT_EQ(logs.count(c.warning), 1) << logs.text();
        } else {
            EXPECT_EQ(logs.text(), "");
        }
    }
    clock::reset_for_tests();
}

// Plain unsigned arithmetic would wrap here: 1,000 - 5,000 would become a huge time, and max - 1 +
// 10 would become 8.
TEST(Clock, CorrectedSaturates) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(clock::corrected(1'000, -5'000), 0u);
    EXPECT_EQ(clock::corrected(max - 1, 10), max);
    EXPECT_EQ(clock::corrected(1'000, 10'000), 11'000u);
}

}  // namespace
}  // namespace quor_core
