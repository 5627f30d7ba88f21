// The ONNX backend's WordPiece layout on the BERT reference exported with
// torch.onnx.export: the same weights as a BERT bundle, run by ONNX Runtime
// in padded batches, must give the torch reference's vectors (each text run
// alone, without padding).
#include <gtest/gtest.h>

#include "runner/accel/accel.h"
#include "runner/backends/onnx.h"
#include "tests/runner/backends/test_support.h"

namespace {

using nlohmann::json;
namespace t = backends::testing;

// Texts of very different lengths, one of them empty and one of 26 single letters, so that a batch
// mixing them needs padding. Accents, capitals, CJK, Greek and punctuation exercise the text
// splitting as well.
const std::vector<std::string> corpus = {
    "hello world", "The quick brown fox jumps", "naïve café", "中文 日本 한", "unable tokenizer embedding",
    "", "σοδς", "Hello, World! 123", "a b c d e f g h i j k l m n o p q r s t u v w x y z", "jumping foxes",
};

// Does nothing when the runtime is already up, so any test may call it first. It returns void
// because ASSERT_TRUE leaves the function with a plain return.
void bring_up_runtime() {
    if (ort::ready()) return;
    auto up = accel::init_from_pack(QUOR_BINARY_DIR "/runner/ort-cpu", *accel::ort_pack());
    ASSERT_TRUE(up) << up.error().text();
}

}  // namespace

TEST(OnnxBert, ExportedReferenceMatchesTorch) {
    bring_up_runtime();
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i) texts.insert(texts.end(), corpus.begin(), corpus.end());  // 40: two batches
    t::TempDir dir;
    const auto texts_file = dir.path() / "texts.json";
    t::write_file(texts_file, json(texts).dump());
    struct Case {
        const char* name;
        std::optional<std::string> pooling;
    };
    // Without a value the job carries no "pooling" key and make_bert.py applies its default. A
    // value is passed on as a JSON string holding this text, not as a nested object.
    const Case cases[] = {{"mean, normalised", std::nullopt},
                          {"first token, raw, no lower-casing", R"({"mode": "cls", "normalize": false, "lowercase": false})"}};
    json make_jobs = json::array(), ref_jobs = json::array();
    // The index ties a case's files together: case 1 uses bert1, ref1.json and onnx1, with seed 8.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto bert = dir.path() / ("bert" + std::to_string(i));
        json job = {{"out", bert.string()}, {"seed", 7 + i}};
        if (cases[i].pooling) job["pooling"] = *cases[i].pooling;
        make_jobs.push_back(job);
        ref_jobs.push_back({{"bundle", bert.string()}, {"texts", texts_file.string()},
                            {"out", (dir.path() / ("ref" + std::to_string(i) + ".json")).string()}});
    }
    // The order matters: bert_ref.py reads the bundles that make_bert.py writes, and the export
    // below starts from the same folders, so both sides share their weights.
    ASSERT_TRUE(t::run_tool("make_bert.py", {make_jobs.dump()}));
    ASSERT_TRUE(t::run_tool("bert_ref.py", {ref_jobs.dump()}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto bundle = dir.path() / ("onnx" + std::to_string(i));
        ASSERT_TRUE(t::run_tool("export_bert_onnx.py", {(dir.path() / ("bert" + std::to_string(i))).string(), bundle.string()}));
        const json ref = t::read_json(dir.path() / ("ref" + std::to_string(i) + ".json"));
        auto files = t::read_dir(bundle);
        auto r = onnx::embed_wordpiece(files, texts);
        ASSERT_TRUE(r) << r.error();
        // The token total covers all 40 texts, repeats included.
        EXPECT_EQ(r->tokens, ref["tokens"].get<std::uint64_t>());
        ASSERT_EQ(r->vectors.size(), texts.size());
        // Vectors are matched by position, so a result returned out of input order fails here: k =
        // 12 must be corpus[2] again.
        for (std::size_t k = 0; k < texts.size(); ++k) {
            const auto want = ref["vectors"][k].get<std::vector<float>>();
            ASSERT_EQ(r->vectors[k].size(), want.size());
            for (std::size_t c = 0; c < want.size(); ++c)
                ASSERT_NEAR(r->vectors[k][c], want[c], 1e-5) << "text " << k << " component " << c;
        }
    }
}
