// The message catalogue: language-tag resolution, lookup with fallback,
// placeholder substitution, flattening, and the bundle checker over all twelve
// compiled-in bundles.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>
#include <unicode/ubidi.h>
#include <unicode/unistr.h>

#include "app/i18n.h"

namespace {

// What a substituted value is wrapped in: U+2068 FIRST STRONG ISOLATE and
// U+2069 POP DIRECTIONAL ISOLATE.
const std::string fsi = "\u2068", pdi = "\u2069";
std::string isolated(const std::string& value) { return fsi + value + pdi; }

TEST(Catalogue, ResolveTags) {
    struct Case { const char* tag; std::size_t index; };
    const Case cases[] = {
        {"en", 0}, {" EN ", 0}, {"pt_br", 3}, {"pt", 3}, {"pt-PT", 3}, {"PT_pt", 3},
        {"zh-TW", 6}, {"zh-Hant-TW", 6}, {"fr-CA", 4}, {"ar-EG", 11}, {"de", 5}, {"de_DE", 5},
        {"xx", 0}, {"e", 0}, {"", 0}, {"english", 0}, {"en-", 0}, {"de_DE.UTF-8", 0}, {"1de", 0},
        {"ko-KR", 8}, {"ja", 7}, {"zh-CN", 6}, {"en-x-abcdefghi", 0},
        // 35 bytes still resolves; 36 and the 38-byte tag give English.
        {"pt-aaaaaaaa-bbbbbbbb-cccccccc-ddddd", 3},
        {"pt-aaaaaaaa-bbbbbbbb-cccccccc-dddddd", 0},
        {"pt-aaaaaaaa-bbbbbbbb-cccccccc-dddddddd", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(i18n::resolve(c.tag), c.index);
    }
}

TEST(Catalogue, LookupFallsBackToEnglishThenKey) {
    const auto tables = i18n::build_tables({R"({"a":{"b":"A-en"},"only":"English only"})", R"({"a":{"b":"A-xx"}})"});
    EXPECT_EQ(i18n::lookup(tables, 1, "a.b"), "A-xx");
    EXPECT_EQ(i18n::lookup(tables, 1, "only"), "English only");
    EXPECT_EQ(i18n::lookup(tables, 7, "only"), "English only");  // index past the tables
    EXPECT_EQ(i18n::lookup(tables, 1, "nowhere"), "nowhere");
    EXPECT_EQ(i18n::lookup({}, 0, "nowhere"), "nowhere");
    // A bundle that is not JSON is an empty table: everything shows English.
    const auto broken = i18n::build_tables({R"({"k":"en"})", "{not json"});
    EXPECT_TRUE(broken[1].empty());
    EXPECT_EQ(i18n::lookup(broken, 1, "k"), "en");
}

TEST(Catalogue, FlattenKeepsStringLeavesOnly) {
    i18n::Table map;
    i18n::flatten("", nlohmann::json::parse(R"({"a":{"b":"text","c":3,"d":["x"],"e":null,"f":true}})"), map);
    EXPECT_EQ(map, (i18n::Table{{"a.b", "text"}}));
}

TEST(Catalogue, SubstitutionRules) {
    struct Case { const char* name; std::string text; std::string want; };
    const std::string start = "Could not start the Brelo Compute agent ({path}): {detail}";
    EXPECT_EQ(i18n::substitute(start, {{"path", "/opt/b/quor-core"}, {"detail", "No such file or directory"}}),
              "Could not start the Brelo Compute agent (" + isolated("/opt/b/quor-core") + "): " +
                  isolated("No such file or directory"));
    // A value inserted by an earlier pair is acted on by a later one (the
    // isolates nest).
    EXPECT_EQ(i18n::substitute(start, {{"path", "/x/{detail}"}, {"detail", "D"}}),
              "Could not start the Brelo Compute agent (" + isolated("/x/" + isolated("D")) + "): " + isolated("D"));
    // Unknown names change nothing; markers without a pair stay as written.
    EXPECT_EQ(i18n::substitute("a {x} b", {{"y", "1"}}), "a {x} b");
    EXPECT_EQ(i18n::substitute("{x}{x}", {{"x", "{x}"}}), isolated("{x}") + isolated("{x}"));
}

TEST(Catalogue, PlainTextHasNoIsolates) {
    struct Case { const char* name; std::string text; std::string want; };
    const std::string start = "Could not start the Brelo Compute agent ({path}): {detail}";
    const Case cases[] = {
        {"two values", i18n::substitute(start, {{"path", "/opt/b/quor-core"}, {"detail", "No such file or directory"}}),
         "Could not start the Brelo Compute agent (/opt/b/quor-core): No such file or directory"},
        {"nested values", i18n::substitute(start, {{"path", "/x/{detail}"}, {"detail", "D"}}),
         "Could not start the Brelo Compute agent (/x/D): D"},
        {"nothing to drop", "agent: /opt/b/quor-core", "agent: /opt/b/quor-core"},
        {"only isolates", fsi + pdi + fsi, ""},
        // The other direction marks of the same block are the value's own.
        {"other marks kept", "\u2066a\u2069\u2067b\u200F", "\u2066a\u2067b\u200F"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(i18n::plain(c.text), c.want);
    }
}

// The left-to-right position at which each UTF-16 unit of text shows on a
// right-to-left line (Unicode bidirectional algorithm).
std::vector<int32_t> visual_positions(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* bidi = ubidi_open();
    ubidi_setPara(bidi, text.getBuffer(), text.length(), UBIDI_RTL, nullptr, &status);
    std::vector<int32_t> at(static_cast<std::size_t>(text.length()));
    ubidi_getLogicalMap(bidi, at.data(), &status);
    ubidi_close(bidi);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return at;
}

// An Arabic text read from the right: the path of the failed start and then
// the system's error, each in its own left-to-right order, with the text's
// colon between them, not one English run that reads from its far end.
TEST(Catalogue, ArabicKeepsThePathAndTheErrorInOrder) {
    const std::string path = "/opt/brelo/quor-core", error = "No such file or directory";
    i18n::set_current(i18n::resolve("ar"));
    const std::string text = i18n::tv("error.agentStartFailed", {{"path", path}, {"detail", error}});
    i18n::set_current(0);
    const auto u16 = icu::UnicodeString::fromUTF8(text);
    const auto at = visual_positions(u16);
    const int32_t p = u16.indexOf(icu::UnicodeString::fromUTF8(path));
    const int32_t e = u16.indexOf(icu::UnicodeString::fromUTF8(error));
    const int32_t colon = u16.indexOf(u':', p);
    ASSERT_TRUE(p >= 0 && e > colon && colon > p) << text;
    const auto reads_left_to_right = [&](int32_t from, std::size_t n) {
        for (int32_t i = from; i + 1 < from + static_cast<int32_t>(n); ++i)
            if (at[i + 1] != at[i] + 1) return false;
        return true;
    };
    EXPECT_TRUE(reads_left_to_right(p, path.size()));
    EXPECT_TRUE(reads_left_to_right(e, error.size()));
    const int32_t path_left = at[p], error_right = at[e + static_cast<int32_t>(error.size()) - 1];
    EXPECT_GT(path_left, at[colon]);
    EXPECT_GT(at[colon], error_right);
}

TEST(Catalogue, CurrentLanguageAndEnglishStart) {
    EXPECT_EQ(i18n::current(), 0u);
    EXPECT_EQ(i18n::t("tray.open"), "Open Brelo Compute");
    EXPECT_EQ(i18n::tv("error.agentStartFailed", {{"path", "/p/quor-core"}, {"detail", "gone"}}),
              "Could not start the Brelo Compute agent (" + isolated("/p/quor-core") + "): " + isolated("gone"));
    i18n::set_current(5);
    EXPECT_EQ(i18n::t("tray.open"), "Brelo Compute öffnen");
    EXPECT_EQ(i18n::t("no.such.key"), "no.such.key");
    i18n::set_current(0);
}

// The bundle checker: every bundle has exactly English's keys, each with the
// same placeholders and the product name as often as in English.
std::vector<std::string> check_bundle(const i18n::Table& en, const i18n::Table& other) {
    static const std::regex marker(R"(\{[A-Za-z]+\})");
    const auto markers = [](const std::string& s) {
        std::multiset<std::string> out;
        for (std::sregex_iterator it(s.begin(), s.end(), marker), end; it != end; ++it) out.insert(it->str());
        return out;
    };
    const auto names = [](const std::string& s) {
        std::size_t n = 0;
        for (auto at = s.find("Brelo Compute"); at != std::string::npos; at = s.find("Brelo Compute", at + 1)) ++n;
        return n;
    };
    std::vector<std::string> problems;
    for (const auto& [key, text] : en) {
        auto it = other.find(key);
        if (it == other.end()) { problems.push_back("missing " + key); continue; }
        if (markers(it->second) != markers(text)) problems.push_back("placeholders of " + key);
        if (names(it->second) != names(text)) problems.push_back("product name in " + key);
    }
    for (const auto& [key, text] : other) {
        if (!en.contains(key)) problems.push_back("extra " + key);
    }
    return problems;
}

TEST(Catalogue, CheckerFindsEachFault) {
    const i18n::Table en = {{"a", "Open Brelo Compute"}, {"b", "x {detail}"}};
    struct Case { const char* name; i18n::Table other; std::string problem; };
    const Case cases[] = {
        {"missing key", {{"a", "Brelo Compute öffnen"}}, "missing b"},
        {"extra key", {{"a", "Brelo Compute"}, {"b", "{detail}"}, {"c", "?"}}, "extra c"},
        {"placeholder renamed", {{"a", "Brelo Compute"}, {"b", "{detalle}"}}, "placeholders of b"},
        {"placeholder dropped", {{"a", "Brelo Compute"}, {"b", "x"}}, "placeholders of b"},
        {"product translated", {{"a", "Brelo Rechnen öffnen"}, {"b", "{detail}"}}, "product name in a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_bundle(en, c.other), std::vector<std::string>{c.problem});
    }
}

TEST(Catalogue, AllBundlesCarryTheTwentyNineKeys) {
    const auto& tables = i18n::tables();
    ASSERT_EQ(tables.size(), 12u);
    EXPECT_EQ(tables[0].size(), 29u);
    std::size_t names = 0;
    for (const auto& [key, text] : tables[0]) names += text.find("Brelo Compute") != std::string::npos;
    EXPECT_EQ(names, 11u);
    for (std::size_t i = 1; i < tables.size(); ++i) {
        SCOPED_TRACE(std::string(i18n::LOCALE_TABLE[i]));
        EXPECT_EQ(check_bundle(tables[0], tables[i]), std::vector<std::string>{});
        std::size_t same = 0;  // translated, not English left in place
        for (const auto& [key, text] : tables[i]) same += tables[0].at(key) == text;
        EXPECT_LE(same, 2u);   // only the bare product name ("tray.tooltip") may match
    }
}

// A line never breaks between a number and its unit in French and German, nor
// in French before a colon, semicolon, question or exclamation mark or a closing
// guillemet, or after an opening one: those spaces are no-break spaces (U+00A0).
TEST(Catalogue, FrenchAndGermanSpacesThatMustNotBreak) {
    const std::regex number_then_space("[0-9] ");
    const std::regex french_marks(" [:;!?]| \xC2\xBB|\xC2\xAB ");
    struct Case { const char* code; bool french; };
    for (const Case c : {Case{"fr", true}, Case{"de", false}}) {
        const auto index = i18n::resolve(c.code);
        ASSERT_EQ(i18n::LOCALE_TABLE[index], c.code);
        for (const auto& [key, text] : i18n::tables()[index]) {
            SCOPED_TRACE(std::string(c.code) + " " + key + ": " + text);
            EXPECT_FALSE(std::regex_search(text, number_then_space));
            EXPECT_FALSE(c.french && std::regex_search(text, french_marks));
        }
    }
}

}  // namespace
