/*
 * Checks the reading, the rule checks and the JSON writing of transcripts, and the reading and
 * checks of embedding results. Tables of cases go through run, which calls check; that passes the
 * document to check_output and reduces the outcome to an optional error code, with nullopt for a
 * document that conforms. Where a document breaks two rules, the expected code shows which check
 * comes first. The later tests call Transcript, OutputError and norm_ws directly, to compare exact
 * text and to use values that no document can carry.
 */
#include "proto/outputs.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace quor_proto::outputs;
using Code = OutputError::Code;

constexpr std::string_view T = transcript_media_type;
constexpr std::string_view E = embed_result_media_type;

// The span borrows the characters of s, so the string behind it must outlive every use of the
// span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The default expectation sets the model id alone, so neither the number of embeddings nor the
// length of the audio is checked unless a case asks for it.
std::optional<Code> check(std::string_view media, std::string_view doc, OutputExpectation x = {.model_id = "m"}) {
    auto r = check_output(media, bytes_of(doc), x);
    if (r) return std::nullopt;
    return r.error().code();
}

// A transcript of model m with the given text and segments (JSON fragments).
std::string transcript(std::string_view text, std::string_view segments) {
    // Nothing is escaped here, so callers write JSON escapes themselves: "\\t" in C++ source
    // reaches the reader as the escape \t, while "\xC3(" reaches it as raw, invalid UTF-8.
    return R"({"model_id":"m","text":")" + std::string(text) + R"(","segments":[)" + std::string(segments) + "]}";
}

struct Case {
    const char* name;
    std::string_view media;
    // Owned, because many cases join it from temporary strings; media can be a view since the
    // cases give it constants and literals.
    std::string doc;
    std::optional<Code> want;  // none: conforms
    OutputExpectation x = {.model_id = "m"};
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.media, c.doc, c.x), c.want) << c.doc;
    }
}

TEST(Outputs, MediaTypes) {
    const std::string ok = transcript("", "");
    // The media type is matched exactly: other letter case, a parameter or a leading space makes
    // it unknown. It also decides which reader runs, without a look at the content, so a valid
    // transcript under the embed type fails as embed_schema.
    run({
        {"transcript", T, ok, std::nullopt},
        {"upper case", "APPLICATION/VND.QUOR.TRANSCRIPT.V1+JSON", ok, Code::unknown_content_type},
        {"with a charset", "application/vnd.quor.transcript.v1+json; charset=utf-8", ok, Code::unknown_content_type},
        {"surrounding space", " application/vnd.quor.transcript.v1+json", ok, Code::unknown_content_type},
        {"empty", "", ok, Code::unknown_content_type},
        {"transcript bytes under the embed type", E, ok, Code::embed_schema},
    });
    // The accepted case above uses T itself and would not notice a character added to or lost from
    // the constant; the length does.
    EXPECT_EQ(T.size(), 39u);
    EXPECT_EQ(E.size(), 41u);
}

