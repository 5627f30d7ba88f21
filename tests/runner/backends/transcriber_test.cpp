// The speech transcriber against the torch reference of tests/tools/whisper_ref.py,
// on small random-weight bundles and audio made by tests/tools/make_whisper.py.
#include "runner/backends/transcriber.h"

#include <gtest/gtest.h>

#include "runner/backends/mel.h"
#include "test_support.h"

namespace backends {
namespace {

using nlohmann::json;
using testing::TempDir;
using transcriber::Transcriber;
using transcriber::whisper_language;

// googletest builds a new fixture for each test, so every test has its own folder and its
// numbering starts again at 0.
class TranscriberTest : public ::testing::Test {
protected:
    // Has the tool write a bundle and returns its folder. The spec is taken by value, so adding
    // the output path leaves the caller's JSON alone. A failed run is reported with EXPECT, since
    // ASSERT cannot be used in a function that returns a value.
    std::filesystem::path bundle(json spec) {
        const auto out = dir_.path() / ("b" + std::to_string(counter_++));
        spec["out"] = out.string();
        EXPECT_TRUE(testing::run_tool("make_whisper.py", {json::array({spec}).dump()}));
        return out;
    }
    std::filesystem::path audio(json spec) {
        const auto out = dir_.path() / ("a" + std::to_string(counter_++) + ".raw");
        spec["audio"] = out.string();
        EXPECT_TRUE(testing::run_tool("make_whisper.py", {json::array({spec}).dump()}));
        return out;
    }
    // For bundles that are expected to load; tests of load failures call Transcriber::load
    // themselves. The file map is destroyed on return, so the Transcriber must not depend on it
    // afterwards.
    static Transcriber load(const std::filesystem::path& b) {
        auto files = testing::read_dir(b);
        auto t = Transcriber::load(files);
        QUOR_CHECK(t.ok());
        return std::move(t).value();
    }

