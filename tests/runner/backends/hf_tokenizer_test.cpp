/*
 * Builds tokenizers from tokenizer.json text held in memory and compares the ids they give with
 * expected lists. Text passes through added-token matching, normalising, pre-tokenising, the model
 * and the framing tokens, and different tests stress different stages. Optional
 * tokenizer_config.json text sets the id limit and the padding id. The helpers make and encode
 * record failures with the error text, so a test that uses them need state only inputs and ids.
 * One test runs a Python script that writes a tokenizer and its expected ids to a temporary
 * folder.
 */
#include "runner/backends/hf_tokenizer/hf_tokenizer.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

namespace {

using Ids = std::vector<std::uint32_t>;

// Views the string's bytes without copying them, so the string must outlive the span. The callers
// here pass strings that last until from_bytes returns.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Uses ADD_FAILURE because the ASSERT macros return void and cannot stand in a function with a
// result. Without a config the one-argument call is made, which leaves the limit and the padding
// id to their defaults.
HfTokenizer make(const std::string& json, const std::optional<std::string>& config = std::nullopt) {
    auto t = config ? HfTokenizer::from_bytes(bytes(json), bytes(*config)) : HfTokenizer::from_bytes(bytes(json));
    if (!t) ADD_FAILURE() << t.error();
    return std::move(t).value();
}

// A failed encode is recorded and gives an empty list, so the caller's comparison can go on to its
// next case.
Ids encode(const HfTokenizer& t, const std::string& text) {
    auto ids = t.encode(text);
    if (!ids) ADD_FAILURE() << ids.error();
    return ids ? *ids : Ids{};
}

struct TextCase {
    const char* text;
    Ids ids;
};

void expect_ids(const HfTokenizer& t, const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(t, c.text), c.ids);
    }
}

// A BERT-style definition: cleaning, CJK spacing, accents stripped, lower-cased,
// split at whitespace and punctuation, WordPiece, framed by [CLS] … [SEP].
const std::string bert_json = R"({
  "version": "1.0",
  "truncation": {"direction": "Right", "max_length": 3, "strategy": "LongestFirst", "stride": 0},
  "padding": {"strategy": "BatchLongest", "direction": "Right", "pad_id": 0, "pad_token": "[PAD]", "pad_type_id": 0},
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 4, "content": "[MASK]", "single_word": false, "lstrip": true, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "pair": [],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100,
    "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4, "hello": 5, "world": 6, ",": 7, "!": 8,
              "un": 9, "##aff": 10, "##able": 11, "cafe": 12, "中": 13, "<pad>": 14}}
})";

// Byte-level BPE with a word-splitting regex and an end-of-text token.
const std::string bpe_json = R"({
  "added_tokens": [{"id": 12, "content": "<|endoftext|>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}],
  "normalizer": null,
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},
  "post_processor": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": false, "use_regex": true},
  "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": "", "end_of_word_suffix": "",
    "fuse_unk": false, "byte_fallback": false,
    "vocab": {"h": 0, "i": 1, "Ġ": 2, "t": 3, "e": 4, "r": 5, "hi": 6, "Ġt": 7, "he": 8, "Ġthe": 9, "re": 10, "Ġthere": 11,
              "<|endoftext|>": 12, "a": 13, "aa": 14, "1": 15, "2": 16, "Ġ1": 17, "ĠĠ": 18, "Ċ": 19, "Ã": 20,
              "©": 21, "Ã©": 22, "'": 23, "s": 24, "'s": 25},
    "merges": ["h i", "Ġ t", "h e", ["Ġt", "he"], "r e", "Ġthe re", "a a", "Ġ 1", "Ġ Ġ", "Ã ©", "' s"]}
})";