TEST(Outputs, TranscriptReadingRules) {
    // Reading is strict JSON with a closed set of keys: a repeated key is refused even when both
    // values agree, and 1e400 is refused instead of becoming infinity. An object may also be
    // written as an array of its fields in order, model_id, language, text, segments, and a
    // segment likewise as start, end, text. In that form no place may be left out, so an absent
    // language is written as null.
    const auto schema = Code::transcript_schema;
    // The text is compared by its words. One made of spaces and line breaks has none and so agrees
    // with an empty list of segments, while "a" has one word that no segment supplies.
    run({
        {"only spaces and line breaks, no segments", T, transcript(" \\t\\n\\r ", ""), std::nullopt},
        {"one letter, no segments", T, transcript("a", ""), Code::segment_text_mismatch},
        {"language absent", T, R"({"model_id":"m","text":"","segments":[]})", std::nullopt},
        {"language null", T, R"({"model_id":"m","language":null,"text":"","segments":[]})", std::nullopt},
        {"language text", T, R"({"model_id":"m","language":"en","text":"","segments":[]})", std::nullopt},
        {"language number", T, R"({"model_id":"m","language":5,"text":"","segments":[]})", schema},
        {"keys in another order", T, R"({"segments":[],"text":"","model_id":"m"})", std::nullopt},
        {"extra top-level key", T, R"({"model_id":"m","text":"","segments":[],"x":1})", schema},
        {"extra segment key", T, transcript("a", R"({"start_s":0,"end_s":1,"text":"a","x":1})"), schema},
        {"repeated key", T, R"({"model_id":"m","model_id":"m","text":"","segments":[]})", schema},
        {"repeated segment key", T, transcript("a", R"({"start_s":0,"start_s":0,"end_s":1,"text":"a"})"), schema},
        {"missing text", T, R"({"model_id":"m","segments":[]})", schema},
        {"missing segment end", T, transcript("a", R"({"start_s":0,"text":"a"})"), schema},
        {"null text", T, R"({"model_id":"m","text":null,"segments":[]})", schema},
        {"null start", T, transcript("a", R"({"start_s":null,"end_s":1,"text":"a"})"), schema},
        {"time as text", T, transcript("a", R"({"start_s":"0","end_s":1,"text":"a"})"), schema},
        {"segments as object", T, R"({"model_id":"m","text":"","segments":{}})", schema},
        {"trailing letter", T, transcript("", "") + "x", schema},
        {"trailing second value", T, transcript("", "") + " {}", schema},
        {"trailing whitespace", T, transcript("", "") + " \t\r\n", std::nullopt},
        {"leading whitespace", T, "\n " + transcript("", ""), std::nullopt},
        {"byte-order mark", T, "\xEF\xBB\xBF" + transcript("", ""), schema},
        {"comment", T, "/* c */" + transcript("", ""), schema},
        {"trailing comma", T, R"({"model_id":"m","text":"","segments":[],})", schema},
        {"NaN", T, transcript("a", R"({"start_s":NaN,"end_s":1,"text":"a"})"), schema},
        {"number past the double range", T, transcript("a", R"({"start_s":0,"end_s":1e400,"text":"a"})"), schema},
        {"invalid UTF-8", T, transcript("\xC3(", ""), schema},
        {"lone surrogate escape", T, transcript("\\ud800", ""), schema},
        {"empty input", T, "", schema},
        {"array root of strings", T, R"(["m"])", schema},
        {"not an object", T, R"("m")", schema},
        {"deep nesting", T, std::string(200, '[') + std::string(200, ']'), schema},
        {"positional form", T, R"(["m",null,"",[]])", std::nullopt},
        {"positional with positional segment", T, R"(["m","en","a b",[[0,1,"a b"]]])", std::nullopt},
        {"positional too few", T, R"(["m",null,""])", schema},
        {"positional too many", T, R"(["m",null,"",[],1])", schema},
        {"positional segment too short", T, R"(["m",null,"a",[[0,1]]])", schema},
        {"positional wrong type", T, R"([1,null,"",[]])", schema},
    });
}

TEST(Outputs, TranscriptChecks) {
    // The times are passed as text so that the document holds exactly the digits of the case, such
    // as 11.001 or 1e300, with no formatting in between.
    const auto seg = [](const char* start, const char* end, const char* text) {
        return std::string(R"({"start_s":)") + start + R"(,"end_s":)" + end + R"(,"text":")" + text + "\"}";
    };
    // A limit of 10 seconds leaves one second of slack: an end at 11.0 still passes, and 11.001
    // does not.
    const OutputExpectation ten{.model_id = "m", .max_seconds = 10.0};
    // The model id is judged before the segments, and a segment's own times before its place in
    // the order: the second segment from 1 to 0.5 starts too early and also ends before it starts,
    // and the code is segment_times. Equal starts are in order. The segments' words, joined in
    // sequence, must equal the words of the text. A segment boundary separates words, so "hel" and
    // "lo" give two words and do not match "hello".
    run({
        {"model differs and segments wrong", T,
         R"({"model_id":"x","text":"a","segments":[{"start_s":5,"end_s":1,"text":"b"}]})", Code::model_id_mismatch},
        {"model id is a prefix", T, R"({"model_id":"m2","text":"","segments":[]})", Code::model_id_mismatch},
        {"end at max plus one", T, transcript("a", seg("0", "11.0", "a")), std::nullopt, ten},
        {"end past max plus one", T, transcript("a", seg("0", "11.001", "a")), Code::segment_times, ten},
        {"no max, any finite end", T, transcript("a", seg("0", "1e300", "a")), std::nullopt},
        {"zero length", T, transcript("a", seg("2", "2", "a")), std::nullopt},
        {"start after end", T, transcript("a", seg("2", "1", "a")), Code::segment_times},
        {"negative start", T, transcript("a", seg("-0.5", "1", "a")), Code::segment_times},
        {"equal starts", T, transcript("a b c", seg("0.0", "1", "a") + "," + seg("2.0", "3", "b") + "," +
                                                    seg("2.0", "3", "c")), std::nullopt},
        {"start before previous", T, transcript("a b c", seg("0.0", "1", "a") + "," + seg("2.0", "3", "b") + "," +
                                                             seg("1.5", "3", "c")), Code::segment_order},
        {"times checked before order", T, transcript("a b", seg("2", "3", "a") + "," + seg("1", "0.5", "b")),
         Code::segment_times},
        {"doubled spaces and a leading tab", T,
         transcript("hello big world", seg("0", "1", "\\thello  big") + "," + seg("1", "2", " world ")), std::nullopt},
        {"words in another order", T, transcript("hello world", seg("0", "1", "world") + "," + seg("1", "2", "hello")),
         Code::segment_text_mismatch},
        {"word split across segments", T, transcript("hello", seg("0", "1", "hel") + "," + seg("1", "2", "lo")),
         Code::segment_text_mismatch},
        {"no-break space separates words", T, transcript("a b", seg("0", "1", "a\u00a0b")), std::nullopt},
    });
}

