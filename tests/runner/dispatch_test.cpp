// Backend dispatch and the two output writers.
#include "runner/backends/backends.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/outputs.h"
#include "quor_build_settings.h"

namespace {

using backends::BackendError;
using backends::Route;

// The media type takes part in the choice of route: under the tensor runtime with safetensors,
// flac leads to transcription and batch to BERT embeddings.
const std::string flac = "audio/flac;rate=16000;channels=1";
const std::string batch = "application/vnd.quor.embed-batch.v1+json";
// The name comes from the build settings, so the tests follow whatever tensor runtime name the
// build is configured with.
const std::string tensor = quor_build::tensor_runtime;

std::string text_of(const backends::BackendOutput& o) { return std::string(o.bytes.begin(), o.bytes.end()); }

TEST(Dispatch, Routes) {
    struct Case {
        std::string runtime, format, input;
        Route route;
    };
    // Near misses stand beside the rows that work. "OnnxRuntime" differs from the first row only
    // in letter case and is unsupported, so runtime names match exactly. A known runtime with a
    // known format still fails when the input type does not fit, as onnxruntime with flac shows.
    const Case cases[] = {
        {"onnxruntime", "onnx", batch, Route::onnx_embeddings},
        {"onnxruntime", "onnx", flac, Route::unsupported},
        {"OnnxRuntime", "onnx", batch, Route::unsupported},
        {"onnxruntime", "safetensors", batch, Route::unsupported},
        {tensor, "safetensors", flac, Route::transcription},
        {tensor, "safetensors", batch, Route::bert_embeddings},
        {tensor, "gguf", batch, Route::unsupported},
        {tensor, "ct2", flac, Route::unsupported},
        {"other", "safetensors", batch, Route::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime + "/" + c.format + " " + c.input);
        EXPECT_EQ(backends::route({c.runtime, c.format, c.input, "m"}), c.route);
    }
}

quor::Result<backends::BackendOutput, BackendError> run(const std::string& runtime, const std::string& format,
                                                        const std::string& input_format, const std::string& input) {
    // The bundle stays empty, so a run that gets as far as loading a model must fail there. The
    // kind of error then tells how far the run came.
    backends::BundleFiles files;
    return backends::run_model({runtime, format, input_format, "m"}, files,
                               {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, std::nullopt);
}

TEST(Dispatch, UnsupportedCarriesRuntimeAndFormat) {
    // The input is empty as well, yet the error names the runtime and format: an unsupported
    // combination is refused before the input is judged.
    auto r = run("onnxruntime", "onnx", flac, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackendError::unsupported("onnxruntime", "onnx"));
    EXPECT_EQ(r.error().text(), "unsupported runtime onnxruntime (format onnx) in this build");
    EXPECT_EQ(r.error().format(), "onnx");
}

TEST(Dispatch, InputIsDecodedBeforeTheModelIsLoaded) {
    // The bundle has no files at all: a bad input still reads as rejected.
    auto bad = run(tensor, "safetensors", batch, R"({"inputs":[]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), BackendError::Kind::input);
    EXPECT_EQ(bad.error().text(), "input rejected: inputs count out of range");
    // The same empty bundle with a valid input gets past decoding and fails on the first file it
    // needs. Together with the case above this fixes the order of the two steps.
    auto missing = run(tensor, "safetensors", batch, R"({"inputs":["a"]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), BackendError::Kind::runtime);
    EXPECT_EQ(missing.error().text(), "runtime error: bundle invalid: bundle lacks config.json");
}

TEST(TranscriptOutput, UnitsAndDuration) {
    struct Case {
        std::uint64_t samples, units;
    };
    // Units are whole milliseconds of 16 kHz audio, rounded down: 16015 samples are 1000.94 ms and
    // give 1000, and 15 samples give 0. The longest case, 14400000 samples, is 15 minutes.
    for (const Case c : {Case{16000, 1000}, Case{16015, 1000}, Case{14400000, 900000}, Case{15, 0}, Case{0, 0}}) {
        EXPECT_EQ(backends::transcript_output("m", std::nullopt, {}, c.samples, "t-cpu").units, c.units) << c.samples;
    }
    // A segment of white space alone is dropped, which leaves an empty text and an empty array.
    // Without a language the key is left out, not written as null.
    const auto empty = backends::transcript_output("m", std::nullopt, {{0, 1, " \t\n"}}, 16000, "t-cpu");
    EXPECT_EQ(text_of(empty), R"({"model_id":"m","text":"","segments":[]})");
    EXPECT_EQ(empty.media_type, "application/vnd.quor.transcript.v1+json");
    EXPECT_EQ(empty.backend, "t-cpu");
}

TEST(TranscriptOutput, SegmentsAreNormalisedClampedAndRounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<backends::Segment> segments = {
        {0.5, 1.5, " hi\u00a0 there "},
        {0.2, 0.9, "back"},      // starts before the previous kept start
        {nan, 2.0, "nan start"},  // takes the previous kept start
        {1.0, inf, "inf end"},    // ends at its own start
        {1.2, 1.0, "  "},         // dropped, leaves the previous start alone
        {1.0004, 99.0, "late"},   // ends at the audio's end, start rounded
    };
    // 32010 samples last 2.000625 s, so units are 2000 and the end at 99.0 comes out as 2.0. The
    // dropped segment must not move the running start: if its 1.2 counted, "late" would start at
    // 1.2 and not at 1.0.
    const auto o = backends::transcript_output("m", std::string("en"), segments, 32010, "t-cpu");
    EXPECT_EQ(o.units, 2000u);
    EXPECT_EQ(text_of(o),
              R"({"model_id":"m","language":"en","text":"hi there back nan start inf end late","segments":[)"
              R"({"start_s":0.5,"end_s":1.5,"text":"hi there"},{"start_s":0.5,"end_s":0.9,"text":"back"},)"
              R"({"start_s":0.5,"end_s":2.0,"text":"nan start"},{"start_s":1.0,"end_s":1.0,"text":"inf end"},)"
              R"({"start_s":1.0,"end_s":2.0,"text":"late"}]})");
    // The document also goes through the protocol's own output check, so writer and checker must
    // agree on clamped and rounded times.
    const quor_proto::outputs::OutputExpectation expect{"m", std::nullopt, 2.001};
    EXPECT_TRUE(quor_proto::outputs::check_output(o.media_type, o.bytes, expect));
}

TEST(EmbedOutput, Document) {
    // Floats are written in their short form, 0.6 and not 0.6000000238, and a whole number loses
    // its fraction. The count 20480 comes back as 20480000 units, a factor of 1000.
    auto o = backends::embed_output("m", {{0.6f, 0.8f}, {1.0f, 0.0f}, {-0.25f, 1e-7f}}, 20480, "t-cpu");
    ASSERT_TRUE(o);
    EXPECT_EQ(text_of(*o), R"({"model_id":"m","dim":2,"embeddings":[[0.6,0.8],[1,0],[-0.25,1e-07]]})");
    EXPECT_EQ(o->units, 20480000u);
    EXPECT_EQ(o->media_type, "application/vnd.quor.embed-result.v1+json");
    auto read = quor_proto::outputs::EmbedResult::read(o->bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(static_cast<float>(read->embeddings[0][0]), 0.6f);  // reads back as the same float
    EXPECT_EQ(static_cast<float>(read->embeddings[2][1]), 1e-7f);

    // JSON has no NaN, so the writer puts null in its place and the call still succeeds.
    auto nan = backends::embed_output("m", {{std::nanf(""), 1.0f}}, 1, "t-cpu");
    ASSERT_TRUE(nan);
    EXPECT_EQ(text_of(*nan), R"({"model_id":"m","dim":2,"embeddings":[[null,1]]})");
}

TEST(EmbedOutput, DimensionRefusals) {
    // The three refusals are no vectors at all, a vector of dimension zero, and vectors whose
    // dimensions differ (384 and 383).
    const std::vector<std::vector<std::vector<float>>> cases = {
        {}, {{}}, {std::vector<float>(384, 0.1f), std::vector<float>(383, 0.1f)}};
    for (const auto& vectors : cases) {
        auto r = backends::embed_output("m", vectors, 1, "t-cpu");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "runtime error: output object invalid: embedding_dim");
    }
}

}  // namespace