// Unigram pieces after Metaspace, framed by a closing </s>.
const std::string unigram_json = R"({
  "added_tokens": [{"id": 13, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
  "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
  "post_processor": {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "special_tokens": {"</s>": {"id": "</s>", "ids": [13], "tokens": ["</s>"]}}},
  "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false,
    "vocab": [["<unk>", 0.0], ["▁", -2.0], ["▁hello", -1.0], ["▁he", -1.5], ["llo", -1.5], ["▁world", -1.0],
              ["h", -3.0], ["e", -3.0], ["l", -3.0], ["o", -3.0], ["w", -3.0], ["r", -3.0], ["d", -3.0], ["</s>", 0.0],
              ["A", -3.0]]}
})";

}  // namespace

// WordPiece takes the longest known piece from the left, and later pieces carry ##: unaffable
// gives un, ##aff and ##able, which are 9, 10 and 11. Ids 2 and 3 frame each result, even for
// empty text.
TEST(HfTokenizer, BertFamilyEncodesWithSpecialTokens) {
    auto t = make(bert_json);
    expect_ids(t, {
        {"Hello, WORLD!", {2, 5, 7, 6, 8, 3}},
        {"unaffable café", {2, 9, 10, 11, 12, 3}},      // accents stripped after lower-casing
        {"中文", {2, 13, 1, 3}},                         // CJK characters stand alone; unknown -> [UNK]
        {"hello\u00a0\tworld\u200b", {2, 5, 6, 3}},    // whitespace runs split, format characters dropped
        {"hello   [MASK] world", {2, 5, 4, 6, 3}},      // added token matched in the raw text, takes the spaces before it
        {"[mask]", {2, 1, 1, 1, 3}},                    // lower-case text is no added token: "[", "mask", "]"
        {"", {2, 3}},
    });
}

// Bytes are mapped to printable characters, a space to Ġ, and pairs then merge by their place in
// the merges list. For the word "there" with its leading space the steps are Ġt, he, Ġthe, re and
// Ġthere, which is 11. One merge is written as a two-element array and the others as a string with
// a space, so both forms are read. The ByteLevel post-processor adds no ids.
TEST(HfTokenizer, ByteLevelBpeMergesByRank) {
    auto t = make(bpe_json);
    expect_ids(t, {
        {"hi there", {6, 11}},
        {"hi<|endoftext|>", {6, 12}},
        {"aaa", {14, 13}},             // equal ranks: the leftmost pair first
        {"12", {15, 16}},
        {"a  1", {13, 2, 17}},         // a space run leaves its last space to the next word
        {"hi\n", {6, 19}},             // a newline byte stands for U+010A
        {"\u00e9", {22}},              // two UTF-8 bytes, two alphabet characters, merged
        {"hi's", {6, 25}},             // contractions split off
    });
}

// The path with the highest total score wins: ▁hello scores -1.0, while ▁he and llo together score
// -3.0, so hello becomes id 2. An added token written in the text is kept beside the closing one,
// so hello</s> ends in 13, 13.
TEST(HfTokenizer, UnigramFindsTheBestScoringPieces) {
    auto t = make(unigram_json);
    expect_ids(t, {
        {"hello world", {2, 5, 13}},
        {"hello  world", {2, 5, 13}},          // the normaliser folds the space run
        {"hello xyz", {2, 1, 0, 13}},          // unknown characters fuse into one unknown token
        {"hellox", {2, 0, 13}},
        {"\uff21", {1, 14, 13}},               // full-width A becomes A under NFKC
        {"hello</s>", {2, 13, 13}},
    });
}

