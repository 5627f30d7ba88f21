/*
 * Runs a model on raw input bytes and builds the finished output document with its media type,
 * backend name and unit count. run() takes the facts from the bundle's manifest; run_model() asks
 * route() which path fits and calls one of three runners. Each runner parses the input before it
 * loads or uses the model, so bad input is reported as such and not as a model failure. The
 * runners then hand plain vectors or segments to embed_output() or transcript_output(), which
 * check or adjust the values and write the JSON.
 */
#include "runner/backends/backends.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "proto/outputs.h"
#include "quor_build_settings.h"
#include "runner/backends/embedder.h"
#include "runner/backends/onnx.h"
#include "runner/backends/transcriber.h"

namespace backends {
namespace {

namespace outputs = quor_proto::outputs;

constexpr std::uint64_t samples_per_ms = 16;  // 16 kHz audio

double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// A runtime text that differs only in letter case is another runtime.
bool is_tensor_runtime(std::string_view runtime) { return runtime == quor_build::tensor_runtime; }

// The document's text form of one value: the shortest decimal that reads
// back as the same 32-bit float, or null.
void append_value(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest form of a float needs at most about 15 characters, as in -1.17549435e-38, so 32
    // bytes suffice and the error code is not read. to_chars() adds no NUL, hence the append by
    // range.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// The texts of an embedding batch, or why it was refused.
quor::Result<std::vector<std::string>, BackendError> batch_texts(std::span<const std::uint8_t> input) {
    auto texts = input::parse_embed_batch(input);
    if (!texts) return BackendError::input(std::move(texts).error());
    return std::move(*texts);
}

quor::Result<BackendOutput, BackendError> run_onnx(const ModelFacts& model, BundleFiles& files,
                                                   std::span<const std::uint8_t> input) {
    const auto texts = QUOR_TRY(batch_texts(input));
    auto embedded = onnx::embed(files, texts);
    // The start of the text is the only sign that the bundle, not the run, is at fault. The kind
    // changes the wording: text() shows a bundle error as it is but puts "runtime error: " before
    // a runtime one.
    if (!embedded && embedded.error().starts_with(onnx::bundle_invalid))
        return BackendError::bundle(std::move(embedded).error());
    if (!embedded) return BackendError::runtime(std::move(embedded).error());
    return embed_output(model.model_id, embedded->embeddings.vectors, embedded->embeddings.tokens,
                        std::move(embedded->backend));
}

quor::Result<BackendOutput, BackendError> run_bert(const ModelFacts& model, BundleFiles& files,
                                                   std::span<const std::uint8_t> input) {
    const auto texts = QUOR_TRY(batch_texts(input));
    auto embedder = Embedder::load(files);
    if (!embedder) return BackendError::runtime(std::move(embedder).error());
    auto embeddings = embedder->embed(texts);
    if (!embeddings) return BackendError::runtime(std::move(embeddings).error());
    return embed_output(model.model_id, embeddings->vectors, embeddings->tokens, Embedder::backend());
}

quor::Result<BackendOutput, BackendError> run_transcription(const ModelFacts& model, BundleFiles& files,
                                                            std::span<const std::uint8_t> input,
                                                            const std::optional<std::string>& language) {
    auto samples = input::decode_flac(input);
    if (!samples) return BackendError::input(std::move(samples).error());
    auto t = transcriber::Transcriber::load(files);
    if (!t) return BackendError::runtime(std::move(t).error());
    auto result = t->transcribe(*samples, transcriber::whisper_language(language));
    if (!result) return BackendError::runtime(std::move(result).error());
    std::vector<Segment> segments;
    for (auto& s : result->segments) segments.push_back({s.start, s.end, std::move(s.text)});
    return transcript_output(model.model_id, result->language, segments, samples->size(),
                             transcriber::Transcriber::backend());
}

}  // namespace

std::string BackendError::text() const {
    switch (kind_) {
        case Kind::input:
            return input::Rejected{a_}.text();
        case Kind::unsupported:
            return "unsupported runtime " + a_ + " (format " + b_ + ") in this build";
        case Kind::bundle:
            return a_;
        case Kind::runtime:
            break;
    }
    return "runtime error: " + a_;
}

Route route(const ModelFacts& model) {
    const bool flac = model.input_format == input::flac_media_type;
    // FLAC input with an ONNX model falls through to unsupported. Any input format other than FLAC
    // counts as a text batch.
    if (model.runtime == "onnxruntime" && model.format == "onnx" && !flac) return Route::onnx_embeddings;
    if (is_tensor_runtime(model.runtime) && model.format == "safetensors") {
        return flac ? Route::transcription : Route::bert_embeddings;
    }
    return Route::unsupported;
}

quor::Result<BackendOutput, BackendError> run_model(const ModelFacts& model, BundleFiles& files,
                                                    std::span<const std::uint8_t> input,
                                                    const std::optional<std::string>& language) {
    switch (route(model)) {
        case Route::onnx_embeddings:
            return run_onnx(model, files, input);
        case Route::bert_embeddings:
            return run_bert(model, files, input);
        case Route::transcription:
            // Only this path uses the language; the embedding paths ignore it without an error.
            return run_transcription(model, files, input, language);
        case Route::unsupported:
            break;
    }
    return BackendError::unsupported(std::string(model.runtime), std::string(model.format));
}

quor::Result<BackendOutput, BackendError> run(bundle::VerifiedBundle& bundle, std::span<const std::uint8_t> input,
                                              const std::optional<std::string>& language) {
    const auto& m = bundle.manifest;
    // Filled by position, so the order must follow the members of ModelFacts.
    return run_model({m.runtime, m.format, m.input_format, m.model_id}, bundle.files, input, language);
}

BackendOutput transcript_output(std::string_view model_id, const std::optional<std::string>& language,
                                const std::vector<Segment>& segments, std::uint64_t samples, std::string backend) {
    // Integer division drops a partial millisecond: 16015 samples give 1000 units and a duration
    // of 1.0 s. Because duration is a whole number of milliseconds, round_ms() cannot push a
    // clamped time past it.
    const std::uint64_t units = samples / samples_per_ms;
    const double duration = static_cast<double>(units) / 1000.0;  // whole milliseconds already
    outputs::Transcript t;
    t.model_id = std::string(model_id);
    t.language = language;
    double previous_start = 0.0;
    for (const auto& s : segments) {
        std::string text = outputs::norm_ws(s.text);
        // Skipped before the times are looked at, so a blank segment does not move previous_start.
        if (text.empty()) continue;
        // Starts never go back before the previous kept start; ends never
        // before their own start nor past the audio.
        const double start = round_ms(std::clamp(std::isfinite(s.start_s) ? s.start_s : previous_start,
                                                 previous_start, duration));
        // With a duration of 2.0 and a previous start of 1.5, a segment from 1.2 to 9.0 becomes
        // 1.5 to 2.0. clamp() would pass NaN through, hence the finiteness test; an end of NaN or
        // infinity becomes the start, giving a segment of zero length.
        const double end = round_ms(std::clamp(std::isfinite(s.end_s) ? s.end_s : start, start, duration));
        if (!t.text.empty()) t.text += ' ';
        t.text += text;
        t.segments.push_back({start, end, std::move(text)});
        // Keeps the rounded start, so the written starts stay in order and the next clamp() gets a
        // lower bound no greater than duration, which it requires.
        previous_start = start;
    }
    const std::string doc = t.to_json();
    return BackendOutput{{doc.begin(), doc.end()}, std::string(outputs::transcript_media_type), std::move(backend),
                         units};
}

quor::Result<BackendOutput, BackendError> embed_output(std::string_view model_id,
                                                       const std::vector<std::vector<float>>& vectors,
                                                       std::uint64_t tokens, std::string backend) {
    const std::size_t dim = vectors.empty() ? 0 : vectors.front().size();
    const bool same_dims =
        std::all_of(vectors.begin(), vectors.end(), [dim](const auto& v) { return v.size() == dim; });
    if (dim == 0 || !same_dims) return BackendError::runtime("output object invalid: embedding_dim");
    // The vectors are written by hand because the JSON library holds numbers as doubles by
    // default: 0.1f would come out as 0.10000000149011612.
    std::string doc;
    // dump() throws when model_id is not valid UTF-8. What follows the try is only numbers, null
    // and punctuation, so it needs no such guard.
    try {
        doc = "{\"model_id\":" + nlohmann::json(model_id).dump() + ",\"dim\":" + std::to_string(dim) +
              ",\"embeddings\":[";
    } catch (const nlohmann::json::exception&) {
        return BackendError::runtime("output object invalid: encode");
    }
    // An estimate, not a limit: 14 characters for a value with its comma, and 3 for a vector's
    // brackets and comma. Two vectors of 384 values reserve 10758 more.
    doc.reserve(doc.size() + vectors.size() * (dim * 14 + 3));
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        doc += i == 0 ? "[" : ",[";
        for (std::size_t k = 0; k < dim; ++k) {
            if (k > 0) doc += ',';
            append_value(doc, vectors[i][k]);
        }
        doc += ']';
    }
    doc += "]}";
    // Units are thousandths of a token here, so 7 tokens give 7000, while a transcript counts
    // milliseconds of audio.
    return BackendOutput{{doc.begin(), doc.end()}, std::string(outputs::embed_result_media_type), std::move(backend),
                         tokens * 1000};
}

}  // namespace backends
