/*
 * Checks the JSON reader on literal texts: which ones it accepts, how they dump again, and the
 * place and words of each fault. Most cases sit in one table, where a parse result is flattened to
 * a single string so that success, repeated key and other faults compare alike. Further tests
 * cover the entry points that word a repeated key in their own way, and the one that records
 * repeats and still returns the value.
 */
#include "proto/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using strict_json::Keys;

// Empty arrays inside one another: 3 levels give [[[]]].
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A repeated key is looked for before the general text, because only that fault fills the optional
// key; the others already carry their position in the text.
std::string outcome(std::string_view text, Keys keys) {
    auto r = strict_json::parse(text, keys);
    if (r) return "ok " + r->dump();
    if (r.error().repeated_key) return "repeated " + *r.error().repeated_key + " at " + r.error().position();
    return r.error().text;
}

TEST(StrictJson, TextsAndFaults) {
    struct Case {
        const char* name;
        std::string text;
        Keys keys;
        std::string want;  // "ok <dump>", "repeated <key> at ..." or the start of the fault's text
    };
    // Columns count from 1, and a number that overflows is placed at its last character: "[1e400]"
    // gives column 6, and one bracket, 300 nines and "e999" give 1 + 300 + 4 = 305. Texts holding
    // a NUL byte pass their length, since a conversion from a plain literal would stop at the NUL.
    const Case cases[] = {
        {"object", R"( {"a":[1,-2,3.5,"x",null,true]} )", Keys::unique, R"(ok {"a":[1,-2,3.5,"x",null,true]})"},
        {"deepest", nested(strict_json::max_depth), Keys::unique, "ok " + nested(strict_json::max_depth)},
        {"too deep", nested(strict_json::max_depth + 1), Keys::unique,
         "parse error at line 1, column 128: nested deeper than 127 levels"},
        {"a long way too deep", nested(70000), Keys::unique, "parse error at line 1, column 128: nested deeper"},
        {"byte-order mark", "\xEF\xBB\xBF{}", Keys::unique, "parse error at line 1, column 1: byte-order mark"},
        {"NUL after the value", std::string("{}\0xyz{[", 8), Keys::unique, "parse error at line 1, column 3: NUL byte"},
        {"NUL inside a string", std::string("[\"a\0b\"]", 7), Keys::unique, "parse error at line 1, column 4: NUL byte"},
        {"escaped NUL is a character", R"(["a\u0000b"])", Keys::unique, R"(ok ["a\u0000b"])"},
        {"number past the double range", "[1e400]", Keys::unique, "parse error at line 1, column 6: number overflow"},
        {"negative past the range", "{\"a\":-1e999}", Keys::unique, "parse error at line 1, column 11: number overflow"},
        {"long number past the range", "[" + std::string(300, '9') + "e999]", Keys::unique,
         "parse error at line 1, column 305: number overflow"},
        {"overflow on a later line", "{\n \"a\": 1e400}", Keys::unique, "parse error at line 2, column 11: number overflow"},
        {"largest double", "[1.7976931348623157e308]", Keys::unique, "ok [1.7976931348623157e+308]"},
        {"repeated key", "{\"a\":1,\n\"b\":{\"a\":2},\"a\":3}", Keys::unique, "repeated a at line 2, column 15"},
        {"repeated key, last wins", R"({"a":1,"a":{"b":2}})", Keys::last_wins, R"(ok {"a":{"b":2}})"},
        {"text after the value", "{} {}", Keys::unique, "parse error at line 1, column 4: syntax error"},
        {"empty", "", Keys::unique, "parse error at line 1, column 1: syntax error"},
        {"invalid UTF-8", "[\"\xff\"]", Keys::unique, "parse error at line 1, column 3: syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the start is compared, so a row may leave out the detail that follows the fixed
        // words of a fault.
        EXPECT_TRUE(outcome(c.text, c.keys).starts_with(c.want)) << outcome(c.text, c.keys);
    }
}

// The two readers keep their own texts for a repeated key.
TEST(StrictJson, RepeatedKeyTexts) {
    auto agent = strict_json::parse(std::string_view("{\"a\":1,\"a\":2}"));
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error(), "duplicate key \"a\" at line 1, column 10");
    const std::string text = R"({"a":1,"a":2})";
    auto bundle = strict_json::parse_fields({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                            Keys::unique);
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), "duplicate field `a`");
}

}  // namespace

namespace {

// Repeats are noted, not refused: every one in the top-level object and
// directly in a member's object, and the first deeper one per member.
TEST(StrictJson, RepeatsNotedWithTheirPlace) {
    // Member p repeats x twice directly and holds two deeper repeats, d and e. Only d is expected
    // below, being the first deeper one under p.
    const std::string text = R"({"a":1,"p":{"x":1,"x":2,"y":[{"d":1,"d":2},{"e":1,"e":2}],"x":3},"a":2,"a":3})";
    auto noted = strict_json::parse_noting_repeats(text);
    ASSERT_TRUE(noted) << noted.error().text;
    // The value keeps the last of each repeated key, so a ends as 3 and x as 3.
    EXPECT_EQ(noted->value.dump(), R"({"a":3,"p":{"x":3,"y":[{"d":2},{"e":2}]}})");
    std::vector<std::string> seen;
    for (const auto& r : noted->repeats)
        seen.push_back(r.key + "@" + r.under.value_or("-") + "/" + std::to_string(r.depth) + " " + r.position());
    // Each placed at the closing quote of the repeated key.
    EXPECT_EQ(seen, (std::vector<std::string>{"x@p/2 line 1, column 21", "d@p/4 line 1, column 39",
                                              "x@p/2 line 1, column 61", "a@-/1 line 1, column 68",
                                              "a@-/1 line 1, column 74"}));
    EXPECT_FALSE(strict_json::parse_noting_repeats("[1,"));
    auto plain = strict_json::parse_noting_repeats(R"([{"a":1,"a":2}])");
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->repeats.size(), 1u);
    EXPECT_EQ(plain->repeats[0].under, std::nullopt) << "no top-level object: nothing is under a member";
    // The outer array is level 1 and the object in it level 2.
    EXPECT_EQ(plain->repeats[0].depth, 2u);
}

}  // namespace