// The vocabulary holds the expected pieces of a-b--c, so the ids show where each cut fell; 9 would
// mean an unexpected piece.
TEST(HfTokenizer, SplitBehaviorsCutAsConfigured) {
    const std::string vocab =
        R"({"a":0,"b":1,"c":2,"-":3,"a-":4,"b-":5,"-b":6,"-c":7,"--":8,"[UNK]":9})";
    struct Case {
        const char* behavior;
        const char* invert;
        Ids ids;
    };
    // MergedWithPrevious gives a-, b-, - and c, and MergedWithNext gives a, -b, - and -c, so one
    // of the two adjacent dashes stands alone. Contiguous joins them into --. Inverting swaps text
    // and matches, so Removed then drops the letters and keeps three dashes.
    const Case cases[] = {
        {"Removed", "false", {0, 1, 2}},
        {"Isolated", "false", {0, 3, 1, 3, 3, 2}},
        {"MergedWithPrevious", "false", {4, 5, 3, 2}},
        {"MergedWithNext", "false", {0, 6, 3, 7}},
        {"Contiguous", "false", {0, 3, 1, 8, 2}},
        {"Removed", "true", {3, 3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.behavior) + " invert " + c.invert);
        // The invert value is pasted without quotes so that JSON reads it as a boolean, while the
        // behaviour stays a quoted string.
        auto t = make(std::string(R"({"pre_tokenizer": {"type": "Split", "pattern": {"String": "-"}, "behavior": ")") +
                      c.behavior + R"(", "invert": )" + c.invert +
                      R"(}, "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": )" + vocab + "}}");
        EXPECT_EQ(encode(t, "a-b--c"), c.ids);
    }
}

TEST(HfTokenizer, WhitespaceAndDigitsPreTokenizers) {
    // The two pre-tokenisers run in order: Whitespace separates words from runs of punctuation,
    // which keeps !! whole as id 4, and Digits then cuts 12 into 1 and 2.
    auto t = make(R"({"normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}, {"type": "Digits", "individual_digits": true}]},
        "model": {"type": "WordLevel", "unk_token": "?", "vocab": {"?": 0, "hello": 1, ",": 2, "world": 3, "!!": 4, "1": 5, "2": 6, "é": 7}}})");
    EXPECT_EQ(encode(t, "Hello, world!!"), (Ids{1, 2, 3, 4}));
    EXPECT_EQ(encode(t, "12"), (Ids{5, 6}));
    // A mark cut off from its letter would give two unknown ids, 0 and 0, instead of one.
    EXPECT_EQ(encode(t, "e\u0301"), (Ids{0}));  // a combining mark stays in its word
}

// The 700 words make 702 ids once framed, and the limit counts the frame: 512 leaves [CLS], 510
// words and [SEP]. With a limit of 5 the ids are 2, 5, 5, 5, 3.
TEST(HfTokenizer, TokenLimitKeepsFirstTokensAndClosingSpecialToken) {
    struct Case {
        std::optional<std::string> config;
        std::size_t ids;
    };
    std::string text;
    for (int i = 0; i < 700; ++i) text += "hello ";
    const Case cases[] = {
        {std::nullopt, 512},                       // the definition's own truncation of 3 is replaced
        {R"({"model_max_length": 5})", 5},
        {R"({"model_max_length": 128})", 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.value_or("no configuration"));
        auto t = make(bert_json, c.config);
        auto ids = encode(t, text);
        ASSERT_EQ(ids.size(), c.ids);
        EXPECT_EQ(ids.front(), 2u);
        EXPECT_EQ(ids[1], 5u);
        EXPECT_EQ(ids.back(), 3u);
    }
    // The definition's padding section has no effect: lengths differ.
    auto t = make(bert_json);
    EXPECT_EQ(encode(t, "hello").size(), 3u);
    EXPECT_EQ(encode(t, "hello world").size(), 4u);
}

