// The BERT embedder against the torch reference of tests/tools/bert_ref.py,
// on small random-weight bundles made by tests/tools/make_bert.py.
#include "runner/backends/embedder.h"

#include <cmath>

#include <gtest/gtest.h>

#include "runner/backends/pool.h"
#include "test_support.h"

namespace backends {
namespace {

using nlohmann::json;
using testing::TempDir;

// A long text: far more words than the 64 positions of the small models.
std::string long_text() {
    std::string s;
    // One pass in three, beginning with the first, adds the punctuated greeting and the other two
    // add "quick brown ", so 120 passes give 240 words plus 80 punctuation marks.
    for (int i = 0; i < 120; ++i) s += (i % 3 ? "quick brown " : "hello, world! ");
    return s;
}

// Tests index into this list, so its order matters: entry 5 must stay the long text, and entries 1
// and 32 must stay equal. New texts belong after the literals' existing positions, and the total
// must remain 33.
std::vector<std::string> reference_texts() {
    std::vector<std::string> t = {
        "",
        "Hello, World!",
        "naïve café",
        "中文日本 한국어",
        "the quick brown fox jumped, unable",
        long_text(),
        "ΟΔΟΣ σοφός",
        "emoji 😀 inside\u200bword",
        "tab\tnew\nline\x01 ctrl",
        "tokenizer embedding",
    };
    // 33 texts make two batches; the last repeats the second in a batch of its own.
    for (int i = 0; t.size() < 32; ++i) t.push_back(std::string("the fox ") + std::to_string(i) + " jumps");
    // The ten literals and the 22 numbered fox sentences fill indices 0 to 31, which makes this
    // entry index 32, the first one past a batch of 32.
    t.push_back("Hello, World!");
    return t;
}

// One generated model: its directory under the fixture's dir_ and the parsed reference output,
// whose file is already deleted when make() returns.
struct Made {
    std::filesystem::path bundle;
    json reference;
};

// Tests call make() to get bundles with reference results, embed() to run the code under test on a
// bundle, and expect_matches() to compare the two. Tests of loading read the bundle's files
// themselves and change them in memory, so one bundle on disk serves many cases.
class EmbedderTest : public ::testing::Test {
protected:
    // Makes one bundle for each model description and runs the reference over texts for each.
    std::vector<Made> make(const std::vector<json>& specs, const std::vector<std::string>& texts) {
        // Jobs for all models are collected first, so each Python tool is started once per make()
        // call and not once per model.
        json make_jobs = json::array(), ref_jobs = json::array();
        // The name uses the counter before the loop advances it. A first call with two specs
        // writes texts0.json, b0 and b1; the next call starts at texts2.json and b2, so earlier
        // files are not overwritten.
        const auto texts_file = dir_.path() / ("texts" + std::to_string(counter_) + ".json");
        testing::write_file(texts_file, json(texts).dump());
        std::vector<Made> out;
        for (const auto& spec : specs) {
            const auto bundle = dir_.path() / ("b" + std::to_string(counter_++));
            json job = spec;
            job["out"] = bundle.string();
            make_jobs.push_back(job);
            ref_jobs.push_back({{"bundle", bundle.string()},
                                {"texts", texts_file.string()},
                                {"out", (bundle / "reference.json").string()}});
            // The reference stays null here, because the tools have not run yet; the last loop
            // fills it in.
            out.push_back({bundle, {}});
        }
        // The order is fixed: the reference tool reads the bundles that this step writes. These
        // are EXPECT checks because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(testing::run_tool("make_bert.py", {make_jobs.dump()}));
        EXPECT_TRUE(testing::run_tool("bert_ref.py", {ref_jobs.dump()}));
        for (auto& m : out) {
            m.reference = testing::read_json(m.bundle / "reference.json");
            // The reference was written inside the bundle directory. Removing it keeps it out of
            // the file map that later read_dir() calls hand to Embedder::load.
            std::filesystem::remove(m.bundle / "reference.json");
        }
        return out;
    }

