/*
 * Checks the JSON view of a device record that is handed to the app. Top-level fields go through
 * an allow-list that copies values as they are, whereas the reliability block is rebuilt field by
 * field: a bad tier removes the whole block, and any other bad field falls back to null or an
 * empty list. The tables feed JSON text in and compare either parsed values or the dumped text.
 */
#include "core/device_view.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::json;
namespace device_view = quor_core::device_view;

TEST(DeviceView, CopiesTheAllowListUncheckedAndDropsTheRest) {
    // The tier of 7 and the null fields show that listed values are copied without a type check.
    // "Name" next to "name" shows that keys are matched by exact case.
    const Json record = Json::parse(R"({
        "device_id":"d1","name":"Desk","os":"linux","arch":"x86_64","hw_summary":{"cpu":"x"},"status":"active",
        "tier":7,"benchmark_date":"2026-11-01","eligible_models":["a","b"],"last_seen_day":null,
        "trust_ceiling":"t1","connection":"online","activity":"idle","paused_by":null,
        "email":"p@example.com","score":0.93,"Name":"case differs"})");
    const Json view = device_view::for_app(record);
    Json expected = record;
    for (const char* dropped : {"email", "score", "Name"}) expected.erase(dropped);
    EXPECT_EQ(view, expected);
    // Input that is not an object gives an empty object, not null or an exception.
    for (const Json& not_object : {Json(nullptr), Json::array({1}), Json("device"), Json::object()})
        EXPECT_EQ(device_view::for_app(not_object), Json::object()) << not_object.dump();
}

TEST(DeviceView, ReliabilityBlockTable) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;  // nullptr: no block
    };
    // A day counts only as a string of exactly 10 bytes, so "2026-11-1" with 9 and "2026-11-123"
    // with 11 both become null. In the full row, improve loses the unknown word, the number and
    // the object but keeps the repeated "build_tenure", so duplicates are not merged.
    const Case cases[] = {
        {"tier only", R"({"tier":"less_stable"})",
         R"({"benefits":{"bonus_pct":null,"queue_priority":null},"improve":[],"since_day":null,"tier":"less_stable"})"},
        {"full", R"({"tier":"premium","since_day":"2026-11-12","benefits":{"bonus_pct":5,"queue_priority":"highest"},
                     "improve":["build_tenure","nope",3,"build_tenure",{"a":1}],"other":1})",
         R"({"benefits":{"bonus_pct":5.0,"queue_priority":"highest"},"improve":["build_tenure","build_tenure"],)"
         R"("since_day":"2026-11-12","tier":"premium"})"},
        {"tier in capitals", R"({"tier":"Stable"})", nullptr},
        {"tier with a space", R"({"tier":"stable "})", nullptr},
        {"tier a number", R"({"tier":1})", nullptr},
        {"not an object", R"(["stable"])", nullptr},
        {"day of 9 bytes", R"({"tier":"stable","since_day":"2026-11-1"})",
         R"({"benefits":{"bonus_pct":null,"queue_priority":null},"improve":[],"since_day":null,"tier":"stable"})"},
        {"day of 11 bytes", R"({"tier":"stable","since_day":"2026-11-123"})",
         R"({"benefits":{"bonus_pct":null,"queue_priority":null},"improve":[],"since_day":null,"tier":"stable"})"},
        {"day a number", R"({"tier":"stable","since_day":20261112})",
         R"({"benefits":{"bonus_pct":null,"queue_priority":null},"improve":[],"since_day":null,"tier":"stable"})"},
        {"improve an object", R"({"tier":"probation","improve":{"build_tenure":1}})",
         R"({"benefits":{"bonus_pct":null,"queue_priority":null},"improve":[],"since_day":null,"tier":"probation"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = device_view::reliability_for_app(Json::parse(c.in));
        if (c.out == nullptr) {
            EXPECT_FALSE(block);
            // The same bad block inside a record must leave no "reliability" key at all, not one
            // set to null.
            Json record = Json::parse(R"({"device_id":"d"})");
            record["reliability"] = Json::parse(c.in);
            EXPECT_FALSE(device_view::for_app(record).contains("reliability"));
        } else {
            ASSERT_TRUE(block);
            // Text is compared because nlohmann::json treats 5 and 5.0 as equal, while dump()
            // tells them apart. Its objects sort their keys, so the expected strings list theirs
            // alphabetically.
            EXPECT_EQ(block->dump(), c.out);
        }
    }
}

TEST(DeviceView, BonusAndQueuePriority) {
    // The bonus must be a number from 0 to 20 with both ends included: 20 gives 20.0, and 20.5
    // gives null. Integers come out as floating point, so 0 is printed as 0.0.
    const std::pair<const char*, const char*> bonus[] = {
        {"0", "0.0"}, {"20", "20.0"}, {"12.5", "12.5"}, {"0.0", "0.0"}, {"20.5", "null"},
        {"-1", "null"}, {"\"5\"", "null"}, {"null", "null"},
    };
    for (const auto& [in, out] : bonus) {
        SCOPED_TRACE(in);
        // The input is spliced in as raw JSON, so "\"5\"" becomes a string and "5" would be a
        // number. The two closing braces end benefits and the record.
        const auto block = device_view::reliability_for_app(
            Json::parse(std::string(R"({"tier":"stable","benefits":{"bonus_pct":)") + in + "}}"));
        ASSERT_TRUE(block);
        // The block is const here, and the const operator[] of nlohmann::json requires the key to
        // exist, so a refused bonus must be stored as null and not left out.
        EXPECT_EQ((*block)["benefits"]["bonus_pct"].dump(), out);
    }
    const std::pair<const char*, const char*> priority[] = {
        {"\"standard\"", "\"standard\""}, {"\"higher\"", "\"higher\""}, {"\"HIGHER\"", "null"}, {"2", "null"},
    };
    for (const auto& [in, out] : priority) {
        SCOPED_TRACE(in);
        const auto block = device_view::reliability_for_app(
            Json::parse(std::string(R"({"tier":"stable","benefits":{"queue_priority":)") + in + "}}"));
        ASSERT_TRUE(block);
        EXPECT_EQ((*block)["benefits"]["queue_priority"].dump(), out);
    }
    // Without any benefits in the input, the object still appears with both keys set to null.
    const auto none = device_view::reliability_for_app(Json::parse(R"({"tier":"stable"})"));
    EXPECT_EQ((*none)["benefits"], Json::parse(R"({"bonus_pct":null,"queue_priority":null})"));
}

}  // namespace
