/*
 * Checks how decimal dollar texts are parsed, rewritten and displayed, and how earnings and
 * estimate JSON is turned into the JSON the app receives. Most tests walk a table of inputs and
 * expected results, with SCOPED_TRACE naming the row that failed. An amount goes through
 * UsdAmount::parse first, and its value or its error is then compared as text. The view tests
 * start from one valid example, change a copy of it and compare either the resulting JSON or the
 * exact error message. Those messages are compared in full, so wording and the order in which
 * problems are found are both part of what is fixed here.
 */
#include "core/money.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using quor_core::BadAmount;
using quor_core::UsdAmount;
using Json = nlohmann::json;
namespace money = quor_core::money;

// Turns a refusal into text instead of dereferencing a failed result, so a row that unexpectedly
// fails to parse shows its reason in the comparison.
std::string written(std::string_view text) {
    auto a = UsdAmount::parse(text);
    return a ? a->written() : "refused: " + a.error().message();
}

// The sign and digits shown come from the parsed value, not from the input text, which is why "-0"
// can display without a minus.
std::string display(std::string_view text) {
    auto a = UsdAmount::parse(text);
    return a ? UsdAmount::display(*a) : "refused";
}

TEST(UsdAmount, ReadsAndWritesTheFixedForm) {
    // The written form has nine fraction digits, and zero has a single form, so "-0.000" loses its
    // sign while "-0.000000001" keeps it. The last two rows are the limits of the grammar:
    // eighteen integer digits and nine fraction digits. Counted in billionths that is 10^27 - 1,
    // far beyond a 64-bit integer, so narrowing the stored value would break them.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "0.000000000"},
        {"-0", "0.000000000"},
        {"-0.000", "0.000000000"},
        {"12.5", "12.500000000"},
        {"-0.000000001", "-0.000000001"},
        {"1234567.891", "1234567.891000000"},
        {"0.5", "0.500000000"},
        {"7", "7.000000000"},
        {"100.010", "100.010000000"},
        {"12.3", "12.300000000"},
        {"999999999999999999.999999999", "999999999999999999.999999999"},
        {"-999999999999999999.999999999", "-999999999999999999.999999999"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(written(in), out);
        EXPECT_EQ(written(written(in)), out);  // reading the written form gives the same value
    }
    // Trailing zeros in the fraction must not change the stored value, only the input text
    // differs.
    EXPECT_EQ(UsdAmount::parse("100.01")->nanos(), UsdAmount::parse("100.010")->nanos());
}

TEST(UsdAmount, RefusesEveryTextOutsideTheGrammar) {
    // Digits are counted, not judged by value: "1.0000000000" equals one but has ten fraction
    // digits and is refused. A point needs a digit on both sides, a leading zero may stand only
    // alone before the point, and digits outside ASCII do not count as digits.
    const char* cases[] = {
        "", "-", ".5", "5.", "+5", "05", "00", "-05", "--5", "1.2.3", "1.0000000000",
        "1234567890123456789",  // nineteen integer digits
        " 12", "12 ", "1e3", "1,000", "\xD9\xA1\xD9\xA2",  // Arabic-Indic digits
        "-.5", "0x10", "1.-5", "1. 5", "\xEF\xBC\x91",      // fullwidth 1
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto a = UsdAmount::parse(text);
        // ASSERT leaves the test at once, so the error below is read only from a result that
        // really failed.
        ASSERT_FALSE(a);
        // The error carries the whole input unchanged. Only its message is shortened and escaped.
        EXPECT_EQ(a.error().text, text);
    }
}

