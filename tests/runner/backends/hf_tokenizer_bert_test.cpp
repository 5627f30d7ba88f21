// The BERT family of tokenizer.json definitions (BertNormalizer,
// BertPreTokenizer, WordPiece, [CLS] … [SEP]) against the runner's own
// WordPiece tokenizer on the same vocabulary, over texts where the two
// agree by design: letters with accents, ASCII punctuation, digits, CJK,
// spaces, tabs and newlines (they differ only on symbols and controls).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "runner/backends/hf_tokenizer/hf_tokenizer.h"
#include "runner/backends/wordpiece.h"

namespace {

// A token's position is its id in both tokenizers. The first five entries must stay in place,
// since tokenizer_json marks ids 0 to 4 as special and names [CLS] as 2 and [SEP] as 3.
const std::vector<std::string> vocab = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", "the", "quick", "brown", "fox", "jump", "##s",
    "##ing", "##ed", "un", "##able", "##ly", "cafe", "caf", "##e", "naive", "中", "文", "日", "本", ",", ".", "!",
    "?", "'", "-", "(", ")", "a", "b", "c", "##a", "##b", "##c", "1", "2", "3", "##1", "##2", "##3", "creme", "brulee",
    "uber", "token", "##ize", "##r", "σ", "ς", "##ς", "##σ", "ο",
};

// Starts with four fixed texts and adds generated ones until there are 200. The fixed seed repeats
// the same numbers on each run, so a mismatch can be reproduced.
std::vector<std::string> corpus() {
    const std::vector<std::string> pool = {
        "Hello", "WORLD", "the", "quick", "Brown", "fox", "jumps", "jumping", "unable", "unably", "café", "Café",
        "naïve", "NAÏVE", "crème", "brûlée", "über", "中文", "日本", "tokenizer", "tokenized", "abc", "123", "a1b2",
        "hello,world", "(quick)", "fox!", "fox?", "don't", "well-known", "...", "ΣΟΣ", "οσ", "zzz", "x", "Ωmega",
        "hello\tworld", "the\nfox", "e\u0301", "123abc",
    };
    std::vector<std::string> texts = {"", " ", "hello world", "Hello, World!"};
    std::uint32_t state = 7;
    // The comma makes the lambda advance the state first and then return 15 of its upper bits. The
    // unsigned arithmetic wraps at 32 bits by definition.
    auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
    while (texts.size() < 200) {
        std::string s;
        // Sizes 40, 80, 120 and 160 give texts of 600 words, enough to pass the limit of 512 ids;
        // the others get 1 to 10 words.
        const std::size_t words = texts.size() % 40 == 0 ? 600 : 1 + next() % 10;
        for (std::size_t w = 0; w < words; ++w) s += (w > 0 ? (next() % 8 == 0 ? "   " : " ") : "") + pool[next() % pool.size()];
        texts.push_back(s);
    }
    return texts;
}

std::string tokenizer_json() {
    nlohmann::json v = nlohmann::json::object();
    for (std::size_t i = 0; i < vocab.size(); ++i) v[vocab[i]] = i;
    nlohmann::json added = nlohmann::json::array();
    for (std::uint32_t id : {0u, 1u, 2u, 3u, 4u})
        added.push_back({{"id", id}, {"content", vocab[id]}, {"single_word", false}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"special", true}});
    // There is no truncation section, so the limit is the tokenizer's default of 512, the same
    // number the test passes to WordPiece.
    nlohmann::json def = {
        {"added_tokens", added},
        {"normalizer", {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                        {"strip_accents", nullptr}, {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
        {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                   {"max_input_chars_per_word", 100}, {"vocab", v}}},
    };
    return def.dump();
}

}  // namespace

TEST(HfTokenizerBert, AgreesWithTheWordPieceTokenizer) {
    // One token per line in id order, so a line's position gives the same id as the JSON
    // vocabulary.
    std::string vocab_txt;
    for (const auto& t : vocab) vocab_txt += t + "\n";
    auto wp = backends::WordPiece::from_vocab_txt(vocab_txt, /*lowercase=*/true, 512);
    ASSERT_TRUE(wp) << wp.error();
    const std::string def = tokenizer_json();
    auto hf = HfTokenizer::from_bytes({reinterpret_cast<const std::uint8_t*>(def.data()), def.size()});
    ASSERT_TRUE(hf) << hf.error();
    EXPECT_EQ(hf->pad_id(), 0u);  // no "<pad>": id 0
    std::size_t long_texts = 0;
    for (const auto& text : corpus()) {
        SCOPED_TRACE(text.substr(0, 200));
        auto ids = hf->encode(text);
        ASSERT_TRUE(ids) << ids.error();
        const auto want = wp->encode(text);
        EXPECT_EQ(*ids, want);
        // Counts the texts that fill the limit exactly; without at least one, the agreement on
        // cutting would go untested.
        long_texts += want.size() == 512;
    }
    EXPECT_GT(long_texts, 0u);  // some texts were cut to the limit
}
