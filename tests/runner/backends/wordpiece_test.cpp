/*
 * Checks WordPiece ids in two ways: against short tables worked out by hand, and against a Python
 * reference over a mixed corpus. The encoders come from from_vocab_txt, which gives a token the
 * number of its line, counted from 0, as its id. The hand-written ids therefore follow the line
 * order of test_vocab, and a line inserted there shifts the ids of those after it. The
 * hand-written results start with [CLS] and end with [SEP], and the length limit counts both.
 */
#include "runner/backends/wordpiece.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace backends {
namespace {

using Ids = std::vector<std::uint32_t>;

// ids: [PAD]=0 [UNK]=1 [CLS]=2 [SEP]=3, then the words below from 4 on.
const char* const test_vocab =
    "[PAD]\n[UNK]\n[CLS]\n[SEP]\n"
    "hello\n,\nworld\n!\nHello\nWorld\nnaive\n中\n文\nun\n##able\n##aff\n"  // 4..15
    "\xe1\x84\x92\n##\xe1\x85\xa1\n##\xe1\x86\xab\n"                       // 16..18: conjoining jamo of 한
    "\xe0\xa4\xb9\n##\xe0\xa4\xbf\xe0\xa4\xa8\n##\xe0\xa4\xa8\n"            // 19..21: ह, ##िन, ##न
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"  // 22: 100 a
    "a\n##a\nσοφος\n";                                                      // 23, 24, 25

// Stops at once if the vocabulary is refused, so the tests can use the result unchecked. The
// default limit of 64 is longer than any result in the edge-case table, so nothing is cut there.
WordPiece make(bool lowercase, std::size_t max_len = 64) {
    auto wp = WordPiece::from_vocab_txt(test_vocab, lowercase, max_len);
    QUOR_CHECK(wp.ok());
    return std::move(wp).value();
}

TEST(WordPiece, EncodesTheEdgeCases) {
    const WordPiece lower = make(true), cased = make(false);
    struct Case {
        const char* name;
        // A reference, so the two encoders must outlive the table; they are declared before it for
        // that reason.
        const WordPiece& wp;
        std::string text;
        Ids want;
    };
    // Both sides of the word length limit. The vocabulary also holds "a" and "##a", so 101 letters
    // could be put together from pieces; getting [UNK] shows that the length decides, not a lack
    // of matches.
    const std::string a100(100, 'a'), a101(101, 'a');
    // A word that cannot be matched to its end gives one [UNK] in place of the pieces found so
    // far: "unaffx" matches un and ##aff, but nothing matches the x, so the result is 1 alone. The
    // NUL case passes its length, 3 + 1 + 2 + 3 = 9 bytes, because a plain literal would end at
    // the NUL.
    const Case cases[] = {
        {"empty", lower, "", {2, 3}},
        {"white space and controls", lower, " \t\r\n\x01\x7f\u00a0\u3000 ", {2, 3}},
        {"lower-cased", lower, "Hello, World!", {2, 4, 5, 6, 7, 3}},
        {"cased", cased, "Hello, World!", {2, 8, 5, 9, 7, 3}},
        {"cased keeps accents", cased, "naïve", {2, 1, 3}},
        {"accent removed", lower, "naïve", {2, 10, 3}},
        {"marks only vanish", lower, "\u0301\u0308 hello", {2, 4, 3}},
        {"two ideographs", lower, "中文", {2, 11, 12, 3}},
        {"hangul decomposed", lower, "한", {2, 16, 17, 18, 3}},
        {"devanagari loses vowel signs", lower, "हिन", {2, 19, 21, 3}},
        {"devanagari cased keeps them", cased, "हिन", {2, 19, 20, 3}},
        {"zero width space is a piece", lower, "hello\u200bworld", {2, 4, 1, 6, 3}},
        {"emoji is a piece", lower, "hello😀", {2, 4, 1, 3}},
        {"continuation", lower, "unable", {2, 13, 14, 3}},
        {"remainder unmatched", lower, "unaffx", {2, 1, 3}},
        {"100 characters match", lower, a100, {2, 22, 3}},
        {"101 characters are unknown", lower, a101, {2, 1, 3}},
        {"special token text is split", lower, "[CLS]", {2, 1, 1, 1, 3}},
        {"final sigma", lower, "ΣΟΦΟΣ", {2, 25, 3}},
        {"NUL and U+FFFD dropped", lower, std::string("hel\0lo\uFFFD", 9), {2, 4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.wp.encode(c.text), c.want);
    }
}

TEST(WordPiece, LimitCutsAfterEachPiece) {
    // The two special tokens are kept even when the limit is below 2.
    EXPECT_EQ(make(true, 0).encode("hello world"), (Ids{2, 3}));
    EXPECT_EQ(make(true, 2).encode("hello world"), (Ids{2, 3}));
    // A limit of 8 leaves 8 - 2 = 6 places, so the last two of the eight words are dropped and
    // [SEP] still closes the list.
    EXPECT_EQ(make(true, 8).encode("hello world hello world hello world"), (Ids{2, 4, 6, 4, 6, 4, 6, 3}));
    // A piece can be cut after some of its ids.
    EXPECT_EQ(make(true, 4).encode("hello unable"), (Ids{2, 4, 13, 3}));
}

TEST(WordPiece, ReadsTheVocabularyLines) {
    struct Case {
        const char* name;
        std::string text;
        std::string token;
        std::uint32_t id;  // UINT32_MAX: the token is not found (encodes to [UNK])
    };
    // Takes ids 0 to 3 when it comes first, so the next line is id 4. The order differs from
    // test_vocab: the special tokens are found by their text, not by a fixed place.
    const std::string specials = "[CLS]\n[SEP]\n[PAD]\n[UNK]\n";
    const Case cases[] = {
        {"crlf", "[CLS]\r\n[SEP]\r\n[PAD]\r\n[UNK]\r\nhello\r\n", "hello", 4},
        {"no final line end", specials + "hello", "hello", 4},
        {"several trailing CR", specials + "hello\r\r\r\n", "hello", 4},
        {"trailing space kept", specials + "hello \n", "hello", UINT32_MAX},
        {"byte-order mark kept", "\xef\xbb\xbfhello\n" + specials, "hello", UINT32_MAX},
        {"empty line counts", specials + "\nhello\n", "hello", 5},
        {"later duplicate wins", specials + "hello\nworld\nhello\n", "hello", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wp = WordPiece::from_vocab_txt(c.text, true, 16);
        ASSERT_TRUE(wp) << wp.error();
        const Ids ids = wp->encode(c.token);
        ASSERT_EQ(ids.size(), 3u);
        // The unknown id is asked for rather than written down, because it moves: [UNK] is 3 where
        // the special tokens lead, but 4 in the byte-order mark case, where another line comes
        // before them.
        EXPECT_EQ(ids[1], c.id == UINT32_MAX ? wp->unk_id() : c.id);
    }
    // Where several special tokens are missing, one is named: the empty text lacks all four and
    // reports [CLS], and the second-to-last-but-one kind of gap, without [SEP] and [UNK], reports
    // [SEP]. A trailing space makes "[UNK] " a different token.
    const std::pair<std::string, const char*> missing[] = {
        {"", "vocab lacks [CLS]"},
        {"[SEP]\n[PAD]\n[UNK]\n", "vocab lacks [CLS]"},
        {"[CLS]\n[PAD]\n", "vocab lacks [SEP]"},
        {"[CLS]\n[SEP]\n[UNK]\n", "vocab lacks [PAD]"},
        {"[CLS]\n[SEP]\n[PAD]\n[UNK] \n", "vocab lacks [UNK]"},
    };
    for (const auto& [text, error] : missing) {
        auto wp = WordPiece::from_vocab_txt(text, true, 16);
        ASSERT_FALSE(wp);
        EXPECT_EQ(wp.error(), error);
    }
}

// The same ids as the independent reference in tests/tools/wordpiece_ref.py.
TEST(WordPiece, AgreesWithTheReferenceOnACorpus) {
    const std::vector<std::string> corpus = {
        "", "Hello, World!", "naïve café", "NAÏVE Café résumé", "中文日本語 and 한국어 mixed",
        "ΟΔΟΣ σοφός ΣΟΦΟΣ.", "emoji 😀👍🏽 inside\u200bword", "tab\tnew\nline\x01\x1f ctrl\x7f\u0085x",
        "हिन्दी भाषा", "ﬁ ligature and ǅ titlecase", "İstanbul ı i̇", "x\u0301\u0302\u20dd y",
        "numbers ½ Ⅻ ٣ 123", "quotes «hello» “world” — dash", "snake_case and kebab-case",
        "ＦＵＬＬＷＩＤＴＨ ｈｅｌｌｏ", "\u00a0nbsp\u2028line\u2029para\u202fnarrow", "[CLS] [SEP] [UNK]",
        "unable tokenizer embedding jumped quickly", std::string(150, 'a'), "a\u0000b\uFFFDc",
        "Straße Maße", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𠀀𪜀", "\u200d\u200c\ufeff joiners",
    };
    backends::testing::TempDir dir;
    backends::testing::write_file(dir.path() / "texts.json", nlohmann::json(corpus).dump());
    std::string vocab = test_vocab;
    // These lines continue from id 26. Some, such as hello and σοφος, are in test_vocab already,
    // so both sides must also agree that the later line gives the id.
    for (const char* w : {"cafe", "caf", "##e", "resume", "日", "本", "語", "and", "mixed", "οδος", "σοφος", ".",
                          "emoji", "inside", "##word", "word", "tab", "new", "line", "ctrl", "x", "y", "i", "ı",
                          "istanbul", "numbers", "1", "##2", "##3", "quotes", "«", "»", "snake", "_", "case", "-",
                          "kebab", "fi", "ligature", "ǆ", "titlecase", "straße", "masse", "maße", "hello", "nbsp",
                          "para", "narrow", "joiners", "ｈｅｌｌｏ", "ｆｕｌｌｗｉｄｔｈ", "##ｌｌｏ"})
        vocab += std::string(w) + "\n";
    backends::testing::write_file(dir.path() / "vocab.txt", vocab);
    for (bool lowercase : {true, false}) {
        // The limit of 9 leaves room for seven pieces, so the longer texts are compared after
        // cutting as well.
        for (std::size_t max_len : {std::size_t{256}, std::size_t{9}}) {
            SCOPED_TRACE(std::to_string(lowercase) + " " + std::to_string(max_len));
            const auto out = dir.path() / "ids.json";
            // Each round overwrites the same output file. The assertion ends the test if the tool
            // fails, as the ids of the round before would otherwise be read as the wanted ones.
            ASSERT_TRUE(backends::testing::run_tool(
                "wordpiece_ref.py", {(dir.path() / "vocab.txt").string(), (dir.path() / "texts.json").string(),
                                     lowercase ? "1" : "0", std::to_string(max_len), out.string()}));
            const auto want = backends::testing::read_json(out).get<std::vector<Ids>>();
            auto wp = WordPiece::from_vocab_txt(vocab, lowercase, max_len);
            ASSERT_TRUE(wp);
            // Results are paired with the texts by position, so the reference has to keep the
            // order of texts.json.
            for (std::size_t i = 0; i < corpus.size(); ++i) EXPECT_EQ(wp->encode(corpus[i]), want[i]) << corpus[i];
        }
    }
}

}  // namespace
}  // namespace backends
