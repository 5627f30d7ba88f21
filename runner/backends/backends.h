// The one entry point of the inference backends: chooses the backend from the
// signed manifest's runtime, format and input type, decodes the input, runs
// the backend on the bundle's files and writes the job's output document.
// Main thread; the backends start their own worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"
#include "runner/backends/bundle_files.h"
#include "runner/bundle.h"
#include "runner/input.h"

namespace backends {

// The output of a job, ready for the answer.
struct BackendOutput {
    std::vector<std::uint8_t> bytes;  // the output document
    std::string media_type;           // transcript or embed-result media type
    std::string backend;              // e.g. "onnxruntime-cpu"
    std::uint64_t units = 0;          // thousandths of the job's unit
};

// Why a job produced no output: the input was refused, no backend exists for
// the runtime and format in this build, or the backend failed.
class BackendError {
public:
    enum class Kind { input, unsupported, runtime, bundle };

    static BackendError input(input::Rejected r) { return BackendError(Kind::input, std::move(r.reason), {}); }
    static BackendError unsupported(std::string runtime, std::string format) {
        return BackendError(Kind::unsupported, std::move(runtime), std::move(format));
    }
    // The failure's own message, without what lies beneath it.
    static BackendError runtime(std::string text) { return BackendError(Kind::runtime, std::move(text), {}); }
    // A bundle that passed its signature check but that the backend refuses
    // to run; the text is complete ("bundle invalid: ...").
    static BackendError bundle(std::string text) { return BackendError(Kind::bundle, std::move(text), {}); }

    Kind kind() const { return kind_; }
    // The rejection reason, the runtime text, or the runtime error's text.
    const std::string& detail() const { return a_; }
    // The format text of an unsupported runtime; empty otherwise.
    const std::string& format() const { return b_; }
    // "input rejected: {}", "unsupported runtime {} (format {}) in this build",
    // "runtime error: {}", or a bundle refusal's own text.
    std::string text() const;

    friend bool operator==(const BackendError&, const BackendError&) = default;

private:
    BackendError(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
    Kind kind_;
    std::string a_;
    std::string b_;
};

// The manifest facts that choose and label the backend.
struct ModelFacts {
    std::string_view runtime;
    std::string_view format;
    std::string_view input_format;
    std::string_view model_id;
};

// Which backend serves a manifest; exact, case-sensitive comparisons.
enum class Route { onnx_embeddings, transcription, bert_embeddings, unsupported };
Route route(const ModelFacts& model);

// Runs the job: decodes the input (before any model file is touched), loads
// the backend from files (which it may move its weights out of), runs it and
// writes the output. language is the request's hint, passed on unchanged.
quor::Result<BackendOutput, BackendError> run_model(const ModelFacts& model, BundleFiles& files,
                                                    std::span<const std::uint8_t> input,
                                                    const std::optional<std::string>& language);

// run_model with the verified manifest's facts and the bundle's files.
quor::Result<BackendOutput, BackendError> run(bundle::VerifiedBundle& bundle, std::span<const std::uint8_t> input,
                                              const std::optional<std::string>& language);

// One transcribed segment, in seconds.
struct Segment {
    double start_s = 0.0;
    double end_s = 0.0;
    std::string text;
};

// The transcript document: texts normalised, empty ones dropped, times
// clamped to the audio's duration and to the previous kept start, rounded to
// milliseconds. Units: one per millisecond of 16 kHz audio.
BackendOutput transcript_output(std::string_view model_id, const std::optional<std::string>& language,
                                const std::vector<Segment>& segments, std::uint64_t samples, std::string backend);

// The embed-result document. Fails with "output object invalid: embedding_dim"
// unless there is at least one vector, the first is not empty and all have
// its length. Values not finite are written as null. Units: tokens × 1000.
quor::Result<BackendOutput, BackendError> embed_output(std::string_view model_id,
                                                       const std::vector<std::vector<float>>& vectors,
                                                       std::uint64_t tokens, std::string backend);

}  // namespace backends