    // Loads a fresh embedder for every call. On failure it records the error and returns empty
    // Embeddings, so the caller carries on and must check the size before indexing.
    static Embeddings embed(const std::filesystem::path& bundle, const std::vector<std::string>& texts) {
        // A mutable local map, because load() takes the weights entry out of it; a map that has
        // been through a load cannot serve a second one.
        auto files = testing::read_dir(bundle);
        auto e = Embedder::load(files);
        // The error is read only on the failing branch, since a successful result holds none.
        EXPECT_TRUE(e) << (e ? "" : e.error());
        if (!e) return {};
        EXPECT_EQ(files.count("model.safetensors"), 0u) << "the weights file is moved out of the bundle";
        auto r = e->embed(texts);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? std::move(r).value() : Embeddings{};
    }

    // A failed ASSERT leaves this helper but not the test that called it. Code after the call
    // still runs and needs its own size checks before it indexes vectors.
    static void expect_matches(const Embeddings& got, const json& ref, float tol) {
        ASSERT_EQ(got.vectors.size(), ref["vectors"].size());
        // The token count is one total over all the texts of the call, not a count per text.
        EXPECT_EQ(got.tokens, ref["tokens"].get<std::uint64_t>());
        for (std::size_t i = 0; i < got.vectors.size(); ++i) {
            SCOPED_TRACE("text " + std::to_string(i));
            const auto want = ref["vectors"][i].get<std::vector<float>>();
            ASSERT_EQ(got.vectors[i].size(), want.size());
            // The tolerance is absolute per component, and the first component outside it ends the
            // comparison, with its index in the message.
            for (std::size_t j = 0; j < want.size(); ++j) ASSERT_NEAR(got.vectors[i][j], want[j], tol) << j;
        }
    }