TEST(HfTokenizer, ConfigurationGivesLimitAndPaddingId) {
    struct Case {
        const char* config;
        std::uint64_t limit;
        std::uint32_t pad_id;
    };
    // A limit above 8192 is lowered to 8192, and one below 2, the room that [CLS] and [SEP] take,
    // falls back to 512. Whole floats count, so 256.0 is 256, but 511.5, 1e30 and an integer
    // beyond 64 bits fall back too. A pad_token given as a string, or as an object with a content
    // string, is looked up; an unknown one gives 0, while a missing or mistyped one gives <pad>,
    // id 14. An array is read by position, limit first.
    const Case cases[] = {
        {R"({})", 512, 14},
        {R"({"model_max_length": 128})", 128, 14},
        {R"({"model_max_length": 100000})", 8192, 14},
        {R"({"model_max_length": 8192})", 8192, 14},
        {R"({"model_max_length": 2})", 2, 14},
        {R"({"model_max_length": 1})", 512, 14},
        {R"({"model_max_length": 0})", 512, 14},
        {R"({"model_max_length": -5})", 512, 14},
        {R"({"model_max_length": "256"})", 512, 14},
        {R"({"model_max_length": 256.0})", 256, 14},
        {R"({"model_max_length": 20000.0})", 8192, 14},
        {R"({"model_max_length": 511.5})", 512, 14},
        {R"({"model_max_length": 1e30})", 512, 14},
        {R"({"model_max_length": 99999999999999999999})", 512, 14},
        {R"({"model_max_length": null})", 512, 14},
        {R"({"model_max_length": true, "other": {"model_max_length": 1}})", 512, 14},
        {R"({"pad_token": "[PAD]"})", 512, 0},
        {R"({"pad_token": "[CLS]"})", 512, 2},
        {R"({"pad_token": {"content": "[SEP]", "lstrip": false}})", 512, 3},
        {R"({"pad_token": {"lstrip": false}})", 512, 14},
        {R"({"pad_token": {"content": 3}})", 512, 14},
        {R"({"pad_token": 0})", 512, 14},
        {R"({"pad_token": "[NOPE]"})", 512, 0},
        {R"({"pad_token": null})", 512, 14},
        {R"([300, "[SEP]"])", 300, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        auto t = make(bert_json, std::string(c.config));
        EXPECT_EQ(t.limit(), c.limit);
        EXPECT_EQ(t.pad_id(), c.pad_id);
    }
    auto plain = make(bert_json);
    EXPECT_EQ(plain.limit(), 512u);
    EXPECT_EQ(plain.pad_id(), 14u);  // "<pad>" from the model's vocabulary
}

TEST(HfTokenizer, RefusalsNameTheFile) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> config;
        // Only the beginning of each message is compared, so details after it, such as a column,
        // may vary.
        std::string starts;
    };
    // Where both texts are empty the configuration is named, which fixes that it is read before
    // the definition. The entry with a NUL needs std::string with an explicit length, since the
    // plain constructor would stop at the NUL; the two characters before it make the error column
    // 3.
    const Case cases[] = {
        {"empty configuration", bert_json, "", "tokenizer_config.json: "},
        {"configuration repeats a key", bert_json, R"({"model_max_length": 5, "model_max_length": 6})",
         "tokenizer_config.json: duplicate field `model_max_length` at line 1 column "},
        {"configuration repeats pad_token", bert_json, R"({"pad_token": "a", "pad_token": "b"})",
         "tokenizer_config.json: duplicate field `pad_token`"},
        {"configuration array of one", bert_json, "[512]", "tokenizer_config.json: invalid length 1, expected struct TokenizerConfig"},
        {"configuration array of three", bert_json, R"([512, "a", 1])", "tokenizer_config.json: invalid length 3"},
        {"configuration of another type", bert_json, "7", "tokenizer_config.json: invalid type: integer `7`, expected struct TokenizerConfig"},
        {"configuration with trailing text", bert_json, "{} x", "tokenizer_config.json: "},
        {"configuration is read first", "", "", "tokenizer_config.json: "},
        {"empty definition", "", std::nullopt, "tokenizer.json: "},
        {"normalizers nested 20,000 deep", [] {
             // Each level opens an object and an array, and the second loop closes them in pairs,
             // so the text is balanced JSON and is refused for its depth. The answer must be a
             // parse error and not an exhausted stack.
             std::string t = "{\"model\":{\"type\":\"WordLevel\",\"vocab\":{},\"unk_token\":\"x\"},\"normalizer\":";
             for (int i = 0; i < 20000; ++i) t += "{\"type\":\"Sequence\",\"normalizers\":[";
             t += "{\"type\":\"NFC\"}";
             for (int i = 0; i < 20000; ++i) t += "]}";
             return t + "}";
         }(), std::nullopt, "tokenizer.json: parse error at line 1, column "},
        {"NUL byte after the definition", std::string("{}\0{", 4), std::nullopt,
         "tokenizer.json: parse error at line 1, column 3: NUL byte"},
        {"definition not an object", "[]", std::nullopt, "tokenizer.json: invalid type: sequence"},
        {"no model", "{}", std::nullopt, "tokenizer.json: model: expected an object"},
        {"unknown normaliser", R"({"normalizer": {"type": "Fancy"}, "model": {"type": "WordLevel", "vocab": {}}})",
         std::nullopt, "tokenizer.json: normalizer: unsupported normalizer type \"Fancy\""},
        {"unknown pre-tokeniser", R"({"pre_tokenizer": {"type": "UnicodeScripts"}, "model": {"type": "WordLevel", "vocab": {}}})",
         std::nullopt, "tokenizer.json: pre_tokenizer: unsupported pre-tokenizer type \"UnicodeScripts\""},
        {"unknown model", R"({"model": {"type": "Char", "vocab": {}}})", std::nullopt,
         "tokenizer.json: model: unsupported model type \"Char\""},
        {"bad regex", R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"}, "model": {"type": "WordLevel", "vocab": {}}})",
         std::nullopt, "tokenizer.json: pre_tokenizer.pattern: invalid regex"},
        {"merge outside the vocabulary", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})", std::nullopt,
         "tokenizer.json: model.merges[0]: token not in the vocabulary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = c.config ? HfTokenizer::from_bytes(bytes(c.json), bytes(*c.config)) : HfTokenizer::from_bytes(bytes(c.json));
        ASSERT_FALSE(t);
        // A reverse search from position 0 can match only at the start, which makes this a prefix
        // test.
        EXPECT_EQ(t.error().rfind(c.starts, 0), 0u) << t.error();
        // A prefix ending in a space must be followed by some detail: "tokenizer.json: " has 16
        // characters, so at least 17 are needed. Other prefixes may be the whole message.
        EXPECT_GT(t.error().size(), c.starts.size() - (c.starts.back() == ' ' ? 0 : 1)) << t.error();
    }
}

