// The built-in tensor runtime's two routes through the backend dispatch: a
// FLAC job gives the transcript document that the torch reference's segments
// give, and an embedding batch gives the reference's vectors.
#include <gtest/gtest.h>

#include "quor_build_settings.h"
#include "runner/backends/backends.h"
#include "test_support.h"

namespace backends {
namespace {

using nlohmann::json;

// Reads the whole parent folder to pick out one file. The path needs a folder part, because an
// empty parent path cannot be listed.
backends::FileBytes bytes_of(const std::filesystem::path& p) {
    auto files = testing::read_dir(p.parent_path());
    return files[p.filename().string()];
}

TEST(TensorRoutes, TranscriptionJobGivesTheReferenceDocument) {
    testing::TempDir dir;
    const auto b = dir.path() / "bundle";
    // These are stems without an extension. The .raw file feeds the reference and the .flac file
    // feeds the dispatch, so both sides hear the same audio.
    const auto speech = dir.path() / "speech", tone = dir.path() / "tone";
    // One run of the tool takes the three requests as a single JSON list: the bundle, the spoken
    // clip and the tone. The assertion stops the test here on failure, as what follows needs those
    // files.
    ASSERT_TRUE(testing::run_tool(
        "make_whisper.py",
        {json::array({{{"out", b.string()}, {"seed", 12}},
                      {{"audio", (speech.string() + ".raw")}, {"flac", (speech.string() + ".flac")},
                       {"speech", "a transcription job through the dispatch"}},
                      {{"audio", (tone.string() + ".raw")}, {"flac", (tone.string() + ".flac")}, {"samples", 480001}}})
             .dump()}));
    struct Case {
        std::filesystem::path audio;
        std::optional<std::string> hint;
    };
    // The cases cover a detected language, a hint with a region, and audio of 480001 samples. That
    // is one sample more than 30 seconds at 16000 per second, so it spills into a second window.
    const Case cases[] = {{speech, std::nullopt}, {speech, std::string("de-AT")}, {tone, std::nullopt}};
    // The index in each output name ties a reference result to its case in the loop below. A
    // missing hint is passed as JSON null.
    json jobs = json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        jobs.push_back({{"bundle", b.string()},
                        {"audio", cases[i].audio.string() + ".raw"},
                        {"language", cases[i].hint ? json(*cases[i].hint) : json(nullptr)},
                        {"out", (dir.path() / ("ref" + std::to_string(i))).string()}});
    ASSERT_TRUE(testing::run_tool("whisper_ref.py", {jobs.dump()}));

    // The model id must equal the one given to transcript_output below, or the byte comparison of
    // the documents would fail.
    const ModelFacts model{quor_build::tensor_runtime, "safetensors", "audio/flac;rate=16000;channels=1", "model-7"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(jobs[i].dump());
        const json ref = testing::read_json(dir.path() / ("ref" + std::to_string(i)));
        // Where two tokens score almost alike, rounding alone could change the choice. The margin
        // is checked first so that a text mismatch means a real difference.
        ASSERT_GT(ref["min_margin"].get<double>(), 1e-3) << "the reference's choice is too close to call";
        const auto samples = testing::read_f32(cases[i].audio.string() + ".raw");
        std::vector<Segment> segments;
        for (const auto& s : ref["segments"])
            segments.push_back({s["start"].get<float>(), s["end"].get<float>(), s["text"].get<std::string>()});
        const auto language = ref["language"].is_null() ? std::nullopt : std::optional(ref["language"].get<std::string>());
        // The expected document is built by transcript_output from the reference's segments. The
        // comparison therefore tests the recognised text, times and language, but not the document
        // format on its own.
        const BackendOutput want = transcript_output("model-7", language, segments, samples.size(), quor_build::tensor_backend);

        // The map is read anew for each case, so no case depends on what an earlier run left in
        // it.
        auto files = testing::read_dir(b);
        const auto flac = bytes_of(cases[i].audio.string() + ".flac");
        auto got = run_model(model, files, flac, cases[i].hint);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), std::string(want.bytes.begin(), want.bytes.end()));
        // At 16 samples per millisecond this is the audio's length in whole milliseconds: 480001
        // samples give 30000, the remainder being dropped.
        EXPECT_EQ(got->units, samples.size() / 16);
        EXPECT_EQ(got->backend, std::string(quor_build::tensor_runtime) + "-cpu");
        EXPECT_EQ(got->media_type, "application/vnd.quor.transcript.v1+json");
    }

    // A FLAC whose frame is damaged is refused as input, before the model is read.
    auto flac = bytes_of(speech.string() + ".flac");
    // XOR with a nonzero value is certain to change the byte, and the middle of the file lies well
    // past the start of the stream.
    flac[flac.size() / 2] ^= 0x5a;
    // No model can be loaded from an empty bundle, so an error of kind input shows that the audio
    // was examined first.
    BundleFiles none;
    auto bad = run_model(model, none, flac, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), BackendError::Kind::input) << bad.error().text();
}

TEST(TensorRoutes, EmbeddingJobGivesTheReferenceVectors) {
    testing::TempDir dir;
    // Plain ASCII, accented and Chinese text, and an empty string, which must still get a vector
    // of its own.
    const std::vector<std::string> texts = {"Hello, World!", "naïve café 中文", ""};
    testing::write_file(dir.path() / "texts.json", json(texts).dump());
    const auto b = dir.path() / "bundle";
    ASSERT_TRUE(testing::run_tool("make_bert.py", {json::array({{{"out", b.string()}, {"seed", 21}}}).dump()}));
    ASSERT_TRUE(testing::run_tool("bert_ref.py", {json::array({{{"bundle", b.string()},
                                                                 {"texts", (dir.path() / "texts.json").string()},
                                                                 {"out", (dir.path() / "ref.json").string()}}})
                                                      .dump()}));
    const json ref = testing::read_json(dir.path() / "ref.json");
    auto files = testing::read_dir(b);
    // The double braces make an object with one key, {"inputs": [...]}. The call below receives a
    // pointer into this string, so the string has to outlive it.
    const std::string batch = json{{"inputs", texts}}.dump();
    auto got = run_model({quor_build::tensor_runtime, "safetensors", "application/vnd.quor.embed-batch.v1+json", "m"},
                         files, {reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size()}, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    // Units are thousandths of a token here, so a batch of 7 tokens would report 7000.
    EXPECT_EQ(got->units, ref["tokens"].get<std::uint64_t>() * 1000);
    const json doc = json::parse(got->bytes.begin(), got->bytes.end());
    // The counts must agree before the loop indexes both sides by text. The vectors may differ by
    // 1e-5 per component, because two implementations round differently.
    ASSERT_EQ(doc["embeddings"].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = 0; j < doc["dim"].get<std::size_t>(); ++j)
            EXPECT_NEAR(doc["embeddings"][i][j].get<double>(), ref["vectors"][i][j].get<double>(), 1e-5);
}

}  // namespace
}  // namespace backends