    TempDir dir_;
    // Numbers both text files and bundles; it grows by one per bundle, across all make() calls of
    // a test.
    int counter_ = 0;
};

TEST_F(EmbedderTest, MatchesTheReferenceAcrossTwoBatches) {
    const auto texts = reference_texts();
    // Pins the batch layout the test relies on: 32 texts in the first batch and one in the second.
    ASSERT_EQ(texts.size(), 33u);
    const auto made = make({json{{"seed", 3}}}, texts);
    const Embeddings got = embed(made[0].bundle, texts);
    expect_matches(got, made[0].reference, 1e-5f);
    // The long text is cut at the 64 positions of the model.
    EXPECT_EQ(made[0].reference["ids"][5].size(), 64u);
    // The same text alone in the second batch gives the vector it got among 31 others.
    ASSERT_EQ(got.vectors.size(), 33u);
    // Tighter than the 1e-5 allowed against the reference, yet short of bit equality, as the two
    // copies are computed in batches of different make-up.
    for (std::size_t j = 0; j < got.vectors[1].size(); ++j) EXPECT_NEAR(got.vectors[32][j], got.vectors[1][j], 1e-6f);
    for (const auto& v : got.vectors) {
        // Summing in double keeps the check's own rounding far below the 1e-5 tolerance on the
        // length.
        double sq = 0;
        for (float x : v) sq += double(x) * x;
        EXPECT_NEAR(std::sqrt(sq), 1.0, 1e-5);
    }
}

TEST_F(EmbedderTest, SettingsVariantsMatchTheReference) {
    // The pooling values are JSON text held in strings, not nested JSON, so a spec can give
    // pooling.json in either its object or its array form.
    const std::vector<json> specs = {
        {{"seed", 4}, {"pooling", R"({"mode":"cls"})"}},
        {{"seed", 5}, {"pooling", R"(["mean", false])"}},
        {{"seed", 6}, {"pooling", R"({"lowercase":false,"max_len":8})"}},
        {{"seed", 7}, {"pooling", R"({"mode":"CLS"})"}, {"config", {{"hidden_act", "geluapproximate"}}}},
        {{"seed", 8}, {"prefix", "bert."}, {"config", {{"hidden_act", "relu"}, {"layer_norm_eps", 1e-5}}}},
        // A width that is no multiple of the products' panels: query, key and value run apart.
        {{"seed", 14}, {"config", {{"hidden_size", 24}, {"intermediate_size", 40}}}},
        // Tensors the encoder does not read are ignored: a layer past num_hidden_layers, a head, a stray name.
        {{"seed", 13},
         {"extra", {"encoder.layer.2.attention.self.query.weight", "lm_head.decoder.weight", "zzz"}}},
    };
    // Chosen to make the settings visible: capitals and an accent for lowercase, a text well over
    // the limit for max_len 8, and an empty text.
    const std::vector<std::string> texts = {"Hello, World!", "naïve Hello world", long_text(), ""};
    const auto made = make(specs, texts);
    // make() keeps the order of its specs, so made[i] belongs to specs[i] and the trace shows the
    // right description.
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(specs[i].dump());
        expect_matches(embed(made[i].bundle, texts), made[i].reference, 1e-5f);
    }
}

TEST_F(EmbedderTest, VectorsDoNotDependOnTheThreadCount) {
    // Each thread count cuts the batches into other slices and runs them on
    // other threads in another order; every vector stays the same to the bit.
    const auto texts = reference_texts();
    const auto made = make({json{{"seed", 3}}}, texts);
    auto files = testing::read_dir(made[0].bundle);
    // One embedder serves all the thread counts, so the thread count is the one thing that differs
    // between runs.
    auto e = Embedder::load(files);
    ASSERT_TRUE(e) << e.error();
    // The count lives outside the fixture and would carry over into later tests, so it is saved
    // here and put back at the end.
    const int before = tensor::threads();
    std::vector<std::vector<float>> first;
    for (int t : {1, 2, 3, 8}) {
        SCOPED_TRACE(t);
        tensor::set_threads(t);
        auto r = e->embed(texts);
        ASSERT_TRUE(r) << r.error();
        // The run with one thread becomes the baseline. Later runs are compared with exact float
        // equality, with no tolerance.
        if (first.empty()) first = r->vectors;
        else EXPECT_EQ(r->vectors, first);
    }
    tensor::set_threads(before);
}

TEST_F(EmbedderTest, HalfPrecisionWeightsEqualTheirExactUpcast) {
    const std::vector<std::string> texts = {"Hello, World!", long_text(), "中文"};
    for (const char* dtype : {"F16", "BF16"}) {
        SCOPED_TRACE(dtype);
        // Both models share the seed: the first stores its weights in the half type, the second
        // stores the same rounded values widened to single precision.
        const auto made = make({json{{"seed", 9}, {"dtype", dtype}}, json{{"seed", 9}, {"upcast_from", dtype}}}, texts);
        const Embeddings half = embed(made[0].bundle, texts), upcast = embed(made[1].bundle, texts);
        // Exact equality is the right demand, because every finite F16 or BF16 value is
        // representable in single precision, so widening loses nothing.
        EXPECT_EQ(half.vectors, upcast.vectors);
        expect_matches(half, made[0].reference, 1e-5f);
    }
}

TEST_F(EmbedderTest, EmptyTextsGiveClsAndSepOnly) {
    const auto made = make({json{{"seed", 10}}}, {});
    const Embeddings got = embed(made[0].bundle, {"", "", ""});
    EXPECT_EQ(got.vectors.size(), 3u);
    // Three empty texts at two special tokens each give 6.
    EXPECT_EQ(got.tokens, 6u);
    // An empty list is a valid request: embed() must succeed and return no vectors.
    EXPECT_EQ(embed(made[0].bundle, {}).vectors.size(), 0u);
}

TEST_F(EmbedderTest, PoolingSettingsAndTokenizerLimit) {
    // 512 positions put the model's limit above the default max_len of 256. The default therefore
    // shows unchanged, while a request for 1000 is cut to 512; requests for 0 and 1 rise to 2, the
    // room [CLS] and [SEP] need.
    const auto made = make({json{{"seed", 11}, {"config", {{"max_position_embeddings", 512}}}}}, {});
    struct Case {
        const char* pooling;  // nullptr: no pooling.json
        const char* mode;
        bool normalize, lowercase;
        std::size_t max_len;
    };
    const Case cases[] = {
        {nullptr, "mean", true, true, 256},
        {"{}", "mean", true, true, 256},
        {"[]", "mean", true, true, 256},
        {R"(["cls", false, false, 7])", "cls", false, false, 7},
        {R"({"max_len": 1000, "extra": 1})", "mean", true, true, 512},
        {R"({"max_len": 0})", "mean", true, true, 2},
        {R"({"max_len": 1})", "mean", true, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pooling ? c.pooling : "(none)");
        auto files = testing::read_dir(made[0].bundle);
        // Drops any pooling.json the bundle came with, so the nullptr case really loads without
        // one.
        files.erase("pooling.json");
        // The range ends at strlen, which leaves the terminating zero out of the file's bytes.
        if (c.pooling) files["pooling.json"] = backends::FileBytes(c.pooling, c.pooling + strlen(c.pooling));
        auto e = Embedder::load(files);
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->pooling().mode, c.mode);
        EXPECT_EQ(e->pooling().normalize, c.normalize);
        EXPECT_EQ(e->tokenizer().lowercase(), c.lowercase);
        EXPECT_EQ(e->tokenizer().max_len(), c.max_len);
    }
}