// A vocabulary without its unknown token still loads, and the error comes only when a text needs
// that token, as b does here.
TEST(HfTokenizer, EncoderFailuresAreReported) {
    auto t = make(R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"a": 0}}})");
    auto r = t.encode("b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "model: the vocabulary lacks the unknown token \"[UNK]\"");
    // A limit of 2 is used up by [CLS] and [SEP], so no word is left.
    auto small = make(bert_json, std::string(R"({"model_max_length": 2})"));
    EXPECT_EQ(encode(small, "hello world"), (Ids{2, 3}));
}

// About 200 texts: words of the training texts and of other scripts, accents
// in both compositions, full-width forms, ligatures, digits, emoji, long texts
// and doubled spaces.
std::vector<std::string> mixed_corpus() {
    const std::vector<std::string> pool = {
        "hello", "world", "the", "quick", "brown", "fox", "journey", "thousand", "café", "crème", "brûlée",
        "d'été", "über", "Freiheit", "12345", "67890", "ｆｕｌｌ", "ＡＢＣ", "ﬁne", "ﬂow", "①②", "e\u0301t\u00e9",
        "Ünïcödé", "中文", "日本語", "한국어", "привет", "مرحبا", "नमस्ते", "ελληνικά", "😀", "👍🏽", "🇩🇪", "Ω≈ç√",
        "tab\tbed", "nbsp\u00a0here", "zero\u200bwidth", "x", "ÆØÅ", "ß", "İstanbul", "ΣΑΣ",
    };
    std::vector<std::string> texts = {
        "hello world", "the quick brown fox", "ｆｕｌｌ ｗｉｄｔｈ café", "ﬁne ligatures", "crème brûlée über alles",
        "zebra 12345 quartz", "hello    world   again", "Ünïcödé ＡＢＣ ①②③", "emoji 😀 and 中文 text",
        "tabs\tand\u00a0spaces", "e\u0301 combining", "d'été",
    };
    // A fixed seed keeps the texts from changing between runs.
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
    while (texts.size() < 200) {
        std::string s;
        // Sizes 25, 50 and so on up to 175 allow up to 300 words, which lets some texts exceed 512
        // ids; the others stay within 12 words.
        const std::size_t words = 1 + next() % (texts.size() % 25 == 0 ? 300 : 12);
        for (std::size_t w = 0; w < words; ++w) {
            if (w > 0) s += next() % 10 == 0 ? "  " : " ";
            s += pool[next() % pool.size()];
        }
        texts.push_back(s);
    }
    return texts;
}

