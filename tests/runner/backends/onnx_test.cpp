/*
 * Runs the ONNX embedding backend on small generated graphs and compares its vectors with
 * reference values. The fixture brings ONNX Runtime up from the pack, then has a Python script
 * write the graph variants and expected.json into a temporary directory. Tests build in-memory
 * bundles from those graphs and pass them to the export layout (tokenizer.json, first-token
 * vectors) or the WordPiece layout (vocab.txt, mean unless pooling.json says otherwise). The
 * texts, their token ids and the rows of expected.json share one index, so the four must change
 * together.
 */
#include "runner/backends/onnx.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runner/accel/accel.h"
#include "tests/runner/backends/limit_sweep.h"

#include <pthread.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Ids = std::vector<std::uint32_t>;

namespace {

// A BERT-style tokenizer.json whose ids stay below the test graphs' 32 rows.
const std::string tokenizer_json = R"({
  "added_tokens": [{"id": 0, "content": "[PAD]", "special": true, "normalized": false},
                   {"id": 2, "content": "[CLS]", "special": true, "normalized": false},
                   {"id": 3, "content": "[SEP]", "special": true, "normalized": false}],
  "normalizer": {"type": "BertNormalizer", "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 2], "sep": ["[SEP]", 3]},
  "model": {"type": "WordPiece", "unk_token": "[UNK]",
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 5, "world": 6}}
})";

const std::string long_a = "hello world hello world hello world hello world hello world";  // 12 ids
const std::string short_b = "Hello";                                                        // 3 ids
const std::string long_c = "world hello world hello world hello world hello world hello";  // 12 ids
// These rows go to the script as they are, so both tokenizers must turn the texts into exactly
// these ids for the expected vectors to apply. Row 3 has no text of its own; it serves the test
// that limits texts to 4 ids.
const std::vector<Ids> ids = {{2, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 3}, {2, 5, 3}, {2, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 3},
                              {2, 5, 6, 3}};  // the last: the first text cut to 4 ids

// vocab.txt giving the same ids as the tokenizer.json above.
const std::string vocab_txt = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nhello\nworld\n";

// A file that can't be opened gives empty bytes rather than an error, so a missing variant shows
// up only later, when the backend rejects the graph.
backends::FileBytes read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

backends::FileBytes text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Scales to length 1: {3, 4} has the norm 5 and becomes {0.6, 0.8}. The floor of 1e-12 keeps an
// all-zero vector at zero instead of dividing by zero.
std::vector<float> unit(std::vector<float> v) {
    float sum = 0;
    for (float x : v) sum += x * x;
    for (float& x : v) x /= std::max(std::sqrt(sum), 1e-12f);
    return v;
}

// A size mismatch ends only this helper, before the loop can read past the shorter vector; the
// calling test is marked failed but runs on.
void expect_near(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-5) << "component " << k;
}