TEST(UsdAmount, DisplayRoundsHalfUpOnTheMagnitude) {
    // Zero and magnitudes from one cent up get two decimals, smaller ones get four. The choice is
    // made before rounding: 0.009999999 is below a cent, so it becomes $0.0100 and not $0.01.
    // Rounding works on the magnitude, so 0.015 and -0.015 give $0.02 and -$0.02. A nonzero
    // negative keeps its minus even when its digits round to zero. A carry can add a digit and a
    // comma, as 999.995 becoming $1,000.00, and the largest amount rounds up to a nineteen-digit
    // number that parse itself would refuse.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "$0.00"},
        {"-0", "$0.00"},
        {"0.000000001", "$0.0000"},
        {"-0.000000001", "-$0.0000"},
        {"0.000049999", "$0.0000"},
        {"0.00005", "$0.0001"},
        {"0.005", "$0.0050"},
        {"0.00999", "$0.0100"},
        {"0.009999999", "$0.0100"},
        {"0.01", "$0.01"},
        {"0.014999999", "$0.01"},
        {"0.015", "$0.02"},
        {"-0.015", "-$0.02"},
        {"12.345678901", "$12.35"},
        {"999.994999999", "$999.99"},
        {"999.995", "$1,000.00"},
        {"-1234.5", "-$1,234.50"},
        {"1234567.891", "$1,234,567.89"},
        {"100000", "$100,000.00"},
        {"999999999999999999.999999999", "$1,000,000,000,000,000,000.00"},
        {"-999999999999999999.999999999", "-$1,000,000,000,000,000,000.00"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(display(in), out);
    }
}