// A Unigram tokenizer trained by sentencepiece and written as tokenizer.json
// (compiled character map included) gives the ids sentencepiece gives.
TEST(HfTokenizer, UnigramWithCompiledCharacterMapMatchesItsTrainer) {
    const std::vector<std::string> texts = mixed_corpus();
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("quor-spm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script reads it.
    std::ofstream(dir / "texts.json") << nlohmann::json(texts).dump();
    // QUOR_SOURCE_DIR must be a string literal, because it is joined to its neighbours at compile
    // time. The single quotes keep a folder name with spaces as one argument.
    const std::string cmd = "/usr/bin/python3 " QUOR_SOURCE_DIR "/tests/tools/make_unigram_tokenizer.py '" + dir.string() +
                            "' '" + (dir / "texts.json").string() + "' 2>/dev/null";
    // A script that fails ends the test here, before its output files are read.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream def(dir / "tokenizer.json"), want(dir / "expected.json");
    // Both files are read in full before remove_all deletes the folder.
    const std::string definition((std::istreambuf_iterator<char>(def)), {});
    const auto expected = nlohmann::json::parse(want).get<std::vector<Ids>>();
    std::filesystem::remove_all(dir);
    auto t = make(definition, std::string(R"({"model_max_length": 8192})"));  // long texts stay whole
    auto limited = make(definition);                                          // 512 ids at most
    std::size_t cut = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(encode(t, texts[i]), expected[i]);
        // Cut to the limit: the text's first ids, then the closing </s>.
        Ids cut_ids = expected[i];
        // A list of 600 ids becomes its first 511 and then 1, the id of </s> in this vocabulary; a
        // list of exactly 512 is left whole.
        if (cut_ids.size() > 512) {
            cut_ids.resize(511);
            cut_ids.push_back(1);
            ++cut;
        }
        EXPECT_EQ(encode(limited, texts[i]), cut_ids);
    }
    EXPECT_GT(cut, 0u);
}

TEST(HfTokenizer, AddedTokensMatchWhereConfigured) {
    // Flags left out of a token, such as lstrip here, are accepted. Tokens with normalized false
    // are matched before the normaliser runs, and the one with normalized true after it.
    auto t = make(R"({
      "added_tokens": [
        {"id": 10, "content": "[X]", "normalized": false, "special": true},
        {"id": 11, "content": "Foo", "normalized": true, "special": false},
        {"id": 12, "content": "ab", "normalized": false, "special": false, "single_word": true},
        {"id": 13, "content": "<r>", "normalized": false, "special": true, "rstrip": true}
      ],
      "normalizer": {"type": "Lowercase"},
      "pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "unk_token": "?", "vocab": {"?": 0, "[x]": 1, "abc": 2, "bar": 3}}})");
    // If lower-casing came first, [X] would become [x] and give 1 instead of 10. The text ab is
    // not in the model's vocabulary, so 12 can only come from the added token.
    expect_ids(t, {
        {"[X] [x]", {10, 1}},            // raw match only: lower-case text is plain
        {"FOO foo Foo", {11, 11, 11}},   // looked for in the normalised text, in its normalised form
        {"ab abc", {12, 2}},             // a single-word token inside a word stays plain
        {"<r>   bar", {13, 3}},          // takes the spaces after it
    });
}
