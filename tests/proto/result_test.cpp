/*
 * Exercises the Result type through small functions that return either a value or an error: early
 * return on failure, void results, mapped errors, equal value and error types, move-only values,
 * and the abort when a value is taken from a failure. The helpers above each test supply its
 * successes and failures.
 */
#include "proto/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct E {
    std::string text;
};

quor::Result<int, E> parse_digit(char c) {
    if (c < '0' || c > '9') return E{"not a digit"};
    return c - '0';
}

quor::Result<int, E> sum_two(char a, char b) {
    int x = QUOR_TRY(parse_digit(a));
    // With ('3', 'x') the first digit parses, then this line returns parse_digit's error from
    // sum_two, so the addition is not reached.
    int y = QUOR_TRY(parse_digit(b));
    return x + y;
}

quor::Result<void, E> check_even(int v) {
    if (v % 2) return E{"odd"};
    return {};
}

TEST(Result, TryPropagatesTheFirstFailure) {
    EXPECT_EQ(*sum_two('3', '4'), 7);
    auto r = sum_two('3', 'x');
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "not a digit");
}

TEST(Result, VoidResultAndContext) {
    EXPECT_TRUE(check_even(2));
    auto r = check_even(3).map_error([](E e) { return E{"value: " + e.text}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "value: odd");
}

TEST(Result, SameTypeForValueAndErrorNeedsErr) {
    quor::Result<std::string, std::string> good = std::string("v");
    // With the same type on both sides a plain string becomes the value, so a failure has to be
    // wrapped in Err.
    quor::Result<std::string, std::string> bad = quor::Err(std::string("e"));
    EXPECT_TRUE(good);
    EXPECT_EQ(bad.error(), "e");
}

TEST(Result, MoveOnlyValues) {
    quor::Result<std::unique_ptr<int>, E> r = std::make_unique<int>(5);
    // A unique_ptr cannot be copied, so the value is taken from an rvalue Result.
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}

TEST(ResultDeathTest, ValueOfAFailureAborts) {
    auto r = parse_digit('x');
    EXPECT_DEATH(std::ignore = r.value(), "internal check failed");
}

}  // namespace

namespace {

// An error type without a default constructor still works for Result<void, E>.
struct NoDefault {
    explicit NoDefault(int c) : code(c) {}
    int code;
};

quor::Result<void, NoDefault> fails_with(int c) {
    if (c) return NoDefault(c);
    return {};
}

TEST(Result, VoidResultWithoutDefaultConstructibleError) {
    EXPECT_TRUE(fails_with(0));
    auto r = fails_with(7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 7);
}

}  // namespace