TEST_F(EmbedderTest, LoadFailuresNameTheProblem) {
    const auto made = make({json{{"seed", 12}}}, {});
    auto text = [](const std::string& s) { return backends::FileBytes(s.begin(), s.end()); };
    // Starts from the config on disk every time, so an edit made for one case cannot leak into
    // another.
    auto config_with = [&](const std::function<void(json&)>& edit) {
        json cfg = testing::read_json(made[0].bundle / "config.json");
        edit(cfg);
        return text(cfg.dump());
    };
    struct Case {
        const char* name;
        std::function<void(BundleFiles&)> edit;
        const char* error;  // the whole text, or a part of it when partial is set
        bool partial;
    };
    // Cases with two files missing pin the order of the checks: config.json is reported before
    // vocab.txt, and vocab.txt before the weights. The repeated key is written as raw text because
    // a json object cannot hold the same key twice. The size 32.0 is a whole number but is still
    // dumped as a float, and must be refused. Size mismatches arise from editing the config alone:
    // the stored weight keeps 64 rows while the config asks for 65.
    const std::vector<Case> cases = {
        {"no config.json", [](BundleFiles& f) { f.erase("config.json"); f.erase("vocab.txt"); },
         "bundle invalid: bundle lacks config.json", false},
        {"no vocab.txt nor weights", [](BundleFiles& f) { f.erase("vocab.txt"); f.erase("model.safetensors"); },
         "bundle invalid: bundle lacks vocab.txt", false},
        {"no weights", [](BundleFiles& f) { f.erase("model.safetensors"); }, "bundle lacks model.safetensors", false},
        {"no initializer_range",
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c.erase("initializer_range"); }); },
         "config.json: missing field `initializer_range`", false},
        {"no hidden_dropout_prob",
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c.erase("hidden_dropout_prob"); }); },
         "config.json: missing field `hidden_dropout_prob`", false},
        {"gelu_new", [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["hidden_act"] = "gelu_new"; }); },
         "gelu_new", true},
        {"relative positions",
         [&](BundleFiles& f) {
             f["config.json"] = config_with([](json& c) { c["position_embedding_type"] = "relative_key"; });
         },
         "relative_key", true},
        {"key twice", [&](BundleFiles& f) { f["config.json"] = text(R"({"vocab_size": 3, "vocab_size": 3})"); },
         "config.json: duplicate field `vocab_size`", false},
        {"text after the value", [&](BundleFiles& f) { f["config.json"] = text("{} {}"); }, "config.json: ", true},
        {"float size", [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["hidden_size"] = 32.0; }); },
         "config.json: invalid type for `hidden_size`: expected an unsigned integer", false},
        {"pooling string", [&](BundleFiles& f) { f["pooling.json"] = text(R"("cls")"); }, "struct Pooling", true},
        {"pooling five values", [&](BundleFiles& f) { f["pooling.json"] = text(R"(["cls",true,true,8,1])"); },
         "struct Pooling", true},
        {"vocab lacks [UNK]", [&](BundleFiles& f) { f["vocab.txt"] = text("[CLS]\n[SEP]\n[PAD]\n"); }, "vocab lacks [UNK]",
         false},
        {"vocab not UTF-8", [&](BundleFiles& f) { f["vocab.txt"] = text("[CLS]\n\xff\n"); }, "vocab.txt: invalid UTF-8", true},
        {"hidden size off",
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["intermediate_size"] = 65; }); },
         "safetensors: tensor encoder.layer.0.intermediate.dense.weight has shape [64, 32], expected [65, 32]", false},
        {"more layers than stored",
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["num_hidden_layers"] = 3; }); },
         "safetensors: missing tensor encoder.layer.2.attention.self.query.weight", false},
        {"heads do not divide",
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["num_attention_heads"] = 5; }); },
         "not a positive multiple", true},
        {"huge vocab_size",
         [&](BundleFiles& f) { f["config.json"] = config_with([](json& c) { c["vocab_size"] = UINT64_MAX; }); },
         "safetensors: tensor embeddings.word_embeddings.weight has shape", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for every case, since both the edit and the load change the map.
        auto files = testing::read_dir(made[0].bundle);
        c.edit(files);
        auto e = Embedder::load(files);
        ASSERT_FALSE(e);
        // Partial cases look for a fragment, for messages whose remaining wording the test does
        // not fix; the others must match in full.
        if (c.partial)
            EXPECT_NE(e.error().find(c.error), std::string::npos) << e.error();
        else
            EXPECT_EQ(e.error(), c.error);
    }
}