class OnnxBackend : public ::testing::Test {
protected:
    // Runs once for the whole suite. The runtime has to be up before any test makes a session, and
    // the graphs have to exist before graph() reads them.
    static void SetUpTestSuite() {
        auto pack = accel::ort_pack();
        ASSERT_TRUE(pack);
        // The runtime belongs to the process, so it is brought up only if nothing has done so
        // already.
        if (!ort::ready()) {
            auto up = accel::init_from_pack(QUOR_BINARY_DIR "/runner/ort-cpu", *pack);
            ASSERT_TRUE(up) << up.error().text();
        }
        // The process id keeps test processes running at the same time out of each other's
        // directory, which TearDownTestSuite removes whole.
        dir_ = fs::temp_directory_path() / ("quor-onnx-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The ids travel as one shell argument. Their JSON holds only digits, commas and brackets,
        // so single quotes are enough.
        const std::string cmd = "/usr/bin/python3 " QUOR_SOURCE_DIR "/tests/tools/make_onnx_embedders.py '" +
                                dir_.string() + "' '" + nlohmann::json(ids).dump() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(dir_ / "expected.json");
        expected_ = nlohmann::json::parse(in);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // i is a row of ids, and kind is "first" or "mean". The values are not normalised, so callers
    // wrap them in unit() where the backend is to return unit vectors.
    static std::vector<float> want(std::size_t i, const char* kind) { return expected_[i][kind].get<std::vector<float>>(); }
    static backends::FileBytes graph(const std::string& variant) { return read(dir_ / variant / "model.onnx"); }

    static backends::BundleFiles export_bundle(const std::string& variant) {
        return {{"model.onnx", graph(variant)}, {"tokenizer.json", text_bytes(tokenizer_json)}};
    }
    // Without a value for pooling the bundle has no pooling.json at all, which is how the tests
    // reach the backend's defaults.
    static backends::BundleFiles wordpiece_bundle(const std::string& variant, const std::optional<std::string>& pooling) {
        backends::BundleFiles files = {{"model.onnx", graph(variant)}, {"vocab.txt", text_bytes(vocab_txt)}};
        if (pooling) files["pooling.json"] = text_bytes(*pooling);
        return files;
    }

    static inline fs::path dir_;
    static inline nlohmann::json expected_;
};

}  // namespace

// An export-layout job (tokenizer.json) under data limits rising from the
// data in use: every limit ends in the vectors or in running out of memory,
// never in a wait for ever or in the end of the process. The small graph
// finds the limits at which the runtime's threads no longer all fit; the
// large one those at which the runtime's set-up runs out of memory.
TEST_F(OnnxBackend, ExportLayoutEndsInAnAnswerUnderEveryDataLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own mappings do not fit a data limit";
#endif
    struct Case {
        const char* variant;
        std::size_t step_bytes;
    };
    // The steps are 256 KiB for the small graph and 2 MiB for the large one.
    const Case cases[] = {{"typed", std::size_t{256} << 10}, {"large", std::size_t{2} << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        backends::BundleFiles bundle = export_bundle(c.variant);
        test_data_limit::expect_an_answer_under_every_limit(
            c.step_bytes, std::size_t{256} << 20,
            [&] {
                // Small stacks for new threads, the runtime's included, keep
                // the limits at which its threads no longer fit few.
                pthread_attr_t attr;
                // The default applies to threads created later without attributes of their own, so
                // it must be set before the job starts any. The exit code 2 ends the child at once
                // if the stack size can't be set.
                if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, std::size_t{256} << 10) != 0 ||
                    ::pthread_setattr_default_np(&attr) != 0)
                    std::_Exit(2);
                // The forked child's own copy of the bundle: taken over, not copied again.
                return std::move(bundle);
            },
            [](backends::BundleFiles& files) { return onnx::embed_export(files, {long_a, short_b, long_c}).ok(); });
    }
}

TEST_F(OnnxBackend, ExportLayoutGivesFirstTokenUnitVectorsInRequestOrder) {
    for (const char* variant : {"typed", "untyped"}) {
        SCOPED_TRACE(variant);
        auto files = export_bundle(variant);
        auto r = onnx::embed_export(files, {long_a, short_b, long_c});
        ASSERT_TRUE(r) << r.error();
        // 12 + 3 + 12 ids; padding the short text to the length of the long ones must not count.
        EXPECT_EQ(r->tokens, 27u);
        ASSERT_EQ(r->vectors.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) expect_near(r->vectors[i], unit(want(i, "first")));
    }
}

// This graph's output already has one row per text, so the backend has no token to pick and only
// normalises; hence the mean here, where the other export graphs give the first token.
TEST_F(OnnxBackend, ExportLayoutTakesRowsOfAPooledGraph) {
    auto files = export_bundle("pooled");
    auto r = onnx::embed_export(files, {long_a, short_b, long_c});
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i = 0; i < 3; ++i) expect_near(r->vectors[i], unit(want(i, "mean")));
}