    TempDir dir_;
    // Shared by bundles and audio, so each call gets a fresh name and never overwrites an earlier
    // result.
    int counter_ = 0;
};

struct Job {
    std::filesystem::path bundle, audio;
    std::optional<std::string> hint;
};

TEST_F(TranscriberTest, MatchesTheReference) {
    const auto main = bundle({{"seed", 12}});
    const auto no_languages = bundle({{"seed", 2}, {"languages", json::array()}});
    const auto half = bundle({{"seed", 3}, {"dtype", "F16"}});
    // Tensors the model does not read are ignored: a layer past decoder_layers, a head, a stray name.
    const auto extra = bundle({{"seed", 12},
                               {"extra", {"model.decoder.layers.2.fc1.weight", "proj_out.weight", "zzz"}}});
    const auto speech = audio({{"speech", "hello world, this is a test of the speech transcriber"}});
    // The length also serves as the seed, so tones of different lengths are made from different
    // seeds.
    const auto tone = [&](int n) { return audio({{"samples", n}, {"seed", n}}); };
    // The lengths sit around the 30-second window of 480000 samples: far below it, exactly on it,
    // one sample over, and 1200000, which is two and a half windows. The other jobs vary the
    // hint's spelling, the list of languages, the stored precision and the extra tensors.
    const std::vector<Job> jobs = {
        {main, tone(15), std::nullopt},
        {main, tone(16015), std::string("EN_us")},
        {main, speech, std::string("xx")},
        {main, tone(480000), std::nullopt},
        {main, tone(480001), std::string("de")},
        {main, tone(1200000), std::nullopt},
        {no_languages, speech, std::string("en")},
        {half, speech, std::nullopt},
        {extra, speech, std::string("en")},
    };
    // All jobs go to the reference in one Python run, and each writes to a file numbered like its
    // place in the list.
    json ref_jobs = json::array();
    for (std::size_t i = 0; i < jobs.size(); ++i)
        ref_jobs.push_back({{"bundle", jobs[i].bundle.string()},
                            {"audio", jobs[i].audio.string()},
                            {"language", jobs[i].hint ? json(*jobs[i].hint) : json(nullptr)},
                            {"out", (dir_.path() / ("ref" + std::to_string(i))).string()}});
    ASSERT_TRUE(testing::run_tool("whisper_ref.py", {ref_jobs.dump()}));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(ref_jobs[i].dump());
        const json ref = testing::read_json(dir_.path() / ("ref" + std::to_string(i)));
        ASSERT_GT(ref["min_margin"].get<double>(), 1e-3) << "the reference's choice is too close to call";
        // A new Transcriber for each job keeps state from one job out of the next, even where the
        // bundle is the same.
        Transcriber t = load(jobs[i].bundle);
        const auto samples = testing::read_f32(jobs[i].audio);
        auto got = t.transcribe(samples, whisper_language(jobs[i].hint));
        ASSERT_TRUE(got) << got.error();
        if (ref["language"].is_null()) EXPECT_FALSE(got->language);
        else EXPECT_EQ(got->language.value_or("(none)"), ref["language"].get<std::string>());
        // This stops the test on a mismatch, because the loop indexes both lists by the same
        // number.
        ASSERT_EQ(got->segments.size(), ref["segments"].size());
        for (std::size_t s = 0; s < got->segments.size(); ++s) {
            const json& want = ref["segments"][s];
            // Times are compared exactly, after the JSON number is narrowed to float. Only the
            // scores behind the text are subject to rounding, and the margin check above covers
            // those.
            EXPECT_EQ(got->segments[s].start, want["start"].get<float>());
            EXPECT_EQ(got->segments[s].end, want["end"].get<float>());
            EXPECT_EQ(got->segments[s].text, want["text"].get<std::string>()) << "window " << s;
        }
    }
}

// Greedy decoding with the key/value cache picks the same tokens as the literal
// recomputation of the whole list at every step, with scores equal up to rounding.
TEST_F(TranscriberTest, CachedDecodingAgreesWithFullRecomputation) {
    // Each run starts with 4 tokens and adds 40, and 64 target positions leave room for all 44.
    const auto b = bundle({{"seed", 4}, {"config", {{"max_target_positions", 64}}}});
    auto files = testing::read_dir(b);
    const auto cfg = parse_whisper_config(files["config.json"]);
    ASSERT_TRUE(cfg);
    // The weights are moved out of the map, so the config has to be read separately. This one
    // SafeTensors serves both model loads below.
    auto st = tensor::SafeTensors::open(std::move(files["model.safetensors"]));
    ASSERT_TRUE(st);
    const auto samples = testing::read_f32(audio({{"speech", "the cache must agree"}}));
    const auto spec = mel::log_mel(samples, mel::mel_filters(80), 80);
    std::vector<float> mel(80 * 3000);
    // The spectrogram stores one row per mel bin, spec.frames values long. Copying the first 3000
    // of each row packs them into the 80 by 3000 block that encode is given; bin 2 starts at 6000
    // in the result. This needs spec.frames to be at least 3000.
    for (std::size_t j = 0; j < 80; ++j)
        std::copy_n(spec.values.begin() + static_cast<std::ptrdiff_t>(j * spec.frames), 3000, mel.begin() + j * 3000);

    std::vector<std::vector<std::uint32_t>> chosen;
    std::vector<std::vector<float>> last_scores;
    // The cached run comes first, so index 0 of both result lists is with the cache and index 1
    // without it.
    for (bool cache : {true, false}) {
        auto m = WhisperModel::load(*cfg, *st);
        ASSERT_TRUE(m);
        // The mode is chosen before encode, so the whole run from the first token on uses it.
        m->set_cache_enabled(cache);
        ASSERT_TRUE(m->encode(mel, 3000));
        std::vector<std::uint32_t> tokens = {0, 1, 2, 3};
        std::vector<float> scores;
        // The loop does not stop at an end-of-text token, so both runs take the same number of
        // steps and their lists can be compared directly.
        for (int step = 0; step < 40; ++step) {
            // The whole token list is passed at every step in both modes. Only the first call sets
            // the flag.
            auto s = m->logits_last(tokens, step == 0);
            ASSERT_TRUE(s) << s.error();
            scores = *s;
            // max_element returns the first of equal maxima, so a tie goes to the lowest id in
            // both runs.
            tokens.push_back(static_cast<std::uint32_t>(std::max_element(scores.begin(), scores.end()) - scores.begin()));
        }
        chosen.push_back(tokens);
        last_scores.push_back(scores);
    }
    EXPECT_EQ(chosen[0], chosen[1]);
    // Only the scores of the last step are kept. With the cache on, that step builds on what the
    // earlier ones stored, so an error there would tend to show up here.
    for (std::size_t i = 0; i < last_scores[0].size(); ++i) EXPECT_NEAR(last_scores[0][i], last_scores[1][i], 1e-4f);
}

TEST_F(TranscriberTest, EndOfTextFirstAndNoStepsGiveEmptyTexts) {
    // One sample more than a window, so each transcription below has to produce a second segment.
    const auto samples = testing::read_f32(audio({{"samples", 480001}, {"seed", 5}}));
    {
        // Every window ends at once in this bundle. A segment is still given for each, with its
        // times and an empty text.
        Transcriber t = load(bundle({{"seed", 5}, {"eot_always", true}}));
        auto got = t.transcribe(samples, std::nullopt);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->segments.size(), 2u);
        EXPECT_EQ(got->segments[0].text, "");
        EXPECT_EQ(got->segments[1].text, "");
        EXPECT_EQ(got->segments[1].start, 30.0f);
        EXPECT_TRUE(got->language);  // detected once, kept for the second window
    }
    {
        // Four target positions leave no room to generate text after the prompt. The job still
        // succeeds and reports the hinted language.
        Transcriber t = load(bundle({{"seed", 6}, {"config", {{"max_target_positions", 4}}}}));
        auto got = t.transcribe(samples, std::string("en"));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->language, std::optional<std::string>("en"));
        for (const auto& s : got->segments) EXPECT_EQ(s.text, "");
    }
    Transcriber t = load(bundle({{"seed", 7}}));
    // Empty audio has no window, so there are no segments and nothing to detect a language from.
    // It counts as success, not as an error.
    auto none = t.transcribe({}, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->segments.empty());
    EXPECT_FALSE(none->language);
}