TEST_F(EmbedderTest, IdsBeyondTheWeightTablesFailTheJob) {
    const auto made = make({json{{"seed", 13}}}, {});
    auto files = testing::read_dir(made[0].bundle);
    // A vocabulary line past the embedding table's rows.
    const std::string extra = "zzzz\n";
    // The added line gets an id with no row in the embedding table. Loading still succeeds, so the
    // mismatch shows up only when a text uses that word.
    files["vocab.txt"].insert(files["vocab.txt"].end(), extra.begin(), extra.end());
    auto e = Embedder::load(files);
    ASSERT_TRUE(e) << e.error();
    // The same embedder still handles texts whose ids all lie inside the table.
    EXPECT_TRUE(e->embed({"hello"}));
    // One bad id fails the whole call: "hello" is valid but gets no vector either.
    auto r = e->embed({"hello", "zzzz"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is outside the embedding table of"), std::string::npos) << r.error();

    // A model without token types.
    auto files2 = testing::read_dir(made[0].bundle);
    json cfg = testing::read_json(made[0].bundle / "config.json");
    // Changes the config alone; the weights keep their token type table, so this mismatch is
    // caught by load() and not by embed().
    cfg["type_vocab_size"] = 0;
    const std::string c = cfg.dump();
    files2["config.json"].assign(c.begin(), c.end());
    auto e2 = Embedder::load(files2);
    ASSERT_FALSE(e2);  // the stored table has two rows: a shape mismatch
    EXPECT_NE(e2.error().find("token_type_embeddings"), std::string::npos) << e2.error();
}

}  // namespace
}  // namespace backends