TEST_F(OnnxBackend, ExportLayoutHandsExternalWeightsOverInMemory) {
    backends::BundleFiles files = {
        {"onnx/model.onnx", read(dir_ / "external/onnx/model.onnx")},
        {"onnx/model.onnx_data", read(dir_ / "external/onnx/model.onnx_data")},
        {"tokenizer.json", text_bytes(tokenizer_json)},
        {"tokenizer_config.json", text_bytes(R"({"model_max_length": 4, "pad_token": "[PAD]"})")},
    };
    auto r = onnx::embed_export(files, {short_b, long_a});
    ASSERT_TRUE(r) << r.error();
    // 3 ids for the short text and 4 for the cut one.
    EXPECT_EQ(r->tokens, 7u);  // the configuration's limit cuts the long text to 4 ids
    expect_near(r->vectors[0], unit(want(1, "first")));
    expect_near(r->vectors[1], unit(want(0, "first")));  // same first token as the uncut text
    EXPECT_FALSE(files.contains("onnx/model.onnx_data"));  // moved out, not copied
}

TEST_F(OnnxBackend, ExportLayoutFailures) {
    struct Case {
        const char* name;
        backends::BundleFiles files;
        std::string error;  // the message starts with this
    };
    // Several cases hold an empty graph yet expect a message about the bundle or the tokenizer, so
    // they also fix the order of the checks: those files are examined before the graph is loaded.
    const Case cases[] = {
        {"output with fewer rows", export_bundle("two_rows"), "embedding output has 2 rows for 3 inputs"},
        {"output of integers", export_bundle("ints"), "the first output of the graph is not a float tensor"},
        {"two graphs", {{"a.onnx", {}}, {"b.onnx", {}}, {"tokenizer.json", {}}},
         "the bundle must hold exactly one .onnx graph, found 2"},
        {"no tokenizer", {{"model.onnx", {}}}, "the bundle has no tokenizer.json"},
        {"broken tokenizer", {{"model.onnx", {}}, {"tokenizer.json", text_bytes("{")}}, "tokenizer.json: "},
        {"broken configuration", {{"model.onnx", {}}, {"tokenizer.json", text_bytes(tokenizer_json)}, {"tokenizer_config.json", {}}},
         "tokenizer_config.json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // embed_export takes entries out of the bundle it is given, and the cases are const, so
        // each run works on a copy.
        auto files = c.files;
        auto r = onnx::embed_export(files, {long_a, short_b, long_c});
        ASSERT_FALSE(r);
        // rfind from position 0 can match only at the start, which makes this a prefix test; the
        // parser's own wording after "tokenizer.json: " stays free.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
}

TEST_F(OnnxBackend, RuntimeMessagesComeBackAsTheyAre) {
    auto broken = onnx::session(text_bytes("not a graph"), {});
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
    // The session itself loads here; the failure comes from handing the graph an input it doesn't
    // declare, and the message must still name that input.
    auto files = export_bundle("no_mask");  // the graph declares no attention_mask
    auto r = onnx::embed_export(files, {short_b});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("attention_mask"), std::string::npos) << r.error();
}

TEST_F(OnnxBackend, WordPieceLayoutReducesAsPoolingSays) {
    struct Case {
        const char* name;
        const char* variant;
        std::optional<std::string> pooling;
        const char* kind;
        bool normalized;
    };
    // The variants differ in whether the graph takes type ids, and the backend must cope with
    // both. Only the "cls" case turns normalisation off, so its vectors are compared with the raw
    // values.
    const Case cases[] = {
        {"defaults, graph with type ids", "typed", std::nullopt, "mean", true},
        {"defaults, graph without type ids", "untyped", std::nullopt, "mean", true},
        {"first token, not normalised", "typed", R"({"mode": "cls", "normalize": false})", "first", false},
        {"unknown mode means the mean", "untyped", R"({"mode": "max"})", "mean", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto files = wordpiece_bundle(c.variant, c.pooling);
        auto r = onnx::embed_wordpiece(files, {long_a, short_b, long_c});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->tokens, 27u);
        for (std::size_t i = 0; i < 3; ++i)
            expect_near(r->vectors[i], c.normalized ? unit(want(i, c.kind)) : want(i, c.kind));
    }
}

TEST_F(OnnxBackend, WordPieceLayoutRunsBatchesInRequestOrder) {
    std::vector<std::string> texts;
    // 70 texts in a repeating long, short, long pattern: 24 of long_a (i = 0, 3, ... 69) and 23 of
    // each other. Neighbours differ in length and vector, so a result put back in the wrong place
    // shows.
    for (std::size_t i = 0; i < 70; ++i) texts.push_back(i % 3 == 0 ? long_a : i % 3 == 1 ? short_b : long_c);
    auto files = wordpiece_bundle("typed", R"({"max_len": 4})");
    auto r = onnx::embed_wordpiece(files, texts);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->vectors.size(), 70u);
    EXPECT_EQ(r->tokens, 24u * 4 + 23u * 3 + 23u * 4);  // long texts cut to 4 ids
    for (std::size_t i = 0; i < 70; ++i) {
        // long_c cut to 4 ids is [CLS] world hello [SEP]; its mean differs from long_a's.
        if (i % 3 == 1) expect_near(r->vectors[i], unit(want(1, "mean")));
        // Row 3 is long_a cut to 4 ids. No row holds long_c cut that way, so those vectors count
        // only towards the totals above.
        if (i % 3 == 0) expect_near(r->vectors[i], unit(want(3, "mean")));
    }
}