TEST_F(TranscriberTest, TextOfTokens) {
    auto files = testing::read_dir(bundle({{"seed", 8}}));
    // The ids are looked up in the bundle's own tokenizer, so the cases do not depend on how the
    // tool numbers its vocabulary.
    const json tok = json::parse(files["tokenizer.json"].begin(), files["tokenizer.json"].end());
    const auto vocab = tok["model"]["vocab"];
    auto id = [&](const char* piece) { return vocab[piece].get<std::uint32_t>(); };
    auto t = Transcriber::load(files);
    ASSERT_TRUE(t) << t.error();
    // The first added token and the last one serve as samples of ids that must leave no text
    // behind.
    const std::uint32_t eot = tok["added_tokens"][0]["id"], ts = tok["added_tokens"].back()["id"];
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string text;
    };
    // Pieces spell raw bytes as printable characters: Ġ is a space, Ċ a newline, and Ã© the bytes
    // C3 A9, which form é. A character may be split across tokens, so bytes must be joined before
    // UTF-8 is decoded. C3 alone becomes the replacement character. White space at both ends is
    // trimmed, which takes the leading space off " hello world".
    const Case cases[] = {
        {{id("Ġhello"), id("Ġworld")}, "hello world"},
        {{id("Ġhello"), ts, eot, 999999, id("Ġworld")}, "hello world"},  // added and unknown ids add nothing
        {{id("Ġcaf"), id("Ã©")}, "café"},
        {{id("ä¸Ń"), id("æĸĩ")}, "中文"},
        {{id("Ġhello"), id("Ã")}, "hello\uFFFD"},  // a lone lead byte
        {{id("Ċ"), id("ĠĠ"), id("Ġa"), id("Ċ")}, "a"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t->text_of(c.ids), c.text);
    const auto langs = t->language_tokens();
    // The size is asserted first because the checks below index the list. They also pin its order,
    // with en first and fr third.
    ASSERT_EQ(langs.size(), 3u);
    EXPECT_EQ(langs[0].first, "en");
    EXPECT_EQ(langs[2].first, "fr");
}

TEST(WhisperLanguage, NormalisesHints) {
    // Only the part before the first hyphen or underscore counts, lowercased, and it must be two
    // or three ASCII letters. So zh_Hant-TW gives zh and yue is kept, while english is too long
    // and -en has nothing before the hyphen. The two UTF-8 bytes of é have the right length but
    // are not ASCII letters.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {"en-US", "en"},       {"EN_us", "en"},        {"yue", "yue"},
        {"english", std::nullopt},    {"e", std::nullopt},   {"-en", std::nullopt},  {"e1", std::nullopt},
        {"é", std::nullopt},          {"", std::nullopt},    {"De", "de"},           {"zh_Hant-TW", "zh"},
    };
    for (const auto& [hint, code] : cases) EXPECT_EQ(whisper_language(hint), code) << hint.value_or("(none)");
}