TEST(UsdAmount, RefusalMessageKeepsFortyCharactersEscaped) {
    // Inputs are std::string rather than const char* because one row holds a zero byte, which
    // would end a C string after "x". Control characters without a short escape are written as
    // their code point in hex, including U+0085, which takes two bytes in UTF-8. A leading sign
    // counts towards the forty characters, so "-" and 45 ones keep 39 of the ones.
    const std::pair<std::string, std::string> cases[] = {
        {"5.", R"("5.")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"\x1b[1m\x7f", R"("\u{1b}[1m\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},
        {std::string(50, '9'), "\"" + std::string(40, '9') + "\""},
        // 45 two-byte characters: cut after 40 characters, never inside one.
        {[] {
             std::string s;
             for (int i = 0; i < 45; ++i) s += "\xC3\xA9";
             return s;
         }(),
         [] {
             std::string s = "\"";
             // Forty characters are 80 bytes here. A limit counted in bytes would keep only twenty
             // of them.
             for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
             return s + "\"";
         }()},
        {"-" + std::string(45, '1'), "\"-" + std::string(39, '1') + "\""},
    };
    for (const auto& [in, quoted] : cases) {
        SCOPED_TRACE(in);
        auto a = UsdAmount::parse(in);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message(), "not a UsdAmount decimal string: " + quoted);
    }
}

// Amounts are given in short forms such as "4.8" so that the rewriting to nine digits is visible
// in the result. Other tests edit the copy returned here.
Json earnings_example() {
    return Json::parse(R"({"as_of":"2026-11-17",
        "totals":{"pending":"2.31","in_escrow":"6.87","in_review":"0.12","releasable":"1.25","sent":"4.8",
                  "clawed_back":"0","lifetime":"15.35"},
        "this_week_verified_usd":"3.1",
        "probation":{"active":true,"escrow_days":21,"ends_on":"2026-12-05"},
        "alerts":[]})");
}

TEST(EarningsView, ExampleSummary) {
    auto view = money::earnings_for_app(earnings_example());
    ASSERT_TRUE(view) << view.error();
    // The whole text is compared, so a key added or lost anywhere fails the test. Json keeps
    // object keys sorted, which fixes the order. "lifetime" is in the input totals but not in the
    // view, and the display block names its weekly entry without the "_usd" ending.
    EXPECT_EQ(view->dump(),
              R"({"alerts":[],"as_of":"2026-11-17","display":{"clawed_back":"$0.00","in_escrow":"$6.87",)"
              R"("in_review":"$0.12","pending":"$2.31","releasable":"$1.25","sent":"$4.80",)"
              R"("this_week_verified":"$3.10"},"probation":{"active":true,"ends_on":"2026-12-05","escrow_days":21},)"
              R"("this_week_verified_usd":"3.100000000","totals":{"clawed_back":"0.000000000",)"
              R"("in_escrow":"6.870000000","in_review":"0.120000000","pending":"2.310000000",)"
              R"("releasable":"1.250000000","sent":"4.800000000"}})");
}

TEST(EarningsView, KeptKeysAndShapes) {
    // Totals may also come as an array, read by position with pending first, so "-1.5" must turn
    // up under that name.
    const char* six = R"(["-1.5","0","0","0","0","0"])";
    // Unknown top-level keys pass through untouched: "kept_amount" looks like an amount but stays
    // "1.5". The exception is "display", which is replaced by the block built here whatever the
    // input held.
    Json s = Json::parse(R"({"as_of":"d","this_week_verified_usd":"0","extra":{"z":1.5,"a":[1,"1.5"]},)"
                         R"("display":"server's","kept_amount":"1.5"})");
    s["totals"] = Json::parse(six);
    auto view = money::earnings_for_app(s);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["extra"].dump(), R"({"a":[1,"1.5"],"z":1.5})");
    EXPECT_EQ((*view)["kept_amount"], "1.5");
    EXPECT_EQ((*view)["totals"]["pending"], "-1.500000000");
    EXPECT_EQ((*view)["display"]["pending"], "-$1.50");
    EXPECT_EQ((*view)["display"]["this_week_verified"], "$0.00");

    Json plain = earnings_example();
    plain.erase("probation");
    plain.erase("alerts");
    auto four = money::earnings_for_app(plain);
    ASSERT_TRUE(four);
    // The four are as_of, totals, this_week_verified_usd and the added display. Absent optional
    // keys are left out, not filled with null.
    EXPECT_EQ(four->size(), 4u);
}

TEST(EarningsView, RefusalsNameTheFirstProblem) {
    // Builds the example with one key changed. A discarded value means "remove the key", since
    // null is itself a value some rows need to pass.
    const auto with = [](const char* key, Json value) {
        Json s = earnings_example();
        if (value.is_discarded()) {
            s.erase(key);
        } else {
            s[key] = std::move(value);
        }
        return s;
    };
    const Json gone(Json::value_t::discarded);
    // Numbers are refused where amount strings are expected, even when they would convert exactly.
    // The message tells integers from floating point, so 250.0 keeps its ".0", and very large or
    // small values use exponents, as in 1e16 and -2.5e-7. An array is accepted for totals but not
    // for the summary itself, and too few and too many elements give different messages.
    const std::pair<Json, std::string> cases[] = {
        {Json::parse("[1,2,3]"), "invalid type: sequence, expected struct EarningsSummary"},
        {Json(nullptr), "invalid type: null, expected struct EarningsSummary"},
        {with("as_of", gone), "missing field `as_of`"},
        {with("as_of", nullptr), "invalid type: null, expected a string"},
        {with("totals", nullptr), "invalid type: null, expected struct EarningsTotals"},
        {with("totals", gone), "missing field `totals`"},
        {with("this_week_verified_usd", 5), "invalid type: integer `5`, expected a string"},
        {with("this_week_verified_usd", 1.5), "invalid type: floating point `1.5`, expected a string"},
        {with("this_week_verified_usd", 1e300), "invalid type: floating point `1e300`, expected a string"},
        {with("this_week_verified_usd", -2.5e-7), "invalid type: floating point `-2.5e-7`, expected a string"},
        {with("this_week_verified_usd", 1e16), "invalid type: floating point `1e16`, expected a string"},
        {with("this_week_verified_usd", 0.1), "invalid type: floating point `0.1`, expected a string"},
        {with("this_week_verified_usd", 250.0), "invalid type: floating point `250.0`, expected a string"},
        {with("this_week_verified_usd", "1e3"), R"(not a UsdAmount decimal string: "1e3")"},
        {with("this_week_verified_usd", true), "invalid type: boolean `true`, expected a string"},
        {with("totals", Json::parse(R"(["1","1","1","1","1"])")),
         "invalid length 5, expected struct EarningsTotals with 6 elements"},
        {with("totals", Json::parse(R"(["1","1","1","1","1","1","1"])")),
         "invalid length 7, expected fewer elements in array"},
        {with("totals", Json::parse(R"({"pending":"1"})")), "missing field `in_escrow`"},
        {with("totals", Json::parse(R"({"sent":{}})")), "invalid type: map, expected a string"},
        // keys are read before missing fields are checked
        {[] {
             Json s = earnings_example();
             s.erase("as_of");
             s["totals"]["sent"] = "5.";
             return s;
         }(),
         R"(not a UsdAmount decimal string: "5.")"},
    };
    for (const auto& [in, message] : cases) {
        SCOPED_TRACE(in.dump());
        auto view = money::earnings_for_app(in);
        ASSERT_FALSE(view);
        EXPECT_EQ(view.error(), "earnings from zelvo are malformed: " + message);
    }
}

// Whole numbers such as 3, 14 and 180 are deliberate: the view must write them as 3.0, 14.0 and
// 180.0, while rate_card_version stays an integer.
Json estimate_example() {
    return Json::parse(R"({"low_usd":"9","high_usd":"24","period":"month",
        "base":{"low_usd":"3.5","high_usd":"9"},"multiplier":3,"multiplier_end":"2027-03-01T00:00:00Z",
        "assumptions":{"utilization":0.35,"hours_per_day":14,"electricity_usd_per_kwh":0.15,"avg_watts":180,
                       "electricity_cost_usd":"4.1"},
        "rate_card_version":1})");
}

