/*
 * Pins down the CBOR codec and its map helpers with fixed byte strings and hand-built values. Most
 * decoding tests turn hex into bytes, run both the lenient and the deterministic decoder, and
 * compare the error text of each with a table row. The encoding tests go the other way, from
 * values to hex, and the last ones build maps and read them back through the closed-map reader. No
 * test leaves state for another; the one that lowers a process limit does so in a child process.
 */
#include "proto/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/resource.h>
#include <string>

#include "tests/proto/hex.h"

namespace {

using quor_proto::CborValue;
using quor_proto::Error;
using quor_proto::MapBuilder;
using quor_proto::MapReader;
using quor_test::from_hex;
using quor_test::to_hex;
namespace cbor = quor_proto::cbor;

// Expected text for an accepted item; it has to stay equal to what outcome() returns on success.
constexpr const char* ok = "";
constexpr const char* not_cbor = "not CBOR";
// decode_any also gives this for a single complete item that is longer than its canonical form.
// 1817 is just the integer 23, but 23 encodes as 17, one byte shorter than the input.
constexpr const char* trailing = "trailing bytes after CBOR item";
// Comes from decode_deterministic alone, which uses it for leftover bytes as well as for wide
// heads and misplaced keys.
constexpr const char* nondet = "non-deterministic CBOR encoding";

// Keeps only the detail text, so the table tests do not compare the kind of error. Tests that care
// about it compare whole Error values.
std::string outcome(const quor_proto::Result<CborValue>& r) { return r ? "" : r.error().detail(); }

// The examples of RFC 8949 Appendix A. Each is decoded by both decoders; an
// accepted item must re-encode to exactly its input.
TEST(Cbor, Rfc8949AppendixA) {
    // The fields any and det hold the expected outcome of decode_any and decode_deterministic
    // respectively.
    struct Case { const char* hex; const char* any; const char* det; };
    const Case cases[] = {
        {"00", ok, ok}, {"01", ok, ok}, {"0a", ok, ok}, {"17", ok, ok}, {"1818", ok, ok}, {"1819", ok, ok},
        {"1864", ok, ok}, {"1903e8", ok, ok}, {"1a000f4240", ok, ok}, {"1b000000e8d4a51000", ok, ok},
        {"1bffffffffffffffff", ok, ok}, {"c249010000000000000000", ok, ok}, {"3bffffffffffffffff", ok, ok},
        {"c349010000000000000000", ok, ok}, {"20", ok, ok}, {"29", ok, ok}, {"3863", ok, ok}, {"3903e7", ok, ok},
        {"f90000", ok, ok}, {"f98000", ok, ok}, {"f93c00", ok, ok}, {"fb3ff199999999999a", ok, ok},
        {"f93e00", ok, ok}, {"f97bff", ok, ok}, {"fa47c35000", ok, ok}, {"fa7f7fffff", ok, ok},
        {"fb7e37e43c8800759c", ok, ok}, {"f90001", ok, ok}, {"f90400", ok, ok}, {"f9c400", ok, ok},
        {"fbc010666666666666", ok, ok}, {"f97c00", ok, ok}, {"f97e00", ok, ok}, {"f9fc00", ok, ok},
        // the same infinities and NaN in wider forms than needed
        {"fa7f800000", trailing, nondet}, {"fa7fc00000", trailing, nondet}, {"faff800000", trailing, nondet},
        {"fb7ff0000000000000", trailing, nondet}, {"fb7ff8000000000000", trailing, nondet},
        {"fbfff0000000000000", trailing, nondet},
        {"f4", ok, ok}, {"f5", ok, ok}, {"f6", ok, ok},
        // undefined and other simple values have no place in the value tree
        {"f7", not_cbor, not_cbor}, {"f0", not_cbor, not_cbor}, {"f8ff", not_cbor, not_cbor},
        {"c074323031332d30332d32315432303a30343a30305a", ok, ok}, {"c11a514b67b0", ok, ok},
        {"c1fb41d452d9ec200000", ok, ok}, {"d74401020304", ok, ok}, {"d818456449455446", ok, ok},
        {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", ok, ok},
        {"40", ok, ok}, {"4401020304", ok, ok}, {"60", ok, ok}, {"6161", ok, ok}, {"6449455446", ok, ok},
        {"62225c", ok, ok}, {"62c3bc", ok, ok}, {"63e6b0b4", ok, ok}, {"64f0908591", ok, ok},
        {"80", ok, ok}, {"83010203", ok, ok}, {"8301820203820405", ok, ok},
        {"98190102030405060708090a0b0c0d0e0f101112131415161718181819", ok, ok},
        {"a0", ok, ok}, {"a201020304", ok, ok}, {"a26161016162820203", ok, ok}, {"826161a161626163", ok, ok},
        {"a56161614161626142616361436164614461656145", ok, ok},
        // indefinite lengths: well-formed, never canonical
        {"5f42010243030405ff", trailing, nondet}, {"7f657374726561646d696e67ff", trailing, nondet},
        {"9fff", trailing, nondet}, {"9f018202039f0405ffff", trailing, nondet},
        {"9f01820203820405ff", trailing, nondet}, {"83018202039f0405ff", trailing, nondet},
        {"83019f0203ff820405", trailing, nondet},
        // 25 elements: the break byte costs what the one-byte count saves, so only the bytes differ
        {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff", ok, nondet},
        {"bf61610161629f0203ffff", trailing, nondet}, {"826161bf61626163ff", trailing, nondet},
        {"bf6346756ef563416d7421ff", trailing, nondet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto in = from_hex(c.hex);
        const auto any = cbor::decode_any(in);
        const auto det = cbor::decode_deterministic(in);
        EXPECT_EQ(outcome(any), c.any);
        EXPECT_EQ(outcome(det), c.det);
        // Only the deterministic result promises the input bytes back. decode_any accepts the
        // 25-element indefinite array too, but that re-encodes with the head 9819 in place of 9f
        // and the final ff.
        if (det) {
            EXPECT_EQ(to_hex(cbor::encode_canonical(*det)), c.hex);
        }
        if (any && det) {
            EXPECT_EQ(*any, *det);
        }
    }
}

TEST(Cbor, DecodedValues) {
    // negative(n) stands for -1 - n, so this is -2^64, which no signed 64-bit integer can hold.
    EXPECT_EQ(*cbor::decode_any(from_hex("3bffffffffffffffff")), CborValue::negative(UINT64_MAX));
    // A bignum stays a tag around its bytes; the decoder does not turn it into an integer.
    EXPECT_EQ(*cbor::decode_any(from_hex("c249010000000000000000")),
              CborValue::tag(2, CborValue::bytes(from_hex("010000000000000000"))));
    // 2^-24 is the smallest positive half-precision value and 65504, below, the largest finite
    // one, so both ends of the half range are read correctly.
    EXPECT_EQ(cbor::decode_any(from_hex("f90001"))->as_double(), std::ldexp(1.0, -24));
    EXPECT_EQ(cbor::decode_any(from_hex("f97bff"))->as_double(), 65504.0);
    // Comparing with -0.0 would also pass for +0.0, so the sign bit is tested directly.
    EXPECT_TRUE(std::signbit(cbor::decode_any(from_hex("f98000"))->as_double()));
    EXPECT_EQ(cbor::decode_any(from_hex("64f0908591"))->as_text(), "\xf0\x90\x85\x91");
    // -1 - (2^63 - 1) is -2^63, so both factories must yield the same value at the lowest signed
    // integer.
    EXPECT_EQ(CborValue::integer(INT64_MIN), CborValue::negative(uint64_t{INT64_MAX}));
    EXPECT_EQ(CborValue::integer(-1), CborValue::negative(0));
}

TEST(Cbor, FloatsTakeTheShortestExactForm) {
    struct Case { double d; const char* hex; };
    // A value moves to a wider form only when the narrower one cannot hold it exactly. 65536 is
    // past the half range and 2^-25 is below its smallest step, so both take a single; 1.1 is
    // inexact in a single and 2^128 is beyond its range, so both take a double.
    const Case cases[] = {
        {0.0, "f90000"}, {-0.0, "f98000"}, {1.0, "f93c00"}, {65504.0, "f97bff"}, {65536.0, "fa47800000"},
        {std::ldexp(1.0, -24), "f90001"}, {std::ldexp(1.0, -25), "fa33000000"}, {std::ldexp(3.0, -24), "f90003"},
        {100000.0, "fa47c35000"}, {1.1, "fb3ff199999999999a"}, {1e300, "fb7e37e43c8800759c"},
        {INFINITY, "f97c00"}, {-INFINITY, "f9fc00"}, {NAN, "f97e00"}, {std::ldexp(1.0, -149), "fa00000001"},
        {3.4028234663852886e+38, "fa7f7fffff"}, {std::ldexp(1.0, 128), "fb47f0000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(to_hex(cbor::encode_canonical(CborValue::floating(c.d))), c.hex);
    }
}

TEST(Cbor, DecodeRefuses) {
    struct Case { const char* name; std::string hex; const char* any; const char* det; };
    // Malformed input gets the same refusal from both decoders, while repeated or misordered keys
    // are refused only by the deterministic one. In 7f61c361bcff the chunks c3 and bc would join
    // into a valid character, but each chunk must be valid UTF-8 by itself. 9bffffffffffffffff00
    // announces 2^64 - 1 elements with one byte left.
    const Case cases[] = {
        {"empty input", "", not_cbor, not_cbor},
        {"cut inside a head", "1903", not_cbor, not_cbor},
        {"cut inside a text", "6261", not_cbor, not_cbor},
        {"cut inside an array", "8301", not_cbor, not_cbor},
        {"head not shortest", "1817", trailing, nondet},
        {"item then a byte", "0000", trailing, nondet},
        {"double that fits in half", "fb3ff0000000000000", trailing, nondet},
        {"reserved additional info", "1c", not_cbor, not_cbor},
        {"lone break", "ff", not_cbor, not_cbor},
        {"two-byte simple below 32", "f810", not_cbor, not_cbor},
        {"indefinite integer", "1f", not_cbor, not_cbor},
        {"indefinite tag", "df00", not_cbor, not_cbor},
        {"nested indefinite text chunk", "7f7fffff", not_cbor, not_cbor},
        {"byte chunk in a text", "7f4161ff", not_cbor, not_cbor},
        {"unterminated indefinite array", "9f01", not_cbor, not_cbor},
        {"overlong UTF-8", "62c0af", not_cbor, not_cbor},
        {"UTF-8 surrogate", "63eda080", not_cbor, not_cbor},
        {"UTF-8 past U+10FFFF", "64f4908080", not_cbor, not_cbor},
        {"UTF-8 cut", "62c3", not_cbor, not_cbor},
        {"character split over chunks", "7f61c361bcff", not_cbor, not_cbor},
        {"array count past the input", "9bffffffffffffffff00", not_cbor, not_cbor},
        {"map count past the input", "bb000000010000000000", not_cbor, not_cbor},
        {"byte length past the input", "5bffffffffffffffff", not_cbor, not_cbor},
        {"same key twice", "a2616101616102", ok, "duplicate map keys"},
        {"keys out of order", "a2616201616101", ok, nondet},
        // duplicate test comes first
        {"duplicate and out of order", "a3616201616101616102", ok, "duplicate map keys"},
        {"duplicate inside an array", "81a2616101616102", ok, "duplicate map keys"},
        {"duplicate inside a tag", "c1a2616101616102", ok, "duplicate map keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = from_hex(c.hex);
        EXPECT_EQ(outcome(cbor::decode_any(in)), c.any);
        EXPECT_EQ(outcome(cbor::decode_deterministic(in)), c.det);
    }
}

TEST(Cbor, NestingLimit) {
    // Each 0x81 opens an array of one element, and the closing 0x00 is the integer inside the
    // innermost array.
    auto nested = [](int arrays) {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(arrays), 0x81);
        b.push_back(0x00);
        return b;
    };
    // 256 levels is the deepest nesting accepted, and the integer at the bottom does not count as
    // a level of its own.
    EXPECT_TRUE(cbor::decode_deterministic(nested(256)));
    EXPECT_EQ(outcome(cbor::decode_any(nested(257))), not_cbor);
    EXPECT_EQ(outcome(cbor::decode_deterministic(nested(257))), not_cbor);
    std::vector<std::uint8_t> tags(257, 0xc1);  // tags count as levels too
    tags.push_back(0x00);
    EXPECT_EQ(outcome(cbor::decode_any(tags)), not_cbor);
    // Removing one leading tag leaves 256 around the same integer, which is exactly the limit.
    tags.erase(tags.begin());
    EXPECT_TRUE(cbor::decode_any(tags));
}

// Arrays nested 250 deep, each announcing as many elements as there are bytes
// left, in 1 MiB of input: reserving every announced count would ask for
// gigabytes. Decoded under a 256 MiB data limit, the input must be refused as
// not CBOR rather than kill the process.
TEST(Cbor, AnnouncedCountsReserveNoMoreThanTheInputHolds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings do not fit a data limit";
#else
    constexpr std::size_t total = std::size_t{1} << 20;
    // Stays below the nesting limit of 256, so the refusal cannot come from depth.
    constexpr int levels = 250;
    std::vector<std::uint8_t> in;
    for (int i = 0; i < levels; ++i) {
        // The 5 is this head's own size, 0x9a plus a four-byte count. The first array thus
        // announces 1048571 elements and the second 1048566, just as many as the bytes that
        // follow, so comparing a count with the remaining input does not reject it.
        const auto count = static_cast<std::uint32_t>(total - in.size() - 5);
        in.push_back(0x9a);
        // CBOR counts are big-endian, so the highest byte goes first.
        for (int shift = 24; shift >= 0; shift -= 8) in.push_back(static_cast<std::uint8_t>(count >> shift));
    }
    // The heads take 1250 bytes, leaving 1047326 zeros, exactly the count of the innermost array.
    // That array completes, but the ones around it find no further elements, which makes the input
    // malformed.
    in.resize(total, 0x00);
    // Must run only inside the death test below: it lowers the data limit for the whole process
    // and ends that process instead of returning.
    const auto decode_limited = [&in] {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 256u << 20;
        setrlimit(RLIMIT_DATA, &limit);
        // Both decoders have to return an error in the ordinary way. A failed allocation that
        // throws or kills the process never reaches the exit with code 0.
        const bool refused = !cbor::decode_any(in) && !cbor::decode_deterministic(in);
        // Ends at once, without running destructors or exit handlers in the child process.
        std::_Exit(refused ? 0 : 1);
    };
    EXPECT_EXIT(decode_limited(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(Cbor, KeySetClaimsAreWrittenInCanonicalOrder) {
    // Added in an order that is deliberately not canonical, which is what makes the two byte
    // strings below differ.
    const auto built = MapBuilder()
                           .text("type", "quor/keyset/v1")
                           .uint("version", 1)
                           .uint("issued_at", 2)
                           .value("keys", CborValue::array({}))
                           .build();
    // Keys sort by their encoded bytes, and a short text's head byte holds its length: 64 for keys
    // and type, 67 for version, 69 for issued_at. Between the two of equal length, k (6b) comes
    // before t (74).
    const char* canonical =
        "a4646b6579738064747970656e71756f722f6b65797365742f76316776657273696f6e01696973737565645f617402";
    // Holds the same four entries as the canonical string and has the same length, so only their
    // order can make the deterministic decoder refuse it.
    const char* building_order =
        "a464747970656e71756f722f6b65797365742f76316776657273696f6e01696973737565645f617402646b65797380";
    EXPECT_EQ(to_hex(cbor::encode_canonical(built)), canonical);
    EXPECT_EQ(outcome(cbor::decode_deterministic(from_hex(building_order))), nondet);
    EXPECT_TRUE(cbor::decode_any(from_hex(building_order)));  // decode_any keeps the decoded order
    // Map equality depends on entry order, so this also proves that build() kept the order of the
    // calls.
    EXPECT_EQ(*cbor::decode_any(from_hex(building_order)), built);
}

TEST(Cbor, CanonicalKeyOrder) {
    // Integer keys by their encodings: 1 (01), 4 (04), 23 (17), 24 (18 18), -1 (20); 10 (0a) before
    // any text key; a text key before every longer one.
    CborValue::Map m;
    // The keys are listed out of order on purpose, so the encoder has to do the sorting.
    for (auto k : {CborValue::text("bb"), CborValue::negative(0), CborValue::uint(24), CborValue::text("a"),
                   CborValue::uint(23), CborValue::uint(4), CborValue::uint(10), CborValue::uint(1),
                   CborValue::text("c")})
        m.emplace_back(k, CborValue::null());
    // a9 announces nine entries, and each key is followed by f6, the null value.
    EXPECT_EQ(to_hex(cbor::encode_canonical(CborValue::map(m))), "a901f604f60af617f61818f620f66161f66163f6626262f6");
}

TEST(Cbor, CanonicalizeIsStableAndRecursive) {
    CborValue::Map inner = {{CborValue::text("b"), CborValue::uint(1)}, {CborValue::text("a"), CborValue::uint(2)}};
    // The two k entries hold 2 and then 1, so a sort that is not stable, or that also orders by
    // value, would show up in the bytes.
    CborValue::Map dup = {{CborValue::text("k"), CborValue::uint(2)}, {CborValue::text("k"), CborValue::uint(1)},
                          {CborValue::text("a"), CborValue::map(inner)}};
    // Wrapping the map in a tag inside an array makes both the duplicate search and the sorting go
    // through each kind of container.
    const auto v = CborValue::array({CborValue::tag(7, CborValue::map(dup))});
    EXPECT_TRUE(cbor::has_duplicate_keys(v));
    const auto c = cbor::canonicalize(v);
    // The inner map now has a before b, while k still gives 02 before 01.
    EXPECT_EQ(to_hex(cbor::encode_canonical(c)), "81c7a36161a2616102616201616b02616b01");
    EXPECT_TRUE(cbor::has_duplicate_keys(c));  // canonicalize keeps both entries, in their order
    // Misordered keys alone are not duplicates.
    EXPECT_FALSE(cbor::has_duplicate_keys(CborValue::map(inner)));
    // Map equality is order-sensitive.
    EXPECT_FALSE(CborValue::map(inner) == cbor::canonicalize(CborValue::map(inner)));
}

// The lists given to make() are the required and the optional keys, so a map holding anything
// besides type is refused before the type text is compared.
const quor_proto::Result<void> keyset_type_check(const CborValue& v) {
    auto r = MapReader::make(v, {"type"}, {});
    if (!r) return quor::Err(r.error());
    return r->expect_type("quor/keyset/v1");
}

TEST(Cbor, MapReaderRules) {
    struct Case { const char* name; CborValue value; std::optional<Error> error; };
    auto map1 = [](CborValue k, CborValue v) { return CborValue::map({{std::move(k), std::move(v)}}); };
    // The integer-key map also lacks type, yet the bad key is what gets reported, so entries are
    // examined before missing keys. The type text must match exactly: a trailing space is a wrong
    // type, while a value that is not text at all is malformed.
    const Case cases[] = {
        {"the type alone", map1(CborValue::text("type"), CborValue::text("quor/keyset/v1")), std::nullopt},
        {"second text key",
         CborValue::map({{CborValue::text("type"), CborValue::text("quor/keyset/v1")},
                         {CborValue::text("x"), CborValue::null()}}),
         Error::malformed("unknown key in closed map")},
        {"integer key", map1(CborValue::uint(1), CborValue::null()), Error::malformed("non-text map key")},
        {"an array", CborValue::array({}), Error::malformed("claims must be a map")},
        {"empty map", CborValue::map({}), Error::malformed("missing required key")},
        {"type one character off", map1(CborValue::text("type"), CborValue::text("quor/keyset/v2")),
         Error::wrong_type()},
        {"type with a trailing space", map1(CborValue::text("type"), CborValue::text("quor/keyset/v1 ")),
         Error::wrong_type()},
        {"type an integer", map1(CborValue::text("type"), CborValue::uint(1)), Error::malformed("expected text")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = keyset_type_check(c.value);
        if (!c.error) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
        }
    }
    // The first offending entry decides.
    const auto both = CborValue::map({{CborValue::text("x"), CborValue::null()}, {CborValue::uint(1), CborValue::null()}});
    // The result must not depend on the missing type key either, since the unknown key x comes
    // first.
    EXPECT_EQ(MapReader::make(both, {"type"}, {}).error(), Error::malformed("unknown key in closed map"));
    // An optional key may be absent, so an empty map passes when nothing is required.
    EXPECT_TRUE(MapReader::make(CborValue::map({}), {}, {"a"}));
}

TEST(Cbor, MapReaderLookups) {
    // Holds one value of each kind the getters tell apart, plus edge cases such as null, an empty
    // byte string and the largest integer.
    const auto v = MapBuilder()
                       .value("null", CborValue::null())
                       .text("t", "x")
                       .value("neg", CborValue::negative(0))
                       .uint("max", UINT64_MAX)
                       .bytes("empty", {})
                       .bytes("b32", std::vector<std::uint8_t>(32, 7))
                       .value("arr", CborValue::array({CborValue::uint(1)}))
                       .build();
    // The key absent is listed as optional but is not in the map, so make() succeeds and the
    // getters can be tried on a missing key.
    const auto r = MapReader::make(v, {}, {"null", "t", "neg", "max", "empty", "b32", "arr", "absent"});
    ASSERT_TRUE(r);
    auto m = [](const char* reason) { return Error::malformed(reason); };
    // A null value counts as present with the wrong kind, unlike a missing key, which succeeds
    // with no value on the next line.
    EXPECT_EQ(r->opt_text("null").error(), m("expected text"));
    EXPECT_EQ(r->opt_text("absent").value(), std::nullopt);
    EXPECT_EQ(r->opt_text("t").value(), std::optional<std::string>("x"));
    // The plain getters insist on the key even though make() was told that it is optional.
    EXPECT_EQ(r->text("absent").error(), m("missing required key"));
    // A negative integer gets the same refusal as a text, and no conversion is tried.
    EXPECT_EQ(r->uint("neg").error(), m("expected unsigned integer"));
    EXPECT_EQ(r->uint("t").error(), m("expected unsigned integer"));
    EXPECT_EQ(r->uint("max").value(), UINT64_MAX);
    EXPECT_EQ(r->bytes_n("empty", 32).error(), m("wrong byte string length"));
    // The kind is tested before the length: this text is not 32 bytes long either, but the error
    // names the kind.
    EXPECT_EQ(r->bytes_n("t", 32).error(), m("expected bytes"));
    EXPECT_EQ(r->bytes_n("b32", 16).error(), m("wrong byte string length"));
    EXPECT_EQ(r->bytes_n("b32", 32).value().size(), 32u);
    EXPECT_EQ(r->array("t").error(), m("expected array"));
    EXPECT_EQ(r->array("arr").value().size(), 1u);
    EXPECT_EQ(r->array("absent").error(), m("missing required key"));
    // The free function reports a wrong kind with the same error as the reader's getters.
    EXPECT_EQ(cbor::as_text(CborValue::uint(1)).error(), m("expected text"));
}

TEST(Cbor, MapBuilderKeepsInsertionOrderAndDuplicates) {
    const auto v = MapBuilder().text("b", "1").text("a", "2").text("b", "3").build();
    // Stops the test if entries were dropped, because the lines below index up to entry 2.
    ASSERT_EQ(v.as_map().size(), 3u);
    EXPECT_EQ(v.as_map()[0].first.as_text(), "b");
    EXPECT_EQ(v.as_map()[2].second.as_text(), "3");
    // Neither build() nor MapReader::make() refuses a repeated key, so this call is what reveals
    // one. Without it, the second b would go unnoticed behind the first.
    EXPECT_TRUE(cbor::has_duplicate_keys(v));
    // Lookups take the first entry.
    EXPECT_EQ(MapReader::make(v, {"a", "b"}, {})->text("b").value(), "1");
}

}  // namespace