TEST_F(TranscriberTest, LoadFailuresNameTheProblem) {
    const auto good = bundle({{"seed", 9}});
    const auto no_notimestamps = bundle({{"seed", 9}, {"drop_added", "<|notimestamps|>"}});
    auto text = [](const std::string& s) { return backends::FileBytes(s.begin(), s.end()); };
    // Starts from the valid config on disk each time and changes one thing, so the expected error
    // can come only from that edit.
    auto config_with = [&](const std::function<void(json&)>& edit) {
        json cfg = testing::read_json(good / "config.json");
        edit(cfg);
        return text(cfg.dump());
    };
    struct Case {
        const char* name;
        std::filesystem::path from;
        std::function<void(BundleFiles&)> edit;
        const char* error;
        // Set where the JSON parser words part of the message; the text is then searched for
        // instead of compared in full.
        bool partial = false;
    };
    // The first two rows remove two files each and so pin the order of the checks: config, then
    // tokenizer, then weights. The mel bin limit must stop 2^40 before it can size anything. The
    // last two configs are valid in themselves but disagree with the weights: 128 bins against a
    // stored 80, and a third decoder layer, index 2, that the bundle does not hold.
    const std::vector<Case> cases = {
        {"no config", good, [](BundleFiles& f) { f.erase("config.json"); f.erase("tokenizer.json"); },
         "bundle invalid: bundle lacks config.json"},
        {"no tokenizer", good, [](BundleFiles& f) { f.erase("tokenizer.json"); f.erase("model.safetensors"); },
         "bundle invalid: bundle lacks tokenizer.json"},
        {"no weights", good, [](BundleFiles& f) { f.erase("model.safetensors"); }, "bundle lacks model.safetensors"},
        {"no notimestamps", no_notimestamps, [](BundleFiles&) {}, "tokenizer lacks <|notimestamps|>"},
        {"tokenizer not an object", good, [&](BundleFiles& f) { f["tokenizer.json"] = text("[1, 2]"); },
         "tokenizer lacks <|startoftranscript|>"},
        {"tokenizer not JSON", good, [&](BundleFiles& f) { f["tokenizer.json"] = text("{"); }, "tokenizer.json: ", true},
        {"no d_model", good, [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c.erase("d_model"); }); },
         "config.json: missing field `d_model`"},
        {"key twice", good, [&](BundleFiles& f) { f["config.json"] = text(R"({"d_model": 1, "d_model": 1})"); },
         "config.json: duplicate field `d_model`"},
        {"suppress not ids", good,
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["suppress_tokens"] = {1, -1}; }); },
         "config.json: invalid type for `suppress_tokens`: expected a list of token ids"},
        {"no mel bins", good,
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["num_mel_bins"] = 0; }); },
         "config.json: num_mel_bins 0 is outside 1 to 1024"},
        {"huge mel bins", good,
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["num_mel_bins"] = 1ull << 40; }); },
         "config.json: num_mel_bins 1099511627776 is outside 1 to 1024"},
        {"128 mel bins", good,
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["num_mel_bins"] = 128; }); },
         "safetensors: tensor model.encoder.conv1.weight has shape [64, 80, 3], expected [64, 128, 3]"},
        {"extra layer", good,
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["decoder_layers"] = 3; }); },
         "safetensors: missing tensor model.decoder.layers.2.self_attn.q_proj.weight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy of the files, so removals and replacements do not carry
        // over to the next.
        auto files = testing::read_dir(c.from);
        c.edit(files);
        auto t = Transcriber::load(files);
        ASSERT_FALSE(t);
        if (c.partial) EXPECT_NE(t.error().find(c.error), std::string::npos) << t.error();
        else EXPECT_EQ(t.error(), c.error);
    }
}

TEST_F(TranscriberTest, IdsAndLengthsBeyondTheTablesFailTheJob) {
    const auto samples = testing::read_f32(audio({{"samples", 16015}, {"seed", 10}}));
    // Special tokens whose ids lie past a smaller embedding table.
    Transcriber small_vocab = load(bundle({{"seed", 10}, {"config", {{"vocab_size", 280}}}}));
    auto r = small_vocab.transcribe(samples, std::nullopt);
    ASSERT_FALSE(r);
    // Only the fixed part of the message is searched for, which leaves the offending id open.
    EXPECT_NE(r.error().find("is outside the embedding table of 280 rows"), std::string::npos) << r.error();
    // Fewer audio positions than a window's 1,500.
    Transcriber short_audio = load(bundle({{"seed", 11}, {"config", {{"max_source_positions", 1000}}}}));
    r = short_audio.transcribe(samples, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "audio of 1500 positions exceeds the 1000 audio position embeddings");
}

}  // namespace
}  // namespace backends