TEST(EstimateView, ExampleEstimate) {
    auto view = money::estimate_for_app(estimate_example());
    ASSERT_TRUE(view) << view.error();
    // The last argument turns off ASCII escaping, so the dash in the ranges stays as its three
    // UTF-8 bytes. The expected lines holding it are ordinary literals because a raw literal would
    // not interpret the \x escapes.
    EXPECT_EQ(view->dump(-1, ' ', false),
              R"({"assumptions":{"avg_watts":180.0,"electricity_cost_usd":"4.100000000",)"
              R"("electricity_usd_per_kwh":0.15,"hours_per_day":14.0,"utilization":0.35},)"
              R"("base":{"high_usd":"9.000000000","low_usd":"3.500000000"},)"
              "\"display\":{\"base_range\":\"$3.50 \xE2\x80\x93 $9.00\",\"electricity_cost\":\"$4.10\","
              "\"range\":\"$9.00 \xE2\x80\x93 $24.00\"},"
              R"("high_usd":"24.000000000","low_usd":"9.000000000","multiplier":3.0,)"
              R"("multiplier_end":"2027-03-01T00:00:00Z","period":"month","rate_card_version":1})");
}

TEST(EstimateView, AcceptedShapes) {
    // Each row compares a single entry of the view, the one under key, with expected.
    struct Case {
        const char* name;
        Json in;
        const char* key;
        Json expected;
    };
    const auto with = [](const char* key, Json v) {
        Json e = estimate_example();
        e[key] = std::move(v);
        return e;
    };
    Json no_end = estimate_example();
    no_end.erase("multiplier_end");
    Json extra = estimate_example();
    // Estimates drop unknown keys, where earnings keep them. The row compares base as a whole, so
    // a surviving "x" would fail it.
    extra["secret"] = 1;
    extra["base"]["x"] = 1;
    extra["assumptions"]["y"] = 2;
    // The array rows fix the field order. For the whole estimate it is low, high, period, base,
    // multiplier, multiplier_end, assumptions, version. In assumptions, [0.5,1,2,3,"0.01"] means
    // utilization 0.5, one hour per day, 2 per kWh, 3 watts and a cost of 0.01.
    const Case cases[] = {
        {"end absent", no_end, "multiplier_end", nullptr},
        {"end null", with("multiplier_end", nullptr), "multiplier_end", nullptr},
        {"version -1", with("rate_card_version", -1), "rate_card_version", -1},
        {"multiplier 0.5", with("multiplier", 0.5), "multiplier", 0.5},
        {"low above high", with("low_usd", "30"), "display", Json::parse("{}")},
        {"unknown keys dropped", extra, "base", Json{{"high_usd", "9.000000000"}, {"low_usd", "3.500000000"}}},
        {"base as array", with("base", Json::parse(R"(["0.004","0.5"])")), "base",
         Json{{"high_usd", "0.500000000"}, {"low_usd", "0.004000000"}}},
        {"assumptions as array", with("assumptions", Json::parse(R"([0.5,1,2,3,"0.01"])")), "assumptions",
         Json::parse(R"({"avg_watts":3.0,"electricity_cost_usd":"0.010000000","electricity_usd_per_kwh":2.0,)"
                     R"("hours_per_day":1.0,"utilization":0.5})")},
        {"whole estimate as array",
         Json::parse(R"(["1","2","week",["1","2"],2,null,[0.5,1,2,3,"0.01"],7])"), "period", "week"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = money::estimate_for_app(c.in);
        ASSERT_TRUE(view) << view.error();
        // A low bound above the high one is neither refused nor swapped. This row checks the range
        // text instead, so its expected value in the table is not used.
        if (std::string(c.name) == "low above high") {
            EXPECT_EQ((*view)["display"]["range"], "$30.00 \xE2\x80\x93 $24.00");
        } else {
            EXPECT_EQ((*view)[c.key], c.expected);
        }
        EXPECT_FALSE(view->contains("secret"));
        // Eight estimate fields plus display. The count holds even without an end date, because
        // multiplier_end is then written as null.
        EXPECT_EQ(view->size(), 9u);
    }
    auto sub = money::estimate_for_app(with("base", Json::parse(R"(["0.004","0.5"])")));
    // Each end of a range picks its own number of decimals: 0.004 is under a cent and gets four,
    // 0.5 gets two.
    EXPECT_EQ((*sub)["display"]["base_range"], "$0.0040 \xE2\x80\x93 $0.50");
}

TEST(EstimateView, RefusalsNameTheFirstProblem) {
    const auto with = [](const char* key, Json v) {
        Json e = estimate_example();
        e[key] = std::move(v);
        return e;
    };
    // Two faults at once. Json iterates its keys in sorted order, so the one in "assumptions" is
    // met before the one in "low_usd" and is the one reported.
    Json both = estimate_example();
    both["assumptions"]["avg_watts"] = "180";
    both["low_usd"] = 9;
    // Missing fields are reported in field order, not alphabetically, so period is named although
    // base is gone too.
    Json missing = estimate_example();
    missing.erase("period");
    missing.erase("base");
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and gives "invalid
    // value" rather than "invalid type". A version of 1.0 is refused although it is whole.
    // multiplier_end may be left out of an object, but an array needs all eight positions.
    const std::pair<Json, std::string> cases[] = {
        {Json("x"), R"(invalid type: string "x", expected struct Estimate)"},
        {with("rate_card_version", 1.0), "invalid type: floating point `1.0`, expected i64"},
        {with("rate_card_version", 9223372036854775808ull), "invalid value: integer `9223372036854775808`, expected i64"},
        {with("rate_card_version", "1"), R"(invalid type: string "1", expected i64)"},
        {with("multiplier", "3"), R"(invalid type: string "3", expected f64)"},
        {with("multiplier_end", 5), "invalid type: integer `5`, expected a string"},
        {with("base", Json::parse(R"(["1","2","3"])")), "invalid length 3, expected fewer elements in array"},
        {with("base", Json::parse(R"(["1"])")), "invalid length 1, expected struct EstimateBase with 2 elements"},
        {with("base", Json::parse(R"({"low_usd":"1"})")), "missing field `high_usd`"},
        {with("assumptions", Json::parse("[1,2,3,4]")),
         "invalid length 4, expected struct EstimateAssumptions with 5 elements"},
        {Json::parse(R"(["1","2","week",["1","2"],2,null,[0.5,1,2,3,"0.01"]])"),
         "invalid length 7, expected struct Estimate with 8 elements"},
        {both, R"(invalid type: string "180", expected f64)"},
        {missing, "missing field `period`"},
    };
    for (const auto& [in, message] : cases) {
        SCOPED_TRACE(in.dump());
        auto view = money::estimate_for_app(in);
        ASSERT_FALSE(view);
        EXPECT_EQ(view.error(), "estimate from zelvo is malformed: " + message);
    }
}

}  // namespace