TEST(Outputs, EmbedResult) {
    // dim is passed as text so that a case can choose its spelling. 3.0 and 3e0 are refused
    // although they equal 3, and 18446744073709551615, the largest 64-bit value, is read while the
    // next number up is a schema error.
    const auto doc = [](const char* dim, const char* vectors) {
        return std::string(R"({"model_id":"m","dim":)") + dim + R"(,"embeddings":[)" + vectors + "]}";
    };
    // The count matters only when it is set: an empty list passes with no expectation and fails
    // against 1.
    const OutputExpectation one{.model_id = "m", .expected_items = 1};
    const OutputExpectation three{.model_id = "m", .expected_items = 3};
    // Model id comes before dim, and the count and all vector lengths come before the norms. With
    // dim 2, [5,0] has a bad norm and [1] a bad length, and the answer is embedding_dim although
    // the bad norm stands first. Norms need not be exactly 1: 0.9 and 1.05 pass, while 1.1 and 0
    // do not.
    run({
        {"dim 0, empty list", E, doc("0", ""), Code::dim_mismatch},
        {"dim 3, empty list, no count", E, doc("3", ""), std::nullopt},
        {"dim 3, empty list, count 1", E, doc("3", ""), Code::embedding_count, one},
        {"unit-ish vectors", E, doc("2", "[0.6,0.8],[0.9,0.0],[1.05,0.0]"), std::nullopt, three},
        {"norm 1.1", E, doc("2", "[1.1,0.0]"), Code::embedding_norm},
        {"norm 1.2", E, doc("2", "[1.2,0.0]"), Code::embedding_norm},
        {"zero vector", E, doc("2", "[0.0,0.0]"), Code::embedding_norm},
        {"norm 0.9", E, doc("2", "[0.9,0]"), std::nullopt},
        {"lengths before norms", E, doc("2", "[5,0],[1]"), Code::embedding_dim},
        {"count before norms", E, doc("2", "[5,0]"), Code::embedding_count, three},
        {"integers as elements", E, doc("2", "[1,0],[0,-1]"), std::nullopt},
        {"model differs", E, R"({"model_id":"n","dim":0,"embeddings":[]})", Code::model_id_mismatch},
        {"dim 3.0", E, doc("3.0", ""), Code::embed_schema},
        {"dim 3e0", E, doc("3e0", ""), Code::embed_schema},
        {"negative dim", E, doc("-1", ""), Code::embed_schema},
        {"dim past 64 bits", E, doc("18446744073709551616", ""), Code::embed_schema},
        {"dim at 64 bits", E, doc("18446744073709551615", "[1]"), Code::embedding_dim},
        {"dim as text", E, doc("\"2\"", ""), Code::embed_schema},
        {"element as text", E, doc("1", "[\"1\"]"), Code::embed_schema},
        {"element null", E, doc("1", "[null]"), Code::embed_schema},
        {"vector as number", E, doc("1", "1"), Code::embed_schema},
        {"extra key", E, R"({"model_id":"m","dim":1,"embeddings":[],"x":0})", Code::embed_schema},
        {"repeated dim", E, R"({"model_id":"m","dim":1,"dim":1,"embeddings":[]})", Code::embed_schema},
        {"positional", E, R"(["m",1,[[1.0]]])", std::nullopt},
        {"positional too few", E, R"(["m",1])", Code::embed_schema},
        {"trailing text", E, doc("1", "[1]") + ",", Code::embed_schema},
    });
}

// Documents cannot carry non-finite numbers; records built in code can.
TEST(Outputs, NonFiniteSegmentTimes) {
    const double inf = std::numeric_limits<double>::infinity();
    const Transcript t{"m", std::nullopt, "a", {{0.0, inf, "a"}}};
    // The limit is infinite too, so a test for an end past the limit cannot catch this: infinity
    // is not greater than infinity. The refusal needs a check that the times are finite.
    EXPECT_EQ(t.check("m", inf).error().code(), Code::segment_times);
    const Transcript nan_start{"m", std::nullopt, "a", {{std::nan(""), 1.0, "a"}}};
    // Comparisons with NaN are false, so neither "start below zero" nor "start after end" would
    // fire here.
    EXPECT_EQ(nan_start.check("m", inf).error().code(), Code::segment_times);
}