TEST_F(OnnxBackend, WordPieceLayoutFailures) {
    struct Case {
        const char* name;
        backends::BundleFiles files;
        std::string error;  // the message starts with this
    };
    auto bad_vocab = wordpiece_bundle("typed", std::nullopt);
    // "[PAD]" and its newline take bytes 0 to 5, which puts the invalid byte at offset 6, as the
    // message says.
    bad_vocab["vocab.txt"] = text_bytes("[PAD]\n\xff\n");
    auto no_unk = wordpiece_bundle("typed", std::nullopt);
    no_unk["vocab.txt"] = text_bytes("[PAD]\n[CLS]\n[SEP]\n");
    // The empty prefix of the pooling.json case accepts any message, because the text that matters
    // is not at its start; the check after the loop looks for it. The last case gives a graph
    // without a token axis to a layout that pools over tokens itself.
    const Case cases[] = {
        {"vocabulary not UTF-8", bad_vocab, "vocab.txt: invalid UTF-8 at byte 6"},
        {"vocabulary without [UNK]", no_unk, "vocab lacks [UNK]"},
        {"pooling.json of another kind", wordpiece_bundle("typed", "\"cls\""), ""},
        {"output of [rows, width]", wordpiece_bundle("pooled", std::nullopt), "bad output shape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = onnx::embed_wordpiece(c.files, {long_a, short_b});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
    auto r = onnx::embed_wordpiece(wordpiece_bundle("typed", "\"cls\""), {short_b});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("struct Pooling"), std::string::npos) << r.error();
}

// ONNX Runtime keeps its own copy of the graph: the bundle's bytes are
// dropped once the session exists (the buffer is really released, so a
// session still reading it would fail under the sanitizers), and a failed
// load leaves the files as they were.
TEST_F(OnnxBackend, GraphBytesAreDroppedOnceTheSessionExists) {
    auto files = wordpiece_bundle("typed", std::nullopt);
    auto model = onnx::load_wordpiece(files);
    ASSERT_TRUE(model) << model.error();
    EXPECT_FALSE(files.contains("model.onnx"));
    EXPECT_TRUE(files.contains("vocab.txt"));
    // Running twice on the same model shows that the session needs the dropped bytes neither for
    // its first run nor afterwards.
    for (int run = 0; run < 2; ++run) {
        auto r = onnx::embed_wordpiece(*model, {short_b});
        ASSERT_TRUE(r) << r.error();
        expect_near(r->vectors[0], unit(want(1, "mean")));
    }

    auto broken = wordpiece_bundle("typed", std::nullopt);
    broken["model.onnx"] = text_bytes("not a graph");
    ASSERT_FALSE(onnx::load_wordpiece(broken));
    EXPECT_EQ(broken.at("model.onnx"), text_bytes("not a graph"));

    auto exported = export_bundle("typed");
    auto ex = onnx::embed_export(exported, {short_b});
    ASSERT_TRUE(ex) << ex.error();
    expect_near(ex->vectors[0], unit(want(1, "first")));
    for (const auto& [path, bytes] : exported) EXPECT_EQ(path.find(".onnx"), std::string::npos) << path;
}

TEST_F(OnnxBackend, EmbedNeedsThePackAndChoosesTheLayout) {
    ::unsetenv("QUOR_ORT_PACK_DIR");
    // The fixture has already brought the runtime up, yet embed must still fail while the variable
    // is unset.
    auto files = export_bundle("typed");
    auto r = onnx::embed(files, {short_b});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no ONNX Runtime backend pack: onnxruntime jobs need the pinned pack");

    ::setenv("QUOR_ORT_PACK_DIR", QUOR_BINARY_DIR "/runner/ort-cpu", 1);
    // model.onnx and vocab.txt at the root: the WordPiece layout, even beside a tokenizer.json.
    auto both = wordpiece_bundle("typed", std::nullopt);
    // Success is possible only if this file is never parsed, which proves the choice of layout.
    both["tokenizer.json"] = text_bytes("not even JSON");
    auto wp = onnx::embed(both, {short_b});
    ASSERT_TRUE(wp) << wp.error();
    EXPECT_EQ(wp->backend, "onnxruntime-cpu");
    // The mean marks the WordPiece layout and the first token the export layout, so the vectors
    // themselves tell which path ran.
    expect_near(wp->embeddings.vectors[0], unit(want(1, "mean")));
    // A graph named Model.onnx: the export layout, which then reads tokenizer.json.
    backends::BundleFiles other = {{"Model.onnx", graph("typed")}, {"vocab.txt", text_bytes(vocab_txt)},
                                   {"tokenizer.json", text_bytes(tokenizer_json)}};
    auto ex = onnx::embed(other, {short_b});
    ASSERT_TRUE(ex) << ex.error();
    expect_near(ex->embeddings.vectors[0], unit(want(1, "first")));
}

// The runtime pack is checked, loaded and run inside the runner's confinement.
TEST_F(OnnxBackend, RunsUnderTheRunnersConfinement) {
    const auto bundle = dir_ / "confined";
    fs::create_directories(bundle);
    fs::copy_file(dir_ / "typed" / "model.onnx", bundle / "model.onnx");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child process reads it.
    std::ofstream(bundle / "tokenizer.json") << tokenizer_json;
    // The variable is set for the child alone, and 2>&1 joins its error output to the pipe, so
    // that both the confinement report and the result can be searched in one string.
    const std::string cmd = "QUOR_ORT_PACK_DIR='" QUOR_BINARY_DIR "/runner/ort-cpu' " QUOR_ONNX_CONFINED " '" +
                            bundle.string() + "' Hello 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the wait status, which is zero only if the command exited normally with code 0.
    const int status = ::pclose(p);
    EXPECT_NE(out.find("landlock FullyEnforced seccomp 1"), std::string::npos) << out;
    ASSERT_EQ(status, 0) << out;
    const auto want_first = unit(want(1, "first"));
    char expected[64];
    // Only the first component is compared, as text to six decimals. "Hello" is the text of row 1,
    // and the bundle has a tokenizer.json, so the expected value is the first-token vector.
    std::snprintf(expected, sizeof expected, "ok 1 8 %.6f", want_first[0]);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}
