#include "runner/backends/onnx.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runner/accel/accel.h"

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
const std::vector<Ids> ids = {{2, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 3}, {2, 5, 3}, {2, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 3}};

std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<float> unit(std::vector<float> v) {
    float sum = 0;
    for (float x : v) sum += x * x;
    for (float& x : v) x /= std::max(std::sqrt(sum), 1e-12f);
    return v;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-5) << "component " << k;
}

class OnnxBackend : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto pack = accel::ort_pack();
        ASSERT_TRUE(pack);
        if (!ort::ready()) {
            auto up = accel::init_from_pack(QUOR_BINARY_DIR "/runner/ort-cpu", *pack);
            ASSERT_TRUE(up) << up.error().text();
        }
        dir_ = fs::temp_directory_path() / ("quor-onnx-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string cmd = "/usr/bin/python3 " QUOR_SOURCE_DIR "/tests/tools/make_onnx_embedders.py '" +
                                dir_.string() + "' '" + nlohmann::json(ids).dump() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(dir_ / "expected.json");
        expected_ = nlohmann::json::parse(in);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::vector<float> want(std::size_t i, const char* kind) { return expected_[i][kind].get<std::vector<float>>(); }
    static std::vector<std::uint8_t> graph(const std::string& variant) { return read(dir_ / variant / "model.onnx"); }

    static onnx::BundleFiles export_bundle(const std::string& variant) {
        return {{"model.onnx", graph(variant)}, {"tokenizer.json", text_bytes(tokenizer_json)}};
    }

    static inline fs::path dir_;
    static inline nlohmann::json expected_;
};

}  // namespace

TEST_F(OnnxBackend, ExportLayoutGivesFirstTokenUnitVectorsInRequestOrder) {
    for (const char* variant : {"typed", "untyped"}) {
        SCOPED_TRACE(variant);
        auto files = export_bundle(variant);
        auto r = onnx::embed_export(files, {long_a, short_b, long_c});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->backend, "onnxruntime-cpu");
        EXPECT_EQ(r->tokens, 27u);
        ASSERT_EQ(r->vectors.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) expect_near(r->vectors[i], unit(want(i, "first")));
    }
}

TEST_F(OnnxBackend, ExportLayoutTakesRowsOfAPooledGraph) {
    auto files = export_bundle("pooled");
    auto r = onnx::embed_export(files, {long_a, short_b, long_c});
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i = 0; i < 3; ++i) expect_near(r->vectors[i], unit(want(i, "mean")));
}

TEST_F(OnnxBackend, ExportLayoutHandsExternalWeightsOverInMemory) {
    onnx::BundleFiles files = {
        {"onnx/model.onnx", read(dir_ / "external/onnx/model.onnx")},
        {"onnx/model.onnx_data", read(dir_ / "external/onnx/model.onnx_data")},
        {"tokenizer.json", text_bytes(tokenizer_json)},
        {"tokenizer_config.json", text_bytes(R"({"model_max_length": 4, "pad_token": "[PAD]"})")},
    };
    auto r = onnx::embed_export(files, {short_b, long_a});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tokens, 7u);  // the configuration's limit cuts the long text to 4 ids
    expect_near(r->vectors[0], unit(want(1, "first")));
    expect_near(r->vectors[1], unit(want(0, "first")));  // same first token as the uncut text
    EXPECT_FALSE(files.contains("onnx/model.onnx_data"));  // moved out, not copied
}

TEST_F(OnnxBackend, ExportLayoutFailures) {
    struct Case {
        const char* name;
        onnx::BundleFiles files;
        std::string error;  // the message starts with this
    };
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
        auto files = c.files;
        auto r = onnx::embed_export(files, {long_a, short_b, long_c});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
}

TEST_F(OnnxBackend, RuntimeMessagesComeBackAsTheyAre) {
    auto broken = onnx::session(text_bytes("not a graph"), {});
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
    auto files = export_bundle("no_mask");  // the graph declares no attention_mask
    auto r = onnx::embed_export(files, {short_b});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("attention_mask"), std::string::npos) << r.error();
}

TEST_F(OnnxBackend, WordPieceBatchReducesByMeanOrFirstToken) {
    auto s = onnx::session(graph("typed"), {});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->backend, "onnxruntime-cpu");
    auto mean = onnx::run_wordpiece_batch(s->session, ids, 0, {.cls = false, .normalize = true});
    ASSERT_TRUE(mean) << mean.error();
    auto cls = onnx::run_wordpiece_batch(s->session, ids, 0, {.cls = true, .normalize = false});
    ASSERT_TRUE(cls) << cls.error();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        expect_near((*mean)[i], unit(want(i, "mean")));
        expect_near((*cls)[i], want(i, "first"));
    }
    auto pooled = onnx::session(graph("pooled"), {});
    ASSERT_TRUE(pooled);
    auto r = onnx::run_wordpiece_batch(pooled->session, ids, 0, {});  // [rows, width] is too small
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad output shape");
}