TEST(Outputs, NormWs) {
    struct C { const char* in; const char* out; };
    const C cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a  b  ", "a b"},
        {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k", "a b c d e f g h i j k"},
        {"a\u200bb", "a\u200bb"},  // zero-width space is not White_Space
        {"Ab\u00e9 CD", "Ab\u00e9 CD"},
        {"x\xff y", "x\xff y"},  // stray bytes stay part of their word
    };
    for (const auto& c : cases) EXPECT_EQ(norm_ws(c.in), c.out) << c.in;
}

TEST(Outputs, ErrorTexts) {
    const OutputError e(Code::embed_schema);
    EXPECT_EQ(e.code_text(), "embed_schema");
    // text puts the code's name after a fixed phrase and debug quotes it, so renaming a code
    // changes all three strings.
    EXPECT_EQ(e.text(), "output object invalid: embed_schema");
    EXPECT_EQ(e.debug(), "OutputError(\"embed_schema\")");
    EXPECT_EQ(OutputError(Code::embedding_norm).code_text(), "embedding_norm");
    EXPECT_EQ(OutputError(Code::unknown_content_type).code_text(), "unknown_content_type");
}

TEST(Outputs, TranscriptWriter) {
    Transcript t{"m", std::nullopt, "hi", {{0.0, 1.5, "hi"}}};
    // The key order is fixed, whole numbers keep a decimal part as in 0.0, and an absent language
    // is left out instead of being written as null.
    EXPECT_EQ(t.to_json(), R"({"model_id":"m","text":"hi","segments":[{"start_s":0.0,"end_s":1.5,"text":"hi"}]})");
    t.language = "en";
    EXPECT_EQ(t.to_json(),
              R"({"model_id":"m","language":"en","text":"hi","segments":[{"start_s":0.0,"end_s":1.5,"text":"hi"}]})");
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside would split the macro's arguments.
    EXPECT_EQ((Transcript{"m", std::nullopt, "", {}}.to_json()), R"({"model_id":"m","text":"","segments":[]})");
    // Escapes: quote, reverse solidus, the named controls, others as \u00xx;
    // the solidus, DEL and non-ASCII stay as they are.
    const Transcript esc{"\"\\/\b\f\n\r\t\x01\x1f\x7f\u00e9", std::nullopt, "", {}};
    EXPECT_EQ(esc.to_json(),
              "{\"model_id\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\u00e9\",\"text\":\"\",\"segments\":[]}");
}

TEST(Outputs, NumberWriter) {
    struct C { double v; const char* text; };
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers are written with the fewest digits that read back to the same double, so 0.1 stays
    // short and 0.30000000000000004 keeps all its digits. Small and large values switch to an
    // exponent: 0.00001 and 1.5e15 are still plain, 1e-6 and 1e16 are not. The sign of -0.0 is
    // kept. Infinities and NaN become null, which the reader refuses as a time, so such a record
    // does not read back.
    const C cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {2.0, "2.0"}, {1.5, "1.5"}, {-0.25, "-0.25"}, {0.1, "0.1"},
        {123.456, "123.456"}, {0.00001, "0.00001"}, {0.000012, "0.000012"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"}, {1.5e15, "1500000000000000.0"}, {1e16, "1e16"}, {1.5e16, "1.5e16"},
        {123456789012345678.0, "1.2345678901234568e17"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"}, {0.30000000000000004, "0.30000000000000004"},
        {inf, "null"}, {-inf, "null"}, {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        // The value under test goes in as a start time with an end of 0.0. Writing does not check
        // the segment, so a start after the end does no harm here.
        const Transcript t{"m", std::nullopt, "", {{c.v, 0.0, ""}}};
        EXPECT_EQ(t.to_json(), std::string(R"({"model_id":"m","text":"","segments":[{"start_s":)") + c.text +
                                   R"(,"end_s":0.0,"text":""}]})");
    }
}

TEST(Outputs, WriterOutputReadsBack) {
    // The record combines what could be lost on the way: non-ASCII letters, a tab and quotes that
    // need escapes, a language, and 1e17, which is written with an exponent.
    const Transcript t{"model \u00e9", "de", "a\tb \"c\"", {{0.001, 2.5, "a\tb"}, {2.5, 1e17, "\"c\""}}};
    const std::string doc = t.to_json();
    auto back = Transcript::read(bytes_of(doc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
    // The same document must also pass the full check: the segments' words a, b and "c" match the
    // text once the tab counts as a space.
    EXPECT_TRUE(check_output(T, bytes_of(doc), {.model_id = "model \u00e9"}));
}

}  // namespace
